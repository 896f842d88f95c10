/*
 * Checks which texts parse, that they are read as Shanghai time, and how the expiry instant is
 * rounded and clamped at the ends of the int64 nanosecond range.
 */
#include "registry/expiry.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <limits>

namespace authsync {
namespace {

using namespace std::chrono_literals;

using std::chrono::sys_seconds;

const date::time_zone* shanghai() { return date::locate_zone("Asia/Shanghai"); }

TEST(ParseExpiredAt, Forms) {
  struct Case {
    const char* text;
    bool ok;
  };
  // "2026-1-31 23:59:59 " is padded to 19 characters, so it passes the length test and fails on
  // the separator at index 7.
  const Case cases[] = {
      {"2026-12-31 23:59:59", true},   {"2024-02-29 00:00:00", true},
      {"0001-01-01 00:00:00", true},   {"", false},
      {"2026-12-31", false},           {"2026-12-31T23:59:59", false},
      {"2026-12-31 23:59:59 ", false}, {" 2026-12-31 23:59:59", false},
      {"2026-1-31 23:59:59 ", false},  {"2026-02-30 00:00:00", false},
      {"2025-02-29 00:00:00", false},  {"2026-13-01 00:00:00", false},
      {"2026-00-01 00:00:00", false},  {"2026-12-31 24:00:00", false},
      {"2026-12-31 23:60:00", false},  {"2026-12-31 23:59:60", false},
      {"2026-12-31 2a:00:00", false},  {"2026/12/31 23:59:59", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseExpiredAt(c.text, shanghai()).has_value(), c.ok)
        << "text: " << c.text;
  }
  EXPECT_FALSE(parseExpiredAt("2026-12-31 23:59:59", nullptr));
}

TEST(ParseExpiredAt, ShanghaiWallClock) {
  // Shanghai is eight hours ahead of UTC, so 08:00 there is midnight UTC of the same date.
  EXPECT_EQ(*parseExpiredAt("2026-12-15 08:00:00", shanghai()),
            sys_seconds(date::sys_days(date::year(2026) / 12 / 15)));
  // 1991-09-15 01:30 happened twice when summer time ended; the earlier one
  // (UTC+9) counts.
  EXPECT_EQ(
      *parseExpiredAt("1991-09-15 01:30:00", shanghai()),
      sys_seconds(date::sys_days(date::year(1991) / 9 / 14)) + 16h + 30min);
}

TEST(ExpiryInstant, TimeToLiveRule) {
  const Time now =
      Time(date::sys_days(date::year(2026) / 12 / 15)) + 10h + 400ms;
  const sys_seconds now_s = std::chrono::floor<std::chrono::seconds>(now);
  // Future: whole seconds from now's second, so at most one second late.
  EXPECT_EQ(expiryInstant(now, now_s + 1s), now + 1s);
  EXPECT_EQ(expiryInstant(now, now_s + 3600s), now + 3600s);
  // The current second and the past: expired at once.
  EXPECT_EQ(expiryInstant(now, now_s), now);
  EXPECT_EQ(expiryInstant(now, now_s - 2h), now);
  // Beyond the int64 nanosecond bound.
  const auto far = sys_seconds(date::sys_days(date::year(9999) / 12 / 31));
  // The year 9999 is about 253 billion seconds after 1970, so the time to live is clamped; the sum
  // still fits because now is not after 1970.
  EXPECT_EQ(expiryInstant(Time{}, far),
            Time{} + std::chrono::nanoseconds::max());
  // Here now is after 1970, so adding the clamped time to live would overflow and the last guard
  // answers instead.
  EXPECT_EQ(expiryInstant(now, far), Time::max());
  // An instant before 1970 as now.
  const Time before_1970 = Time(date::sys_days(date::year(1969) / 12 / 31));
  EXPECT_EQ(expiryInstant(before_1970, now_s),
            before_1970 + (now_s - before_1970));
  // The gap from Time::min() to 2026 is itself above the bound, so it is clamped as well.
  EXPECT_EQ(expiryInstant(Time::min(), now_s),
            Time::min() + std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace authsync
