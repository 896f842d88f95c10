#include "common/progress.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

namespace authsync {
namespace {

using namespace std::chrono_literals;

const Time kStart = std::chrono::sys_days(
    std::chrono::year(2026) / std::chrono::month(3) / std::chrono::day(1));
constexpr auto kMargin = 5s;

std::string overdueName(const ProgressBoard& board) {
  const auto overrun = board.overdue(kMargin);
  return overrun ? overrun->what : "";
}

TEST(ProgressBoard, AStepIsOverdueOnlyPastItsLimitAndTheMargin) {
  ManualClock clock(kStart);
  ProgressBoard board(clock);
  EXPECT_EQ(overdueName(board), "");
  {
    ProgressStep request(&board, "request", 10s);
    clock.advance(15s);
    EXPECT_EQ(overdueName(board), "");
    clock.advance(1s);
    const auto overrun = board.overdue(kMargin);
    ASSERT_TRUE(overrun);
    EXPECT_EQ(std::string(overrun->what), "request");
    EXPECT_EQ(overrun->limit, 10s);
    EXPECT_EQ(overrun->taken, 16s);
  }
  // A step that ended, however late, is no longer judged.
  EXPECT_EQ(overdueName(board), "");

  ProgressStep unlimited(&board, "unlimited", 0s);
  clock.advance(24h);
  EXPECT_EQ(overdueName(board), "");
}

TEST(ProgressBoard, OnlyTheInnermostStepIsJudgedAndItsEndIsProgress) {
  ManualClock clock(kStart);
  ProgressBoard board(clock);
  ProgressStep transaction(&board, "transaction", 60s);
  for (int login = 0; login < 10; ++login) {
    // Each login is quick, the transaction as a whole is long.
    ProgressStep step(&board, "login", 10s);
    clock.advance(9s);
    EXPECT_EQ(overdueName(board), "") << login;
  }
  // Past the transaction's start by far, within its limit since the last
  // login ended.
  clock.advance(60s);
  EXPECT_EQ(overdueName(board), "");
  {
    ProgressStep stuck(&board, "login", 10s);
    clock.advance(16s);
    EXPECT_EQ(overdueName(board), "login");
  }
  clock.advance(66s);
  EXPECT_EQ(overdueName(board), "transaction");
}

TEST(ProgressBoard, EachThreadHasItsOwnSteps) {
  ManualClock clock(kStart);
  ProgressBoard board(clock);
  std::latch entered(1);
  std::latch judged(1);
  std::thread stuck([&] {
    ProgressStep step(&board, "stuck elsewhere", 1s);
    entered.count_down();
    judged.wait();
  });
  entered.wait();
  {
    // This thread's step ends in time; the other thread's does not.
    ProgressStep quick(&board, "quick", 1h);
    clock.advance(10s);
    EXPECT_EQ(overdueName(board), "stuck elsewhere");
  }
  judged.count_down();
  stuck.join();
  EXPECT_EQ(overdueName(board), "");
}

TEST(ProgressBoard, AStepIsTimedByTheSteadyClockNotTheWallClock) {
  ManualClock clock(kStart);
  ProgressBoard board(clock);
  ProgressStep request(&board, "request", 10s);
  clock.set(kStart + 24h);  // the system's clock set forward
  EXPECT_EQ(overdueName(board), "");
}

TEST(ProgressBoard, StepsOnANullBoardDoNothing) {
  ManualClock clock(kStart);
  ProgressBoard board(clock);
  ProgressStep outer(&board, "outer", 10s);
  clock.advance(16s);
  {
    // Inside a step of a real board, a step on no board is neither judged
    // itself nor, when it ends, progress of the step it is inside.
    ProgressStep step(nullptr, "request", 1s);
    EXPECT_EQ(overdueName(board), "outer");
    clock.advance(1h);
    EXPECT_EQ(overdueName(board), "outer");
  }
  const auto overrun = board.overdue(kMargin);
  ASSERT_TRUE(overrun);
  EXPECT_EQ(std::string(overrun->what), "outer");
  EXPECT_EQ(overrun->taken, 1h + 16s);
}

}  // namespace
}  // namespace authsync
