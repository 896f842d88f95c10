// The service itself: its parts, made in start-up order, then the endless
// wait. One Service is made per process, on its main thread, before any
// other thread; its parts run on threads of their own (the stop signals',
// the schedules', the event channel's), and the process ends in one place
// of it (endIfFatal()) for a fatal status met on any of them.
#ifndef AUTHSYNC_FRAME_SERVICE_H_
#define AUTHSYNC_FRAME_SERVICE_H_

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/config.h"
#include "common/http_client.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/progress.h"
#include "common/stats.h"
#include "common/status.h"
#include "frame/accounts_file.h"
#include "frame/scheduler.h"
#include "frame/settings.h"
#include "management/event_channel.h"
#include "management/mqtt_client.h"
#include "management/pull.h"
#include "reconcile/portal.h"
#include "reconcile/reconcile.h"
#include "registry/registry.h"
#include "router/router_client.h"
#include "status/notify.h"
#include "status/status_server.h"

namespace authsync {

class Service {
 public:
  // Starts the service up to the broker, each part in the order of the
  // members below: blocks SIGHUP (taken by run() only) and the stop signals
  // (taken by a thread of their own from here on), reads the settings
  // (ending the process with status 78 when one is fatal), opens the
  // registry with its four orderings, the status endpoint and the service
  // manager's link when asked for, reads the accounts file of the state
  // folder, pulls the device list once and starts the schedules.
  // All arguments must outlive the service. `env` gives the proxy
  // variables of the broker connection and the HTTP client's settings;
  // `zone` gives the local time of the schedules.
  Service(const Config& config, EnvLookup env, const Clock& clock,
          const LocalZone& zone, const Logger& log);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Connects to the broker and subscribes to the device event topic, then
  // waits for ever, making a sync (a pull, then a reconciliation run) at
  // each SIGHUP; SIGTERM or SIGINT stop it at once, once the accounts file
  // is written. Never returns: a fatal status ends the process with its
  // exit status (2 when the first broker connection fails).
  [[noreturn]] void run();

 private:
  // Ends the process when `status` is fatal, from whichever thread met it:
  // the first to come writes the line that ends the process and ends it,
  // holding fatal_mu_ to the end, so that no line follows that one; any
  // other waits for the end. Returns when `status` is not fatal.
  void endIfFatal(const Status& status) EXCLUDES(fatal_mu_);
  // Reads the settings and writes the lines of those that switch a
  // function off; a fatal one ends the process with status 78.
  void checkSettings();
  // The registry with the service's orderings.
  std::unique_ptr<DeviceRegistry> openRegistry();
  // The accounts file of the state folder; null without one.
  std::unique_ptr<AccountsFile> openAccountsFile();
  // The accounts file's pairs, handed to the pull, and its writer started.
  void takeUpAccounts();
  // The pull and reconciliation jobs, the start-up pull (a run of the pull
  // job, on this thread) and the schedules started.
  void startSchedules();
  void noteAccountsChanged();

  // A part of start-up that is a step, not an object: `step` runs where the
  // member stands among the others.
  struct Step {
    explicit Step(const std::function<void()>& step) { step(); }
  };

  // Constant after construction.
  const Config& config_;
  const EnvLookup env_;
  const Clock& clock_;
  const Logger& log_;

  Mutex fatal_mu_;  // held by the thread that ends the process

  // SIGHUP asks for a sync (run()). Blocked before any thread exists, so
  // that every thread inherits the mask and only the main thread, once
  // start-up has finished, takes it; one that comes sooner waits for it.
  const sigset_t hangup_;
  // SIGTERM and SIGINT stop the service, at any moment from here on: a
  // thread of their own waits for them.
  const sigset_t stop_;
  // What a stop saves: set once the accounts file exists.
  std::atomic<AccountsFile*> accounts_to_save_{nullptr};
  const std::jthread stopper_;

  // The service manager's link, only when it asked for one; the progress
  // board only when it keeps a watchdog.
  const SystemdNotifier notifier_;
  const std::unique_ptr<ProgressBoard> progress_;
  Stats stats_;
  // Before any connection: a wrong security setting must neither mean
  // "off" nor leave the service without events.
  const Step settings_checked_;

  const std::unique_ptr<DeviceRegistry> db_;
  // Only when asked for: otherwise no socket, no thread, no line.
  const std::unique_ptr<StatusEndpoint> status_;
  const std::unique_ptr<NotifyLoop> notify_loop_;

  HttpClient http_;
  RouterClient router_;
  Portal portal_;
  Reconciler reconciler_;
  // The accounts file, only when the service has a state folder: read
  // before the first pull, whose kicks then cover the time the service was
  // away.
  const std::unique_ptr<AccountsFile> accounts_;
  DeviceListPull pull_;
  const Step accounts_taken_up_;

  Scheduler scheduler_;
  const Step schedules_started_;

  const MqttSettings broker_;
  EventChannel channel_;
};

// Makes the Service and runs it. Never returns.
[[noreturn]] void runService(const Config& config, EnvLookup env,
                             const Clock& clock, const LocalZone& zone,
                             const Logger& log);

}  // namespace authsync

#endif  // AUTHSYNC_FRAME_SERVICE_H_
