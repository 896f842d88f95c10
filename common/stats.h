// What the service has done, kept as named counters ("tickers") and gauges
// for whoever reads them: the status endpoint, a readiness notifier. A
// subsystem is handed a Stats and reports to it where it changes things; it
// never knows who reads.
//
// Thread safety: every method is safe for concurrent use. Tickers, gauges,
// the last sync, the histogram and whether each peer is up are atomics, so
// reporting a success takes no lock. The last portal login of each device
// sits in a small map under its own mutex `logins_mu_`, and each peer's last
// failure under `peers_mu_`: leaf locks, and nothing is taken while either
// is held.
//
// Durations and ages are read on the steady clock, so setting the wall
// clock changes none of them.
//
//   Stats stats(clock);
//   stats.add(Ticker::kKicksForEvents);
//   stats.set(Gauge::kBrokerConnected, 1);
//   const StatsSnapshot now = stats.snapshot();
//   std::printf("%lld devices\n", (long long)now.gauge(Gauge::kDevices));
#ifndef AUTHSYNC_COMMON_STATS_H_
#define AUTHSYNC_COMMON_STATS_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.h"
#include "common/mutex.h"

namespace authsync {

// Counters: they only grow.
enum class Ticker {
  // Device list pulls, by outcome: the registry now holds the list; no
  // usable answer (none, or one cut short), the registry kept as it was; the
  // management service answered with a code other than 200.
  kPullsSynced,
  kPullsKept,
  kPullsRefused,
  // Scheduled runs that were skipped because too many were still going.
  kPullsSkipped,
  kReconciliationsSkipped,
  // Reconciliation runs that ended (scheduled and after events).
  kReconciliationsCompleted,
  // Broker connections made (the first and every reconnection).
  kBrokerConnects,
  // Device events received, and dropped because the queue was full.
  kEvents,
  kEventsDropped,
  // Kick requests sent to the router, by what asked for them: a device
  // event, a device list pull that dropped the device, the operator's
  // `authsync kick`.
  kKicksForEvents,
  kKicksForPulls,
  kKicksForCommand,
  // Device list pulls whose kicks were withheld: they would have kicked
  // more devices than the limit allows.
  kPullKicksWithheld,
  // Requests to the router (logins and calls): a whole answer; a call
  // answered with the expired-key code; no whole answer.
  kRouterRequestsOk,
  kRouterRequestsExpiredKey,
  kRouterRequestsFailed,
  // Portal logins: a whole answer arrived (whatever it said); none did.
  kPortalLoginsAnswered,
  kPortalLoginsFailed,
  // Registry transactions (the sweep's included), and the time they waited
  // for the lock and held it, in nanoseconds.
  kRegistryTransactions,
  kRegistryLockWaitNanos,
  kRegistryLockHoldNanos,
  kCount,
};

// Values that go up and down.
enum class Gauge {
  kDevices,          // records in the registry
  kBrokerConnected,  // 1 while connected to the broker, else 0
  // 1 while the broker has granted the device event subscription, else 0.
  kBrokerSubscribed,
  kQueuedEvents,  // device events waiting to be handled
  kPullsInProgress,
  kReconciliationsInProgress,
  kCount,
};

inline constexpr size_t kTickerCount = static_cast<size_t>(Ticker::kCount);
inline constexpr size_t kGaugeCount = static_cast<size_t>(Gauge::kCount);

// Upper bounds, in seconds, of the buckets of the reconciliation run
// durations; a last bucket takes everything longer.
inline constexpr std::array<double, 12> kRunDurationBounds = {
    0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

// The service's peers, each up or down by the outcome of its latest request.
enum class Peer { kManagement, kRouter, kPortal, kBroker, kCount };
inline constexpr size_t kPeerCount = static_cast<size_t>(Peer::kCount);

// How the latest device list pull went (see the pull tickers).
enum class PullOutcome { kNone, kSynced, kKept, kRefused };

// A peer's latest failure: when, and its description (no secret: the
// descriptions of the HTTP client and the broker connection hold none).
struct PeerFailure {
  Time time;
  std::string error;
};

// How the latest portal login of a device went.
struct LastLogin {
  enum class Result { kAnswered, kFailed };
  Time time;
  Result result;
};

// All figures read at one moment. Each value is read once, so it holds
// together with itself; the histogram's count is the sum of its buckets.
struct StatsSnapshot {
  struct Histogram {
    // buckets[i]: observations in (bound i-1, bound i]; the last one those
    // above every bound. Not cumulative.
    std::array<uint64_t, kRunDurationBounds.size() + 1> buckets{};
    double sum_seconds = 0;
    uint64_t count = 0;
  };

  struct PeerState {
    bool up = true;  // by the latest outcome; up before any
    std::optional<PeerFailure> last_failure;
    // How long ago the latest failure was.
    std::optional<std::chrono::nanoseconds> failure_age;
  };

  std::array<uint64_t, kTickerCount> tickers{};
  std::array<int64_t, kGaugeCount> gauges{};
  // The end of the latest pull that synced the registry, if any, and how
  // long ago that was.
  std::optional<Time> last_sync;
  std::optional<std::chrono::nanoseconds> last_sync_age;
  // The latest pull's outcome, and how long ago it ended.
  PullOutcome last_pull = PullOutcome::kNone;
  std::optional<std::chrono::nanoseconds> last_pull_age;
  std::array<PeerState, kPeerCount> peers{};
  // Reconciliation runs in a row whose router listings did not all get an
  // answer.
  uint64_t router_failed_runs = 0;
  Histogram reconciliation_duration;

  uint64_t ticker(Ticker t) const { return tickers[static_cast<size_t>(t)]; }
  int64_t gauge(Gauge g) const { return gauges[static_cast<size_t>(g)]; }
  const PeerState& peer(Peer p) const { return peers[static_cast<size_t>(p)]; }
};

class Stats {
 public:
  // At most this many devices' last logins are remembered (see
  // recordPortalLogin()).
  static constexpr size_t kMaxRememberedLogins = 65536;

  // `clock` must outlive the stats.
  explicit Stats(const Clock& clock);
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  void add(Ticker t, uint64_t n = 1) {
    tickers_[static_cast<size_t>(t)].fetch_add(n, std::memory_order_relaxed);
  }
  void set(Gauge g, int64_t value) {
    gauges_[static_cast<size_t>(g)].store(value, std::memory_order_relaxed);
  }
  void addTo(Gauge g, int64_t delta) {
    gauges_[static_cast<size_t>(g)].fetch_add(delta, std::memory_order_relaxed);
  }

  // Counts a pull by its outcome and notes it as the latest; a synced one
  // is also the last sync. A pull that got no whole answer, or an answer
  // without code 200, marks the management service down with `error`.
  void recordPull(PullOutcome outcome, std::string_view error = {})
      EXCLUDES(peers_mu_);
  // The latest request to `peer` was answered: it is up.
  void peerAnswered(Peer peer) {
    peer_up_[static_cast<size_t>(peer)].store(true, std::memory_order_relaxed);
  }
  // The latest request to `peer` failed with `error`: it is down.
  void peerFailed(Peer peer, std::string_view error) EXCLUDES(peers_mu_);
  // A reconciliation run ended; `router_answered` tells whether each of its
  // router listings got an answer.
  void recordRouterRun(bool router_answered) {
    if (router_answered) {
      router_failed_runs_.store(0, std::memory_order_relaxed);
    } else {
      router_failed_runs_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Counts a portal login for `mac` and remembers it as the device's last.
  // When kMaxRememberedLogins devices are remembered, the eighth with the
  // oldest logins is forgotten first: devices that left the registry long
  // ago go, and every device logged in lately stays.
  void recordPortalLogin(std::string_view mac, LastLogin::Result result)
      EXCLUDES(logins_mu_);
  // The last portal login remembered for `mac`.
  std::optional<LastLogin> lastLogin(std::string_view mac) const
      EXCLUDES(logins_mu_);

  StatsSnapshot snapshot() const;

 private:
  friend class ReconciliationRun;
  void observeRunDuration(std::chrono::nanoseconds duration);

  // Constant after construction.
  const Clock& clock_;

  std::array<std::atomic<uint64_t>, kTickerCount> tickers_{};
  std::array<std::atomic<int64_t>, kGaugeCount> gauges_{};
  // Nanoseconds since the epoch of the last sync, by the wall clock and by
  // the steady clock; kNever before the first.
  static constexpr int64_t kNever = INT64_MIN;
  std::atomic<int64_t> last_sync_nanos_{kNever};
  std::atomic<int64_t> last_sync_steady_nanos_{kNever};
  std::atomic<int> last_pull_{static_cast<int>(PullOutcome::kNone)};
  std::atomic<int64_t> last_pull_steady_nanos_{kNever};
  std::array<std::atomic<bool>, kPeerCount> peer_up_{true, true, true, true};
  std::atomic<uint64_t> router_failed_runs_{0};
  std::array<std::atomic<uint64_t>, kRunDurationBounds.size() + 1>
      run_buckets_{};
  std::atomic<uint64_t> run_nanos_{0};

  mutable Mutex logins_mu_;
  std::unordered_map<std::string, LastLogin> logins_ GUARDED_BY(logins_mu_);

  // Each peer's latest failure, with its steady reading.
  struct Failure {
    PeerFailure failure;
    SteadyTime steady;
  };
  mutable Mutex peers_mu_;
  std::array<std::optional<Failure>, kPeerCount> failures_
      GUARDED_BY(peers_mu_);
};

// One reconciliation run, counted in progress for the life of the object.
// complete() counts it completed, with its duration by the stats' clock.
//
//   ReconciliationRun run(stats);
//   ...the run...
//   run.complete();
class ReconciliationRun {
 public:
  explicit ReconciliationRun(Stats& stats);
  ~ReconciliationRun();
  ReconciliationRun(const ReconciliationRun&) = delete;
  ReconciliationRun& operator=(const ReconciliationRun&) = delete;

  void complete();

 private:
  Stats& stats_;
  const SteadyTime started_;
};

// Counts one more in `gauge` for the life of the scope (work in progress).
class GaugeScope {
 public:
  GaugeScope(Stats& stats, Gauge gauge) : stats_(stats), gauge_(gauge) {
    stats_.addTo(gauge_, 1);
  }
  ~GaugeScope() { stats_.addTo(gauge_, -1); }
  GaugeScope(const GaugeScope&) = delete;
  GaugeScope& operator=(const GaugeScope&) = delete;

 private:
  Stats& stats_;
  const Gauge gauge_;
};

}  // namespace authsync

#endif  // AUTHSYNC_COMMON_STATS_H_
