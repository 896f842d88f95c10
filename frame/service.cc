#include "frame/service.h"

#include <unistd.h>

#include "common/http_client.h"
#include "frame/scheduler.h"
#include "management/pull.h"
#include "registry/registry.h"

namespace authsync {

void runService(const Config& config, const Clock& clock,
                const date::time_zone* zone, const Logger& log) {
  HttpClient http;
  DeviceRegistry db(clock);
  for (const char* field : {"Mac", "Auth", "Online", "Name"}) {
    db.createIndex(field, "*", field);
  }

  DeviceListPull pull(config, http, db, log);
  pull.syncNasClients();

  // A rejected expression leaves its job out, silently.
  Scheduler scheduler(clock, zone, log);
  scheduler.addJob("0 */30 * * * ?", "Fetch Users",
                   [&pull] { pull.syncNasClients(); });
  scheduler.start();

  for (;;) pause();
}

}  // namespace authsync
