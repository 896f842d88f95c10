#include "frame/scheduler.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/captured_log.h"
#include "testing/eventually.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;

// 2026-12-15 10:29:59.500 UTC.
const Time kStart = Time(date::sys_days(date::year(2026) / 12 / 15)) + 10h +
                    29min + 59s + 500ms;

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() : clock_(kStart), log_(clock_) {}

  std::string logText() const { return log_.text(); }

  // Records the clock's time of each run.
  std::function<void()> recorder(std::vector<Time>& runs) {
    return [this, &runs] {
      std::lock_guard lock(mu_);
      runs.push_back(clock_.now());
      cv_.notify_all();
    };
  }

  bool awaitRuns(const std::vector<Time>& runs, size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return runs.size() >= count; });
  }

  // Moves the clock on to `t`, the steady one as far, and lets the
  // scheduler handle it.
  void advanceTo(Time t, size_t sleepers = 1) {
    clock_.advance(t - clock_.now());
    ASSERT_TRUE(clock_.awaitSleepers(sleepers, 5s));
  }

  ManualClock clock_;
  testing::CapturedLog log_;
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST_F(SchedulerTest, RunsAtDueTimesFromTheStartInstant) {
  std::vector<Time> pulls;
  std::vector<Time> checks;
  Scheduler scheduler(clock_, nullptr, log_);
  ASSERT_TRUE(
      scheduler.addJob("0 */30 * * * ?", "Fetch Users", recorder(pulls)));
  ASSERT_TRUE(
      scheduler.addJob("0 */7 * * * ?", "Check Auth Status", recorder(checks)));
  EXPECT_FALSE(scheduler.addJob("0 */0 * * * ?", "Never", [] {}));
  scheduler.start();
  ASSERT_TRUE(clock_.awaitSleepers(1, 5s));

  advanceTo(kStart + 500ms);  // 10:30:00
  ASSERT_TRUE(awaitRuns(pulls, 1));
  EXPECT_EQ(pulls[0], kStart + 500ms);
  advanceTo(kStart + 5min);       // 10:34:59.5: nothing due
  advanceTo(kStart + 5min + 1s);  // 10:35:00.5: the check of 10:35
  ASSERT_TRUE(awaitRuns(checks, 1));
  // A wake long after its due time runs once, with no catch-up.
  advanceTo(kStart + 2h);
  ASSERT_TRUE(awaitRuns(pulls, 2));
  ASSERT_TRUE(awaitRuns(checks, 2));
  advanceTo(kStart + 2h + 1s);  // 12:30:00.5: the next of both
  ASSERT_TRUE(awaitRuns(pulls, 3));
  ASSERT_TRUE(awaitRuns(checks, 2));
  std::lock_guard lock(mu_);
  EXPECT_EQ(pulls.size(), 3u);
  EXPECT_EQ(checks.size(), 2u);
  EXPECT_EQ(logText(), "");
}

TEST_F(SchedulerTest, RunsOverlapUpToTheBoundThenOneIsSkipped) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> started{0};
  std::atomic<int> skipped{0};
  Scheduler scheduler(clock_, nullptr, log_);
  ASSERT_TRUE(scheduler.addJob(
      "0 * * * * ?", "Check Auth Status",
      [&] {
        ++started;
        std::unique_lock lock(gate_mu);
        gate_cv.wait(lock, [&] { return open; });
      },
      [&] { ++skipped; }));
  scheduler.start();
  ASSERT_TRUE(clock_.awaitSleepers(1, 5s));
  for (int minute = 1; minute <= 5; ++minute) advanceTo(kStart + minute * 1min);
  EXPECT_TRUE(testing::eventually([&] { return started >= 4; }));
  EXPECT_EQ(started, 4);
  EXPECT_NE(logText().find(
                "[local][500]Check Auth Status still running, run skipped\n"),
            std::string::npos);
  EXPECT_EQ(skipped, 1);  // told of the skip, as its line tells
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  // Once they are done, runs start again: a minute on at a time until one
  // falls due with fewer than the bound going.
  bool settled = true;
  EXPECT_TRUE(testing::eventually([&] {
    clock_.advance(1min);
    settled = settled && clock_.awaitSleepers(1, 5s);
    return started >= 5;
  }));
  EXPECT_TRUE(settled);
  EXPECT_GE(started, 5);
}

TEST_F(SchedulerTest, RunNowStartsARunAtOnceUnderTheSameBound) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> started{0};
  Scheduler scheduler(clock_, nullptr, log_);
  ASSERT_TRUE(scheduler.addJob("0 */30 * * * ?", "Fetch Users", [&] {
    ++started;
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return open; });
  }));
  scheduler.start();
  ASSERT_TRUE(clock_.awaitSleepers(1, 5s));
  EXPECT_FALSE(scheduler.runNow("Check Auth Status"));

  // One run falls due; three more start at once, with the clock standing
  // still, and the bound is reached.
  advanceTo(kStart + 500ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(scheduler.runNow("Fetch Users"));
  EXPECT_TRUE(testing::eventually([&] { return started >= 4; }));
  EXPECT_EQ(started, 4);
  EXPECT_EQ(logText(), "");
  EXPECT_TRUE(scheduler.runNow("Fetch Users"));
  EXPECT_NE(
      logText().find("[local][500]Fetch Users still running, run skipped\n"),
      std::string::npos);
  EXPECT_EQ(started, 4);

  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  // Once they are done, a run starts at once again; the destructor waits
  // for it.
  EXPECT_TRUE(testing::eventually([&] {
    (void)scheduler.runNow("Fetch Users");
    return started >= 5;
  }));
  EXPECT_GE(started, 5);
}

// The wall clock set back an hour delays the runs by a minute at most: the
// next one comes within two minutes of the one before, not an hour later.
// Set forward a day, what fell due runs once.
TEST_F(SchedulerTest, ClockStepsDelayNothingAndRepeatNothing) {
  std::vector<Time> runs;
  std::optional<Scheduler> scheduler(std::in_place, clock_, nullptr, log_);
  ASSERT_TRUE(
      scheduler->addJob("0 * * * * ?", "Check Auth Status", recorder(runs)));
  scheduler->start();
  ASSERT_TRUE(clock_.awaitSleepers(1, 5s));
  advanceTo(kStart + 500ms);  // 10:30:00
  ASSERT_TRUE(awaitRuns(runs, 1));

  clock_.set(kStart - 1h);  // 09:29:59.5, the steady clock standing still
  for (int second = 1; second <= 120 && runs.size() < 2; ++second) {
    clock_.advance(1s);
    ASSERT_TRUE(clock_.awaitSleepers(1, 5s));
    std::lock_guard lock(mu_);
    if (runs.size() >= 2) break;
  }
  ASSERT_TRUE(awaitRuns(runs, 2));
  EXPECT_LE(runs[1], kStart - 1h + 2min) << "the run after the step back";

  const size_t before = runs.size();
  clock_.set(clock_.now() + 24h);
  for (int second = 1; second <= 61; ++second) {
    clock_.advance(1s);
    ASSERT_TRUE(clock_.awaitSleepers(1, 5s));
  }
  // Every run started has been recorded once the scheduler is gone: its
  // destructor waits for them.
  scheduler.reset();
  // A minute: the day's due times made one run, then at most the next
  // minute's.
  std::lock_guard lock(mu_);
  EXPECT_GE(runs.size(), before + 1);
  EXPECT_LE(runs.size(), before + 2);
}

// runSoon(): a run waits while one is going and until the gap since the
// last start has passed; asking again while it waits joins it; it is never
// dropped.
TEST_F(SchedulerTest, RunSoonWaitsForTheRunGoingAndTheGap) {
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::atomic<int> started{0};
  std::optional<Scheduler> scheduler(std::in_place, clock_, nullptr, log_);
  // Not due within the test: every run is one asked for.
  ASSERT_TRUE(scheduler->addJob("0 0 3 * * ?", "Fetch Users", [&] {
    ++started;
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return open; });
  }));
  EXPECT_FALSE(scheduler->runSoon("Nothing", 60s));
  scheduler->start();
  ASSERT_TRUE(clock_.awaitSleepers(1, 5s));
  // None went before: at once.
  ASSERT_TRUE(scheduler->runSoon("Fetch Users", 60s));
  EXPECT_TRUE(testing::eventually([&] { return started >= 1; }));
  ASSERT_EQ(started, 1);
  // While it goes, two more asks make one waiting run. They wake the
  // scheduler, 10 s on: it sleeps its longest, a minute, from then.
  clock_.advance(10s);
  ASSERT_TRUE(scheduler->runSoon("Fetch Users", 60s));
  ASSERT_TRUE(scheduler->runSoon("Fetch Users", 60s));
  EXPECT_TRUE(testing::eventually(
      [&] { return clock_.nextDeadline() == kStart + 10s + 1min; }));
  clock_.advance(20s);
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  // The run's end wakes the scheduler, which then sleeps only until the
  // gap since its start has passed.
  EXPECT_TRUE(testing::eventually(
      [&] { return clock_.nextDeadline() == kStart + 60s; }));
  EXPECT_EQ(started, 1) << "started within the gap";
  clock_.advance(29s);
  ASSERT_TRUE(clock_.awaitSleepers(1, 5s));
  EXPECT_EQ(started, 1);
  clock_.advance(1s);  // 60 s after the first started
  EXPECT_TRUE(testing::eventually([&] { return started >= 2; }));
  EXPECT_EQ(started, 2);
  clock_.advance(10min);
  ASSERT_TRUE(clock_.awaitSleepers(1, 5s));
  // Every run started has begun once the scheduler is gone: its destructor
  // waits for them.
  scheduler.reset();
  EXPECT_EQ(started, 2);
  EXPECT_EQ(logText(), "");
}

}  // namespace
}  // namespace authsync
