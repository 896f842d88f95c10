#include "reconcile/logins_in_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/eventually.h"

namespace authsync {
namespace {

TEST(LoginsInFlight, NoLoginBeginsWhileAKickWaits) {
  LoginsInFlight logins;
  logins.holdForKick("aa");
  logins.holdForKick("aa");  // a second kick of the same device
  EXPECT_FALSE(logins.beginLogin("aa"));
  EXPECT_TRUE(logins.beginLogin("bb")) << "other devices go on";
  logins.releaseKick("aa");
  EXPECT_FALSE(logins.beginLogin("aa")) << "one hold is left";
  logins.releaseKick("aa");
  EXPECT_TRUE(logins.beginLogin("aa"));
  logins.endLogin("aa");
  logins.endLogin("bb");
}

TEST(LoginsInFlight, AKickWaitsForEveryLoginOfItsDevice) {
  LoginsInFlight logins;
  ASSERT_TRUE(logins.beginLogin("aa"));
  ASSERT_TRUE(logins.beginLogin("aa"));
  ASSERT_TRUE(logins.beginLogin("bb"));
  logins.holdForKick("aa");
  std::atomic<bool> kicked{false};
  std::thread kick([&] {
    logins.awaitLoginsOf("aa");
    kicked = true;
  });
  // The kick waits for neither the other device's login nor the first of
  // its own to end; it returns only after the last.
  logins.endLogin("bb");
  logins.endLogin("aa");
  EXPECT_FALSE(kicked);
  logins.endLogin("aa");
  EXPECT_TRUE(testing::eventually([&] { return kicked.load(); }));
  kick.join();
  logins.releaseKick("aa");
  logins.awaitLoginsOf("cc");  // none in flight: returns at once
}

}  // namespace
}  // namespace authsync
