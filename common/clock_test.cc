/*
 * Checks that sleepers wake at their deadline and not before, end early on a stop, and return at
 * once when the deadline has come. Where a thread sleeps on the manual clock, awaitSleepers()
 * comes first, so that the clock moves or the stop arrives only once it waits.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace authsync {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleeperWakesWhenTimeReachesItsDeadline) {
  ManualClock clock(Time{} + 100s);
  std::atomic<bool> woke{false};
  std::jthread sleeper([&](std::stop_token stop) {
    EXPECT_TRUE(clock.sleepUntil(Time{} + 110s, stop));
    woke = true;
  });
  ASSERT_TRUE(clock.awaitSleepers(1, 5s));
  clock.advance(9s);
  // The clock stands at 109 s, one short of the deadline; this gives a thread woken too early time
  // to show it.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now(), Time{} + 110s);
}

TEST(ManualClock, StopEndsTheSleep) {
  ManualClock clock(Time{});
  std::jthread sleeper([&](std::stop_token stop) {
    EXPECT_FALSE(clock.sleepUntil(Time{} + 1h, stop));
  });
  ASSERT_TRUE(clock.awaitSleepers(1, 5s));
  sleeper.request_stop();
}

TEST(ManualClock, PastDeadlineReturnsAtOnce) {
  ManualClock clock(Time{} + 5s);
  std::stop_source never;
  EXPECT_TRUE(clock.sleepUntil(Time{} + 5s, never.get_token()));
}

TEST(RealClock, SleepsAndStops) {
  RealClock clock;
  std::stop_source never;
  const Time start = clock.now();
  EXPECT_TRUE(clock.sleepUntil(start + 20ms, never.get_token()));
  EXPECT_GE(clock.now(), start + 20ms);

  std::jthread sleeper([&](std::stop_token stop) {
    EXPECT_FALSE(clock.sleepUntil(clock.now() + 1h, stop));
  });
  std::this_thread::sleep_for(10ms);
  sleeper.request_stop();
}

}  // namespace
}  // namespace authsync
