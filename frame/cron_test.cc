#include "frame/cron.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <string>

namespace authsync {
namespace {

using namespace std::chrono_literals;

TEST(CronSchedule, AcceptsAndRejects) {
  struct Case {
    const char* expression;
    bool ok;
  };
  const Case cases[] = {
      {"0 */30 * * * ?", true},
      {"0 */1 * * * ?", true},
      {"0 */5 * * * ?", true},
      {"0 */60 * * * ?", true},
      {"0 */100000000000000000000 * * * ?", true},
      {"0 */007 * * * ?", true},
      {"  0\t*/5 * * * ?  ", true},
      {"0 0 12 ? * MON", false},
      {"0 1-5 * * * ?", true},
      {"0 5,10,*/20 * * * ?", true},
      {"0 5/15 * * * ?", true},
      {"0 0 0 1 1 7", true},
      // Rejections: the step of EXECUTE_INTERVAL_MIN spliced in.
      {"0 */0 * * * ?", false},
      {"0 */ * * * ?", false},
      {"0 */-5 * * * ?", false},
      {"0 */1.5 * * * ?", false},
      {"0 */five * * * ?", false},
      {"0 */+5 * * * ?", false},
      {"0 */5 5 * * * ?", false},  // a blank inside: seven fields
      {"0 */ 5 * * * ?", false},
      // Other rejections.
      {"", false},
      {"* * * * *", false},
      {"0 60 * * * ?", false},
      {"0 0 24 * * ?", false},
      {"0 0 0 0 * ?", false},
      {"0 0 0 32 * ?", false},
      {"0 0 0 * 13 ?", false},
      {"0 0 0 * * 8", false},
      {"0 5-1 * * * ?", false},
      {"0 1,,2 * * * ?", false},
      {"0 */5/5 * * * ?", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CronSchedule::parse(c.expression).has_value(), c.ok)
        << "expression: " << c.expression;
  }
}

// Local time in `zone` as an instant.
Time local(const date::time_zone* zone, int y, unsigned mo, unsigned d, int h,
           int mi, int s, std::chrono::milliseconds ms = 0ms) {
  const date::local_seconds t =
      date::local_days(date::year(y) / mo / d) + std::chrono::hours(h) +
      std::chrono::minutes(mi) + std::chrono::seconds(s);
  return Time(zone->to_sys(t, date::choose::earliest)) + ms;
}

std::string localText(const date::time_zone* zone, Time t) {
  return date::format(
      "%F %T %Z",
      date::make_zoned(zone, std::chrono::floor<std::chrono::seconds>(t)));
}

TEST(CronSchedule, NextDueTimes) {
  const auto* zone = date::locate_zone("Asia/Shanghai");
  struct Case {
    const char* expression;
    Time after;
    Time want;
  };
  const Case cases[] = {
      // The half-hour pull: strictly after the start instant.
      {"0 */30 * * * ?", local(zone, 2026, 12, 15, 10, 29, 59, 500ms),
       local(zone, 2026, 12, 15, 10, 30, 0)},
      {"0 */30 * * * ?", local(zone, 2026, 12, 15, 10, 30, 0, 200ms),
       local(zone, 2026, 12, 15, 11, 0, 0)},
      {"0 */30 * * * ?", local(zone, 2026, 12, 15, 10, 30, 0),
       local(zone, 2026, 12, 15, 11, 0, 0)},
      {"0 */30 * * * ?", local(zone, 2026, 12, 31, 23, 45, 0),
       local(zone, 2027, 1, 1, 0, 0, 0)},
      // Reconciliation steps.
      {"0 */1 * * * ?", local(zone, 2026, 12, 15, 10, 0, 0),
       local(zone, 2026, 12, 15, 10, 1, 0)},
      {"0 */5 * * * ?", local(zone, 2026, 12, 15, 10, 7, 30),
       local(zone, 2026, 12, 15, 10, 10, 0)},
      {"0 */5 * * * ?", local(zone, 2026, 12, 15, 10, 55, 0),
       local(zone, 2026, 12, 15, 11, 0, 0)},
      {"0 */7 * * * ?", local(zone, 2026, 12, 15, 10, 50, 0),
       local(zone, 2026, 12, 15, 10, 56, 0)},
      {"0 */7 * * * ?", local(zone, 2026, 12, 15, 10, 56, 0),
       local(zone, 2026, 12, 15, 11, 0, 0)},
      {"0 */60 * * * ?", local(zone, 2026, 12, 15, 10, 0, 0),
       local(zone, 2026, 12, 15, 11, 0, 0)},
      {"0 */90 * * * ?", local(zone, 2026, 12, 15, 10, 30, 0),
       local(zone, 2026, 12, 15, 11, 0, 0)},
      // Day fields.
      {"0 0 9 * * 1", local(zone, 2026, 12, 15, 10, 0, 0),  // a Tuesday
       local(zone, 2026, 12, 21, 9, 0, 0)},
      {"0 0 0 29 2 ?", local(zone, 2026, 12, 15, 10, 0, 0),
       local(zone, 2028, 2, 29, 0, 0, 0)},
      {"0 0 0 1 * 1",
       local(zone, 2026, 12, 15, 10, 0, 0),  // the 1st or a Monday
       local(zone, 2026, 12, 21, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    const auto schedule = CronSchedule::parse(c.expression);
    ASSERT_TRUE(schedule) << c.expression;
    const auto got = schedule->next(c.after, zone);
    ASSERT_TRUE(got) << c.expression;
    EXPECT_EQ(localText(zone, *got), localText(zone, c.want))
        << c.expression << " after " << localText(zone, c.after);
  }
}

TEST(CronSchedule, SummerTimeChanges) {
  const auto* zone = date::locate_zone("America/New_York");
  const auto hourly = CronSchedule::parse("0 30 * * * ?");
  // 2026-03-08: 02:00 EST becomes 03:00 EDT; 02:30 does not exist.
  EXPECT_EQ(
      localText(zone, *hourly->next(local(zone, 2026, 3, 8, 1, 30, 0), zone)),
      "2026-03-08 03:30:00 EDT");
  // 2026-11-01: 02:00 EDT becomes 01:00 EST; 01:30 comes twice.
  const Time first = *hourly->next(local(zone, 2026, 11, 1, 1, 0, 0), zone);
  EXPECT_EQ(localText(zone, first), "2026-11-01 01:30:00 EDT");
  EXPECT_EQ(localText(zone, *hourly->next(first, zone)),
            "2026-11-01 01:30:00 EST");
}

TEST(CronSchedule, NeverMatchingExpressionEnds) {
  const auto never = CronSchedule::parse("0 0 0 31 2 ?");
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->next(Time{}, nullptr));
}

TEST(CronSchedule, UtcWithoutZone) {
  const auto every_minute = CronSchedule::parse("0 * * * * ?");
  EXPECT_EQ(*every_minute->next(Time{} + 61s, nullptr), Time{} + 120s);
}

}  // namespace
}  // namespace authsync
