/*
 * Works out a record's expiry in two steps: parseExpiredAt turns wall-clock text into a UTC
 * second, and expiryInstant turns that second and the current time into the instant the record
 * stays live until. The first step does not depend on the current time, so its result can be kept
 * and the second repeated alone.
 */
#include "registry/expiry.h"

#include <date/date.h>
#include <date/tz.h>

#include <limits>

namespace authsync {
namespace {

// Reads `count` digits at `text[at]`; -1 when one of them is not a digit.
int digits(std::string_view text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parseExpiredAt(
    std::string_view text, const date::time_zone* zone) {
  // The length is tested before any index, so the reads here and in digits, up to index 18, stay
  // inside the text.
  if (zone == nullptr || text.size() != 19 || text[4] != '-' ||
      text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  const int year = digits(text, 0, 4);
  const int month = digits(text, 5, 2);
  const int day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2);
  const int minute = digits(text, 14, 2);
  const int second = digits(text, 17, 2);
  // Month and day are tested for -1 only, before the unsigned casts; 13 or February 30 is left to
  // ymd.ok().
  if (year < 0 || month < 0 || day < 0 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year(year),
                                 date::month(static_cast<unsigned>(month)),
                                 date::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  const date::local_seconds local =
      date::local_days(ymd) + std::chrono::hours(hour) +
      std::chrono::minutes(minute) + std::chrono::seconds(second);
  return zone->to_sys(local, date::choose::earliest);
}

Time expiryInstant(Time now, std::chrono::sys_seconds expired_at) {
  using std::chrono::nanoseconds;
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  if (expired_at <= now_seconds) return now;
  // This is 9,223,372,036 seconds, about 292 years; a longer time to live would overflow in the
  // multiplication below.
  constexpr int64_t kMaxSeconds =
      std::numeric_limits<int64_t>::max() / 1'000'000'000;
  const int64_t ttl_seconds = (expired_at - now_seconds).count();
  const nanoseconds ttl = ttl_seconds > kMaxSeconds
                              ? nanoseconds::max()
                              : nanoseconds(ttl_seconds * 1'000'000'000);
  // Time::max() - now overflows for an instant before 1970, where now + ttl
  // cannot.
  if (now > Time() && ttl > Time::max() - now) return Time::max();
  return now + ttl;
}

}  // namespace authsync
