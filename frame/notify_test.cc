// The systemd notify protocol, seen from the manager's side: a datagram
// socket the test binds, named to the real executable in NOTIFY_SOCKET.
#include "status/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frame/service_fixture.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;

// What a service manager listens on: one unix datagram socket in a folder
// of its own.
class NotifySocket {
 public:
  NotifySocket() {
    char folder[] = "/tmp/authsync-notify-XXXXXX";
    EXPECT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(
        bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address),
        0);
  }
  ~NotifySocket() {
    close(fd_);
    unlink(path_.c_str());
    rmdir(folder_.c_str());
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::string variable() const { return "NOTIFY_SOCKET=" + path_; }

  // The next message that starts with `prefix`, or nothing within
  // `timeout`; other messages on the way are passed over.
  std::optional<std::string> receive(std::string_view prefix,
                                     std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto message = receive(left);
      if (!message) return std::nullopt;
      if (message->starts_with(prefix)) return message;
    }
  }

  // How many messages equal to `text` arrive within `duration`.
  int count(std::string_view text, std::chrono::milliseconds duration) {
    int seen = 0;
    const auto until = std::chrono::steady_clock::now() + duration;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return seen;
      const auto message = receive(left);
      if (message == text) ++seen;
    }
  }

  // The next message, or nothing within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) {
      return std::nullopt;
    }
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
};

using NotifyTest = ServiceTest;

// Whether `line` reads "STATUS=<n> devices; last sync <hh:mm:ss>; broker
// connected".
bool connectedStatus(const std::string& line) {
  int devices = 0, hours = 0, minutes = 0, seconds = 0, end = 0;
  return std::sscanf(line.c_str(),
                     "STATUS=%d devices; last sync %2d:%2d:%2d; broker "
                     "connected%n",
                     &devices, &hours, &minutes, &seconds, &end) == 4 &&
         end == static_cast<int>(line.size()) && hours < 24 && minutes < 60 &&
         seconds < 60;
}

// The status line names a failing peer first, with its last error; says
// when the broker has not granted the subscription; and says when the status
// endpoint could not be had.
TEST(StatusLine, FailingPeersFirst) {
  const FixedZone utc;
  StatsSnapshot f;
  f.gauges[static_cast<size_t>(Gauge::kDevices)] = 3;
  f.gauges[static_cast<size_t>(Gauge::kBrokerConnected)] = 1;
  f.gauges[static_cast<size_t>(Gauge::kBrokerSubscribed)] = 1;
  EXPECT_EQ(statusLine(f, utc), "3 devices; last sync never; broker connected");
  auto& router = f.peers[static_cast<size_t>(Peer::kRouter)];
  router.up = false;
  router.last_failure = PeerFailure{.time = {}, .error = "Post \"x\": refused"};
  f.peers[static_cast<size_t>(Peer::kPortal)].up = false;
  f.gauges[static_cast<size_t>(Gauge::kBrokerSubscribed)] = 0;
  EXPECT_EQ(statusLine(f, utc, "cannot listen on 127.0.0.1 port 9: denied"),
            "router failing (Post \"x\": refused); portal failing; 3 devices; "
            "last sync never; broker connected, not subscribed; no status "
            "endpoint: cannot listen on 127.0.0.1 port 9: denied");
}

TEST_F(NotifyTest, ReadyOnlyOnceStartUpHasFinished) {
  NotifySocket manager;
  // The first pull is held: start-up has not finished.
  management_->hang(true);
  auto env = environment();
  env.push_back(manager.variable());
  service_ = std::make_unique<testing::ServiceProcess>(
      AUTHSYNC_LOOPBACK_EXECUTABLE, std::move(env));
  ASSERT_EQ(manager.receive("READY=1", 1500ms), std::nullopt)
      << service_->output();
  EXPECT_EQ(service_->countLines("[mqtt][200]Connected"), 0u);

  management_->hang(false);
  management_->release();
  const auto message = manager.receive("READY=1", 20s);
  ASSERT_EQ(message, std::optional<std::string>("READY=1"))
      << service_->output();
  EXPECT_EQ(service_->countLines("[local][200]Sync Mac To DB"), 1u);
  EXPECT_EQ(service_->countLines("[mqtt][200]Connected"), 1u);
  // The subscription is in place the moment readiness is told: an event
  // published now is handled.
  runOnce();
  // Once only.
  EXPECT_EQ(manager.receive("READY=1", 500ms), std::nullopt);
}

TEST_F(NotifyTest, NoReadinessWhenTheBrokerIsUnreachable) {
  NotifySocket manager;
  broker_.reset();
  auto env = environment();
  env.push_back(manager.variable());
  testing::ServiceProcess service(AUTHSYNC_LOOPBACK_EXECUTABLE, std::move(env));
  EXPECT_EQ(service.awaitExit(20s), std::optional<int>(2)) << service.output();
  EXPECT_EQ(manager.receive("READY=1", 200ms), std::nullopt);
}

TEST_F(NotifyTest, StatusLineFollowsTheBroker) {
  NotifySocket manager;
  auto env = environment();
  env.push_back(manager.variable());
  start(std::move(env));
  // The line names the records, the time of the last sync and the broker.
  std::optional<std::string> line;
  while ((line = manager.receive("STATUS=", 5s)) && !connectedStatus(*line)) {
  }
  ASSERT_TRUE(line) << service_->output();

  broker_->kill();
  line = manager.receive("STATUS=", 10s);
  ASSERT_TRUE(line) << service_->output();
  EXPECT_TRUE(line->ends_with("; broker disconnected")) << *line;
  // Sent when it changes, not every second.
  EXPECT_EQ(manager.receive("STATUS=", 2500ms), std::nullopt);
}

// The executable that hands libcurl no time limits: a silent router holds
// its request for good, as a library that failed to end it would.
class WatchdogTest : public NotifyTest {
 protected:
  testing::ServiceProcess& startWatched(const NotifySocket& manager,
                                        std::vector<std::string> extra) {
    auto env = environment();
    env.push_back(manager.variable());
    env.push_back("WATCHDOG_USEC=1000000");
    for (auto& variable : extra) env.push_back(std::move(variable));
    service_ = std::make_unique<testing::ServiceProcess>(
        AUTHSYNC_UNENFORCED_EXECUTABLE, std::move(env));
    EXPECT_TRUE(service_->awaitLine("[mqtt][200]Connected", 20s))
        << service_->output();
    return *service_;
  }
};

TEST_F(WatchdogTest, PingsAtHalfThePeriodUntilARunIsStuckOnASilentRouter) {
  NotifySocket manager;
  startWatched(manager, {});
  // A period of 1 s: a ping every half second, never more often.
  const int pings = manager.count("WATCHDOG=1", 3000ms);
  EXPECT_GE(pings, 2) << service_->output();
  EXPECT_LE(pings, 7) << service_->output();

  // A run's listing that never gets an answer: past its limit (3 s) and
  // the margin (1 s), the pings stop and the service says why.
  router_.hangCalls(true);
  publish(R"({"name":"nobody-at-all","mac":[]})");
  ASSERT_TRUE(service_->awaitLine("Watchdog Pings Stopped", 20s))
      << service_->output();
  EXPECT_TRUE(service_->awaitLine(
      "[local][500]Watchdog Pings Stopped: HTTP request running for", 0ms));
  (void)manager.count("WATCHDOG=1", 600ms);  // one already under way
  EXPECT_EQ(manager.count("WATCHDOG=1", 2500ms), 0) << service_->output();

  // The answer comes: the run goes on, and so do the pings.
  router_.hangCalls(false);
  router_.server().release();
  ASSERT_TRUE(service_->awaitLine("Complete Check Auth Status", 20s))
      << service_->output();
  EXPECT_TRUE(service_->awaitLine("[local][200]Watchdog Pings Resumed", 5s));
  EXPECT_GE(manager.count("WATCHDOG=1", 2000ms), 2);
}

TEST_F(WatchdogTest, NoPingsForAnotherProcessesWatchdog) {
  NotifySocket manager;
  startWatched(manager, {"WATCHDOG_PID=1"});
  EXPECT_TRUE(manager.receive("READY=1", 10s)) << service_->output();
  EXPECT_EQ(manager.count("WATCHDOG=1", 1500ms), 0);
}

}  // namespace
}  // namespace authsync
