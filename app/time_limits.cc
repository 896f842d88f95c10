/*
 * Gives the service's own limits: the empty braces keep TimeLimits' member defaults.
 */
#include "app/time_limits.h"

namespace authsync {

TimeLimits builtInTimeLimits() { return {}; }

}  // namespace authsync
