#include "frame/service.h"

#include <unistd.h>

#include "common/http_client.h"
#include "common/process.h"
#include "common/stats.h"
#include "frame/scheduler.h"
#include "management/event_channel.h"
#include "management/pull.h"
#include "reconcile/portal.h"
#include "reconcile/reconcile.h"
#include "registry/registry.h"
#include "router/router_client.h"
#include "status/status_server.h"

namespace authsync {

void runService(const Config& config, EnvLookup env, const Clock& clock,
                const LocalZone& zone, const Logger& log) {
  HttpClient http;
  Stats stats(clock);
  DeviceRegistry db(clock, {.start_sweeper = true, .stats = &stats});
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
  Scheduler scheduler(clock, &zone, log);
  scheduler.addJob(
      "0 */30 * * * ?", "Fetch Users", [&pull] { pull.syncNasClients(); },
      [&stats] { stats.add(Ticker::kPullsSkipped); });
  scheduler.addJob(
      "0 */" + config.execute_interval_min + " * * * ?", "Check Auth Status",
      [&reconciler] { reconciler.checkDeviceAuthStatus(); },
      [&stats] { stats.add(Ticker::kReconciliationsSkipped); });
  scheduler.start();

  EventChannel channel(config, mqttSettingsFor(config, env, kBrokerPort), db,
                       router, reconciler, pull, log, clock, stats);
  if (const auto error = channel.connect()) {
    log.raw(*error);
    exitProcess(2);
  }
  channel.sub();

  for (;;) pause();
}

}  // namespace authsync
