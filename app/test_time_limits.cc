// The executables the tests start give up on a silent peer within seconds,
// make the catch-up pulls that the tests ask for a second apart, and take a
// broker connection lost after 3 s for one that lasted. One of them hands
// libcurl none of its limits, so that a silent peer holds a request for good
// (AUTHSYNC_UNENFORCED_TIME_LIMITS): how the watchdog is tested.
#include "app/time_limits.h"

namespace authsync {

using namespace std::chrono_literals;

TimeLimits builtInTimeLimits() {
  return {.device_list = 3s,
          .router_listing = 3s,
          .router_login = 3s,
          .kick = 1s,
          .portal_login = 1s,
          .stall = 2s,
          .progress_margin = 1s,
          .catch_up_pull_gap = 1s,
          .short_connection = 3s,
#ifdef AUTHSYNC_UNENFORCED_TIME_LIMITS
          .enforced = false
#endif
  };
}

}  // namespace authsync
