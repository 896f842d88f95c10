// The status endpoint of the real executable (AUTHSYNC_STATUS_LISTEN),
// scraped while the service works against local peers: what it counts, what
// it says about health and devices, what it never says, and that it leaves
// no trace when it is not asked for.
#include <arpa/inet.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_write.h"
#include "common/tunables.h"
#include "frame/service_fixture.h"
#include "reconcile/portal.h"
#include "router/login.h"
#include "testing/eventually.h"
#include "testing/proc_sockets.h"
#include "testing/promtool.h"
#include "testing/sockets.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using testing::listeningSockets;

constexpr const char* kFuture = "2099-01-01 00:00:00";
constexpr int kStatusPort = 19464;

// The value of the sample `series` (name and labels, as written) in a
// scrape; -1 when absent.
double sample(const std::string& scrape, const std::string& series) {
  std::istringstream in(scrape);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > series.size() && line.starts_with(series) &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return -1;
}

// The resident memory of `pid` (VmRSS), in bytes; 0 when unknown.
size_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// The highest resident memory of a process while it lives, read every few
// milliseconds on a thread of its own.
class ResidentPeak {
 public:
  explicit ResidentPeak(pid_t pid)
      : first_(residentBytes(pid)),
        peak_(first_),
        reader_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const size_t now = residentBytes(pid);
            size_t seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            // Not a wait for a signal: the pace of the readings.
            std::this_thread::sleep_for(2ms);
          }
        }) {}

  size_t first() const { return first_; }
  size_t peak() const { return peak_.load(); }

 private:
  const size_t first_;
  std::atomic<size_t> peak_;
  std::jthread reader_;
};

// Connects from `source`, sends `head`, then `chunk` again and again until
// the server closes the connection or `limit` bytes have gone. Returns the
// bytes sent.
size_t flood(const std::string& source, const std::string& host, int port,
             const std::string& head, const std::string& chunk, size_t limit) {
  const int fd = testing::connectFrom(source, host, port);
  if (fd < 0) return 0;
  const timeval patience{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  size_t sent = 0;
  const auto put = [&](const std::string& data) {
    for (size_t at = 0; at < data.size();) {
      const ssize_t n =
          send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
      sent += static_cast<size_t>(n);
    }
    return true;
  };
  if (put(head)) {
    while (sent < limit && put(chunk)) {
    }
  }
  close(fd);
  return sent;
}

// Connections a test opens itself, closed when it goes.
struct Connections {
  std::vector<int> fds;
  ~Connections() {
    for (const int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  // Those the peer has closed.
  size_t closed() const {
    return static_cast<size_t>(
        std::count_if(fds.begin(), fds.end(), testing::peerClosed));
  }
};

class StatusEndpointTest : public ServiceTest {
 protected:
  std::vector<std::string> statusEnvironment() const {
    auto env = environment();
    env.push_back("AUTHSYNC_STATUS_LISTEN=" + std::string(kHost) + ":" +
                  std::to_string(kStatusPort));
    return env;
  }

  httplib::Client client() const {
    httplib::Client c(kHost, kStatusPort);
    c.set_connection_timeout(10s);
    c.set_read_timeout(60s);
    return c;
  }

  // GETs `path`; the status and body.
  std::pair<int, std::string> get(const std::string& path) const {
    httplib::Client c = client();
    const auto got = c.Get(path.c_str());
    if (!got) return {-1, ""};
    return {got->status, got->body};
  }

  // The status of GET /healthz asked from the local address `source`; -1
  // when no answer came.
  static int healthStatusFrom(const char* source) {
    const int fd = testing::connectFrom(source, kHost, kStatusPort);
    if (fd < 0) return -1;
    const timeval patience{.tv_sec = 10, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const std::string ask = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    char head[13] = {};
    const bool answered =
        send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(ask.size()) &&
        recv(fd, head, sizeof head - 1, MSG_WAITALL) == sizeof head - 1;
    close(fd);
    return answered ? std::atoi(head + 9) : -1;
  }

  std::string scrape() const {
    httplib::Client c = client();
    const auto got = c.Get("/metrics");
    EXPECT_TRUE(got);
    if (!got) return "";
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->get_header_value("Content-Type"),
              "text/plain; version=0.0.4; charset=utf-8");
    return got->body;
  }
};

// What must hold: the scrape follows the service's work step by step (a
// pull, an event with a kick, a run with portal logins, an expired key, a
// portal that does not answer, a broker restart whose catch-up pull is
// refused), and Prometheus's own checker accepts it without a word.
TEST_F(StatusEndpointTest, ScrapeFollowsAScriptedScenario) {
  management_->answerList({{"x", "pw-x", kFuture, {"aa:01", "aa:02", "aa:03"}},
                           {"y", "pw-y", kFuture, {"d1"}}});
  router_.setOnlineHosts({{"aa:01", "10.0.0.1"}, {"aa:02", "10.0.0.2"}});
  router_.setSessions(
      {{7, "x", "aa:03", "10.0.0.3"}, {8, "x", "aa:02", "10.0.0.2"}});
  auto& service = start(statusEnvironment());

  struct Want {
    const char* series;
    double value;
  };
  const auto expect = [&](const char* step, std::initializer_list<Want> wants) {
    SCOPED_TRACE(step);
    // A run or a pull logs its outcome a moment before it stops counting
    // itself in progress: the figures may take that moment to settle.
    std::string text = scrape();
    (void)testing::eventually([&] {
      if (std::all_of(wants.begin(), wants.end(), [&](const Want& want) {
            return sample(text, want.series) == want.value;
          })) {
        return true;
      }
      text = get("/metrics").second;
      return false;
    });
    for (const Want& want : wants) {
      EXPECT_EQ(sample(text, want.series), want.value) << want.series << "\n"
                                                       << text;
    }
    return text;
  };

  expect("after start-up",
         {{"authsync_devices", 4},
          {R"(authsync_pulls_total{result="synced"})", 1},
          {R"(authsync_pulls_total{result="kept"})", 0},
          {R"(authsync_pulls_total{result="refused"})", 0},
          {"authsync_broker_connected", 1},
          {"authsync_broker_connects_total", 1},
          {"authsync_events_total", 0},
          {R"(authsync_router_requests_total{result="ok"})", 0},
          {R"(authsync_reconciliations_total{result="completed"})", 0}});
  const double synced_at =
      sample(scrape(), "authsync_last_sync_timestamp_seconds");
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GT(synced_at, now - 120);
  EXPECT_LE(synced_at, now);

  // The event drops aa:03 (one session: one kick), keeps aa:01 and aa:02;
  // its run finds aa:02 authenticated and logs aa:01 in. The router saw a
  // login, the session listing, the kick and the run's two listings.
  publish(R"({"name":"x","password":"pw-x","expired_at":"2099-01-01 00:00:00",)"
          R"("mac":["aa:01","aa:02"]})");
  ASSERT_TRUE(service.awaitLines("Complete Check Auth Status", 1, 30s))
      << service.output();
  expect("after an event with a kick",
         {{"authsync_devices", 3},
          {"authsync_events_total", 1},
          {"authsync_events_dropped_total", 0},
          {"authsync_events_queued", 0},
          {R"(authsync_kicks_total{cause="event"})", 1},
          {R"(authsync_kicks_total{cause="pull"})", 0},
          {R"(authsync_router_requests_total{result="ok"})", 5},
          {R"(authsync_router_requests_total{result="expired_key"})", 0},
          {R"(authsync_router_requests_total{result="failed"})", 0},
          {R"(authsync_portal_logins_total{result="answered"})", 1},
          {R"(authsync_portal_logins_total{result="failed"})", 0},
          {R"(authsync_reconciliations_total{result="completed"})", 1},
          {"authsync_reconciliations_in_progress", 0},
          {R"(authsync_reconciliation_duration_seconds_bucket{le="+Inf"})", 1},
          {"authsync_reconciliation_duration_seconds_count", 1}});

  // A run whose first listing meets an expired key (a new login, and the
  // listing again), and whose portal login gets no answer.
  router_.expireKeys(1);
  portal_->hang(true);
  runOnce();
  portal_->hang(false);
  portal_->release();
  expect("after a run with an expired key and a silent portal",
         {{"authsync_events_total", 2},
          {R"(authsync_router_requests_total{result="ok"})", 8},
          {R"(authsync_router_requests_total{result="expired_key"})", 1},
          {R"(authsync_portal_logins_total{result="answered"})", 1},
          {R"(authsync_portal_logins_total{result="failed"})", 1},
          {R"(authsync_reconciliations_total{result="completed"})", 2},
          {"authsync_reconciliation_duration_seconds_count", 2}});

  // The broker goes: the gauge drops. It comes back: a second connection,
  // and a catch-up pull that the management service refuses; the registry
  // keeps its devices.
  management_->answer(200, R"({"code":503,"msg":"maintenance"})");
  broker_->kill();
  ASSERT_TRUE(service.awaitLine("[mqtt][500]Connect lost:", 30s))
      << service.output();
  expect("while the broker is down", {{"authsync_broker_connected", 0},
                                      {"authsync_broker_connects_total", 1}});
  broker_->start();
  ASSERT_TRUE(service.awaitLine("[zelkora][503]Fetch Users", 60s))
      << service.output();
  std::string last =
      expect("after the broker came back",
             {{"authsync_broker_connected", 1},
              {"authsync_broker_connects_total", 2},
              {R"(authsync_pulls_total{result="synced"})", 1},
              {R"(authsync_pulls_total{result="refused"})", 1},
              {"authsync_pulls_in_progress", 0},
              {"authsync_last_sync_timestamp_seconds", synced_at},
              {"authsync_devices", 3}});
  // The process's CPU time goes by whole clock ticks: a service this idle
  // may not have used one yet. Each scrape costs it a little.
  (void)testing::eventually([&] {
    if (sample(last, "process_cpu_seconds_total") > 0) return true;
    last = get("/metrics").second;
    return false;
  });

  EXPECT_GT(sample(last, "process_resident_memory_bytes"), 0);
  EXPECT_GT(sample(last, "process_open_fds"), 0);
  EXPECT_GT(sample(last, "process_cpu_seconds_total"), 0);
  EXPECT_GT(sample(last, "process_start_time_seconds"), now - 600);
  EXPECT_LE(sample(last, "process_start_time_seconds"), now);
  EXPECT_GT(sample(last, "authsync_registry_transactions_total"), 0);
  const testing::PromtoolVerdict verdict = testing::checkMetrics(last);
  EXPECT_EQ(verdict.status, 0) << verdict.output;
  EXPECT_EQ(verdict.output, "") << last;
  EXPECT_TRUE(service.running());
}

// What must hold: /healthz is 200 while the broker is connected and the
// last sync fresh, 503 naming the broker while it is down, 200 again after.
TEST_F(StatusEndpointTest, HealthFollowsTheBroker) {
  auto& service = start(statusEnvironment());
  auto [status, body] = get("/healthz");
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(
      body.starts_with(R"({"broker":"connected","last_sync_age_seconds":)"))
      << body;

  broker_->kill();
  ASSERT_TRUE(service.awaitLine("[mqtt][500]Connect lost:", 30s))
      << service.output();
  std::tie(status, body) = get("/healthz");
  EXPECT_EQ(status, 503);
  EXPECT_TRUE(
      body.starts_with(R"({"broker":"disconnected","last_sync_age_seconds":)"))
      << body;

  broker_->start();
  ASSERT_TRUE(service.awaitLines("[mqtt][200]Connected", 2, 30s))
      << service.output();
  // Healthy again once the broker has granted the subscription too.
  std::pair<int, std::string> answer;
  (void)testing::eventually([&] {
    answer = get("/healthz");
    return answer.first == 200;
  });
  std::tie(status, body) = answer;
  EXPECT_EQ(status, 200) << body;
}

// What must hold: /devices/<MAC> explains each kind of device: online and
// logged in by the service, authenticated by the router itself, offline,
// a login the portal did not answer, and one that is not registered.
TEST_F(StatusEndpointTest, DevicesExplained) {
  management_->answerList({{"x", "pw-x", kFuture, {"aa:01", "aa:02", "aa:03"}},
                           {"room 12/b", "pw-y", kFuture, {"d1"}}});
  router_.setOnlineHosts({{"aa:01", "10.0.0.1"}, {"aa:02", "10.0.0.2"}});
  router_.setSessions({{8, "x", "aa:02", "10.0.0.2"}});
  auto& service = start(statusEnvironment());
  runOnce();
  // Then d1 comes online while the portal does not answer.
  router_.setOnlineHosts(
      {{"aa:01", "10.0.0.1"}, {"aa:02", "10.0.0.2"}, {"d1", "10.0.0.4"}});
  router_.setSessions(
      {{8, "x", "aa:02", "10.0.0.2"}, {9, "x", "aa:01", "10.0.0.1"}});
  portal_->hang(true);
  runOnce();
  portal_->hang(false);
  portal_->release();

  struct Case {
    const char* name;
    const char* path;
    int status;
    const char* body_start;  // the body up to last_login's time
    const char* body_end;    // what follows the time; null: no last_login
  };
  const Case cases[] = {
      {"online, logged in by the service", "/devices/aa%3A01", 200,
       R"({"mac":"aa:01","name":"x","expired_at":"2099-01-01 00:00:00",)"
       R"("online":true,"auth":true,"ip":"10.0.0.1","last_login":{"time":")",
       R"(","result":"answered"}})"},
      {"authenticated by the router", "/devices/aa%3A02", 200,
       R"({"mac":"aa:02","name":"x","expired_at":"2099-01-01 00:00:00",)"
       R"("online":true,"auth":true,"ip":"10.0.0.2"})",
       nullptr},
      {"offline", "/devices/aa:03", 200,
       R"({"mac":"aa:03","name":"x","expired_at":"2099-01-01 00:00:00",)"
       R"("online":false,"auth":false,"ip":""})",
       nullptr},
      {"the portal did not answer", "/devices/d1", 200,
       R"({"mac":"d1","name":"room 12/b","expired_at":"2099-01-01 00:00:00",)"
       R"("online":true,"auth":true,"ip":"10.0.0.4","last_login":{"time":")",
       R"(","result":"failed"}})"},
      {"not registered", "/devices/aa%3A09", 404,
       R"({"error":"not registered"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, body] = get(c.path);
    EXPECT_EQ(status, c.status);
    if (c.body_end == nullptr) {
      EXPECT_EQ(body, c.body_start);
      continue;
    }
    EXPECT_TRUE(body.starts_with(c.body_start)) << body;
    EXPECT_TRUE(body.ends_with(c.body_end)) << body;
    // An RFC 3339 time in UTC between them.
    EXPECT_EQ(body.size(), std::string(c.body_start).size() + 20 +
                               std::string(c.body_end).size())
        << body;
  }
  EXPECT_TRUE(service.running());
}

// What must hold: the router password, the access key, the router's session
// key and the account passwords appear in no answer, in any form the
// service handles them in.
TEST_F(StatusEndpointTest, SecretsInNoAnswer) {
  const Canaries c;
  management_->answerList({{"x", c.account_pw, kFuture, {"aa:01", "aa:02"}}});
  router_.setOnlineHosts({{"aa:01", "10.0.0.1"}, {"aa:02", "10.0.0.2"}});
  const auto env = withCanaries(c, statusEnvironment());
  start(env);
  runOnce();
  portal_->hang(true);  // a failed login is remembered too
  publish(R"({"name":"x","password":")" + c.account_pw +
          R"(","expired_at":"2099-01-01 00:00:00","mac":["aa:01","aa:03"]})");
  ASSERT_TRUE(service_->awaitLines("Complete Check Auth Status", 2, 30s))
      << service_->output();
  portal_->hang(false);
  portal_->release();

  std::string answers;
  for (const char* path :
       {"/metrics", "/healthz", "/devices/aa:01", "/devices/aa:02",
        "/devices/aa:03", "/devices/none", "/devices/", "/nothing"}) {
    const auto [status, body] = get(path);
    EXPECT_NE(status, -1) << path;
    answers += body;
  }
  ASSERT_NE(answers.find(R"("mac":"aa:01")"), std::string::npos) << answers;
  expectNoCanary(answers, c);
}

// What must hold: a client that holds 200 connections and sends nothing
// does not keep a device event from being handled, nor makes the service
// start a thread; once it lets go, the endpoint answers again.
TEST_F(StatusEndpointTest, IdleConnectionsDoNotDelayEvents) {
  management_->answerList({{"x", "pw-x", kFuture, {"aa:01", "aa:02"}}});
  router_.setOnlineHosts({{"aa:01", "10.0.0.1"}});
  router_.setSessions({{7, "x", "aa:02", "10.0.0.2"}});
  auto& service = start(statusEnvironment());
  const int threads_before = threads();
  // The idle client's address is its own: the endpoint counts connections
  // per address, and it takes in in its own time that they have gone.
  constexpr const char* kIdleClient = "127.0.0.4";
  {
    Connections idle;
    for (int i = 0; i < 200; ++i) {
      idle.fds.push_back(testing::connectFrom(kIdleClient, kHost, kStatusPort));
      ASSERT_GE(idle.fds.back(), 0);
    }
    // The endpoint has taken them all once it has closed those beyond its
    // cap per address at once; it holds the others.
    EXPECT_TRUE(testing::eventually([&] {
      return idle.closed() >=
             idle.fds.size() - tunables::kStatusConnectionsPerAddress;
    })) << idle.closed();
    publish(R"({"name":"x","mac":["aa:01"]})");  // drops aa:02: a kick
    ASSERT_TRUE(service.awaitLine("Complete Check Auth Status", 60s))
        << service.output();
    EXPECT_EQ(service.countLines("[local][200]Kick User: x, Mac: aa:02"), 1u);
    EXPECT_EQ(service.countLines("[local][200]Auth User: x, Mac: aa:01"), 1u);
    EXPECT_EQ(threads(), threads_before);
  }
  const auto [status, body] = get("/healthz");
  EXPECT_EQ(status, 200) << body;
  // The idle client too, once the endpoint has seen its connections go.
  EXPECT_TRUE(testing::eventually(
      [&] { return healthStatusFrom(kIdleClient) == 200; }));
}

// What must hold: whatever a client sends, the endpoint reads at most a
// small request head from it. A head of endless 8 KiB header lines, one
// endless header line and an endless chunked body, one after another and
// all at once: each connection is closed long before its flood is sent,
// resident memory stays within 2 MB of where it was, and the endpoint
// answers as before.
TEST_F(StatusEndpointTest, FloodsLeaveMemoryFlat) {
  auto& service = start(statusEnvironment());
  for (int i = 0; i < 3; ++i) scrape();  // the answers' own memory, once
  struct Flood {
    const char* name;
    std::string head;
    std::string chunk;
    size_t limit;
  };
  const Flood floods[] = {
      {"8 KiB header lines", "GET /healthz HTTP/1.1\r\nHost: x\r\n",
       "X-Pad: " + std::string(8 * 1024 - 9, 'a') + "\r\n", size_t{300} << 20},
      {"one endless header line",
       "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Long: ",
       std::string(64 * 1024, 'a'), size_t{300} << 20},
      {"an endless chunked body",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       "10000\r\n" + std::string(0x10000, 'b') + "\r\n", size_t{100} << 20},
  };
  const ResidentPeak resident(service.pid());
  const auto run = [&](const Flood& f) {
    const size_t sent =
        flood("127.0.0.1", kHost, kStatusPort, f.head, f.chunk, f.limit);
    // What the kernel's buffers take before the close is seen, at most.
    EXPECT_LT(sent, size_t{32} << 20) << f.name;
  };
  for (const Flood& f : floods) run(f);
  {
    std::vector<std::jthread> together;
    for (const Flood& f : floods) together.emplace_back([&run, &f] { run(f); });
  }
  std::printf(
      "[  figure  ] floods of the status endpoint: resident memory "
      "from %.1f MB, at most %.1f MB\n",
      static_cast<double>(resident.first()) / (1 << 20),
      static_cast<double>(resident.peak()) / (1 << 20));
  EXPECT_LE(resident.peak(), resident.first() + (size_t{2} << 20))
      << "from " << resident.first() << " to " << resident.peak();
  const auto [status, body] = get("/healthz");
  EXPECT_EQ(status, 200) << body;
  EXPECT_TRUE(service.running());
}

// What must hold: 24 connections from one address, each sending its request
// a byte a second, neither keep another address from being answered within
// a second, nor stay open for more than 10 s: those beyond the cap per
// address are closed at once, the rest once their head is 5 s late.
TEST_F(StatusEndpointTest, SlowClientsAreCutOffAndDarkenNothing) {
  auto& service = start(statusEnvironment());
  constexpr int kSlow = 24;
  struct Slow {
    int fd;
    std::chrono::steady_clock::time_point opened;
    std::optional<std::chrono::steady_clock::duration> lasted;
  };
  std::vector<Slow> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = testing::connectFrom("127.0.0.2", kHost, kStatusPort);
    ASSERT_GE(fd, 0);
    slow.push_back({fd, std::chrono::steady_clock::now(), std::nullopt});
  }
  const std::string request =
      "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(60, 's');
  std::atomic<bool> asked{false};
  std::optional<std::chrono::steady_clock::duration> answered_in;
  int answered_status = -1;
  // The slow clients' bytes go out once a second; between them, the other
  // address asks once.
  const auto until = std::chrono::steady_clock::now() + 12s;
  for (size_t byte = 0; std::chrono::steady_clock::now() < until; ++byte) {
    bool open = false;
    for (Slow& s : slow) {
      if (s.lasted) continue;
      const char c = request[byte % request.size()];
      if (testing::peerClosed(s.fd) ||
          send(s.fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
        s.lasted = std::chrono::steady_clock::now() - s.opened;
        continue;
      }
      open = true;
    }
    if (!open) break;
    if (byte == 2 && !asked.exchange(true)) {
      const int fd = testing::connectFrom("127.0.0.3", kHost, kStatusPort);
      ASSERT_GE(fd, 0);
      const auto asked_at = std::chrono::steady_clock::now();
      const std::string ask = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
      ASSERT_EQ(send(fd, ask.data(), ask.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(ask.size()));
      const timeval patience{.tv_sec = 5, .tv_usec = 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      char head[16] = {};
      if (recv(fd, head, sizeof head - 1, MSG_WAITALL) == sizeof head - 1) {
        answered_in = std::chrono::steady_clock::now() - asked_at;
        answered_status = std::atoi(head + 9);
      }
      close(fd);
    }
    // Not a wait for a signal: a byte a second is what makes them slow.
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(answered_in) << "another address was not answered";
  std::printf(
      "[  figure  ] 24 slow clients: another address answered in "
      "%.1f ms\n",
      std::chrono::duration<double, std::milli>(*answered_in).count());
  EXPECT_LT(*answered_in, 1s);
  EXPECT_EQ(answered_status, 200);
  size_t cut_at_once = 0;
  std::chrono::steady_clock::duration longest{};
  for (const Slow& s : slow) {
    ASSERT_TRUE(s.lasted) << "a slow connection stayed open";
    EXPECT_LT(*s.lasted, 10s);
    if (*s.lasted < 2s) ++cut_at_once;
    longest = std::max(longest, *s.lasted);
    close(s.fd);
  }
  std::printf(
      "[  figure  ] 24 slow clients: %zu closed at once, the last "
      "after %.1f s\n",
      cut_at_once, std::chrono::duration<double>(longest).count());
  EXPECT_EQ(cut_at_once, kSlow - tunables::kStatusConnectionsPerAddress);
  EXPECT_TRUE(service.running());
}

// What must hold: an address the endpoint cannot use costs one line, and the
// service runs on as ever, without a listening socket.
TEST_F(StatusEndpointTest, UnusableAddressIsOneLine) {
  int port = 0;
  const int taken = testing::listenTcp(kHost, 0, &port);
  const std::string in_use = std::string(kHost) + ":" + std::to_string(port);
  struct Case {
    std::string value;
    std::string line;
  };
  const Case cases[] = {
      {"nonsense", R"([local][500]Status Listen Error: no port in "nonsense")"},
      {std::string(kHost) + ":0",
       "[local][500]Status Listen Error: the port in \"" + std::string(kHost) +
           ":0\" is not 1 to 65535"},
      {in_use, "[local][500]Status Listen Error: cannot listen on " +
                   std::string(kHost) + " port " + std::to_string(port) +
                   ": Address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto env = environment();
    env.push_back("AUTHSYNC_STATUS_LISTEN=" + c.value);
    auto& service = start(env);
    runOnce();
    EXPECT_EQ(service.countLines("Status Listen Error"), 1u);
    const auto lines = service.lines();
    ASSERT_GE(lines.size(), 2u);
    // After the settings' line, before the pull's lines.
    EXPECT_EQ(lines[1].substr(20), c.line);
    EXPECT_EQ(listeningSockets(service.pid()), std::vector<std::string>{});
    EXPECT_TRUE(service.running());
    service_.reset();
  }
  close(taken);
}

// What must hold: with AUTHSYNC_STATUS_LISTEN unset or empty the service
// listens on nothing, starts no thread for it and writes no line of it;
// set, it listens on exactly its address, with a fixed number of threads.
TEST_F(StatusEndpointTest, UnsetOrEmptyLeavesNoTrace) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"unset", environment()},
      {"empty",
       [&] {
         auto env = environment();
         env.push_back("AUTHSYNC_STATUS_LISTEN=");
         return env;
       }()},
  };
  std::vector<int> thread_counts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& service = start(c.env);
    runOnce();
    EXPECT_EQ(listeningSockets(service.pid()), std::vector<std::string>{});
    thread_counts.push_back(threads());
    std::vector<std::string> texts;
    for (const std::string& line : service.lines()) {
      texts.push_back(line.substr(20));
    }
    EXPECT_EQ(
        texts,
        (std::vector<std::string>{
            "[local][200]Config: EXECUTE_INTERVAL_MIN=\"\": no scheduled "
            "reconciliation, as asked: runs follow device events only",
            "[zelkora][200]Fetch Users",
            "[local][200]Sync Mac To DB",
            "[mqtt][200]Connected",
            R"([mqtt][200]received msg:  {"name":"nobody-at-all","mac":[]})",
            "[local][200]Complete Check Auth Status",
        }));
    EXPECT_FALSE(testing::accepts(kHost, kStatusPort));
    service_.reset();
  }
  EXPECT_EQ(thread_counts[0], thread_counts[1]);

  auto& service = start(statusEnvironment());
  runOnce();
  // The address and port as /proc writes them: the address's bytes in host
  // order.
  in_addr address{};
  inet_pton(AF_INET, kHost, &address);
  char expected[32];
  std::snprintf(expected, sizeof expected, "%08X:%04X",
                static_cast<unsigned>(address.s_addr), kStatusPort);
  EXPECT_EQ(listeningSockets(service.pid()),
            std::vector<std::string>{expected});
  EXPECT_GT(threads(), thread_counts[0]);
  EXPECT_LE(threads(),
            thread_counts[0] + 1 + static_cast<int>(tunables::kStatusThreads));
}

}  // namespace
}  // namespace authsync
