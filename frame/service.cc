#include "frame/service.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/http_client.h"
#include "common/process.h"
#include "common/progress.h"
#include "common/stats.h"
#include "frame/scheduler.h"
#include "management/event_channel.h"
#include "management/pull.h"
#include "reconcile/portal.h"
#include "reconcile/reconcile.h"
#include "registry/registry.h"
#include "router/router_client.h"
#include "status/notify.h"
#include "status/status_server.h"

namespace authsync {
namespace {

// The pull job's name, also how the event channel asks for a catch-up pull.
constexpr std::string_view kPullJob = "Fetch Users";

}  // namespace

void runService(const Config& config, EnvLookup env, const Clock& clock,
                const LocalZone& zone, const Logger& log) {
  // The service manager's link, only when it asked for one; the progress
  // board only when it keeps a watchdog.
  const SystemdNotifier notifier(env);
  std::unique_ptr<ProgressBoard> progress;
  if (notifier.watchdogPeriod()) {
    progress = std::make_unique<ProgressBoard>(clock);
  }
  Stats stats(clock);
  std::unique_ptr<NotifyLoop> notify_loop;
  if (notifier.enabled()) {
    notify_loop = std::make_unique<NotifyLoop>(
        notifier, NotifyLoop::Sources{.stats = stats,
                                      .progress = progress.get(),
                                      .margin = config.limits.progress_margin,
                                      .clock = clock,
                                      .zone = zone,
                                      .log = log});
  }

  HttpSettings http_settings = httpSettingsFromEnvironment(env);
  http_settings.stall_limit = config.limits.stall;
  http_settings.enforce_time_limits = config.limits.enforced;
  HttpClient http(std::move(http_settings), progress.get());
  DeviceRegistry db(
      clock,
      {.start_sweeper = true, .stats = &stats, .progress = progress.get()});
  createServiceIndexes(db);

  RouterClient router(config, http, log, stats);
  Portal portal(config, http, log, stats);
  Reconciler reconciler(config, db, router, portal, log, stats);
  DeviceListPull pull(config, http, db, log, stats);
  // Only when asked for: otherwise no socket, no thread, no line.
  std::unique_ptr<StatusServer> status;
  if (!config.status_listen.empty()) {
    status = startStatusServer(config.status_listen, {stats, db, clock}, log);
  }
  pull.syncNasClients();

  // A rejected expression leaves its job out, silently. The reconciliation
  // step is spliced in as it is: 0, an empty text, a fraction or a word make
  // the expression rejected, and reconciliation then follows events only.
  Scheduler scheduler(clock, &zone, log, progress.get());
  scheduler.addJob(
      "0 */30 * * * ?", std::string(kPullJob),
      [&pull] { pull.syncNasClients(); },
      [&stats] { stats.add(Ticker::kPullsSkipped); });
  scheduler.addJob(
      "0 */" + config.execute_interval_min + " * * * ?", "Check Auth Status",
      [&reconciler] { reconciler.checkDeviceAuthStatus(); },
      [&stats] { stats.add(Ticker::kReconciliationsSkipped); });
  scheduler.start();

  // The channel's catch-up pulls (after a reconnection, after dropped
  // events) are runs of the pull job, under its bound of runs in progress.
  EventChannel channel(
      config, mqttSettingsFor(config, env, kBrokerPort), db, router, reconciler,
      [&scheduler] { (void)scheduler.runNow(kPullJob); }, log, clock, stats);
  if (const auto error = channel.connect()) {
    log.raw(*error);
    exitProcess(2);
  }
  // Start-up waits for the subscription at most a while, as it always did;
  // the service manager hears of readiness only once it is really made.
  if (!channel.sub() && notifier.enabled()) {
    while (!channel.sub()) {
    }
  }
  notifier.ready();

  for (;;) pause();
}

}  // namespace authsync
