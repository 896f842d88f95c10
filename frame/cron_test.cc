/*
 * Tests both kinds of schedule, and the host's time zone they rely on, against times worked out by
 * other means. The C library takes its zone from TZ for the whole process, so cases in a host zone
 * run in a forked child: withTz() sets TZ there and passes the answer back through a pipe as text,
 * and nextInHostZone() turns due times into such text and back. Checks are made in the parent,
 * since a failure recorded in the child would be lost with it. Cases with a fixed offset or in UTC
 * need no child and call next() directly.
 */
#include "frame/cron.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"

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
  // A local time that comes twice is taken as its first occurrence, so 01:30 on the autumn change
  // day in New York means 01:30 EDT; without the choice the conversion would throw. The
  // milliseconds are added afterwards because the local time is held in whole seconds.
  return Time(zone->to_sys(t, date::choose::earliest)) + ms;
}

std::string localText(const date::time_zone* zone, Time t) {
  // The zone's abbreviation is part of the text so that the two 01:30s of an autumn change differ.
  // Flooring to seconds keeps %T from printing a fraction.
  return date::format(
      "%F %T %Z",
      date::make_zoned(zone, std::chrono::floor<std::chrono::seconds>(t)));
}

// Runs `body` in a child process with TZ set to `tz` (unset when null) and
// returns the text it gave. The C library reads TZ for the whole process, so
// the test's own environment stays as it is.
std::string withTz(const char* tz, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (tz != nullptr) {
      setenv("TZ", tz, 1);
    } else {
      unsetenv("TZ");
    }
    // The body runs after TZ is set, so a HostZone made inside it sees the new value. What it
    // learns must go into the returned text, as nothing else reaches the parent.
    const std::string out = body();
    // A write to a pipe may take fewer bytes than asked, hence the loop. Giving up with status 1
    // makes the parent report a failure instead of using half an answer.
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<size_t>(n);
    }
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which could otherwise print the test output twice.
    _exit(0);
  }
  // The parent's copy of the write end must be closed first, or the loop below would never see the
  // end of the data.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  // The pipe is drained before waiting for the child: a child with more output than the pipe holds
  // would block in write() and never exit.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // A failed fork is ruled out before waitpid, which would take -1 to mean any child. In that case
  // the read above ended at once, as no write end was left open.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "child failed: " + out;
  }
  return out;
}

// The next due times of `expression` after each instant, computed in the
// host zone with TZ set to `tz`.
std::vector<std::optional<Time>> nextInHostZone(
    const char* tz, const char* expression, const std::vector<Time>& after) {
  const std::string out = withTz(tz, [&] {
    // The zone is made in the child. The expression must be one that parse() accepts, since the
    // result is used without a check.
    const HostZone zone;
    const auto schedule = CronSchedule::parse(expression);
    std::string text;
    for (const Time t : after) {
      const auto due = schedule->next(t, &zone);
      // The raw tick count carries the instant without loss, with no rounding to seconds and no
      // dependence on a zone.
      text += due ? std::to_string(due->time_since_epoch().count()) : "none";
      text += '\n';
    }
    return text;
  });
  std::vector<std::optional<Time>> due;
  if (out.starts_with("child failed")) {
    ADD_FAILURE() << out;
    // The result has one entry per instant even on failure, so callers may index it and find an
    // empty value there.
    due.resize(after.size());
    return due;
  }
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line == "none") {
      due.emplace_back();
    } else {
      due.emplace_back(Time(Time::duration(std::stoll(line))));
    }
  }
  EXPECT_EQ(due.size(), after.size()) << out;
  due.resize(after.size());
  return due;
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
  // The zone as the service gets it: TZ names it.
  for (const auto& c : cases) {
    const auto got = nextInHostZone("Asia/Shanghai", c.expression, {c.after});
    ASSERT_TRUE(got[0]) << c.expression;
    EXPECT_EQ(localText(zone, *got[0]), localText(zone, c.want))
        << c.expression << " after " << localText(zone, c.after);
  }
}

TEST(CronSchedule, SummerTimeChanges) {
  const auto* zone = date::locate_zone("America/New_York");
  // 2026-03-08: 02:00 EST becomes 03:00 EDT; 02:30 does not exist.
  // 2026-11-01: 02:00 EDT becomes 01:00 EST; 01:30 comes twice.
  const Time spring = local(zone, 2026, 3, 8, 1, 30, 0);
  const Time autumn = local(zone, 2026, 11, 1, 1, 0, 0);
  const Time autumn_first_half_hour = local(zone, 2026, 11, 1, 1, 30, 0);
  // In spring the search first finds 02:30 at the EST offset, 07:30 UTC, but the offset changes at
  // 07:00 UTC. It goes on from there, now 03:00 EDT, and finds 03:30. In autumn the search from
  // 01:30 EDT meets the change at 06:00 UTC, where local time is 01:00 again, and so finds 01:30 a
  // second time.
  const auto due = nextInHostZone("America/New_York", "0 30 * * * ?",
                                  {spring, autumn, autumn_first_half_hour});
  ASSERT_TRUE(due[0] && due[1] && due[2]);
  EXPECT_EQ(localText(zone, *due[0]), "2026-03-08 03:30:00 EDT");
  EXPECT_EQ(localText(zone, *due[1]), "2026-11-01 01:30:00 EDT");
  EXPECT_EQ(localText(zone, *due[2]), "2026-11-01 01:30:00 EST");
}

TEST(CronSchedule, NeverMatchingExpressionEnds) {
  // Each field is checked on its own, so the 31st of February parses. It is the ten-year limit in
  // next() that ends the search.
  const auto never = CronSchedule::parse("0 0 0 31 2 ?");
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->next(Time{}, nullptr));
}

TEST(CronSchedule, UtcWithoutZoneAndFixedOffsets) {
  const auto every_minute = CronSchedule::parse("0 * * * * ?");
  EXPECT_EQ(*every_minute->next(Time{} + 61s, nullptr), Time{} + 120s);
  const auto daily = CronSchedule::parse("0 0 9 * * ?");
  const FixedZone india(5h + 30min);
  // The epoch is 05:30 local time at this offset, so 09:00 is still to come that day, at 03:30
  // UTC.
  EXPECT_EQ(*daily->next(Time{}, &india), Time{} + 3h + 30min);
}

// The log and the schedules read local time as the C library does, for every
// form that TZ takes. Each case is checked in a child process with that TZ
// against localtime_r there: the log's timestamp, and the next due times of
// a few schedules against a second-by-second search.
TEST(HostZone, TzFormsAsTheCLibraryReadsThem) {
  using date::sys_days;
  using namespace date::literals;
  // A value no zone can have, marking the case where TZ is unset and the offset depends on the
  // machine. It is then compared with localtime_r's answer alone.
  constexpr auto kAnyOffset = std::chrono::seconds::min();
  struct Case {
    const char* tz;  // null: unset
    Time at;
    std::chrono::seconds offset;  // kAnyOffset: the host's
  };
  const Time winter = Time(sys_days(2026_y / 1 / 15)) + 13h + 4min + 5s;
  const Time summer = Time(sys_days(2026_y / 7 / 15)) + 13h + 4min + 5s;
  // Europe/Berlin: 2026-03-29 01:00 UTC, 02:00 CET becomes 03:00 CEST.
  const Time berlin_spring = Time(sys_days(2026_y / 3 / 28)) + 23h + 10min;
  // EST5EDT: 2026-11-01 06:00 UTC, 02:00 EDT becomes 01:00 EST.
  const Time us_autumn = Time(sys_days(2026_y / 11 / 1)) + 4h + 50min;
  // In the POSIX forms the sign counts westwards: "CST-8" is eight hours ahead of UTC and
  // "EST5EDT" five behind. The rules M3.2.0 and M11.1.0 are the second Sunday of March and the
  // first of November. An unknown zone name reads as UTC. The spring and autumn instants lie
  // shortly before a change, so the schedules have to search across it.
  const Case cases[] = {
      {nullptr, winter, kAnyOffset},
      {"", winter, 0s},
      {":UTC", summer, 0s},
      {"Asia/Shanghai", winter, 8h},
      {"Europe/Berlin", winter, 1h},
      {"Europe/Berlin", summer, 2h},
      {"Europe/Berlin", berlin_spring, 1h},
      {"CST-8", winter, 8h},
      {"CST-8", summer, 8h},
      {"EST5EDT,M3.2.0,M11.1.0", winter, -5h},
      {"EST5EDT,M3.2.0,M11.1.0", summer, -4h},
      {"EST5EDT,M3.2.0,M11.1.0", us_autumn, -4h},
      {":/usr/share/zoneinfo/Asia/Kolkata", summer, 5h + 30min},
      {"No/Such_Zone", summer, 0s},
  };
  const char* const kSchedules[] = {"0 */30 * * * ?", "0 30 * * * ?",
                                    "0 0 2 * * ?"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz == nullptr ? "TZ unset" : std::string("TZ=") + c.tz);
    // Lines "what|ours|localtime_r's".
    const std::string out = withTz(c.tz, [&] {
      const HostZone zone;
      const auto at = std::chrono::floor<std::chrono::seconds>(c.at);
      const time_t seconds = at.time_since_epoch().count();
      struct tm tm;
      localtime_r(&seconds, &tm);
      std::ostringstream text;
      text << "offset|" << zone.offsetAt(at).count() << '|' << tm.tm_gmtoff
           << '\n';
      char want[32];
      strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S ", &tm);
      text << "log|" << logTimestamp(c.at, &zone) << '|' << want << '\n';
      for (const char* expression : kSchedules) {
        const auto schedule = CronSchedule::parse(expression);
        const auto due = schedule->next(c.at, &zone);
        // The first second after `at` whose local time matches, within two
        // days.
        time_t first = 0;
        // Two days are needed for the daily 02:00 schedule: in Berlin that hour is skipped on
        // 2026-03-29, so the match comes on the 30th. A result of 0 stands for no match on both
        // sides of the comparison.
        for (time_t s = seconds + 1; s <= seconds + 2 * 86400; ++s) {
          localtime_r(&s, &tm);
          // The C library counts months from 0, hence the 1 added. Its weekdays already start with
          // 0 for Sunday, as matches() expects.
          if (schedule->matches(static_cast<unsigned>(tm.tm_mon + 1),
                                static_cast<unsigned>(tm.tm_mday),
                                static_cast<unsigned>(tm.tm_wday),
                                static_cast<unsigned>(tm.tm_hour),
                                static_cast<unsigned>(tm.tm_min),
                                static_cast<unsigned>(tm.tm_sec))) {
            first = s;
            break;
          }
        }
        text << expression << '|'
             << (due ? std::chrono::floor<std::chrono::seconds>(*due)
                           .time_since_epoch()
                           .count()
                     : 0)
             << '|' << first << '\n';
      }
      return text.str();
    });
    std::istringstream lines(out);
    size_t checked = 0;
    for (std::string line; std::getline(lines, line); ++checked) {
      const size_t bar = line.find('|');
      const size_t bar2 = line.find('|', bar + 1);
      // The message of a failed child has no bars, so it stops here and is shown whole.
      ASSERT_NE(bar2, std::string::npos) << out;
      const std::string what = line.substr(0, bar);
      const std::string ours = line.substr(bar + 1, bar2 - bar - 1);
      EXPECT_EQ(ours, line.substr(bar2 + 1)) << what;
      // The offset is also held against the table, because agreement with localtime_r alone would
      // not show that either of them is right.
      if (what == "offset" && c.offset != kAnyOffset) {
        EXPECT_EQ(ours, std::to_string(c.offset.count()));
      }
    }
    // Two fixed lines and one per schedule. Without the count, an empty answer would pass with
    // nothing compared.
    EXPECT_EQ(checked, 2 + std::size(kSchedules)) << out;
  }
}

// A 32-bit time_t (armhf's) ends at 2038-01-19 03:14:07 UTC. Past it, the
// host's zone still gives the offsets of its rules, summer time included,
// and the schedules are due at their local times: from before the end and
// from after it, up to 2099.
TEST(HostZone, PastTheEndOfA32BitTimeT) {
  using date::sys_days;
  using namespace date::literals;
  const std::string out = withTz("Europe/Berlin", [] {
    const HostZone zone;
    std::ostringstream text;
    for (const auto day : {sys_days(2038_y / 1 / 19), sys_days(2038_y / 7 / 15),
                           sys_days(2040_y / 1 / 15), sys_days(2040_y / 7 / 15),
                           sys_days(2099_y / 7 / 15)}) {
      // Noon UTC on 2038-01-19 is already past the limit. Winter dates give 3600 and summer dates
      // 7200.
      text << zone.offsetAt(day + 12h).count() << ' ';
    }
    return text.str();
  });
  EXPECT_EQ(out, "3600 7200 3600 7200 7200 ");

  struct Case {
    const char* expression;
    Time after;
    Time want;  // in UTC
  };
  // The wanted times are worked out by hand in UTC: noon on 15 July is 10:00 UTC at +2 h, and
  // 02:00 on 29 February is 01:00 UTC at +1 h. The leap day search starts in March 2037, so it
  // passes over the limit to reach 2040.
  const Case cases[] = {
      {"0 0 12 15 7 ?", Time(sys_days(2037_y / 12 / 1)),
       Time(sys_days(2038_y / 7 / 15)) + 10h},
      {"0 0 12 15 7 ?", Time(sys_days(2039_y / 8 / 1)),
       Time(sys_days(2040_y / 7 / 15)) + 10h},
      {"0 0 2 29 2 ?", Time(sys_days(2037_y / 3 / 1)),
       Time(sys_days(2040_y / 2 / 29)) + 1h},
      {"0 30 * * * ?", Time(sys_days(2099_y / 7 / 15)),
       Time(sys_days(2099_y / 7 / 15)) + 30min},
  };
  for (const Case& c : cases) {
    const auto got = nextInHostZone("Europe/Berlin", c.expression, {c.after});
    ASSERT_TRUE(got[0]) << c.expression;
    EXPECT_EQ(got[0]->time_since_epoch(), c.want.time_since_epoch())
        << c.expression << " after "
        << date::format("%F %T UTC",
                        std::chrono::floor<std::chrono::seconds>(c.after));
  }
}

TEST(IntervalSchedule, FormsAndErrors) {
  struct Case {
    const char* text;
    long long want_seconds;  // 0: rejected
    const char* want_text;
  };
  // Both bounds are allowed: "5s" and "24h" pass, "4s" and "24h1s" do not. Units must go from
  // larger to smaller, so in "30s1m" the minute is no longer found after the second. "15ms" reads
  // as 15 minutes followed by an "s" without digits. "9999999s" fails on its seven digits, before
  // it is converted. The text form leaves out parts that are zero: 3605 s is "1 h 5 s".
  const Case cases[] = {
      {"15s", 15, "15 s"},
      {"2m", 120, "2 min"},
      {"90s", 90, "1 min 30 s"},
      {"1m30s", 90, "1 min 30 s"},
      {"1h", 3600, "1 h"},
      {"5s", 5, "5 s"},
      {"24h", 86400, "24 h"},
      {"1h0m5s", 3605, "1 h 5 s"},
      {"007s", 7, "7 s"},
      // Rejections.
      {"", 0, ""},
      {"4s", 0, ""},  // shorter than 5 s
      {"0s", 0, ""},
      {"24h1s", 0, ""},  // longer than a day
      {"15", 0, ""},     // no unit
      {"s", 0, ""},
      {"15 s", 0, ""},
      {" 15s", 0, ""},
      {"15S", 0, ""},
      {"1.5m", 0, ""},
      {"-15s", 0, ""},
      {"30s1m", 0, ""},  // units out of order
      {"1m1m", 0, ""},
      {"15ms", 0, ""},
      {"2d", 0, ""},
      {"9999999s", 0, ""},
  };
  for (const Case& c : cases) {
    const auto got = IntervalSchedule::parse(c.text);
    // Zero can mark a rejection because no accepted interval is shorter than 5 s.
    if (c.want_seconds == 0) {
      EXPECT_FALSE(got) << "input: \"" << c.text << "\"";
      continue;
    }
    ASSERT_TRUE(got) << "input: \"" << c.text << "\"";
    EXPECT_EQ(got->every().count(), c.want_seconds) << c.text;
    EXPECT_EQ(got->text(), c.want_text) << c.text;
  }
}

TEST(IntervalSchedule, RunsOnTheWholeMultiplesOfLocalTime) {
  const FixedZone utc;
  const FixedZone india(std::chrono::minutes(330));  // UTC+5:30
  // A local time on 2026-12-15 (or at the epoch, with day 0), in
  // milliseconds since local midnight.
  struct Local {
    int day;  // 15, or 0 for 1970-01-01
    std::chrono::milliseconds since_midnight;
  };
  struct Case {
    const char* every;
    const FixedZone* zone;
    Local after;
    Local want;
  };
  constexpr auto at = [](int day, int h, int m, int sec, int ms = 0) {
    return Local{day, std::chrono::hours(h) + std::chrono::minutes(m) +
                          std::chrono::seconds(sec) +
                          std::chrono::milliseconds(ms)};
  };
  // The 1 h case at +5:30 shows that multiples are counted in local time: counted in UTC they
  // would fall on local half hours, and 10:20 would give 10:30 instead of 11:00. Seven seconds do
  // not divide a day, so that case uses the epoch's own day, where the multiples start at
  // midnight.
  const Case cases[] = {
      {"15s", &utc, at(15, 10, 0, 0), at(15, 10, 0, 15)},
      {"15s", &utc, at(15, 10, 0, 14, 999), at(15, 10, 0, 15)},
      {"15s", &utc, at(15, 10, 0, 59, 500), at(15, 10, 1, 0)},
      {"2m", &utc, at(15, 10, 3, 0), at(15, 10, 4, 0)},
      // 90 s divides an hour: the same times each hour.
      {"90s", &utc, at(15, 10, 59, 0), at(15, 11, 0, 0)},
      {"90s", &utc, at(15, 11, 0, 0), at(15, 11, 1, 30)},
      // In local time, also where the offset is not whole hours.
      {"90s", &india, at(15, 10, 59, 0), at(15, 11, 0, 0)},
      {"1h", &india, at(15, 10, 20, 0), at(15, 11, 0, 0)},
      {"7s", &utc, at(0, 0, 0, 6), at(0, 0, 0, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.every) + " after " +
                 std::to_string(c.after.since_midnight.count()) + " ms");
    const auto instant = [&](Local l) {
      const date::sys_days day =
          l.day == 0 ? date::sys_days{}
                     : date::sys_days{date::year{2026} / 12 / l.day};
      // The local time is first built as if it were UTC, then moved back by the offset: 10:59 at
      // +5:30 becomes 05:29 UTC. The offset can be asked for at the unshifted time because a
      // FixedZone has the same one throughout; a zone with summer time could give a wrong answer
      // near a change.
      const Time local_as_utc = Time(day.time_since_epoch() + l.since_midnight);
      return local_as_utc -
             c.zone->offsetAt(
                 std::chrono::floor<std::chrono::seconds>(local_as_utc));
    };
    const auto got =
        IntervalSchedule::parse(c.every)->next(instant(c.after), c.zone);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, instant(c.want));
  }
}

}  // namespace
}  // namespace authsync
