#include "status/answers.h"

#include <date/date.h>

#include <array>
#include <charconv>
#include <string_view>

#include "common/json_write.h"
#include "common/tunables.h"

#ifndef AUTHSYNC_VERSION
#error "AUTHSYNC_VERSION must be defined by the build"
#endif

namespace authsync {
namespace {

// Appends the text exposition of metric families, one at a time.
class Exposition {
 public:
  explicit Exposition(std::string& out) : out_(out) {}

  // Starts a family; its samples follow.
  void family(std::string_view name, std::string_view type,
              std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }

  // One sample; `labels` is empty or `{name="value",...}`, already escaped.
  template <class Number>
  void sample(std::string_view name, std::string_view labels, Number value) {
    out_ += name;
    out_ += labels;
    out_ += ' ';
    std::array<char, 32> buffer;
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out_.append(buffer.data(), result.ptr);
    out_ += '\n';
  }

  // A family of one sample.
  template <class Number>
  void single(std::string_view name, std::string_view type,
              std::string_view help, Number value) {
    family(name, type, help);
    sample(name, "", value);
  }

 private:
  std::string& out_;
};

// A label value with backslash, double quote and line feed escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string bound(double value) {
  std::array<char, 32> buffer;
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return {buffer.data(), result.ptr};
}

double secondsOf(uint64_t nanos) { return static_cast<double>(nanos) / 1e9; }

constexpr const char* kPeerNames[kPeerCount] = {"management", "router",
                                                "portal", "broker"};

// "2026-12-16T10:00:00Z".
std::string utcText(Time t) {
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(t));
}

int64_t wholeSeconds(std::chrono::nanoseconds age) {
  return std::max<int64_t>(
      0, std::chrono::floor<std::chrono::seconds>(age).count());
}

const char* pullName(PullOutcome outcome) {
  switch (outcome) {
    case PullOutcome::kSynced:
      return "synced";
    case PullOutcome::kKept:
      return "kept";
    case PullOutcome::kRefused:
      return "refused";
    case PullOutcome::kNone:
      break;
  }
  return nullptr;
}

}  // namespace

std::string metricsText(const StatsSnapshot& f, const ProcessFigures& process,
                        std::string_view identifier) {
  std::string out;
  Exposition e(out);
  using T = Ticker;
  using G = Gauge;

  e.family("authsync_build_info", "gauge",
           "The version of authsync that is running and the router it serves "
           "(always 1).");
  e.sample("authsync_build_info",
           "{version=\"" + labelValue(AUTHSYNC_VERSION) + "\",identifier=\"" +
               labelValue(identifier) + "\"}",
           1);

  e.single("authsync_devices", "gauge",
           "Devices in the registry (an expired one leaves within a second).",
           f.gauge(G::kDevices));

  e.family("authsync_pulls_total", "counter",
           "Device list pulls by outcome: synced (the registry holds the "
           "list), kept (no whole answer; the registry was kept), refused "
           "(an answer without code 200; the registry was kept).");
  e.sample("authsync_pulls_total", "{result=\"synced\"}",
           f.ticker(T::kPullsSynced));
  e.sample("authsync_pulls_total", "{result=\"kept\"}",
           f.ticker(T::kPullsKept));
  e.sample("authsync_pulls_total", "{result=\"refused\"}",
           f.ticker(T::kPullsRefused));
  e.single("authsync_pulls_skipped_total", "counter",
           "Scheduled pulls skipped because too many were still running.",
           f.ticker(T::kPullsSkipped));
  e.single("authsync_pulls_in_progress", "gauge",
           "Device list pulls running now.", f.gauge(G::kPullsInProgress));
  e.single("authsync_last_sync_timestamp_seconds", "gauge",
           "When the last pull that synced the registry ended (0: none yet).",
           f.last_sync
               ? std::chrono::duration<double>(f.last_sync->time_since_epoch())
                     .count()
               : 0.0);

  e.single("authsync_broker_connected", "gauge",
           "1 while connected to the management service's broker, else 0.",
           f.gauge(G::kBrokerConnected));
  e.single("authsync_broker_subscribed", "gauge",
           "1 while the broker has granted the device event subscription, "
           "else 0.",
           f.gauge(G::kBrokerSubscribed));
  e.family("authsync_peer_up", "gauge",
           "1 when the latest request to the peer was answered (or none was "
           "made yet), 0 when it failed.");
  for (size_t i = 0; i < kPeerCount; ++i) {
    e.sample("authsync_peer_up",
             std::string("{peer=\"") + kPeerNames[i] + "\"}",
             f.peers[i].up ? 1 : 0);
  }
  e.single("authsync_broker_connects_total", "counter",
           "Connections made to the broker, the first and every "
           "reconnection.",
           f.ticker(T::kBrokerConnects));
  e.single("authsync_events_total", "counter", "Device events received.",
           f.ticker(T::kEvents));
  e.single("authsync_events_dropped_total", "counter",
           "Device events dropped because too many were waiting.",
           f.ticker(T::kEventsDropped));
  e.single("authsync_events_queued", "gauge",
           "Device events waiting to be handled.", f.gauge(G::kQueuedEvents));
  e.family("authsync_kicks_total", "counter",
           "Kick requests sent to the router by what asked for them: event "
           "(a device event), pull (a device list pull that dropped the "
           "device), command (authsync kick, counted in its own process).");
  e.sample("authsync_kicks_total", "{cause=\"event\"}",
           f.ticker(T::kKicksForEvents));
  e.sample("authsync_kicks_total", "{cause=\"pull\"}",
           f.ticker(T::kKicksForPulls));
  e.sample("authsync_kicks_total", "{cause=\"command\"}",
           f.ticker(T::kKicksForCommand));
  e.single("authsync_pull_kicks_withheld_total", "counter",
           "Device list pulls whose kicks were withheld: they would have "
           "kicked more devices than AUTHSYNC_PULL_KICK_LIMIT allows.",
           f.ticker(T::kPullKicksWithheld));

  e.family("authsync_router_requests_total", "counter",
           "Requests to the router (logins, listings, kicks) by outcome: ok "
           "(a whole answer), expired_key (the session key had expired), "
           "failed (no whole answer).");
  e.sample("authsync_router_requests_total", "{result=\"ok\"}",
           f.ticker(T::kRouterRequestsOk));
  e.sample("authsync_router_requests_total", "{result=\"expired_key\"}",
           f.ticker(T::kRouterRequestsExpiredKey));
  e.sample("authsync_router_requests_total", "{result=\"failed\"}",
           f.ticker(T::kRouterRequestsFailed));

  e.family("authsync_portal_logins_total", "counter",
           "Portal logins made for devices by outcome: answered (a whole "
           "answer, whatever it said), failed (none).");
  e.sample("authsync_portal_logins_total", "{result=\"answered\"}",
           f.ticker(T::kPortalLoginsAnswered));
  e.sample("authsync_portal_logins_total", "{result=\"failed\"}",
           f.ticker(T::kPortalLoginsFailed));

  e.family("authsync_reconciliations_total", "counter",
           "Reconciliation runs by outcome: completed (scheduled and after "
           "events), skipped (scheduled while too many were running).");
  e.sample("authsync_reconciliations_total", "{result=\"completed\"}",
           f.ticker(T::kReconciliationsCompleted));
  e.sample("authsync_reconciliations_total", "{result=\"skipped\"}",
           f.ticker(T::kReconciliationsSkipped));
  e.single("authsync_reconciliations_in_progress", "gauge",
           "Reconciliation runs going on now.",
           f.gauge(G::kReconciliationsInProgress));

  const auto& runs = f.reconciliation_duration;
  const char* const kRuns = "authsync_reconciliation_duration_seconds";
  e.family(kRuns, "histogram", "How long completed reconciliation runs took.");
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kRunDurationBounds.size(); ++i) {
    cumulative += runs.buckets[i];
    e.sample("authsync_reconciliation_duration_seconds_bucket",
             "{le=\"" + bound(kRunDurationBounds[i]) + "\"}", cumulative);
  }
  e.sample("authsync_reconciliation_duration_seconds_bucket", "{le=\"+Inf\"}",
           runs.count);
  e.sample("authsync_reconciliation_duration_seconds_sum", "",
           runs.sum_seconds);
  e.sample("authsync_reconciliation_duration_seconds_count", "", runs.count);

  e.single("authsync_registry_transactions_total", "counter",
           "Registry transactions, the expiry sweep's included.",
           f.ticker(T::kRegistryTransactions));
  e.single("authsync_registry_lock_wait_seconds_total", "counter",
           "Time transactions waited for the registry lock.",
           secondsOf(f.ticker(T::kRegistryLockWaitNanos)));
  e.single("authsync_registry_lock_hold_seconds_total", "counter",
           "Time transactions held the registry lock.",
           secondsOf(f.ticker(T::kRegistryLockHoldNanos)));

  if (process.cpu_seconds) {
    e.single("process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.",
             *process.cpu_seconds);
  }
  if (process.resident_bytes) {
    e.single("process_resident_memory_bytes", "gauge",
             "Resident memory size in bytes.", *process.resident_bytes);
  }
  if (process.virtual_bytes) {
    e.single("process_virtual_memory_bytes", "gauge",
             "Virtual memory size in bytes.", *process.virtual_bytes);
  }
  if (process.start_time_seconds) {
    e.single("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.",
             *process.start_time_seconds);
  }
  if (process.open_fds) {
    e.single("process_open_fds", "gauge", "Number of open file descriptors.",
             *process.open_fds);
  }
  if (process.max_fds) {
    e.single("process_max_fds", "gauge",
             "Maximum number of open file descriptors.", *process.max_fds);
  }
  return out;
}

Answer healthAnswer(const StatsSnapshot& f) {
  const bool connected = f.gauge(Gauge::kBrokerConnected) != 0;
  const bool subscribed = f.gauge(Gauge::kBrokerSubscribed) != 0;
  std::optional<int64_t> age;
  if (f.last_sync_age) age = wholeSeconds(*f.last_sync_age);
  const bool fresh =
      age && *age <= std::chrono::seconds(tunables::kHealthySyncAge).count();
  const bool router_working =
      f.router_failed_runs < tunables::kUnhealthyRouterRuns;

  Answer answer;
  answer.status =
      connected && subscribed && fresh && router_working ? 200 : 503;
  json::Writer w(answer.body);
  w.beginObject();
  w.key("broker");
  w.string(connected ? "connected" : "disconnected");
  w.key("last_sync_age_seconds");
  if (age) {
    w.integer(*age);
  } else {
    w.null();
  }
  w.key("subscribed");
  w.boolean(subscribed);
  w.key("peers");
  w.beginObject();
  for (size_t i = 0; i < kPeerCount; ++i) {
    const StatsSnapshot::PeerState& peer = f.peers[i];
    w.key(kPeerNames[i]);
    w.beginObject();
    w.key("up");
    w.boolean(peer.up);
    if (static_cast<Peer>(i) == Peer::kManagement) {
      w.key("last_pull");
      if (const char* name = pullName(f.last_pull)) {
        w.string(name);
      } else {
        w.null();
      }
      w.key("last_pull_age_seconds");
      if (f.last_pull_age) {
        w.integer(wholeSeconds(*f.last_pull_age));
      } else {
        w.null();
      }
      w.key("pull_kicks_withheld");
      w.integer(static_cast<int64_t>(f.ticker(Ticker::kPullKicksWithheld)));
    }
    if (static_cast<Peer>(i) == Peer::kRouter) {
      w.key("failed_runs");
      w.integer(static_cast<int64_t>(f.router_failed_runs));
    }
    if (peer.last_failure) {
      w.key("last_failure");
      w.beginObject();
      w.key("time");
      w.string(utcText(peer.last_failure->time));
      w.key("age_seconds");
      w.integer(
          wholeSeconds(peer.failure_age.value_or(std::chrono::nanoseconds(0))));
      w.key("error");
      w.string(peer.last_failure->error);
      w.endObject();
    }
    w.endObject();
  }
  w.endObject();
  w.endObject();
  return answer;
}

std::string deviceJson(const Device& device,
                       const std::optional<LastLogin>& last_login) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("mac");
  w.string(device.Mac);
  w.key("name");
  w.string(device.Name);
  w.key("expired_at");
  w.string(device.ExpiredAt);
  w.key("online");
  w.boolean(device.Online);
  w.key("auth");
  w.boolean(device.Auth);
  w.key("ip");
  w.string(device.IP);
  if (last_login) {
    w.key("last_login");
    w.beginObject();
    w.key("time");
    w.string(utcText(last_login->time));
    w.key("result");
    w.string(last_login->result == LastLogin::Result::kAnswered ? "answered"
                                                                : "failed");
    w.endObject();
  }
  w.endObject();
  return out;
}

}  // namespace authsync
