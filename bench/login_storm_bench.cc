// The service's parts wired as start-up wires them, against a router that
// answers each request after 1 ms and a portal and management service over
// HTTPS that answer each after 50 ms, for three figures, each set against a
// floor measured in the same run:
//
// 1. A kick during a login storm. N devices are online and wait for their
//    portal login; while a run logs them in, device events drop one device
//    each of other accounts (one registered device per account, not
//    online), spread over the storm: each is published once the portal has
//    seen its share of the logins and the kick before has been answered.
//    Timed: from the publication to the arrival at the router (its header
//    block read) of the kick's first request, the session listing of that
//    MAC. The floor of that path, one sample beside each kick, under the
//    same storm: the broker's own publish-to-receive time to a plain
//    subscriber, plus a bare libcurl POST of the same listing to the same
//    router over a kept connection, timed to its arrival in the same way.
//    Percentiles are taken of the kicks and of the floor's per-sample sums.
//    The fake router waits for the next request on a kept connection in
//    10 ms polls with a 1 ms pause between them (cpp-httplib's keep-alive
//    loop), and the first request after a quiet spell is the one that
//    pause catches most often (up to 1 ms late). So each event waits a
//    random pause first, as a management service publishes when it will,
//    and after it the kick and the floor's sample take turns at coming
//    first: both meet the router's pause alike.
// 2. A router reboot: N devices online, none authenticated; a run from its
//    start until the portal has answered the last of the N logins, against
//    N x D / k, the time the portal's answers take when k go at once.
// 3. Time to internet: runs on the service's interval schedule (10 s, on
//    the real clock), N devices that come online at random moments spread
//    evenly over a window that starts at a run: the time from a device's
//    entry in the router's listing until the portal has answered its
//    login, against the interval.
//
// k is the portal logins a run makes at once (AUTHSYNC_PORTAL_LOGINS_IN_
// FLIGHT); each figure is made for k = 1 and k = 8. The short version
// (N = 200, a 40 s window) takes about two minutes; --long (N = 1000, a
// 3 min window) about nine. The table at the end says, for each figure,
// whether it kept its target; a missed one is printed, not failed on.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/bare_router_call.h"
#include "bench/bench_data.h"
#include "frame/cron.h"
#include "frame/scheduler.h"
#include "management/event_channel.h"
#include "management/pull.h"
#include "testing/broker.h"
#include "testing/certificates.h"
#include "testing/distant_peers.h"
#include "testing/eventually.h"
#include "testing/fake_management.h"
#include "testing/fake_router.h"
#include "testing/mqtt_peers.h"

namespace authsync {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every peer listens here, on a port of its own.
constexpr const char* kHost = "127.0.21.1";
// D: how long the portal and the management service take to answer.
constexpr std::chrono::milliseconds kPeerDelay{50};
constexpr std::chrono::milliseconds kRouterDelay{1};
constexpr const char* kInterval = "10s";
constexpr const char* kProbeTopic = "bench/probe";
// The longest pause before an event: a little more than one of the fake
// router's keep-alive polls.
constexpr std::chrono::microseconds kLongestPause = 12ms;
// No wait for a signal here is meant to run out; this only ends a run
// whose peers went silent.
constexpr std::chrono::milliseconds kGiveUp = 60s;

// The targets, as ratios of each figure's floor.
constexpr double kKickTarget = 3.0;
constexpr double kRebootTarget = 1.2;
constexpr double kInternetTarget = 0.6;  // of the interval, plus D

struct Sizes {
  int devices;                  // N
  int events;                   // published during each login storm
  std::chrono::seconds window;  // over which figure 3's devices appear
};
constexpr Sizes kShort{200, 100, 40s};
constexpr Sizes kLong{1000, 500, 180s};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

double millis(Steady::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The devices: N guests that go online, and the one device of each
// account that an event drops.
std::string guestMac(int i) { return bench::macOf(i); }
std::string leaverMac(int j) { return bench::macOf(0x400000 + j); }
std::string leaverName(int j) { return "leaver-" + std::to_string(j); }

testing::Account accountOf(std::string name, std::string mac) {
  return {.name = std::move(name),
          .password = "pw",
          .expired_at = "2099-01-01 00:00:00",
          .macs = {std::move(mac)}};
}

testing::LanHost guestHost(int i) {
  return {.mac = guestMac(i), .ip = bench::ipOf(i + 1)};
}

// The N guests' accounts, then `leavers` accounts of one device each.
std::vector<testing::Account> accounts(int guests, int leavers) {
  std::vector<testing::Account> out;
  for (int i = 0; i < guests; ++i) {
    out.push_back(accountOf("guest-" + std::to_string(i), guestMac(i)));
  }
  for (int j = 0; j < leavers; ++j) {
    out.push_back(accountOf(leaverName(j), leaverMac(j)));
  }
  return out;
}

std::vector<testing::LanHost> guestHosts(int guests) {
  std::vector<testing::LanHost> out;
  for (int i = 0; i < guests; ++i) out.push_back(guestHost(i));
  return out;
}

// What every figure shares: the throwaway authority the service trusts,
// the peers' certificate, the broker, and the service's log (to nowhere).
struct Shared {
  Shared() : null_fd(open("/dev/null", O_WRONLY)) {}
  ~Shared() { close(null_fd); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const int null_fd;
  testing::TemporaryFolder folder;
  testing::CertificateAuthority ca{"authsync bench root"};
  const std::string roots = folder.write("roots.pem", ca.certificatePem());
  const testing::TlsIdentity identity = ca.issue({.ip_addresses = {kHost}});
  testing::MosquittoBroker broker{
      testing::MosquittoBroker::Options{.host = kHost}};
};

// The fake router's side: every request answered kRouterDelay after it
// arrived, and, while a watch is on, the first call whose body names the
// watched MAC (a session listing of that MAC) timed at its arrival.
class RouterWatch {
 public:
  explicit RouterWatch(testing::FakeRouter& router) : router_(router) {
    router_.setArrivalHook([this](const std::string& path) {
      const auto now = Steady::now();
      if (path != "/Action/call") {
        // A login waits here; a call waits in its handler, where its body
        // is seen.
        std::this_thread::sleep_for(kRouterDelay);
        return;
      }
      std::lock_guard lock(mu_);
      if (watching_) arrivals_.push_back(now);
    });
    router_.setCallHook(
        [this](int, const std::string& body, httplib::Response&) {
          const auto now = Steady::now();
          bool seen = false;
          {
            std::lock_guard lock(mu_);
            if (watching_ && !seen_ && body.find(mac_) != std::string::npos) {
              seen = seen_ = true;
              // Its arrival is known for sure only when no other call
              // arrived since the watch began; otherwise the time its
              // handler began stands in, a little later.
              exact_ = arrivals_.size() == 1;
              seen_at_ = exact_ ? arrivals_.front() : now;
            }
          }
          if (seen) seen_cv_.notify_all();
          // The router's own time to answer, which this peer plays.
          std::this_thread::sleep_for(kRouterDelay);
          return false;
        });
  }
  // The hooks hold this object; they must not outlive it.
  ~RouterWatch() {
    router_.setArrivalHook([](const std::string&) {});
    router_.setCallHook({});
  }
  RouterWatch(const RouterWatch&) = delete;
  RouterWatch& operator=(const RouterWatch&) = delete;

  // Watches for the first call naming `mac` from now on.
  void watchFor(std::string mac) {
    std::lock_guard lock(mu_);
    watching_ = true;
    seen_ = false;
    mac_ = std::move(mac);
    arrivals_.clear();
  }

  // Waits for that call at most `timeout` and returns when it arrived;
  // `*exact` says whether that is its arrival or its handler's start.
  // Ends the watch.
  std::optional<Steady::time_point> awaitCall(std::chrono::milliseconds timeout,
                                              bool* exact) {
    std::unique_lock lock(mu_);
    const bool seen =
        seen_cv_.wait_for(lock, timeout, [this] { return seen_; });
    watching_ = false;
    if (!seen) return std::nullopt;
    *exact = exact_;
    return seen_at_;
  }

 private:
  testing::FakeRouter& router_;
  std::mutex mu_;
  std::condition_variable seen_cv_;
  bool watching_ = false;                     // guarded by mu_
  std::string mac_;                           // guarded by mu_
  std::vector<Steady::time_point> arrivals_;  // guarded by mu_
  bool seen_ = false;                         // guarded by mu_
  bool exact_ = false;                        // guarded by mu_
  Steady::time_point seen_at_{};              // guarded by mu_
};

// The peers of one figure: the router, the portal (which gives a device
// that logs in its session at the router) and the management service
// holding `list`.
struct Peers {
  Peers(const Shared& shared, const std::vector<testing::Account>& list)
      : management(kHost, 0, shared.identity, kPeerDelay,
                   testing::deviceListJson(list)),
        portal(kHost, 0, shared.identity, kPeerDelay, &router) {}

  testing::FakeRouter router{kHost};
  RouterWatch watch{router};
  testing::DistantManagement management;
  testing::DistantPortal portal;
};

Config configFor(const Peers& peers, int logins_in_flight,
                 const std::string& identifier) {
  Config config;
  config.nas_identifier = identifier;
  config.nas_access_key = "key-9";
  config.nas_http_endpoint = peers.router.endpoint();
  config.nas_http_username = "admin";
  config.nas_http_password = "admin-pw";
  config.portal_logins_in_flight = std::to_string(logins_in_flight);
  config.managementApiBase = peers.management.baseUrl();
  config.mqttBrokerHost = kHost;
  config.portalLoginUrl = peers.portal.loginUrl();
  config.landingPageUrl = "https://landing.test/";
  return config;
}

// The service's parts as start-up wires them, with `logins_in_flight`
// portal logins at once, trusting the bench's authority.
struct Service {
  Service(const Shared& shared, const Peers& peers, int logins_in_flight,
          const std::string& identifier)
      : log(clock, nullptr, shared.null_fd),
        config(configFor(peers, logins_in_flight, identifier)),
        http(HttpSettings{.ca_file = shared.roots}),
        db(clock, {.start_sweeper = true, .stats = &stats}) {
    createServiceIndexes(db);
  }

  // Fills the registry from the management service, as start-up does;
  // false when the pull did not sync it.
  bool pullList() {
    (void)pull.syncNasClients();
    return stats.snapshot().ticker(Ticker::kPullsSynced) == 1;
  }

  // Connects the event channel to the broker at `port` and subscribes;
  // false when either failed.
  bool openChannel(int port) {
    const auto no_env = [](const char*) -> const char* { return nullptr; };
    channel = std::make_unique<EventChannel>(
        config, mqttSettingsFor(config, no_env, port), db, reconciler,
        [this] {
          std::lock_guard lock(pulls_mu);
          pulls.emplace_back([this] { (void)pull.syncNasClients(); });
        },
        log, clock, stats);
    return channel->connect().ok() && channel->sub();
  }

  uint64_t ticker(Ticker t) const { return stats.snapshot().ticker(t); }

  RealClock clock;
  Logger log;
  Stats stats{clock};
  const Config config;
  HttpClient http;
  DeviceRegistry db;
  RouterClient router{config, http, log, stats};
  Portal portal{config, http, log, stats};
  Reconciler reconciler{config, db, router, portal, log, stats};
  DeviceListPull pull{config, http, db, log, stats};
  std::mutex pulls_mu;
  std::vector<std::jthread> pulls;  // guarded by pulls_mu
  // Last: it goes first, while what it uses is still there.
  std::unique_ptr<EventChannel> channel;
};

// A kick's session listing as the service posts it, for a MAC nobody has.
constexpr std::string_view kBareMac = "aa:bb:cc:ff:ff:ff";
constexpr std::string_view kBareKickListing =
    R"({"action":"show","func_name":"ppp_online","param":{"FINDS":)"
    R"("username,name,ip_addr,mac,phone,comment","KEYWORDS":)"
    R"("aa:bb:cc:ff:ff:ff","ORDER":"asc","ORDER_BY":"auth_time",)"
    R"("TYPE":"data,total","limit":"0,100000"}})";
static_assert(kBareKickListing.find(kBareMac) != std::string_view::npos);

// A plain subscriber's view of the broker: how long a message takes from
// its publication to its receipt.
class BrokerProbe {
 public:
  BrokerProbe(testing::MqttPeer& publisher, int port)
      : publisher_(publisher), listener_(kHost, port, "bench-listener") {
    listener_.onReceive([this](const std::string&) {
      const auto now = Steady::now();
      {
        std::lock_guard lock(mu_);
        heard_at_ = now;
        ++heard_;
      }
      heard_cv_.notify_all();
    });
    listener_.subscribe(kProbeTopic);
  }

  // Publishes one message and returns its time to the listener; nothing
  // when it did not come within `timeout`.
  std::optional<Steady::duration> time(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    const int before = heard_;
    lock.unlock();
    const auto sent = Steady::now();
    publisher_.publish(kProbeTopic, "x");
    lock.lock();
    if (!heard_cv_.wait_for(lock, timeout, [&] { return heard_ > before; })) {
      return std::nullopt;
    }
    return heard_at_ - sent;
  }

  // Returns once the subscription carries messages (the broker takes it
  // on while the first probes may already be on their way).
  bool ready() {
    for (int i = 0; i < 50; ++i) {
      if (time(200ms)) return true;
    }
    return false;
  }

 private:
  testing::MqttPeer& publisher_;
  testing::MqttPeer listener_;
  std::mutex mu_;
  std::condition_variable heard_cv_;
  int heard_ = 0;                  // guarded by mu_
  Steady::time_point heard_at_{};  // guarded by mu_
};

struct KickFigure {
  std::vector<double> kick_ms;    // publication -> the kick at the router
  std::vector<double> floor_ms;   // broker + bare call, per kick
  std::vector<double> broker_ms;  // the floor's two parts
  std::vector<double> bare_ms;
  int inexact = 0;  // kicks timed at their handler (another call came)
  int late = 0;     // events published once the storm was over
  int dropped = 0;  // floor samples not counted (see timeFloor)
  size_t most_in_flight = 0;
  size_t logged_in = 0;
};

// Figure 1 with k logins at once.
std::optional<KickFigure> kickDuringStorm(Shared& shared, const Sizes& sizes,
                                          int k) {
  const int n = sizes.devices;
  const int events = sizes.events;
  Peers peers(shared, accounts(n, events));
  peers.router.setOnlineHosts(guestHosts(n));
  Service service(shared, peers, k, "nas-storm-" + std::to_string(k));
  if (!service.pullList()) {
    std::fprintf(stderr, "the device list pull did not sync\n");
    return std::nullopt;
  }
  if (!service.openChannel(shared.broker.port())) {
    std::fprintf(stderr, "the event channel did not connect and subscribe\n");
    return std::nullopt;
  }
  const std::string topic = eventTopic(service.config);
  testing::MqttPeer publisher(kHost, shared.broker.port(), "bench-publisher");
  BrokerProbe probe(publisher, shared.broker.port());
  if (!probe.ready()) {
    std::fprintf(stderr, "the probe's subscription carried nothing\n");
    return std::nullopt;
  }
  KickFigure figure;
  bench::BareRouterCall bare(peers.router.endpoint(), kBareKickListing);
  // Opens the bare handle's connection, untimed.
  if (!bare.send("none", true)) {
    std::fprintf(stderr, "the bare call failed\n");
    return std::nullopt;
  }

  // Times one event: from its publication until its kick's listing
  // reached the router. Returns once the service has the router's answer,
  // so that the event's handling is over.
  const auto timeKick = [&](int j) -> std::optional<double> {
    const std::string mac = leaverMac(j);
    peers.watch.watchFor(mac);
    const uint64_t answered = service.ticker(Ticker::kRouterRequestsOk);
    const auto sent = Steady::now();
    publisher.publish(topic, R"({"name":")" + leaverName(j) + R"(","mac":[]})");
    bool exact = false;
    const auto kicked = peers.watch.awaitCall(kGiveUp, &exact);
    if (!kicked) {
      std::fprintf(stderr, "no kick of %s reached the router\n", mac.c_str());
      return std::nullopt;
    }
    if (!exact) ++figure.inexact;
    if (!testing::eventually(
            [&] {
              return service.ticker(Ticker::kRouterRequestsOk) > answered;
            },
            kGiveUp)) {
      std::fprintf(stderr, "the router's answer to the kick never came\n");
      return std::nullopt;
    }
    return millis(*kicked - sent);
  };
  // Takes one sample of the floor: a probe through the broker, then the
  // bare call. False when either never came.
  const auto timeFloor = [&]() -> bool {
    const auto hop = probe.time(kGiveUp);
    if (!hop) {
      std::fprintf(stderr, "a probe never came back\n");
      return false;
    }
    peers.watch.watchFor(std::string(kBareMac));
    const auto bare_sent = Steady::now();
    const bool kept = bare.send(peers.router.currentKey(), /*first=*/false);
    bool exact = false;
    const auto bare_arrived = peers.watch.awaitCall(kGiveUp, &exact);
    if (!bare_arrived) {
      std::fprintf(stderr, "the bare call never reached the router\n");
      return false;
    }
    if (!kept || !exact) {
      // Opened a new connection, or met another call: no clean sample.
      ++figure.dropped;
      return true;
    }
    figure.broker_ms.push_back(millis(*hop));
    figure.bare_ms.push_back(millis(*bare_arrived - bare_sent));
    figure.floor_ms.push_back(figure.broker_ms.back() + figure.bare_ms.back());
    return true;
  };

  std::mt19937 random(20261215 + k);
  std::uniform_int_distribution<int64_t> pause(0, kLongestPause.count());
  std::jthread storm([&] { (void)service.reconciler.checkDeviceAuthStatus(); });
  for (int j = 0; j < events; ++j) {
    // Spread over the storm: the next share of logins has reached the
    // portal.
    const size_t share = 1 + static_cast<size_t>(j) * n / events;
    if (!peers.portal.server().awaitRequests(share, kGiveUp)) {
      std::fprintf(stderr, "the storm stopped at %zu logins\n",
                   peers.portal.server().requestCount());
      return std::nullopt;
    }
    // When the management service publishes, as this peer plays it.
    std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    if (peers.portal.answered() >= static_cast<size_t>(n)) ++figure.late;
    // The kick and the floor's sample take turns at coming first, right
    // after the pause: the first request after a quiet spell is the one
    // the fake router's keep-alive pause catches most often.
    if (j % 2 == 1 && !timeFloor()) return std::nullopt;
    const auto kick = timeKick(j);
    if (!kick) return std::nullopt;
    figure.kick_ms.push_back(*kick);
    if (j % 2 == 0 && !timeFloor()) return std::nullopt;
  }
  storm.join();
  figure.most_in_flight = peers.portal.mostInFlight();
  figure.logged_in = peers.portal.answered();
  return figure;
}

struct RebootFigure {
  double took_ms = 0;   // the run's start -> the last login answered
  double floor_ms = 0;  // N x D / k
  size_t most_in_flight = 0;
  size_t logged_in = 0;
  uint64_t failed = 0;  // logins that got no answer
};

// Figure 2 with k logins at once.
std::optional<RebootFigure> routerReboot(Shared& shared, const Sizes& sizes,
                                         int k) {
  const int n = sizes.devices;
  std::mutex mu;
  Steady::time_point last_login{};  // guarded by mu
  Peers peers(shared, accounts(n, 0));
  peers.router.setOnlineHosts(guestHosts(n));
  peers.portal.onAnswer([&](const httplib::Request&) {
    const auto now = Steady::now();
    std::lock_guard lock(mu);
    last_login = std::max(last_login, now);
  });
  Service service(shared, peers, k, "nas-reboot-" + std::to_string(k));
  if (!service.pullList()) {
    std::fprintf(stderr, "the device list pull did not sync\n");
    return std::nullopt;
  }
  const auto started = Steady::now();
  (void)service.reconciler.checkDeviceAuthStatus();
  RebootFigure figure;
  {
    std::lock_guard lock(mu);
    figure.took_ms = millis(last_login - started);
  }
  figure.floor_ms = millis(n * kPeerDelay / k);
  figure.most_in_flight = peers.portal.mostInFlight();
  figure.logged_in = peers.portal.answered();
  figure.failed = service.ticker(Ticker::kPortalLoginsFailed);
  return figure;
}

struct InternetFigure {
  std::vector<double> wait_ms;  // online -> logged in, per device
  size_t runs = 0;
  size_t most_in_flight = 0;
  uint64_t failed = 0;  // logins that got no answer
};

// Figure 3 with k logins at once.
std::optional<InternetFigure> timeToInternet(Shared& shared, const Sizes& sizes,
                                             int k) {
  const int n = sizes.devices;
  const auto every = IntervalSchedule::parse(kInterval);
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::string, int> guest_of_mac;
  for (int i = 0; i < n; ++i) guest_of_mac[guestMac(i)] = i;
  std::vector<std::optional<Steady::time_point>> logged_in(n);  // guarded by mu
  int logins = 0;                                               // guarded by mu
  std::optional<Steady::time_point> first_run;                  // guarded by mu
  size_t runs = 0;                                              // guarded by mu

  Peers peers(shared, accounts(n, 0));
  peers.portal.onAnswer([&](const httplib::Request& login) {
    const auto now = Steady::now();
    const auto guest = guest_of_mac.find(login.get_param_value("usrmac"));
    if (guest == guest_of_mac.end()) return;
    {
      std::lock_guard lock(mu);
      if (logged_in[guest->second]) return;
      logged_in[guest->second] = now;
      ++logins;
    }
    cv.notify_all();
  });
  Service service(shared, peers, k, "nas-internet-" + std::to_string(k));
  if (!service.pullList()) {
    std::fprintf(stderr, "the device list pull did not sync\n");
    return std::nullopt;
  }
  Scheduler scheduler(service.clock, nullptr, service.log);
  scheduler.addIntervalJob(*every, "reconciliation", [&] {
    {
      std::lock_guard lock(mu);
      if (!first_run) first_run = Steady::now();
      ++runs;
    }
    cv.notify_all();
    (void)service.reconciler.checkDeviceAuthStatus();
  });
  scheduler.start();

  // The window begins with a run, so that the devices' moments fall evenly
  // between the runs.
  Steady::time_point begin;
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, every->every() * 2,
                     [&] { return first_run.has_value(); })) {
      std::fprintf(stderr, "the schedule made no run\n");
      return std::nullopt;
    }
    begin = *first_run;
  }
  // The same moments in every run of the bench; each goes to a guest
  // chosen at random, so that a guest's place in the run's key order says
  // nothing of its moment.
  std::mt19937 random(20261215);
  std::uniform_real_distribution<double> within(
      0, std::chrono::duration<double>(sizes.window).count());
  std::vector<Steady::duration> moments;
  for (int i = 0; i < n; ++i) {
    moments.push_back(std::chrono::duration_cast<Steady::duration>(
        std::chrono::duration<double>(within(random))));
  }
  std::vector<int> guests(n);
  for (int i = 0; i < n; ++i) guests[i] = i;
  std::shuffle(guests.begin(), guests.end(), random);
  std::sort(moments.begin(), moments.end());
  std::vector<testing::LanHost> online;
  std::vector<Steady::time_point> appeared(n);
  for (int m = 0; m < n; ++m) {
    const int guest = guests[m];
    // Devices coming online at random moments are what this part plays.
    std::this_thread::sleep_until(begin + moments[m]);
    online.push_back(guestHost(guest));
    peers.router.setOnlineHosts(online);
    appeared[guest] = Steady::now();
  }
  InternetFigure figure;
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, every->every() * 3 + kGiveUp,
                     [&] { return logins == n; })) {
      std::fprintf(stderr, "%d of %d devices were logged in\n", logins, n);
      return std::nullopt;
    }
    for (int i = 0; i < n; ++i) {
      figure.wait_ms.push_back(millis(*logged_in[i] - appeared[i]));
    }
    figure.runs = runs;
  }
  figure.most_in_flight = peers.portal.mostInFlight();
  figure.failed = service.ticker(Ticker::kPortalLoginsFailed);
  return figure;
}

// One line of the table: a figure, its floor, and the most their ratio may
// be (0: none).
struct Row {
  std::string figure;
  double value_ms;
  double floor_ms;
  double target;
};

void printTable(const std::vector<Row>& rows) {
  std::printf("\n%-34s %13s %13s %7s %8s\n", "figure", "value", "floor",
              "ratio", "target");
  for (const Row& row : rows) {
    const double ratio = row.value_ms / row.floor_ms;
    std::printf("%-34s %10.3f ms %10.3f ms %7.3f ", row.figure.c_str(),
                row.value_ms, row.floor_ms, ratio);
    if (row.target <= 0) {
      std::printf("%8s\n", "-");
    } else {
      std::printf("<=%6.3f %s\n", row.target,
                  ratio <= row.target ? "ok" : "MISSED");
    }
  }
}

int run(const Sizes& sizes) {
  curl_global_init(CURL_GLOBAL_ALL);
  Shared shared;
  std::vector<Row> rows;
  const auto interval_ms = static_cast<double>(
      std::chrono::milliseconds(IntervalSchedule::parse(kInterval)->every())
          .count());
  const double d_ms = static_cast<double>(kPeerDelay.count());
  std::printf(
      "N = %d devices, portal and management service answering after %d "
      "ms, router after %d ms\n",
      sizes.devices, static_cast<int>(kPeerDelay.count()),
      static_cast<int>(kRouterDelay.count()));

  for (const int k : {1, 8}) {
    const auto figure = kickDuringStorm(shared, sizes, k);
    if (!figure) return 1;
    const double k50 = percentile(figure->kick_ms, 0.5);
    const double k99 = percentile(figure->kick_ms, 0.99);
    const double f50 = percentile(figure->floor_ms, 0.5);
    const double f99 = percentile(figure->floor_ms, 0.99);
    std::printf(
        "\n1. kick in a login storm, k = %d: %zu kicks during %zu logins "
        "(at most %zu in flight)\n",
        k, figure->kick_ms.size(), figure->logged_in, figure->most_in_flight);
    std::printf("   %-40s p50 %7.3f ms   p99 %7.3f ms\n",
                "event published -> kick at the router", k50, k99);
    std::printf("   %-40s p50 %7.3f ms   p99 %7.3f ms\n",
                "floor: broker hop + bare router call", f50, f99);
    std::printf("   %-40s p50 %7.3f ms   p99 %7.3f ms\n", "  broker hop",
                percentile(figure->broker_ms, 0.5),
                percentile(figure->broker_ms, 0.99));
    std::printf("   %-40s p50 %7.3f ms   p99 %7.3f ms\n", "  bare router call",
                percentile(figure->bare_ms, 0.5),
                percentile(figure->bare_ms, 0.99));
    if (figure->inexact > 0 || figure->late > 0 || figure->dropped > 0) {
      std::printf(
          "   (%d kicks timed at their handler, %d events after the storm, "
          "%d floor samples dropped)\n",
          figure->inexact, figure->late, figure->dropped);
    }
    std::fflush(stdout);
    const std::string name = "1 kick in storm, k=" + std::to_string(k);
    rows.push_back({name + ", p50", k50, f50, 0});
    rows.push_back({name + ", p99", k99, f99, kKickTarget});
  }

  for (const int k : {1, 8}) {
    const auto figure = routerReboot(shared, sizes, k);
    if (!figure) return 1;
    std::printf(
        "\n2. router reboot, k = %d: %zu logins (at most %zu in flight) in "
        "%.1f ms; N x D / k = %.1f ms\n",
        k, figure->logged_in, figure->most_in_flight, figure->took_ms,
        figure->floor_ms);
    if (figure->failed > 0) {
      std::printf("   (%llu logins got no answer)\n",
                  static_cast<unsigned long long>(figure->failed));
    }
    std::fflush(stdout);
    rows.push_back({"2 router reboot, k=" + std::to_string(k), figure->took_ms,
                    figure->floor_ms, kRebootTarget});
  }

  for (const int k : {1, 8}) {
    const auto figure = timeToInternet(shared, sizes, k);
    if (!figure) return 1;
    const double w50 = percentile(figure->wait_ms, 0.5);
    const double w99 = percentile(figure->wait_ms, 0.99);
    std::printf(
        "\n3. time to internet, k = %d: %zu devices over %lld s, %zu "
        "scheduled runs (at most %zu logins in flight)\n",
        k, figure->wait_ms.size(), static_cast<long long>(sizes.window.count()),
        figure->runs, figure->most_in_flight);
    std::printf("   %-40s p50 %7.1f ms   p99 %7.1f ms\n",
                "online -> logged in at the portal", w50, w99);
    if (figure->failed > 0) {
      std::printf(
          "   (%llu logins got no answer; those devices waited for a later "
          "run)\n",
          static_cast<unsigned long long>(figure->failed));
    }
    std::fflush(stdout);
    const std::string name = "3 time to internet, k=" + std::to_string(k);
    rows.push_back({name + ", p50", w50, interval_ms,
                    kInternetTarget + d_ms / interval_ms});
    rows.push_back({name + ", p99", w99, interval_ms, 0});
  }

  printTable(rows);
  curl_global_cleanup();
  return 0;
}

}  // namespace
}  // namespace authsync

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && std::strcmp(argv[1], "--long") != 0)) {
    std::fprintf(stderr, "usage: %s [--long]\n", argv[0]);
    return 64;
  }
  return authsync::run(argc == 2 ? authsync::kLong : authsync::kShort);
}
