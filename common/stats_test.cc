/*
 * Checks what a Stats reports back through snapshot() and lastLogin() after known sequences of
 * reports. Every test but the last drives a ManualClock, so times, ages and durations are exact
 * and nothing sleeps. Each test builds its own Stats on a clock declared before it, since the
 * Stats keeps a reference to that clock. The last test uses the real clock and several threads,
 * and checks only totals and what must hold within any snapshot.
 */
#include "common/stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace authsync {
namespace {

using namespace std::chrono_literals;

// A fixed wall clock start lets expected times be written as kStart plus whatever the test has
// advanced.
const Time kStart = std::chrono::sys_days(
    std::chrono::year(2026) / std::chrono::month(3) / std::chrono::day(1));

TEST(Stats, RunDurationsFallInInclusiveBuckets) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds duration;
    size_t bucket;  // index into kRunDurationBounds; size(): above them all
  };
  // Bounds belong to the bucket below them: 50ms equals the bound 0.05 and lands in bucket 0, one
  // nanosecond more in bucket 1. 7s lies between the bounds 5 and 10, so it takes index 7, that of
  // the bound 10.
  const Case cases[] = {
      {"instant", 0ns, 0},
      {"on the first bound", 50ms, 0},
      {"just past the first bound", 50ms + 1ns, 1},
      {"on a middle bound", 1s, 4},
      {"between bounds", 7s, 7},
      {"on the last bound", 300s, 11},
      {"past every bound", 301s, 12},
      {"the clock stepped back", -5s, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(kStart);
    Stats stats(clock);
    {
      // The inner scope ends the run before the second snapshot; complete() alone would leave the
      // gauge at 1.
      ReconciliationRun run(stats);
      EXPECT_EQ(stats.snapshot().gauge(Gauge::kReconciliationsInProgress), 1);
      // The last case moves the clock back, which gives complete() a negative duration to clamp.
      clock.advance(c.duration);
      run.complete();
    }
    const StatsSnapshot got = stats.snapshot();
    EXPECT_EQ(got.gauge(Gauge::kReconciliationsInProgress), 0);
    EXPECT_EQ(got.ticker(Ticker::kReconciliationsCompleted), 1u);
    const auto& histogram = got.reconciliation_duration;
    // Every bucket is checked, not just the expected one, so a run counted twice or in a
    // neighbouring bucket fails.
    for (size_t i = 0; i < histogram.buckets.size(); ++i) {
      EXPECT_EQ(histogram.buckets[i], i == c.bucket ? 1u : 0u)
          << "bucket " << i;
    }
    EXPECT_EQ(histogram.count, 1u);
    // The expected sum is clamped like the recorded one: the case of -5s adds 0 seconds.
    EXPECT_DOUBLE_EQ(
        histogram.sum_seconds,
        std::max(0.0, std::chrono::duration<double>(c.duration).count()));
  }
}

// Leaving the scope without complete(), as an early return would, must still bring the gauge back
// to 0.
TEST(Stats, RunThatEndsWithoutCompletingIsNotCounted) {
  ManualClock clock(kStart);
  Stats stats(clock);
  { ReconciliationRun run(stats); }
  const StatsSnapshot got = stats.snapshot();
  EXPECT_EQ(got.gauge(Gauge::kReconciliationsInProgress), 0);
  EXPECT_EQ(got.ticker(Ticker::kReconciliationsCompleted), 0u);
  EXPECT_EQ(got.reconciliation_duration.count, 0u);
}

// The last sync is the wall clock at the sync; its age, and the last
// pull's, are the steady clock's: setting the wall clock back an hour
// changes neither.
TEST(Stats, LastSyncAndPullAges) {
  ManualClock clock(kStart);
  Stats stats(clock);
  EXPECT_FALSE(stats.snapshot().last_sync);
  EXPECT_FALSE(stats.snapshot().last_sync_age);
  EXPECT_EQ(stats.snapshot().last_pull, PullOutcome::kNone);
  clock.advance(90s);
  stats.recordPull(PullOutcome::kSynced);
  clock.advance(30s);
  stats.recordPull(PullOutcome::kKept, "no answer");
  // Moves only the wall clock. On the steady clock the sync was at 90s, the kept pull at 120s and
  // the snapshot is at 130s, hence the ages of 40s and 10s below.
  clock.set(clock.now() - 1h);
  clock.advance(10s);
  const StatsSnapshot got = stats.snapshot();
  // The kept pull came later but does not touch the last sync.
  EXPECT_EQ(got.last_sync, kStart + 90s);
  EXPECT_EQ(got.last_sync_age, std::chrono::nanoseconds(40s));
  EXPECT_EQ(got.last_pull, PullOutcome::kKept);
  EXPECT_EQ(got.last_pull_age, std::chrono::nanoseconds(10s));
  EXPECT_EQ(got.ticker(Ticker::kPullsSynced), 1u);
  EXPECT_EQ(got.ticker(Ticker::kPullsKept), 1u);
  // The sync had marked the peer up; the kept pull after it marks it down.
  EXPECT_FALSE(got.peer(Peer::kManagement).up);
}

// Each peer is up or down by its latest outcome; its latest failure stays
// known, with its time and age, after it is up again.
TEST(Stats, PeersFollowTheirLatestOutcome) {
  ManualClock clock(kStart);
  Stats stats(clock);
  // Binding to a member of the temporary keeps the whole snapshot alive during the loop. Going
  // through an accessor that returns a reference, such as peer(), would not do so before C++23.
  for (const auto& peer : stats.snapshot().peers) {
    EXPECT_TRUE(peer.up);
    EXPECT_FALSE(peer.last_failure);
  }
  stats.peerFailed(Peer::kRouter, "Post \"http://r/Action/call\": refused");
  clock.advance(5s);
  StatsSnapshot got = stats.snapshot();
  EXPECT_FALSE(got.peer(Peer::kRouter).up);
  // A failure is charged to its own peer only.
  EXPECT_TRUE(got.peer(Peer::kPortal).up);
  ASSERT_TRUE(got.peer(Peer::kRouter).last_failure);
  EXPECT_EQ(got.peer(Peer::kRouter).last_failure->time, kStart);
  EXPECT_EQ(got.peer(Peer::kRouter).last_failure->error,
            "Post \"http://r/Action/call\": refused");
  EXPECT_EQ(got.peer(Peer::kRouter).failure_age, std::chrono::nanoseconds(5s));
  stats.peerAnswered(Peer::kRouter);
  got = stats.snapshot();
  EXPECT_TRUE(got.peer(Peer::kRouter).up);
  EXPECT_TRUE(got.peer(Peer::kRouter).last_failure);

  // The count is of failures in a row, not in total: three make 3, and a single answered run takes
  // it back to 0.
  for (int i = 0; i < 3; ++i) stats.recordRouterRun(false);
  EXPECT_EQ(stats.snapshot().router_failed_runs, 3u);
  stats.recordRouterRun(true);
  EXPECT_EQ(stats.snapshot().router_failed_runs, 0u);
}

TEST(Stats, LastLoginPerDevice) {
  ManualClock clock(kStart);
  Stats stats(clock);
  stats.recordPortalLogin("aa:01", LastLogin::Result::kFailed);
  clock.advance(60s);
  // Replaces the failed login remembered for this device, though the ticker keeps counting it.
  stats.recordPortalLogin("aa:01", LastLogin::Result::kAnswered);
  stats.recordPortalLogin("aa:02", LastLogin::Result::kFailed);

  const auto first = stats.lastLogin("aa:01");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->time, kStart + 60s);
  EXPECT_EQ(first->result, LastLogin::Result::kAnswered);
  ASSERT_TRUE(stats.lastLogin("aa:02"));
  EXPECT_EQ(stats.lastLogin("aa:02")->result, LastLogin::Result::kFailed);
  EXPECT_FALSE(
      stats.lastLogin("AA:01"));  // keys are exact, like the registry's
  const StatsSnapshot got = stats.snapshot();
  EXPECT_EQ(got.ticker(Ticker::kPortalLoginsAnswered), 1u);
  // Two failures: the first login of aa:01, since replaced, and the one of aa:02.
  EXPECT_EQ(got.ticker(Ticker::kPortalLoginsFailed), 2u);
}

// When the map is full, the oldest logins go and every recent one stays, so
// the map stays bounded however many devices come and go.
TEST(Stats, RememberedLoginsAreBoundedOldestFirst) {
  constexpr size_t kCap = Stats::kMaxRememberedLogins;
  ManualClock clock(kStart);
  Stats stats(clock);
  const auto mac = [](size_t i) { return "mac-" + std::to_string(i); };
  // Fills the map exactly to its limit, with device i logged in at i seconds, so that age order
  // follows the index.
  for (size_t i = 0; i < kCap; ++i) {
    stats.recordPortalLogin(mac(i), LastLogin::Result::kAnswered);
    clock.advance(1s);
  }
  // A device already remembered is updated in place: nothing is forgotten.
  stats.recordPortalLogin(mac(0), LastLogin::Result::kFailed);
  clock.advance(1s);
  // This device now has the oldest login and would be the first to go, so finding it shows that
  // nothing was dropped.
  EXPECT_TRUE(stats.lastLogin(mac(1)));

  // The map is full and mac(0) has become the most recent, so the oldest 8192 are mac(1) to
  // mac(8192). The cut falls on the time of mac(8193), which is kept; the checks below probe both
  // sides of that edge.
  stats.recordPortalLogin("newcomer", LastLogin::Result::kAnswered);
  EXPECT_TRUE(stats.lastLogin("newcomer"));
  EXPECT_TRUE(stats.lastLogin(mac(0)));  // logged in again lately
  EXPECT_FALSE(stats.lastLogin(mac(1)));
  EXPECT_FALSE(stats.lastLogin(mac(kCap / 8)));
  EXPECT_TRUE(stats.lastLogin(mac(kCap / 8 + 1)));
  EXPECT_TRUE(stats.lastLogin(mac(kCap - 1)));

  // Logins of one instant are bounded too.
  ManualClock frozen(kStart);
  Stats same_time(frozen);
  // Runs one past the limit, so the last login finds the map full with no entry older than the
  // others.
  for (size_t i = 0; i <= kCap; ++i) {
    same_time.recordPortalLogin(mac(i), LastLogin::Result::kAnswered);
  }
  // Which old entry makes room depends on the map's iteration order, so only the newest one is
  // checked by name.
  EXPECT_TRUE(same_time.lastLogin(mac(kCap)));
  // Counted by looking up every key, as Stats has no method that tells the size of the map.
  size_t remembered = 0;
  for (size_t i = 0; i <= kCap; ++i)
    remembered += !!same_time.lastLogin(mac(i));
  EXPECT_LE(remembered, kCap);
}

// Reports from many threads while others read: every report is counted.
TEST(Stats, ConcurrentReportsAddUp) {
  RealClock clock;
  Stats stats(clock);
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::atomic<bool> done{false};
  // Reads throughout the writing, so snapshots are taken while reports are half done.
  std::thread reader([&] {
    while (!done) {
      const StatsSnapshot got = stats.snapshot();
      uint64_t in_buckets = 0;
      for (const uint64_t n : got.reconciliation_duration.buckets) {
        in_buckets += n;
      }
      // Holds in the middle of a write because the snapshot sums the very bucket values it
      // returns. A failure here returns from the lambda only, which ends the reader.
      ASSERT_EQ(in_buckets, got.reconciliation_duration.count);
      (void)stats.lastLogin("mac-1");
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        stats.add(Ticker::kEvents);
        stats.addTo(Gauge::kQueuedEvents, 1);
        stats.addTo(Gauge::kQueuedEvents, -1);
        // Ten keys shared by all writers make them meet on the same entries: thread 0 in round 3
        // and thread 3 in round 0 both write mac-3.
        stats.recordPortalLogin("mac-" + std::to_string((t + i) % 10),
                                LastLogin::Result::kAnswered);
        // Destroyed at the end of each round, so the gauge rises and falls once per round.
        ReconciliationRun run(stats);
        run.complete();
      }
    });
  }
  // The writers are joined first, which keeps the reader running beside them to the end and makes
  // all their relaxed updates visible to the final snapshot.
  for (std::thread& writer : writers) writer.join();
  // Must come before joining the reader, which loops until it sees this flag.
  done = true;
  reader.join();
  const StatsSnapshot got = stats.snapshot();
  // 4 threads of 5000 rounds make 20000; a lost update would show as a smaller total.
  EXPECT_EQ(got.ticker(Ticker::kEvents), uint64_t{kThreads * kRounds});
  EXPECT_EQ(got.ticker(Ticker::kPortalLoginsAnswered),
            uint64_t{kThreads * kRounds});
  EXPECT_EQ(got.ticker(Ticker::kReconciliationsCompleted),
            uint64_t{kThreads * kRounds});
  EXPECT_EQ(got.reconciliation_duration.count, uint64_t{kThreads * kRounds});
  EXPECT_EQ(got.gauge(Gauge::kQueuedEvents), 0);
  EXPECT_EQ(got.gauge(Gauge::kReconciliationsInProgress), 0);
}

}  // namespace
}  // namespace authsync
