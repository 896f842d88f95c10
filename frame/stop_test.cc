// The real executable's stop: SIGTERM or SIGINT end it within moments,
// whatever it is waiting for, as a supervisor expects of a stop, and the
// accounts file holds the registry as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frame/service_fixture.h"
#include "testing/certificates.h"
#include "testing/eventually.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFuture = "2099-01-01 00:00:00";

class StopTest : public StatefulServiceTest {
 protected:
  // Stops the service with `signal` and expects it ended by that signal,
  // with a stop line and no failure after it; prints how long it took.
  void expectStopped(testing::ServiceProcess& service, int signal,
                     const char* while_) {
    const auto asked = std::chrono::steady_clock::now();
    service.kill(signal);
    ASSERT_TRUE(testing::eventually([&] { return !service.running(); }, 20s))
        << service.output();
    std::printf(
        "[  figure  ] stopped %s in %.3f s\n", while_,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked)
            .count());
    (void)service.awaitExit(5s);
    EXPECT_EQ(service.endingSignal(), signal) << service.output();
    const auto lines = service.lines();
    const auto stop = std::find_if(lines.begin(), lines.end(), [](auto& l) {
      return l.find("[local][200]Stop Asked For (") != std::string::npos;
    });
    ASSERT_NE(stop, lines.end()) << service.output();
    EXPECT_EQ(std::count_if(stop, lines.end(),
                            [](const std::string& l) {
                              return l.find("[500]") != std::string::npos;
                            }),
              0)
        << service.output();
  }
};

// What must hold: a stop during a run of slow portal logins ends the
// service at once, killed by SIGTERM, and the accounts file is written.
TEST_F(StopTest, DuringSlowPortalLogins) {
  management_->answerList({{"x", "pw-x", kFuture, {"m1", "m2", "m3"}}});
  router_.setOnlineHosts(
      {{"m1", "10.0.0.1"}, {"m2", "10.0.0.2"}, {"m3", "10.0.0.3"}});
  portal_->hang(true);
  auto& service = start(withState());
  publish(R"({"name":"nobody-at-all","mac":[]})");
  ASSERT_TRUE(portal_->server().awaitRequests(1, 20s)) << service.output();
  std::filesystem::remove(state_ + "/accounts");
  expectStopped(service, SIGTERM, "during a portal login");
  EXPECT_EQ(accountsFile(), "authsync-accounts 1\nx\tm1\nx\tm2\nx\tm3\n");
  portal_->hang(false);
  portal_->release();
}

// What must hold: a stop during the start-up pull, which the management
// service holds, ends the service at once too; SIGINT as SIGTERM.
TEST_F(StopTest, DuringAPull) {
  management_->hang(true);
  testing::ServiceProcess service(AUTHSYNC_LOOPBACK_EXECUTABLE, withState());
  ASSERT_TRUE(management_->server().awaitRequests(1, 20s)) << service.output();
  expectStopped(service, SIGINT, "during the start-up pull");
  management_->hang(false);
  management_->release();
}

}  // namespace
}  // namespace authsync
