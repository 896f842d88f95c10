/*
 * Turns a snapshot of the service's figures into Prometheus metrics text, a JSON health answer or
 * the JSON of one device. The metrics are driven by the constexpr table kRows: metricsText() walks
 * it family by family, gets values by passing Inputs to a row's function, and has Exposition
 * append the lines to one string. healthAnswer() settles its status from four conditions, then
 * writes them and each peer's state, under the same peer names that label the metrics. The
 * functions work from their arguments and from constants, so an answer is as consistent as the
 * snapshot passed in.
 */
#include "status/answers.h"

#include <date/date.h>

#include <array>
#include <charconv>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_write.h"
#include "common/tunables.h"

#ifndef AUTHSYNC_VERSION
#error "AUTHSYNC_VERSION must be defined by the build"
#endif

namespace authsync {
namespace {

// A sample's value, written as its type writes it.
using Value = std::variant<uint64_t, int64_t, double>;

// Appends the text exposition of metric families, one at a time.
class Exposition {
 public:
  // Keeps a reference, so the string must outlive this object; metricsText() declares the string
  // first.
  explicit Exposition(std::string& out) : out_(out) {}

  // Starts a family; its samples follow.
  void family(std::string_view name, std::string_view type,
              std::string_view help) {
    // The help goes out unescaped, so a row's help may hold neither a line feed, which would end
    // the HELP line early, nor a backslash, which the format reads as an escape.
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
    // A 64-bit integer takes at most 20 characters and the shortest form of a double at most 24,
    // so the buffer cannot run out. to_chars ignores the locale, and the text of a double reads
    // back as the same double: 2.5 gives "2.5".
    std::array<char, 32> buffer;
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out_.append(buffer.data(), result.ptr);
    out_ += '\n';
  }

  void sample(std::string_view name, std::string_view labels,
              const Value& value) {
    // The number held by the variant matches the template above exactly, while this overload would
    // need a conversion, so the call goes to the template and does not recurse.
    std::visit([&](auto number) { sample(name, labels, number); }, value);
  }

 private:
  std::string& out_;
};

// A label value with backslash, double quote and line feed escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // A raw quote would end the label value, and a raw line feed would end the sample line. For
    // example, nas "7" comes out as nas \"7\".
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

// Writes a histogram bound for the le label in the shortest form that reads back as the same
// double: 0.05 gives "0.05" and 300 gives "300".
std::string bound(double value) {
  std::array<char, 32> buffer;
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return {buffer.data(), result.ptr};
}

// Divides as double, so fractions survive: 2500000000 gives 2.5. Past 2^53 nanoseconds, about 104
// days, the conversion to double starts to round.
double secondsOf(uint64_t nanos) { return static_cast<double>(nanos) / 1e9; }

// Indexed by the numeric value of Peer, so the order must follow that enum. The names serve both
// as peer label values in the metrics and as keys in the health body. A name too few would leave a
// null pointer at the end; one too many does not compile.
constexpr const char* kPeerNames[kPeerCount] = {"management", "router",
                                                "portal", "broker"};

// "2026-12-16T10:00:00Z".
std::string utcText(Time t) {
  // %T prints fractional digits for a time finer than a second, hence the floor: 10:30:01.5 gives
  // 10:30:01. The Z is literal text; nothing here converts between zones.
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(t));
}

// Drops the fraction and turns a negative age into 0: 120.4 s gives 120, while -0.5 s floors to -1
// and then gives 0. healthAnswer() compares the result with its limit, so this rounding also
// decides freshness.
int64_t wholeSeconds(std::chrono::nanoseconds age) {
  return std::max<int64_t>(
      0, std::chrono::floor<std::chrono::seconds>(age).count());
}

// Returns null for kNone, which healthAnswer() writes as a JSON null. With no default in the
// switch, a compiler can warn about an outcome that has no case; such an outcome would also come
// out as null.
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

namespace {

// What the samples are read from.
struct Inputs {
  // These refer to metricsText()'s arguments and hold only for the length of that call.
  const StatsSnapshot& f;
  const ProcessFigures& process;
  std::string_view identifier;
};

// A sample's value; none: the figure could not be read, and a family whose
// samples have none is left out.
using Source = std::optional<Value> (*)(const Inputs&);
// Writes the samples of a family whose labels are not fixed.
using Writer = void (*)(Exposition&, std::string_view name, const Inputs&);

// One row of the exposition: a family's first sample, with its name, type
// and help, or (an empty type) another sample of the family above. A row
// with a writer writes the family's samples itself.
struct Row {
  // The rows of kRows are filled by position, so reordering these fields would change what each
  // row means.
  std::string_view name;
  std::string_view type;
  std::string_view help;
  std::string_view labels;
  // A family without a writer needs a source in each of its rows, because metricsText() calls it
  // without a null check.
  Source source = nullptr;
  // When set, it takes precedence: the source is not called, and sample rows placed below the
  // family would be passed over.
  Writer write = nullptr;
};

// The ticker is a template argument, so each instance is a plain function whose address fits the
// constexpr table. It always returns a value, so a counter at zero is still written.
template <Ticker t>
std::optional<Value> ticks(const Inputs& in) {
  return in.f.ticker(t);
}
template <Gauge g>
std::optional<Value> level(const Inputs& in) {
  return in.f.gauge(g);
}
template <Ticker t>
std::optional<Value> seconds(const Inputs& in) {
  return secondsOf(in.f.ticker(t));
}
// Reads an optional member of ProcessFigures through a member pointer. An empty one becomes none,
// so the sample is left out instead of showing a false 0. The member's type has to select one
// alternative of Value without ambiguity.
template <auto member>
std::optional<Value> processFigure(const Inputs& in) {
  const auto& figure = in.process.*member;
  if (!figure) return std::nullopt;
  return Value(*figure);
}

// Before the first sync this gives 0 and not none, so the family stays in the output and the value
// itself tells the case. Otherwise it is the seconds since the epoch, fraction kept.
std::optional<Value> lastSync(const Inputs& in) {
  return in.f.last_sync
             ? std::chrono::duration<double>(in.f.last_sync->time_since_epoch())
                   .count()
             : 0.0;
}

// The information is in the labels. The identifier comes from the caller and may hold quotes, so
// it passes through labelValue().
void buildInfo(Exposition& e, std::string_view name, const Inputs& in) {
  e.sample(name,
           "{version=\"" + labelValue(AUTHSYNC_VERSION) + "\",identifier=\"" +
               labelValue(in.identifier) + "\"}",
           1);
}

void peersUp(Exposition& e, std::string_view name, const Inputs& in) {
  for (size_t i = 0; i < kPeerCount; ++i) {
    // The names are fixed words with nothing to escape, so they go into the label as they are.
    e.sample(name, std::string("{peer=\"") + kPeerNames[i] + "\"}",
             int64_t{in.f.peers[i].up ? 1 : 0});
  }
}

// A snapshot bucket counts the runs of one range, whereas an le bucket of the exposition counts
// all runs up to its bound, so the loop writes a running total. Bucket counts of 1, 0 and 2 are
// written as 1, 1 and 3.
void runDurations(Exposition& e, std::string_view name, const Inputs& in) {
  const auto& runs = in.f.reconciliation_duration;
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kRunDurationBounds.size(); ++i) {
    cumulative += runs.buckets[i];
    e.sample(bucket, "{le=\"" + bound(kRunDurationBounds[i]) + "\"}",
             cumulative);
  }
  // Runs longer than the last bound are not reached by the loop, so this line uses the count. That
  // count has to equal the sum of all buckets, the one past the last bound included, or +Inf would
  // disagree with the lines before it.
  e.sample(bucket, "{le=\"+Inf\"}", runs.count);
  e.sample(std::string(name) + "_sum", "", runs.sum_seconds);
  e.sample(std::string(name) + "_count", "", runs.count);
}

using T = Ticker;
using G = Gauge;

// Every family of /metrics, in the order written.
constexpr Row kRows[] = {
    {"authsync_build_info", "gauge",
     "The version of authsync that is running and the router it serves "
     "(always 1).",
     "", nullptr, &buildInfo},
    {"authsync_devices", "gauge",
     "Devices in the registry (an expired one leaves within a second).", "",
     &level<G::kDevices>},
    {"authsync_pulls_total", "counter",
     "Device list pulls by outcome: synced (the registry holds the list), "
     "kept (no whole answer; the registry was kept), refused (an answer "
     "without code 200; the registry was kept).",
     "{result=\"synced\"}", &ticks<T::kPullsSynced>},
    {"", "", "", "{result=\"kept\"}", &ticks<T::kPullsKept>},
    {"", "", "", "{result=\"refused\"}", &ticks<T::kPullsRefused>},
    {"authsync_pulls_skipped_total", "counter",
     "Scheduled pulls skipped because too many were still running.", "",
     &ticks<T::kPullsSkipped>},
    {"authsync_pulls_in_progress", "gauge", "Device list pulls running now.",
     "", &level<G::kPullsInProgress>},
    {"authsync_last_sync_timestamp_seconds", "gauge",
     "When the last pull that synced the registry ended (0: none yet).", "",
     &lastSync},
    {"authsync_broker_connected", "gauge",
     "1 while connected to the management service's broker, else 0.", "",
     &level<G::kBrokerConnected>},
    {"authsync_broker_subscribed", "gauge",
     "1 while the broker has granted the device event subscription, else 0.",
     "", &level<G::kBrokerSubscribed>},
    {"authsync_peer_up", "gauge",
     "1 when the latest request to the peer was answered (or none was made "
     "yet), 0 when it failed.",
     "", nullptr, &peersUp},
    {"authsync_broker_connects_total", "counter",
     "Connections made to the broker, the first and every reconnection.", "",
     &ticks<T::kBrokerConnects>},
    {"authsync_events_total", "counter", "Device events received.", "",
     &ticks<T::kEvents>},
    {"authsync_events_dropped_total", "counter",
     "Device events dropped because too many were waiting.", "",
     &ticks<T::kEventsDropped>},
    {"authsync_events_queued", "gauge", "Device events waiting to be handled.",
     "", &level<G::kQueuedEvents>},
    {"authsync_kicks_total", "counter",
     "Kick requests sent to the router by what asked for them: event (a "
     "device event), pull (a device list pull that dropped the device), "
     "command (authsync kick, counted in its own process).",
     "{cause=\"event\"}", &ticks<T::kKicksForEvents>},
    {"", "", "", "{cause=\"pull\"}", &ticks<T::kKicksForPulls>},
    {"", "", "", "{cause=\"command\"}", &ticks<T::kKicksForCommand>},
    {"authsync_pull_kicks_withheld_total", "counter",
     "Device list pulls whose kicks were withheld: they would have kicked "
     "more devices than AUTHSYNC_PULL_KICK_LIMIT allows.",
     "", &ticks<T::kPullKicksWithheld>},
    {"authsync_router_requests_total", "counter",
     "Requests to the router (logins, listings, kicks) by outcome: ok (a "
     "whole answer), expired_key (the session key had expired), failed (no "
     "whole answer).",
     "{result=\"ok\"}", &ticks<T::kRouterRequestsOk>},
    {"", "", "", "{result=\"expired_key\"}",
     &ticks<T::kRouterRequestsExpiredKey>},
    {"", "", "", "{result=\"failed\"}", &ticks<T::kRouterRequestsFailed>},
    {"authsync_portal_logins_total", "counter",
     "Portal logins made for devices by outcome: answered (a whole answer, "
     "whatever it said), failed (none).",
     "{result=\"answered\"}", &ticks<T::kPortalLoginsAnswered>},
    {"", "", "", "{result=\"failed\"}", &ticks<T::kPortalLoginsFailed>},
    {"authsync_reconciliations_total", "counter",
     "Reconciliation runs by outcome: completed (scheduled and after "
     "events), skipped (scheduled while too many were running).",
     "{result=\"completed\"}", &ticks<T::kReconciliationsCompleted>},
    {"", "", "", "{result=\"skipped\"}", &ticks<T::kReconciliationsSkipped>},
    {"authsync_reconciliations_in_progress", "gauge",
     "Reconciliation runs going on now.", "",
     &level<G::kReconciliationsInProgress>},
    {"authsync_reconciliation_duration_seconds", "histogram",
     "How long completed reconciliation runs took.", "", nullptr,
     &runDurations},
    {"authsync_registry_transactions_total", "counter",
     "Registry transactions, the expiry sweep's included.", "",
     &ticks<T::kRegistryTransactions>},
    {"authsync_registry_lock_wait_seconds_total", "counter",
     "Time transactions waited for the registry lock.", "",
     &seconds<T::kRegistryLockWaitNanos>},
    {"authsync_registry_lock_hold_seconds_total", "counter",
     "Time transactions held the registry lock.", "",
     &seconds<T::kRegistryLockHoldNanos>},
    {"process_cpu_seconds_total", "counter",
     "Total user and system CPU time spent in seconds.", "",
     &processFigure<&ProcessFigures::cpu_seconds>},
    {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
     "", &processFigure<&ProcessFigures::resident_bytes>},
    {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
     "", &processFigure<&ProcessFigures::virtual_bytes>},
    {"process_start_time_seconds", "gauge",
     "Start time of the process since unix epoch in seconds.", "",
     &processFigure<&ProcessFigures::start_time_seconds>},
    {"process_open_fds", "gauge", "Number of open file descriptors.", "",
     &processFigure<&ProcessFigures::open_fds>},
    {"process_max_fds", "gauge", "Maximum number of open file descriptors.", "",
     &processFigure<&ProcessFigures::max_fds>},
};

}  // namespace

// Writes the families in table order. The first row of kRows must have a type, because it is taken
// as the start of a family without being checked.
std::string metricsText(const StatsSnapshot& figures,
                        const ProcessFigures& process,
                        std::string_view identifier) {
  const Inputs in{figures, process, identifier};
  std::string out;
  Exposition e(out);
  constexpr size_t kCount = std::size(kRows);
  for (size_t first = 0; first < kCount;) {
    const Row& family = kRows[first];
    // The family runs up to the next row that has a type. For authsync_pulls_total, first is 2 and
    // the kept and refused rows have empty types, so end is 5. Starting one past first also
    // guarantees that the outer loop advances.
    size_t end = first + 1;
    while (end < kCount && kRows[end].type.empty()) ++end;
    if (family.write != nullptr) {
      e.family(family.name, family.type, family.help);
      family.write(e, family.name, in);
    } else {
      // Values are gathered before the header is written. A family with no readable figure thus
      // leaves no HELP or TYPE line behind, and one with some readable figures keeps those
      // samples.
      std::vector<std::pair<std::string_view, Value>> samples;
      for (size_t i = first; i < end; ++i) {
        if (std::optional<Value> value = kRows[i].source(in)) {
          samples.emplace_back(kRows[i].labels, *value);
        }
      }
      if (!samples.empty()) e.family(family.name, family.type, family.help);
      for (const auto& [labels, value] : samples) {
        e.sample(family.name, labels, value);
      }
    }
    first = end;
  }
  return out;
}

// The status rests on the broker connection, the subscription, the sync age and the router's
// failed runs. A peer's up flag and the last pull's outcome are reported but do not change it, so
// a router that is down with too few failed runs still gives 200.
Answer healthAnswer(const StatsSnapshot& f) {
  const bool connected = f.gauge(Gauge::kBrokerConnected) != 0;
  const bool subscribed = f.gauge(Gauge::kBrokerSubscribed) != 0;
  // Stays empty until a pull has synced, which makes the answer 503 and the age null.
  std::optional<int64_t> age;
  if (f.last_sync_age) age = wholeSeconds(*f.last_sync_age);
  // The limit is inclusive and compared in whole seconds: with a limit of 65 minutes, 3900.4 s
  // floors to 3900 and passes, while 3901 s does not.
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
    // These keys belong to the management peer alone. An unknown outcome or age is written as
    // null, so the keys are there from the start.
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
    // Depends on a recorded failure and not on peer.up, so a peer that is up can still show its
    // last failure.
    if (peer.last_failure) {
      w.key("last_failure");
      w.beginObject();
      w.key("time");
      w.string(utcText(peer.last_failure->time));
      w.key("age_seconds");
      // A failure recorded without an age is shown with age 0.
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

// Fields are written one by one, so a new member of Device stays out of the answer until it is
// added here.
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
  // Passed on as the text the device holds, unparsed, unlike the login time below, which utcText()
  // formats.
  w.string(device.ExpiredAt);
  w.key("online");
  w.boolean(device.Online);
  w.key("auth");
  w.boolean(device.Auth);
  w.key("ip");
  w.string(device.IP);
  // Without a login the key is absent, not null.
  if (last_login) {
    w.key("last_login");
    w.beginObject();
    w.key("time");
    w.string(utcText(last_login->time));
    w.key("result");
    // Any result other than kAnswered reads as "failed", so a further Result value would need a
    // case of its own.
    w.string(last_login->result == LastLogin::Result::kAnswered ? "answered"
                                                                : "failed");
    w.endObject();
  }
  w.endObject();
  return out;
}

}  // namespace authsync
