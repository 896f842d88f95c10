/*
 * Keeps reports from many threads in relaxed atomics and two mutex-guarded tables, and copies them
 * into a plain struct on request. One report can touch several of these in turn, so a snapshot
 * taken meanwhile may show part of it. Wall clock readings are kept for display and steady ones
 * for ages, which are worked out only when a snapshot is taken. A ReconciliationRun raises the
 * in-progress gauge when built, feeds the histogram in complete() and lowers the gauge when
 * destroyed, so its Stats must outlive it.
 */
#include "common/stats.h"

#include <algorithm>
#include <vector>

namespace authsync {

Stats::Stats(const Clock& clock) : clock_(clock) {}

namespace {

int64_t nanosOf(std::chrono::nanoseconds since_epoch) {
  return since_epoch.count();
}

// How long ago `nanos` (a steady reading) was, or nothing for kNever.
std::optional<std::chrono::nanoseconds> ageOf(int64_t nanos, int64_t never,
                                              SteadyTime now) {
  // Tested before the subtraction: taking INT64_MIN from a reading of zero or more would overflow.
  if (nanos == never) return std::nullopt;
  return now.time_since_epoch() - std::chrono::nanoseconds(nanos);
}

}  // namespace

void Stats::recordPull(PullOutcome outcome, std::string_view error) {
  // One reading serves both stores below, so right after a synced pull the sync and the pull have
  // the same age.
  const int64_t steady = nanosOf(clock_.steadyNow().time_since_epoch());
  switch (outcome) {
    case PullOutcome::kSynced:
      add(Ticker::kPullsSynced);
      last_sync_nanos_.store(nanosOf(clock_.now().time_since_epoch()),
                             std::memory_order_relaxed);
      last_sync_steady_nanos_.store(steady, std::memory_order_relaxed);
      peerAnswered(Peer::kManagement);
      break;
    case PullOutcome::kKept:
      add(Ticker::kPullsKept);
      peerFailed(Peer::kManagement, error);
      break;
    case PullOutcome::kRefused:
      add(Ticker::kPullsRefused);
      peerFailed(Peer::kManagement, error);
      break;
    case PullOutcome::kNone:
      // Leaves before the stores below, so the latest pull and its time stay as they were.
      return;
  }
  last_pull_.store(static_cast<int>(outcome), std::memory_order_relaxed);
  last_pull_steady_nanos_.store(steady, std::memory_order_relaxed);
}

void Stats::peerFailed(Peer peer, std::string_view error) {
  const size_t i = static_cast<size_t>(peer);
  // Built before the lock is taken, which keeps the string copy and the clock readings out of the
  // critical section.
  Failure failure{{clock_.now(), std::string(error)}, clock_.steadyNow()};
  MutexLock lock(&peers_mu_);
  failures_[i] = std::move(failure);
  // Under the lock: a reader sees the failure with the state it set.
  peer_up_[i].store(false, std::memory_order_relaxed);
}

void Stats::recordPortalLogin(std::string_view mac, LastLogin::Result result) {
  add(result == LastLogin::Result::kAnswered ? Ticker::kPortalLoginsAnswered
                                             : Ticker::kPortalLoginsFailed);
  const LastLogin login{.time = clock_.now(), .result = result};
  MutexLock lock(&logins_mu_);
  // A known device is handled before the size check, so logging in again never makes the map
  // forget another one.
  if (const auto it = logins_.find(std::string(mac)); it != logins_.end()) {
    it->second = login;
    return;
  }
  if (logins_.size() >= kMaxRememberedLogins) {
    // Forget the oldest eighth at once, so that this costs one walk per
    // kMaxRememberedLogins / 8 new devices.
    std::vector<Time> times;
    times.reserve(logins_.size());
    for (const auto& [key, remembered] : logins_) {
      times.push_back(remembered.time);
    }
    // The index is 65536 / 8 = 8192, within range because the map is full here. With distinct
    // times, exactly the 8192 older entries are erased and 57344 stay.
    const auto cut =
        times.begin() + static_cast<std::ptrdiff_t>(kMaxRememberedLogins / 8);
    std::nth_element(times.begin(), cut, times.end());
    const Time oldest_kept = *cut;
    std::erase_if(logins_, [&](const auto& entry) {
      return entry.second.time < oldest_kept;
    });
    // Many logins of the same instant: drop some of them too.
    for (auto it = logins_.begin();
         it != logins_.end() && logins_.size() >= kMaxRememberedLogins;) {
      // If all 65536 times are equal, the erase above removes nothing and this loop drops one
      // entry, enough for the newcomer. The entry that gave the cut is still there, so room is
      // always found.
      it = it->second.time == oldest_kept ? logins_.erase(it) : std::next(it);
    }
  }
  logins_.emplace(mac, login);
}

std::optional<LastLogin> Stats::lastLogin(std::string_view mac) const {
  MutexLock lock(&logins_mu_);
  const auto it = logins_.find(std::string(mac));
  if (it == logins_.end()) return std::nullopt;
  return it->second;
}

StatsSnapshot Stats::snapshot() const {
  StatsSnapshot out;
  for (size_t i = 0; i < kTickerCount; ++i) {
    out.tickers[i] = tickers_[i].load(std::memory_order_relaxed);
  }
  for (size_t i = 0; i < kGaugeCount; ++i) {
    out.gauges[i] = gauges_[i].load(std::memory_order_relaxed);
  }
  if (const int64_t nanos = last_sync_nanos_.load(std::memory_order_relaxed);
      nanos != kNever) {
    out.last_sync = Time(std::chrono::duration_cast<Time::duration>(
        std::chrono::nanoseconds(nanos)));
  }
  // All ages in the snapshot are measured from this one reading, so they can be compared with each
  // other.
  const SteadyTime steady_now = clock_.steadyNow();
  out.last_sync_age =
      ageOf(last_sync_steady_nanos_.load(std::memory_order_relaxed), kNever,
            steady_now);
  out.last_pull =
      static_cast<PullOutcome>(last_pull_.load(std::memory_order_relaxed));
  out.last_pull_age =
      ageOf(last_pull_steady_nanos_.load(std::memory_order_relaxed), kNever,
            steady_now);
  out.router_failed_runs = router_failed_runs_.load(std::memory_order_relaxed);
  {
    MutexLock lock(&peers_mu_);
    for (size_t i = 0; i < kPeerCount; ++i) {
      auto& peer = out.peers[i];
      peer.up = peer_up_[i].load(std::memory_order_relaxed);
      if (failures_[i]) {
        peer.last_failure = failures_[i]->failure;
        peer.failure_age = steady_now - failures_[i]->steady;
      }
    }
  }
  auto& histogram = out.reconciliation_duration;
  for (size_t i = 0; i < histogram.buckets.size(); ++i) {
    histogram.buckets[i] = run_buckets_[i].load(std::memory_order_relaxed);
    // Summed from the values just loaded, not kept as a counter of its own, so it matches the
    // buckets even while runs complete.
    histogram.count += histogram.buckets[i];
  }
  histogram.sum_seconds =
      static_cast<double>(run_nanos_.load(std::memory_order_relaxed)) / 1e9;
  return out;
}

void Stats::observeRunDuration(std::chrono::nanoseconds duration) {
  // A negative duration would wrap to a huge number in the unsigned sum below, so it counts as
  // zero.
  duration = std::max(duration, std::chrono::nanoseconds(0));
  const double seconds = std::chrono::duration<double>(duration).count();
  // The first bucket whose bound is not below the duration: bounds are
  // inclusive, as Prometheus reads "le".
  const auto bucket =
      static_cast<size_t>(std::lower_bound(kRunDurationBounds.begin(),
                                           kRunDurationBounds.end(), seconds) -
                          kRunDurationBounds.begin());
  run_nanos_.fetch_add(static_cast<uint64_t>(duration.count()),
                       std::memory_order_relaxed);
  run_buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
}

ReconciliationRun::ReconciliationRun(Stats& stats)
    : stats_(stats), started_(stats.clock_.steadyNow()) {
  stats_.addTo(Gauge::kReconciliationsInProgress, 1);
}

ReconciliationRun::~ReconciliationRun() {
  stats_.addTo(Gauge::kReconciliationsInProgress, -1);
}

// Each call adds an observation measured from the same start, so call it once per run. The gauge
// still shows the run until the object is destroyed.
void ReconciliationRun::complete() {
  stats_.observeRunDuration(stats_.clock_.steadyNow() - started_);
  stats_.add(Ticker::kReconciliationsCompleted);
}

}  // namespace authsync
