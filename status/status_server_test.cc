// The status server over real sockets on loopback, with a registry and
// stats of the test's own.
#include "status/status_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json_read.h"
#include "common/tunables.h"
#include "status/answers.h"
#include "testing/captured_log.h"
#include "testing/certificates.h"
#include "testing/eventually.h"
#include "testing/proc_sockets.h"
#include "testing/sockets.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHost = "127.0.0.1";

// This process's resident memory, in bytes (VmRSS).
size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// This process's threads, from /proc.
int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// One raw answer: its status, headers (names in lower case) and body.
struct RawAnswer {
  int status = -1;
  std::map<std::string, std::string> headers;
  std::string body;
  bool closed = false;  // the server closed the connection after it
};

// Sends `request` as it stands from `source` and reads one answer (no body
// for a HEAD request), then whether the server closes the connection.
RawAnswer exchange(const std::string& source, int port,
                   const std::string& request) {
  RawAnswer answer;
  const int fd = testing::connectFrom(source, kHost, port);
  if (fd < 0) return answer;
  const timeval patience{.tv_sec = 3, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string in;
  char buffer[4096];
  const auto readMore = [&] {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) in.append(buffer, static_cast<size_t>(n));
    return n > 0;
  };
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore()) {
      close(fd);
      return answer;
    }
  }
  std::istringstream head(in.substr(0, end));
  std::string line;
  std::getline(head, line);
  answer.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(c));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) {
      value.pop_back();
    }
    answer.headers[name] = value.substr(value.find_first_not_of(' '));
  }
  const size_t length = request.starts_with("HEAD ")
                            ? 0
                            : std::stoul(answer.headers["content-length"]);
  while (in.size() < end + 4 + length && readMore()) {
  }
  answer.body = in.substr(end + 4, length);
  in.erase(0, end + 4 + length);
  // Closed at once, or kept for a next request.
  const timeval moment{.tv_sec = 0, .tv_usec = 300 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &moment, sizeof moment);
  answer.closed = in.empty() && recv(fd, buffer, sizeof buffer, 0) == 0;
  close(fd);
  return answer;
}

class StatusServerTest : public ::testing::Test {
 protected:
  StatusServerTest()
      : clock_(std::chrono::sys_days(std::chrono::year(2026) /
                                     std::chrono::month(3) /
                                     std::chrono::day(1))),
        stats_(clock_),
        db_(clock_, {.start_sweeper = false, .stats = &stats_}) {
    auto server =
        StatusServer::listen({.host = kHost, .port = 0}, {stats_, db_, clock_});
    EXPECT_TRUE(server.ok()) << server.status().message();
    if (server.ok()) server_ = std::move(*server);
  }

  httplib::Client client() {
    httplib::Client c(kHost, server_->port());
    c.set_read_timeout(30s);
    return c;
  }

  void put(Device device) {
    device.Password = "canary-password";
    if (device.ExpiredAt.empty()) device.ExpiredAt = "2099-01-01 00:00:00";
    ASSERT_EQ(db_.updateRegistry(
                  [&](RegistryTx& tx) { return tx.putDevice(device); }),
              RegistryStatus::kOk);
  }

  ManualClock clock_;
  Stats stats_;
  DeviceRegistry db_;
  std::unique_ptr<StatusServer> server_;
};

TEST_F(StatusServerTest, DeviceAnswers) {
  put({.Auth = true,
       .Online = true,
       .Name = "alice",
       .IP = "10.0.0.1",
       .Mac = "aa:01"});
  put({.Name = "bob", .Mac = "aa:02"});
  put({.Name = "bob", .Mac = "AA-02"});
  put({.Name = "odd", .Mac = "a/b?c d"});
  // Expires 8 hours before the clock's start: lives as long again, then goes.
  put({.Name = "old", .Mac = "aa:03", .ExpiredAt = "2026-03-01 00:00:00"});
  stats_.recordPortalLogin("aa:01", LastLogin::Result::kAnswered);
  clock_.advance(9h);

  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/devices/aa%3A01", 200,
       R"({"mac":"aa:01","name":"alice","expired_at":"2099-01-01 00:00:00",)"
       R"("online":true,"auth":true,"ip":"10.0.0.1","last_login":)"
       R"({"time":"2026-03-01T00:00:00Z","result":"answered"}})"},
      {"/devices/aa:02", 200,
       R"({"mac":"aa:02","name":"bob","expired_at":"2099-01-01 00:00:00",)"
       R"("online":false,"auth":false,"ip":""})"},
      {"/devices/a%2Fb%3Fc%20d", 200,
       R"({"mac":"a/b?c d","name":"odd","expired_at":"2099-01-01 00:00:00",)"
       R"("online":false,"auth":false,"ip":""})"},
      // No key is the MAC as written: one that is, letter case and
      // separators set aside, answers as stored; several answer 300.
      {"/devices/AA%3A01", 200,
       R"({"mac":"aa:01","name":"alice","expired_at":"2099-01-01 00:00:00",)"
       R"("online":true,"auth":true,"ip":"10.0.0.1","last_login":)"
       R"({"time":"2026-03-01T00:00:00Z","result":"answered"}})"},
      {"/devices/a.a-0.1", 200,
       R"({"mac":"aa:01","name":"alice","expired_at":"2099-01-01 00:00:00",)"
       R"("online":true,"auth":true,"ip":"10.0.0.1","last_login":)"
       R"({"time":"2026-03-01T00:00:00Z","result":"answered"}})"},
      {"/devices/aa02", 300,
       R"({"error":"several devices match","macs":["AA-02","aa:02"]})"},
      {"/devices/AA-02", 200,
       R"({"mac":"AA-02","name":"bob","expired_at":"2099-01-01 00:00:00",)"
       R"("online":false,"auth":false,"ip":""})"},
      {"/devices/aa%3A03", 404, R"({"error":"not registered"})"},
      {"/devices/aa%3A0", 404, R"({"error":"not registered"})"},
      {"/devices/", 404, R"({"error":"not registered"})"},
      {"/nothing", 404,
       R"({"error":"no such path","paths":["/metrics","/healthz","/devices",)"
       R"("/devices/\u003cMAC\u003e"]})"},
  };
  httplib::Client c = client();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    const auto got = c.Get(test.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, test.status);
    EXPECT_EQ(got->body, test.body);
    EXPECT_EQ(got->get_header_value("Content-Type"), "application/json");
  }
}

// The MACs of a listing's answer, in order; empty when it is not a JSON
// array of objects.
std::vector<std::string> macsOf(const std::string& body) {
  std::vector<std::string> macs;
  json::Value::parse(body).forEach(
      [&](json::Value device) { macs.push_back(device.get("mac").text()); });
  return macs;
}

// GET /devices: every live device in key order, as /devices/<MAC> has it,
// kept by the filters asked for; a filter that is not true or false is a
// 400.
TEST_F(StatusServerTest, DeviceListingWithFilters) {
  put({.Auth = true,
       .Online = true,
       .Name = "alice",
       .IP = "10.0.0.1",
       .Mac = "aa:01"});
  put({.Name = "bob", .Mac = "aa:02"});
  put({.Online = true, .Name = "Alice", .IP = "10.0.0.3", .Mac = "aa:03"});
  put({.Name = "old", .Mac = "aa:00", .ExpiredAt = "2026-03-01 00:00:00"});
  stats_.recordPortalLogin("aa:01", LastLogin::Result::kAnswered);
  clock_.advance(9h);  // aa:00 has expired

  struct Case {
    const char* path;
    std::vector<std::string> macs;
  };
  const Case cases[] = {
      {"/devices", {"aa:01", "aa:02", "aa:03"}},
      {"/devices?online=true", {"aa:01", "aa:03"}},
      {"/devices?auth=false", {"aa:02", "aa:03"}},
      {"/devices?name=ALICE", {"aa:01", "aa:03"}},
      {"/devices?online=true&auth=true&name=alice", {"aa:01"}},
      {"/devices?name=nobody", {}},
  };
  httplib::Client c = client();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    const auto got = c.Get(test.path);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(macsOf(got->body), test.macs) << got->body;
  }
  const auto all = c.Get("/devices?online=true&auth=true");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->body, "[" + c.Get("/devices/aa:01")->body + "]");
  const auto bad = c.Get("/devices?online=yes");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(bad->body, R"({"error":"online must be true or false"})");
}

// 100,000 devices are listed a page per short transaction, the answer
// streamed as its pages are read: the registry is never held for the whole
// list, and the answer's memory is a page's, not the list's.
TEST_F(StatusServerTest, HundredThousandDevicesPageByPage) {
  constexpr int kDevices = 100'000;
  ASSERT_EQ(db_.updateRegistry([](RegistryTx& tx) {
    char mac[32];
    for (int i = 0; i < kDevices; ++i) {
      std::snprintf(mac, sizeof mac, "02:00:%02x:%02x:%02x:%02x", i >> 24,
                    (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
      (void)tx.putDevice({.Name = "user" + std::to_string(i % 1000),
                          .Mac = mac,
                          .Password = "canary-password",
                          .ExpiredAt = "2099-01-01 00:00:00"});
    }
    return RegistryStatus::kOk;
  }),
            RegistryStatus::kOk);
  db_.resetLockStats();
  const size_t resident_before = residentBytes();
  size_t resident_peak = resident_before;
  size_t bytes = 0;
  size_t objects = 0;
  std::string tail;  // the end of the chunk before: a name may straddle two
  httplib::Client c = client();
  const auto started = std::chrono::steady_clock::now();
  const auto got = c.Get("/devices", [&](const char* data, size_t length) {
    bytes += length;
    const std::string text = tail + std::string(data, length);
    for (size_t at = 0; (at = text.find("{\"mac\":", at)) != std::string::npos;
         ++at) {
      ++objects;
    }
    tail = text.substr(text.size() - std::min<size_t>(text.size(), 6));
    resident_peak = std::max(resident_peak, residentBytes());
    return true;
  });
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(objects, static_cast<size_t>(kDevices));
  const LockStats locks = db_.lockStats();
  // One transaction a page at least, none holding the whole list.
  EXPECT_GE(locks.transactions,
            static_cast<uint64_t>(kDevices) / tunables::kStatusDevicesPerPage);
  const double growth_mb =
      static_cast<double>(resident_peak - resident_before) / (1 << 20);
  std::printf(
      "[  figure  ] GET /devices of %d devices: %.1f MB in %.2f s, %llu "
      "registry transactions, the longest held %.2f ms; resident memory "
      "grew %.1f MB\n",
      kDevices, static_cast<double>(bytes) / (1 << 20),
      std::chrono::duration<double>(took).count(),
      static_cast<unsigned long long>(locks.transactions),
      std::chrono::duration<double, std::milli>(locks.longest_hold).count(),
      growth_mb);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer keeps memory of its own: only a plain build measures it.
  EXPECT_LT(growth_mb, static_cast<double>(bytes) / (1 << 20) / 4);
#endif
}

// A long transaction holds the registry: the device answer gives up with
// 503 after its time limit, while /metrics and /healthz, which never take
// the registry lock, answer at once.
TEST_F(StatusServerTest, LongTransactionGivesDevice503AndLeavesTheRest) {
  put({.Name = "alice", .Mac = "aa:01"});
  std::promise<void> holding;
  std::promise<void> release;
  std::thread transaction([&] {
    (void)db_.updateRegistry([&](RegistryTx&) {
      holding.set_value();
      release.get_future().wait();
      return RegistryStatus::kOk;
    });
  });
  holding.get_future().wait();
  httplib::Client c = client();
  const auto busy = c.Get("/devices/aa:01");
  const auto metrics = c.Get("/metrics");
  const auto health = c.Get("/healthz");
  release.set_value();
  transaction.join();

  ASSERT_TRUE(busy && metrics && health);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, R"({"error":"registry busy"})");
  EXPECT_EQ(metrics->status, 200);
  EXPECT_NE(metrics->body.find("\nauthsync_devices 1\n"), std::string::npos);
  EXPECT_EQ(metrics->get_header_value("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(health->status, 503);  // never synced, broker not connected
  EXPECT_EQ(c.Get("/devices/aa:01")->status, 200);
}

// Connections that send nothing take the pool's few threads and fill its
// queue; the rest wait in the kernel. The server makes no thread for them,
// holds a bounded number of descriptors, and answers again once they go.
TEST_F(StatusServerTest, IdleConnectionsAreBounded) {
  const int threads_before = threadCount();
  // The idle client's address is its own: the server counts connections
  // per address, and it takes in in its own time that they have gone.
  constexpr const char* kIdleClient = "127.0.0.7";
  {
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
      idle.push_back(testing::connectFrom(kIdleClient, kHost, server_->port()));
      EXPECT_GE(idle.back(), 0);
    }
    // The listener has taken them all once it has closed those beyond the
    // cap of the address: it could have kept them all, had it not stopped.
    const auto closed = [&] {
      return static_cast<size_t>(
          std::count_if(idle.begin(), idle.end(), testing::peerClosed));
    };
    EXPECT_TRUE(testing::eventually([&] {
      return closed() >= idle.size() - tunables::kStatusConnectionsPerAddress;
    })) << closed();
    EXPECT_EQ(threadCount(), threads_before);
    size_t fds = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++fds;
    }
    // Ours (200), and the server's: those it keeps of one address, the
    // listener's, its threads' own.
    EXPECT_LE(fds, 200 + tunables::kStatusConnectionsPerAddress +
                       3 * tunables::kStatusThreads + 20);
    for (const int fd : idle) {
      if (fd >= 0) close(fd);
    }
  }
  httplib::Client c = client();
  c.set_read_timeout(60s);
  const auto got = c.Get("/healthz");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 503);
  // The idle client too, once the server has seen its connections go.
  EXPECT_TRUE(testing::eventually([&] {
    return exchange(kIdleClient, server_->port(),
                    "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
               .status == 503;
  }));
}

// What every request is answered: the three paths as ever, gzip when the
// client takes it, nothing else found; a request body is never read (the
// request is answered at once, then the connection closed), and a head
// beyond the connection's memory gets 431.
TEST_F(StatusServerTest, AnswersToEveryKindOfRequest) {
  put({.Name = "alice", .Mac = "aa:01"});
  const std::string health = healthAnswer(stats_.snapshot()).body;
  const std::string device = R"({"mac":"aa:01","name":"alice",)"
                             R"("expired_at":"2099-01-01 00:00:00",)"
                             R"("online":false,"auth":false,"ip":""})";
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* content_type;  // null: none
    std::string body;
    bool closed;
  };
  const std::string host = "Host: x\r\n";
  const Case cases[] = {
      {"health", "GET /healthz HTTP/1.1\r\n" + host + "\r\n", 503,
       "application/json", health, false},
      {"health, HTTP/1.0", "GET /healthz HTTP/1.0\r\n\r\n", 503,
       "application/json", health, true},
      {"head of health", "HEAD /healthz HTTP/1.1\r\n" + host + "\r\n", 503,
       "application/json", "", false},
      {"a device", "GET /devices/aa%3A01 HTTP/1.1\r\n" + host + "\r\n", 200,
       "application/json", device, false},
      {"a query is no part of the path",
       "GET /devices/aa:01?x=1 HTTP/1.1\r\n" + host + "\r\n", 200,
       "application/json", device, false},
      {"an unknown path", "GET /nothing HTTP/1.1\r\n" + host + "\r\n", 404,
       "application/json",
       R"({"error":"no such path","paths":["/metrics","/healthz","/devices",)"
       R"("/devices/\u003cMAC\u003e"]})",
       false},
      {"a known method that finds nothing",
       "DELETE /healthz HTTP/1.1\r\n" + host + "\r\n", 404, nullptr, "", false},
      {"an unknown method", "BREW /healthz HTTP/1.1\r\n" + host + "\r\n", 400,
       nullptr, "", false},
      {"a body announced and never sent",
       "POST /metrics HTTP/1.1\r\n" + host +
           "Content-Length: 100000000\r\n\r\n",
       404, nullptr, "", true},
      {"a chunked body announced and never sent",
       "POST /metrics HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n",
       404, nullptr, "", true},
      {"a GET with a body it does not wait for",
       "GET /healthz HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n", 503,
       "application/json", health, true},
      {"a head of nearly 16 KiB",
       "GET /healthz HTTP/1.1\r\n" + host +
           "X-Pad: " + std::string(15 * 1024, 'a') + "\r\n\r\n",
       503, "application/json", health, false},
      {"a head beyond 16 KiB",
       "GET /healthz HTTP/1.1\r\n" + host +
           "X-Pad: " + std::string(17 * 1024, 'a') + "\r\n\r\n",
       431, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RawAnswer got = exchange(kHost, server_->port(), c.request);
    EXPECT_EQ(got.status, c.status);
    if (c.content_type == nullptr) {
      EXPECT_FALSE(got.headers.contains("content-type"));
    } else if (*c.content_type != '\0') {
      EXPECT_EQ(got.headers.at("content-type"), c.content_type);
    }
    if (c.status != 431) {
      EXPECT_EQ(got.body, c.body);
    }
    EXPECT_EQ(got.closed, c.closed);
  }

  // A client that takes gzip gets it; the body is the same once unpacked.
  httplib::Client c = client();
  c.set_decompress(true);
  const auto packed = c.Get("/metrics", {{"Accept-Encoding", "gzip"}});
  const RawAnswer raw = exchange(
      kHost, server_->port(),
      "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n");
  ASSERT_TRUE(packed);
  EXPECT_EQ(raw.headers.at("content-encoding"), "gzip");
  EXPECT_LT(raw.body.size(), packed->body.size());
  EXPECT_TRUE(packed->body.starts_with("# HELP authsync_build_info"));
}

// What must hold: connections are capped per client address and in all.
// Those beyond the cap of their address are closed at once; beyond the cap
// in all, they wait in the kernel's backlog, unanswered, until others go.
TEST_F(StatusServerTest, ConnectionsAreCappedPerAddressAndInAll) {
  const auto open = [&](const std::string& source, size_t count) {
    std::vector<int> fds;
    for (size_t i = 0; i < count; ++i) {
      fds.push_back(testing::connectFrom(source, kHost, server_->port()));
      EXPECT_GE(fds.back(), 0);
    }
    return fds;
  };
  const auto closedAmong = [](const std::vector<int>& fds) {
    return std::count_if(fds.begin(), fds.end(), testing::peerClosed);
  };
  // All within a second or two: idle connections are closed 5 s after
  // their start, their head being late.
  const size_t per_address = tunables::kStatusConnectionsPerAddress;
  std::vector<std::vector<int>> held;
  held.push_back(open("127.0.0.10", per_address + 3));
  // Up to the cap in all, from other addresses.
  for (size_t i = 1; i * per_address < tunables::kStatusConnections; ++i) {
    held.push_back(open("127.0.0." + std::to_string(10 + i), per_address));
  }
  // The server has taken every one of them from the backlog: those it
  // holds, up to the cap in all, and the three it closed.
  EXPECT_TRUE(testing::eventually([&] {
    return testing::acceptedConnections(kHost, server_->port()) ==
               tunables::kStatusConnections &&
           closedAmong(held[0]) == 3;
  })) << testing::acceptedConnections(kHost, server_->port());
  EXPECT_EQ(closedAmong(held[0]), 3);
  for (size_t i = 1; i < held.size(); ++i) EXPECT_EQ(closedAmong(held[i]), 0);
  const std::vector<int> beyond = open("127.0.0.99", 2);
  const std::string ask = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto answered = [&](int fd, std::chrono::milliseconds within) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, static_cast<int>(within.count())) == 1;
  };
  for (const int fd : beyond) {
    ASSERT_EQ(send(fd, ask.data(), ask.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(ask.size()));
    // A look for what must not come, bounded: not a wait for a signal.
    EXPECT_FALSE(answered(fd, 300ms));
  }
  // Two go: the two waiting are taken and answered.
  close(held[1][0]);
  close(held[1][1]);
  held[1].erase(held[1].begin(), held[1].begin() + 2);
  for (const int fd : beyond) {
    EXPECT_TRUE(answered(fd, testing::kEventuallyLimit));
    close(fd);
  }
  for (const auto& fds : held) {
    for (const int fd : fds) close(fd);
  }
}

// The endpoint over TLS and behind a login: a throwaway authority issues the
// server's certificate and the clients'; a second one, a client's that the
// endpoint does not trust.
class SecureStatusServerTest : public StatusServerTest {
 protected:
  // bcrypt of "secret", cost 4.
  static constexpr const char* kHash =
      "$2y$04$./4AzY25oArYwWEECtn07urOpEBA1AaDbf8V1xqfKmfMFGm6CuHWC";

  SecureStatusServerTest() : ca_("status test root"), stranger_("stranger") {
    // The client's writes to a connection the server refused must not end
    // the test (the service's own threads never raise it).
    std::signal(SIGPIPE, SIG_IGN);
    const testing::TlsIdentity server = ca_.issue({.ip_addresses = {kHost}});
    roots_ = folder_.write("roots.pem", ca_.certificatePem());
    const testing::TlsIdentity client = ca_.issue({.dns_names = {"client"}});
    client_cert_ = folder_.write("client.crt", client.certificate_pem);
    client_key_ = folder_.write("client.key", client.key_pem);
    const testing::TlsIdentity other = stranger_.issue({.dns_names = {"x"}});
    stranger_cert_ = folder_.write("stranger.crt", other.certificate_pem);
    stranger_key_ = folder_.write("stranger.key", other.key_pem);
    tls_.cert_pem = server.certificate_pem;
    tls_.key_pem = server.key_pem;
    tls_.client_ca_pem = ca_.certificatePem();
  }

  void serve(WebConfig web) {
    auto server = StatusServer::listen({.host = kHost, .port = 0},
                                       {stats_, db_, clock_}, web);
    ASSERT_TRUE(server.ok()) << server.status().message();
    secure_ = std::move(*server);
  }

  enum class Shown { kNone, kTrusted, kStranger };
  // A GET over TLS, with the client certificate `shown` and the pair
  // `user`:`password` when `user` is set; status -1 when no answer came.
  std::pair<int, httplib::Headers> get(const std::string& path, Shown shown,
                                       const char* user = nullptr,
                                       const char* password = "") {
    const char* cert = shown == Shown::kTrusted    ? client_cert_.c_str()
                       : shown == Shown::kStranger ? stranger_cert_.c_str()
                                                   : nullptr;
    const char* key = shown == Shown::kTrusted    ? client_key_.c_str()
                      : shown == Shown::kStranger ? stranger_key_.c_str()
                                                  : nullptr;
    httplib::SSLClient c(kHost, secure_->port(), cert ? cert : std::string(),
                         key ? key : std::string());
    c.set_ca_cert_path(roots_.c_str());
    c.enable_server_certificate_verification(true);
    c.set_read_timeout(30s);
    if (user != nullptr) c.set_basic_auth(user, password);
    const auto got = c.Get(path.c_str());
    if (!got) return {-1, {}};
    return {got->status, got->headers};
  }

  testing::CertificateAuthority ca_;
  testing::CertificateAuthority stranger_;
  testing::TemporaryFolder folder_;
  std::string roots_, client_cert_, client_key_, stranger_cert_, stranger_key_;
  WebConfig::Tls tls_;
  std::unique_ptr<StatusServer> secure_;
};

// What must hold: each client_auth_type lets in exactly the clients it
// names, at the handshake.
TEST_F(SecureStatusServerTest, ClientCertificatesAsEachPolicySays) {
  const struct {
    ClientAuth auth;
    bool none, trusted, stranger;  // whether each client gets an answer
  } cases[] = {
      {ClientAuth::kNoClientCert, true, true, true},
      {ClientAuth::kRequestClientCert, true, true, true},
      {ClientAuth::kRequireAnyClientCert, false, true, true},
      {ClientAuth::kVerifyClientCertIfGiven, true, true, false},
      {ClientAuth::kRequireAndVerifyClientCert, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(clientAuthName(c.auth)));
    WebConfig web;
    web.tls = tls_;
    web.tls->client_auth = c.auth;
    serve(web);
    EXPECT_EQ(get("/healthz", Shown::kNone).first == 503, c.none);
    EXPECT_EQ(get("/healthz", Shown::kTrusted).first == 503, c.trusted);
    EXPECT_EQ(get("/healthz", Shown::kStranger).first == 503, c.stranger);
    secure_.reset();
  }
  // Plain HTTP finds no endpoint there.
  WebConfig web;
  web.tls = tls_;
  serve(web);
  httplib::Client plain(kHost, secure_->port());
  plain.set_read_timeout(5s);
  const auto got = plain.Get("/healthz");
  EXPECT_TRUE(!got || got->status != 503);
}

// What must hold: with users configured, every path asks for a user's pair:
// none or a wrong one gets 401 with the challenge, a right one the answer;
// wrong ones beyond the bound get 429 and when to come back.
TEST_F(SecureStatusServerTest, LoginGuardsEveryPath) {
  WebConfig web;
  web.tls = tls_;
  web.tls->client_auth = ClientAuth::kRequireAndVerifyClientCert;
  web.users = {{"prometheus", kHash}};
  serve(web);
  for (const char* path :
       {"/metrics", "/healthz", "/devices", "/devices/x", "/nothing"}) {
    SCOPED_TRACE(path);
    const auto [status, headers] = get(path, Shown::kTrusted);
    EXPECT_EQ(status, 401);
    const auto challenge = headers.find("WWW-Authenticate");
    ASSERT_NE(challenge, headers.end());
    EXPECT_EQ(challenge->second, R"(Basic realm="authsync", charset="UTF-8")");
  }
  EXPECT_EQ(get("/metrics", Shown::kTrusted, "prometheus", "secret").first,
            200);
  EXPECT_EQ(get("/healthz", Shown::kTrusted, "prometheus", "secret").first,
            503);
  EXPECT_EQ(get("/healthz", Shown::kTrusted, "prometheus", "Secret").first,
            401);
  EXPECT_EQ(get("/healthz", Shown::kTrusted, "nobody", "secret").first, 401);
  // A right pair, but no certificate: no answer at all.
  EXPECT_EQ(get("/healthz", Shown::kNone, "prometheus", "secret").first, -1);
  // Wrong pairs until the bound is spent; the remembered pair still goes.
  int status = 401;
  int tries = 0;
  httplib::Headers headers;
  while (status == 401 && tries++ < 100) {
    std::tie(status, headers) =
        get("/healthz", Shown::kTrusted, "prometheus", "wrong");
  }
  EXPECT_EQ(status, 429);
  EXPECT_LE(tries, 6);  // the bound per client, and the one that met it
  EXPECT_TRUE(headers.contains("Retry-After"));
  EXPECT_EQ(get("/healthz", Shown::kTrusted, "prometheus", "secret").first,
            503);
}

// What must hold: the time for a request head runs from the connection's
// start, so a client that never ends its TLS handshake is cut off like one
// that never ends its head, and holds up nobody.
TEST_F(SecureStatusServerTest, HandshakeCountsAgainstTheHeadsTime) {
  WebConfig web;
  web.tls = tls_;
  serve(web);
  const int fd = testing::connectFrom("127.0.0.1", kHost, secure_->port());
  ASSERT_GE(fd, 0);
  // The first bytes of a ClientHello, and then nothing.
  const unsigned char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
  ASSERT_EQ(send(fd, hello, sizeof hello, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof hello));
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/healthz", Shown::kNone).first, 503);
  // The server may send a TLS alert before it closes: what arrives is read
  // and let go, until the end of the stream.
  const auto closed = [fd] {
    char buffer[256];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  };
  EXPECT_TRUE(testing::eventually(closed, tunables::kStatusHeadTimeout + 10s));
  const auto lasted = std::chrono::steady_clock::now() - opened;
  EXPECT_GE(lasted, tunables::kStatusHeadTimeout - 1s);
  close(fd);
}

// A TLS connection of the test's own, from `source`: the handshake made
// with the roots `roots`, then bytes written as the test chooses.
class TlsConnection {
 public:
  TlsConnection(const std::string& source, int port, const std::string& roots)
      : context_(SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_load_verify_locations(context_, roots.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    fd_ = testing::connectFrom(source, kHost, port);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    connected_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
  }
  ~TlsConnection() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    if (fd_ >= 0) close(fd_);
  }
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  bool connected() const { return connected_; }
  // Whether all of `data` went out.
  bool write(std::string_view data) {
    return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) ==
           static_cast<int>(data.size());
  }
  int fd() const { return fd_; }

 private:
  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

// What must hold over TLS as over plain HTTP: a client that floods a head
// of endless header lines is cut off after a few KiB, one that sends its
// head a byte a second is cut off when the head is 5 s late, and both leave
// memory as it was and another client answered.
TEST_F(SecureStatusServerTest, FloodsAndSlowClientsAreCutOffOverTls) {
  WebConfig web;
  web.tls = tls_;
  serve(web);
  for (int i = 0; i < 3; ++i) get("/healthz", Shown::kNone);
  const size_t resident = residentBytes();
  TlsConnection flood("127.0.0.21", secure_->port(), roots_);
  ASSERT_TRUE(flood.connected());
  size_t sent = 0;
  const std::string line = "X-Pad: " + std::string(8 * 1024 - 9, 'a') + "\r\n";
  bool open = flood.write("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  while (open && sent < (size_t{64} << 20)) {
    open = flood.write(line);
    if (open) sent += line.size();
  }
  EXPECT_FALSE(open) << "a head of " << sent << " bytes was taken";
  std::printf(
      "[  figure  ] a TLS flood of header lines: cut off after %zu KiB\n",
      sent / 1024);
  // What the kernel's buffers take before the close is seen, at most.
  EXPECT_LT(sent, size_t{16} << 20);
  std::printf(
      "[  figure  ] a TLS flood: resident memory from %.1f MB to %.1f MB\n",
      static_cast<double>(resident) / (1 << 20),
      static_cast<double>(residentBytes()) / (1 << 20));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer keeps memory of its own (ASan's quarantine of freed
  // blocks): only a plain build measures it.
  EXPECT_LE(residentBytes(), resident + (size_t{4} << 20));
#endif

  TlsConnection slow("127.0.0.22", secure_->port(), roots_);
  ASSERT_TRUE(slow.connected());
  const auto opened = std::chrono::steady_clock::now();
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  bool closed = false;
  for (size_t i = 0; !closed && i < 60; ++i) {
    closed = !slow.write(std::string_view(&head[i % head.size()], 1)) ||
             testing::peerClosed(slow.fd());
    if (i == 2) {
      EXPECT_EQ(get("/healthz", Shown::kNone).first, 503);
    }
    // Not a wait for a signal: a byte a second is what makes it slow.
    if (!closed) std::this_thread::sleep_for(1s);
  }
  const auto lasted = std::chrono::steady_clock::now() - opened;
  EXPECT_TRUE(closed);
  EXPECT_GE(lasted, tunables::kStatusHeadTimeout - 1s);
  EXPECT_LT(lasted, tunables::kStatusHeadTimeout + 5s);
}

TEST_F(StatusServerTest, AddressInUseIsOneLine) {
  int port = 0;
  const int taken = testing::listenTcp(kHost, 0, &port);
  testing::CapturedLog log(clock_);
  const StatusEndpoint second(std::string(kHost) + ":" + std::to_string(port),
                              "", {stats_, db_, clock_}, log);
  close(taken);
  EXPECT_FALSE(second.server());
  EXPECT_EQ(second.problem(), "cannot listen on 127.0.0.1 port " +
                                  std::to_string(port) +
                                  ": Address already in use");
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{
                "[local][500]Status Listen Error: cannot listen on 127.0.0.1 "
                "port " +
                std::to_string(port) + ": Address already in use"});
  // Nor does a second service on the address of the first: it would take
  // half of the first one's connections.
  testing::CapturedLog again(clock_);
  EXPECT_FALSE(
      StatusEndpoint(std::string(kHost) + ":" + std::to_string(server_->port()),
                     "", {stats_, db_, clock_}, again)
          .server());
  EXPECT_EQ(again.messages(),
            std::vector<std::string>{
                "[local][500]Status Listen Error: cannot listen on 127.0.0.1 "
                "port " +
                std::to_string(server_->port()) + ": Address already in use"});
  testing::CapturedLog bad(clock_);
  EXPECT_FALSE(StatusEndpoint("localhost:9464", "", {stats_, db_, clock_}, bad)
                   .server());
  ASSERT_EQ(bad.messages().size(), 1u);
  EXPECT_TRUE(bad.messages()[0].starts_with(
      "[local][500]Status Listen Error: the host in \"localhost:9464\""))
      << bad.messages()[0];
}

}  // namespace
}  // namespace authsync
