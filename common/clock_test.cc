#include "common/clock.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "testing/eventually.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;

// Whether the thread `id` of this process is asleep, blocked in a wait:
// its state in /proc.
bool asleep(pid_t id) {
  std::ifstream in("/proc/self/task/" + std::to_string(id) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos &&
         stat.compare(name_end, 4, ") S ") == 0;
}

TEST(ManualClock, SleeperWakesWhenTimeReachesItsDeadline) {
  ManualClock clock(Time{} + 100s);
  std::atomic<bool> woke{false};
  std::jthread sleeper([&](std::stop_token stop) {
    EXPECT_TRUE(clock.sleepUntil(Time{} + 110s, stop));
    woke = true;
  });
  ASSERT_TRUE(clock.awaitSleepers(1, 5s));
  clock.advance(9s);
  // Still asleep, and not due.
  ASSERT_TRUE(clock.awaitSleepers(1, 5s));
  EXPECT_EQ(clock.nextDeadline(), std::optional<Time>(Time{} + 110s));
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

  std::atomic<pid_t> sleeper_id{0};
  std::jthread sleeper([&](std::stop_token stop) {
    sleeper_id = static_cast<pid_t>(syscall(SYS_gettid));
    EXPECT_FALSE(clock.sleepUntil(clock.now() + 1h, stop));
  });
  // The stop ends a sleep under way, not one yet to begin.
  ASSERT_TRUE(testing::eventually(
      [&] { return sleeper_id != 0 && asleep(sleeper_id); }));
  sleeper.request_stop();
}

}  // namespace
}  // namespace authsync
