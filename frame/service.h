// The service itself: start-up in its fixed order, then the endless wait.
#ifndef AUTHSYNC_FRAME_SERVICE_H_
#define AUTHSYNC_FRAME_SERVICE_H_

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"

namespace authsync {

// Opens the registry with its four orderings, pulls the device list once,
// starts the schedules, connects to the broker and subscribes to the device
// event topic, then waits for ever, making a sync (a pull, then a
// reconciliation run) at each SIGHUP; SIGTERM or SIGINT stop it at once,
// once the accounts file is written. Never returns; fatal conditions end
// the process with their status (2 when the first broker connection fails).
// `env` gives the proxy variables of the broker connection and the HTTP
// client's settings; `zone` gives the local time of the schedules.
[[noreturn]] void runService(const Config& config, EnvLookup env,
                             const Clock& clock, const LocalZone& zone,
                             const Logger& log);

}  // namespace authsync

#endif  // AUTHSYNC_FRAME_SERVICE_H_
