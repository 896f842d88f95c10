/*
 * Reports the service's state to systemd. The SystemdNotifier settles once, from the environment,
 * whether messages and watchdog pings are sent at all, and its methods do nothing otherwise. The
 * NotifyLoop's thread builds a status line from a snapshot of the stats, sends it when it differs
 * from the last one, and pings while alive() finds no overdue step. Status and pings have separate
 * due times but share one sleep.
 */
#include "status/notify.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace authsync {
namespace {

using namespace std::chrono_literals;

// The status line is looked at this often.
constexpr std::chrono::nanoseconds kStatusInterval = 1s;

// A whole decimal number, nothing else.
std::optional<uint64_t> wholeNumber(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  uint64_t value = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Refuses what from_chars() alone would let through, such as "12x", where it stops after 12. A
  // minus sign or a value beyond 64 bits is an error already.
  if (error != std::errc() || digits.empty() ||
      end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

std::string wholeSeconds(std::chrono::nanoseconds duration) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

}  // namespace

SystemdNotifier::SystemdNotifier(EnvLookup env) {
  const char* socket = env("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
  if (!enabled_) return;
  const auto usec = wholeNumber(env("WATCHDOG_USEC"));
  // Leaving here keeps the notifier enabled but without a period, so it sends status lines and no
  // pings.
  if (!usec || *usec == 0) return;
  const char* pid_text = env("WATCHDOG_PID");
  if (pid_text != nullptr && *pid_text != '\0') {
    const auto pid = wholeNumber(pid_text);
    // A process id that cannot be read counts as another process's, so the watchdog stays off.
    if (!pid || *pid != static_cast<uint64_t>(getpid())) return;
  }
  // The count of microseconds is signed; without the cap, a larger unsigned value would turn
  // negative.
  watchdog_period_ = std::chrono::microseconds(
      std::min<uint64_t>(*usec, std::chrono::microseconds::max().count()));
}

// A manager that does not listen is no reason to stop the service: what
// sd_notify() returns is not looked at.
void SystemdNotifier::ready() const {
  if (enabled_) sd_notify(0, "READY=1");
}

void SystemdNotifier::status(const std::string& line) const {
  if (enabled_) sd_notify(0, ("STATUS=" + line).c_str());
}

void SystemdNotifier::watchdogPing() const {
  if (watchdog_period_) sd_notify(0, "WATCHDOG=1");
}

std::string statusLine(const StatsSnapshot& figures, const LocalZone& zone,
                       std::string_view status_problem) {
  // In the order of `figures.peers`, as both are read with the same index. A peer without a name
  // here would leave a null pointer to be appended below.
  static constexpr const char* kPeerNames[kPeerCount] = {
      "management service", "router", "portal", "broker"};
  // A failing peer first, with what it last said; the others by name.
  std::string failing;
  for (size_t i = 0; i < kPeerCount; ++i) {
    const StatsSnapshot::PeerState& peer = figures.peers[i];
    if (peer.up) continue;
    failing += kPeerNames[i];
    // The sizes are equal only while `failing` holds nothing but this name, that is, for the first
    // failing peer. With the router and the portal down, the result is "router failing (<error>);
    // portal failing; ".
    if (failing.size() == std::string_view(kPeerNames[i]).size() &&
        peer.last_failure) {
      constexpr size_t kLongest = 160;
      std::string error = peer.last_failure->error.substr(0, kLongest);
      if (peer.last_failure->error.size() > kLongest) error += "...";
      failing += " failing (" + error + ")";
    } else {
      failing += " failing";
    }
    failing += "; ";
  }
  std::string sync = "never";
  if (figures.last_sync) {
    const auto at =
        std::chrono::floor<std::chrono::seconds>(*figures.last_sync);
    const auto local = at + zone.offsetAt(at);
    // Taking off the start of the local day leaves the time of day. At 23:30:00 UTC with an offset
    // of two hours, `local` is 01:30:00 on the next day, and that is what is shown.
    const std::chrono::hh_mm_ss time(
        local - std::chrono::floor<std::chrono::days>(local));
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d",
                  static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    sync = text;
  }
  std::string broker = "disconnected";
  if (figures.gauge(Gauge::kBrokerConnected) != 0) {
    broker = figures.gauge(Gauge::kBrokerSubscribed) != 0
                 ? "connected"
                 : "connected, not subscribed";
  }
  std::string line = failing + std::to_string(figures.gauge(Gauge::kDevices)) +
                     " devices; last sync " + sync + "; broker " + broker;
  if (!status_problem.empty()) {
    line += "; no status endpoint: ";
    line += status_problem;
  }
  return line;
}

NotifyLoop::NotifyLoop(const SystemdNotifier& notifier, Sources sources)
    : notifier_(notifier),
      sources_(sources),
      thread_([this](std::stop_token stop) { loop(stop); }) {}

void NotifyLoop::loop(std::stop_token stop) {
  const Clock& clock = sources_.clock;
  const auto period = notifier_.watchdogPeriod();
  // The maximum is a placeholder that must not be added to a time, which would overflow; the check
  // of `period` before each ping keeps it unused.
  const std::chrono::nanoseconds ping_interval =
      period ? std::chrono::nanoseconds(*period) / 2
             : std::chrono::nanoseconds::max();
  // Both on the steady clock: setting the wall clock never delays a ping.
  SteadyTime next_status = clock.steadyNow();
  // Both are due at once, so the first pass sends a status line and, with a watchdog, checks for a
  // ping without waiting.
  SteadyTime next_ping = next_status;
  for (;;) {
    const SteadyTime now = clock.steadyNow();
    if (now >= next_status) {
      std::string line = statusLine(sources_.stats.snapshot(), sources_.zone,
                                    sources_.status_problem);
      // The line is never empty, while `last_status_` starts empty, so the first one is always
      // sent.
      if (line != last_status_) {
        notifier_.status(line);
        last_status_ = std::move(line);
      }
      next_status = now + kStatusInterval;
    }
    if (period && now >= next_ping) {
      if (alive()) notifier_.watchdogPing();
      // Moved on even when the ping was withheld. Otherwise the due time would stay in the past
      // and the loop would stop pausing between checks.
      next_ping = now + ping_interval;
    }
    const SteadyTime wake =
        period ? std::min(next_status, next_ping) : next_status;
    // The clock is read again because building and sending the line took time since `now`.
    if (!clock.sleepFor(wake - clock.steadyNow(), stop)) return;
  }
}

bool NotifyLoop::alive() {
  const auto overrun = sources_.progress->overdue(sources_.margin);
  // Logs on a change only: three overdue checks followed by a clear one give one "Stopped" line
  // and one "Resumed" line.
  if (overrun && !stuck_) {
    sources_.log.log(
        "[local][500]Watchdog Pings Stopped: " + std::string(overrun->what) +
        " running for " + wholeSeconds(overrun->taken) + " s, its limit " +
        wholeSeconds(overrun->limit) + " s");
  } else if (!overrun && stuck_) {
    sources_.log.log("[local][200]Watchdog Pings Resumed");
  }
  stuck_ = overrun.has_value();
  return !stuck_;
}

}  // namespace authsync
