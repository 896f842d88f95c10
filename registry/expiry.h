// When a registered device expires. An account's expiry arrives as
// "YYYY-MM-DD hh:mm:ss", wall-clock time of Asia/Shanghai; a record stays
// live until that instant. Free functions, safe from any thread.
#ifndef AUTHSYNC_REGISTRY_EXPIRY_H_
#define AUTHSYNC_REGISTRY_EXPIRY_H_

#include <chrono>
#include <optional>
#include <string_view>

#include "common/clock.h"

namespace date {
class time_zone;
}

namespace authsync {

// Reads `text` as YYYY-MM-DD hh:mm:ss (24-hour clock, every field two digits,
// the year four) in `zone`. Returns nothing when the text has another form,
// names no calendar date or time, or `zone` is null. A wall-clock time that
// occurs twice is read as the earlier instant.
std::optional<std::chrono::sys_seconds> parseExpiredAt(
    std::string_view text, const date::time_zone* zone);

// The instant until which a record put at `now` with expiry `expired_at`
// stays live: `now` plus the whole seconds from `now` (its fraction dropped)
// to `expired_at`, or `now` itself when `expired_at` is not later, so an
// account that has expired expires at once. A time to live beyond the int64
// nanosecond bound is clamped to that bound.
Time expiryInstant(Time now, std::chrono::sys_seconds expired_at);

}  // namespace authsync

#endif  // AUTHSYNC_REGISTRY_EXPIRY_H_
