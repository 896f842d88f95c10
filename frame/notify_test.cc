// The systemd notify protocol, seen from the manager's side: a datagram
// socket the test binds, named to the real executable in NOTIFY_SOCKET.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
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

TEST_F(NotifyTest, ReadyOnlyOnceStartUpHasFinished) {
  NotifySocket manager;
  // The first pull is held: start-up has not finished.
  management_->hang(true);
  auto env = environment();
  env.push_back(manager.variable());
  service_ = std::make_unique<testing::ServiceProcess>(
      AUTHSYNC_LOOPBACK_EXECUTABLE, std::move(env));
  ASSERT_EQ(manager.receive(1500ms), std::nullopt) << service_->output();
  EXPECT_EQ(service_->countLines("[mqtt][200]Connected"), 0u);

  management_->hang(false);
  management_->release();
  const auto message = manager.receive(20s);
  ASSERT_EQ(message, std::optional<std::string>("READY=1"))
      << service_->output();
  EXPECT_EQ(service_->countLines("[local][200]Sync Mac To DB"), 1u);
  EXPECT_EQ(service_->countLines("[mqtt][200]Connected"), 1u);
  // The subscription is in place the moment readiness is told: an event
  // published now is handled.
  runOnce();
  // Once only.
  EXPECT_EQ(manager.receive(500ms), std::nullopt);
}

TEST_F(NotifyTest, NoReadinessWhenTheBrokerIsUnreachable) {
  NotifySocket manager;
  broker_.reset();
  auto env = environment();
  env.push_back(manager.variable());
  testing::ServiceProcess service(AUTHSYNC_LOOPBACK_EXECUTABLE, std::move(env));
  EXPECT_EQ(service.awaitExit(20s), std::optional<int>(2)) << service.output();
  EXPECT_EQ(manager.receive(200ms), std::nullopt);
}

}  // namespace
}  // namespace authsync
