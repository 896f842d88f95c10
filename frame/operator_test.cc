// The real executable as an operator uses it: a sync asked for with SIGHUP
// (systemctl reload).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "frame/service_fixture.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFuture = "2099-01-01 00:00:00";

using OperatorTest = ServiceTest;

// The texts of `service`'s lines from `from` on that contain one of
// `needles`, without date and time.
std::vector<std::string> linesOf(const testing::ServiceProcess& service,
                                 size_t from,
                                 std::initializer_list<const char*> needles) {
  std::vector<std::string> out;
  const auto lines = service.lines();
  for (size_t i = from; i < lines.size(); ++i) {
    for (const char* needle : needles) {
      if (lines[i].find(needle) != std::string::npos) {
        out.push_back(lines[i].substr(20));
        break;
      }
    }
  }
  return out;
}

// What must hold: SIGHUP makes a sync, with one line: a pull now, then a
// reconciliation run. Asked for again while one goes, it makes one more
// after it, however many times it was asked.
TEST_F(OperatorTest, SighupMakesASyncAndJoinsTheOnesAskedMeanwhile) {
  management_->answerList({{"x", "pw-x", kFuture, {"aa:01"}}});
  router_.setOnlineHosts({{"aa:01", "10.0.0.1"}});
  auto& service = start();
  const size_t from = service.lines().size();
  syncNow();
  const char* const kSync[] = {"Sync Asked For", "Fetch Users",
                               "Sync Mac To DB", "Complete Check Auth Status"};
  const auto sync = linesOf(service, from,
                            {kSync[0], kSync[1], kSync[2], kSync[3]});
  EXPECT_EQ(sync,
            (std::vector<std::string>{
                "[local][200]Sync Asked For (SIGHUP): a pull now, then a "
                "reconciliation run",
                "[zelkora][200]Fetch Users", "[local][200]Sync Mac To DB",
                "[local][200]Complete Check Auth Status"}));
  EXPECT_EQ(portal_->logins().size(), 1u);

  // The next sync's pull is held; three more asks make one sync after it.
  management_->hang(true);
  const size_t asked_from = service.lines().size();
  service.kill(SIGHUP);
  ASSERT_TRUE(management_->server().awaitRequests(3, 10s));
  for (int i = 0; i < 3; ++i) service.kill(SIGHUP);
  std::this_thread::sleep_for(200ms);
  management_->hang(false);
  management_->release();
  ASSERT_TRUE(service.awaitLines("Complete Check Auth Status", 3, 20s))
      << service.output();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(linesOf(service, asked_from, {"Sync Asked For"}).size(), 2u)
      << service.output();
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace authsync
