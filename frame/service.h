// The service itself: start-up in its fixed order, then the endless wait.
#ifndef AUTHSYNC_FRAME_SERVICE_H_
#define AUTHSYNC_FRAME_SERVICE_H_

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"

namespace authsync {

// Opens the registry with its four orderings, pulls the device list once,
// starts the schedules and waits for ever. Never returns; fatal conditions
// end the process with their status. `zone` is the host's local time zone.
[[noreturn]] void runService(const Config& config, const Clock& clock,
                             const date::time_zone* zone, const Logger& log);

}  // namespace authsync

#endif  // AUTHSYNC_FRAME_SERVICE_H_
