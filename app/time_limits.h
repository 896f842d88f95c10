// The time limits built into the executable: the service's own, or, in the
// executables the tests start, short ones. Each executable links one of the
// two definitions (time_limits.cc, test_time_limits.cc).
#ifndef AUTHSYNC_APP_TIME_LIMITS_H_
#define AUTHSYNC_APP_TIME_LIMITS_H_

#include "common/config.h"

namespace authsync {

TimeLimits builtInTimeLimits();

}  // namespace authsync

#endif  // AUTHSYNC_APP_TIME_LIMITS_H_
