// The systemd notify protocol: tells the service manager that start-up has
// finished, keeps a one-line status up to date and, when the manager keeps a
// watchdog, pings it while the service's own loops make progress. Only when
// the manager asked for it (NOTIFY_SOCKET set); without it nothing is
// opened, sent or started.
//
//   const SystemdNotifier notifier(env);
//   std::unique_ptr<NotifyLoop> loop;
//   if (notifier.enabled()) loop = std::make_unique<NotifyLoop>(notifier, ...);
//   ...start-up...
//   notifier.ready();
#ifndef AUTHSYNC_STATUS_NOTIFY_H_
#define AUTHSYNC_STATUS_NOTIFY_H_

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "common/progress.h"
#include "common/stats.h"

namespace authsync {

class SystemdNotifier {
 public:
  // Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID through `env`.
  explicit SystemdNotifier(EnvLookup env);

  bool enabled() const { return enabled_; }
  // The watchdog's period, when the manager keeps one for this process:
  // WATCHDOG_USEC is a positive number and WATCHDOG_PID, when set, is this
  // process's id. Never without NOTIFY_SOCKET.
  std::optional<std::chrono::microseconds> watchdogPeriod() const {
    return watchdog_period_;
  }

  // READY=1: the first pull has ended, the schedules run, the broker is
  // connected and the subscription made.
  void ready() const;
  // STATUS=<line>.
  void status(const std::string& line) const;
  // WATCHDOG=1.
  void watchdogPing() const;

 private:
  bool enabled_ = false;
  std::optional<std::chrono::microseconds> watchdog_period_;
};

// The status line: "<n> devices; last sync <hh:mm:ss local>|never; broker
// connected|connected, not subscribed|disconnected", after the peers that
// are failing ("router failing (<its last error>); portal failing; ...")
// and followed by "; no status endpoint: <cause>" when `status_problem` is
// not empty.
std::string statusLine(const StatsSnapshot& figures, const LocalZone& zone,
                       std::string_view status_problem = {});

// A thread that tells the manager the status line whenever it changes
// (looked at every second) and, when the manager keeps a watchdog, pings it
// at half its period, but only while no step on the progress board has
// overrun its limit by more than the margin. When the pings stop, and when
// they resume, one line is logged.
class NotifyLoop {
 public:
  struct Sources {
    const Stats& stats;
    // Required when the notifier has a watchdog period.
    const ProgressBoard* progress;
    std::chrono::nanoseconds margin;
    const Clock& clock;
    const LocalZone& zone;
    const Logger& log;
    // Why AUTHSYNC_STATUS_LISTEN could not be used; empty when it could, or
    // was not set.
    std::string status_problem{};
  };

  // Starts the thread. Everything given must outlive the loop.
  NotifyLoop(const SystemdNotifier& notifier, Sources sources);
  // Stops the thread.
  ~NotifyLoop() = default;
  NotifyLoop(const NotifyLoop&) = delete;
  NotifyLoop& operator=(const NotifyLoop&) = delete;

 private:
  void loop(std::stop_token stop);
  // Whether the watchdog may be pinged; logs when that changes.
  bool alive();

  // Constant after construction.
  const SystemdNotifier& notifier_;
  const Sources sources_;

  // Only the loop's thread touches these.
  std::string last_status_;
  bool stuck_ = false;

  std::jthread thread_;  // last: started once the rest is in place
};

}  // namespace authsync

#endif  // AUTHSYNC_STATUS_NOTIFY_H_
