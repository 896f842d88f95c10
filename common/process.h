// Ending the process on a fatal condition: at once, with the given status and
// nothing cleaned up (the log has been written with write(2), so nothing is
// left in a buffer). The subsystems return a fatal Status up to the frame,
// which ends the service in one place, through endProcess().
#ifndef AUTHSYNC_COMMON_PROCESS_H_
#define AUTHSYNC_COMMON_PROCESS_H_

#include <cstdlib>

#include "common/log.h"
#include "common/status.h"

namespace authsync {

[[noreturn]] inline void exitProcess(int status) { std::_Exit(status); }

// Writes the line that ends the process (`fatal`'s message, unless empty),
// then ends it with `fatal`'s exit status.
// REQUIRES: fatal.isFatal().
[[noreturn]] inline void endProcess(const Status& fatal, const Logger& log) {
  if (!fatal.message().empty()) log.log(fatal.message());
  exitProcess(fatal.exitStatus());
}

}  // namespace authsync

#endif  // AUTHSYNC_COMMON_PROCESS_H_
