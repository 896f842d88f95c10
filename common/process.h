// Ending the process on a fatal condition: at once, with the given status and
// nothing cleaned up (the log has been written with write(2), so nothing is
// left in a buffer).
#ifndef AUTHSYNC_COMMON_PROCESS_H_
#define AUTHSYNC_COMMON_PROCESS_H_

#include <cstdlib>

namespace authsync {

[[noreturn]] inline void exitProcess(int status) { std::_Exit(status); }

}  // namespace authsync

#endif  // AUTHSYNC_COMMON_PROCESS_H_
