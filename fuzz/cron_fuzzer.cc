// Fuzzes the schedule expressions (frame/cron.h). An accepted expression has
// six fields of digits and "*?,-/"; next() must give, in UTC and in New York
// and Shanghai time, across their clock changes, a whole second strictly
// after the instant asked about whose local time matches the schedule, with
// no matching second in between.
#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/cron.h"
#include "fuzz/check.h"

namespace authsync {
namespace {

using date::sys_seconds;
using std::chrono::seconds;

// Longer expressions add nothing and only slow a run down.
constexpr size_t kMaxInput = 256;
// Gaps up to this long are searched second by second for an earlier match.
constexpr seconds kSearched(900);
constexpr std::string_view kBlanks = " \t\n\v\f\r";

// A zone of the time-zone database as next() takes a zone: it is asked for
// offsets only.
class DatabaseZone final : public LocalZone {
 public:
  explicit DatabaseZone(const date::time_zone* zone) : zone_(zone) {}

  seconds offsetAt(sys_seconds t) const override {
    return zone_->get_info(t).offset;
  }

 private:
  const date::time_zone* const zone_;
};

// The local time of instants in one zone (UTC when null), with the zone's
// current period kept so that consecutive seconds are cheap.
class LocalClock {
 public:
  explicit LocalClock(const date::time_zone* zone) : zone_(zone) {}

  // Whether the local time at `t` matches every field of `schedule`.
  bool matches(const CronSchedule& schedule, sys_seconds t) {
    if (zone_ != nullptr && (t < begin_ || t >= end_)) {
      const date::sys_info info = zone_->get_info(t);
      begin_ = info.begin;
      end_ = info.end;
      offset_ = info.offset;
    }
    const date::local_seconds local(t.time_since_epoch() + offset_);
    const date::local_days day = std::chrono::floor<date::days>(local);
    const date::year_month_day ymd(day);
    const date::hh_mm_ss<seconds> hms(local - day);
    return schedule.matches(static_cast<unsigned>(ymd.month()),
                            static_cast<unsigned>(ymd.day()),
                            date::weekday(day).c_encoding(),
                            static_cast<unsigned>(hms.hours().count()),
                            static_cast<unsigned>(hms.minutes().count()),
                            static_cast<unsigned>(hms.seconds().count()));
  }

 private:
  const date::time_zone* zone_;
  sys_seconds begin_ = sys_seconds::max();  // the kept period, empty at first
  sys_seconds end_ = sys_seconds::min();
  seconds offset_{0};
};

std::vector<std::string_view> fields(std::string_view expression) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t start = expression.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return out;
    expression.remove_prefix(start);
    const size_t end = expression.find_first_of(kBlanks);
    out.push_back(expression.substr(0, end));
    if (end == std::string_view::npos) return out;
    expression.remove_prefix(end);
  }
}

// Checks next(after, zone) against the local time of `database_zone` (UTC
// when null), which `zone` stands for, and returns it.
std::optional<Time> checkNext(const CronSchedule& schedule, Time after,
                              const LocalZone* zone,
                              const date::time_zone* database_zone) {
  LocalClock clock(database_zone);
  const std::optional<Time> due = schedule.next(after, zone);
  const sys_seconds first = std::chrono::floor<seconds>(after) + seconds(1);
  if (!due) {
    // Nothing within ten years, so nothing soon either.
    for (sys_seconds t = first; t < first + kSearched; t += seconds(1)) {
      FUZZ_CHECK(!clock.matches(schedule, t));
    }
    return std::nullopt;
  }
  FUZZ_CHECK(*due > after);
  const sys_seconds at = std::chrono::floor<seconds>(*due);
  FUZZ_CHECK(Time(at) == *due);
  FUZZ_CHECK(at < first + date::years(10));
  FUZZ_CHECK(clock.matches(schedule, at));
  if (at - first <= kSearched) {
    for (sys_seconds t = first; t < at; t += seconds(1)) {
      FUZZ_CHECK(!clock.matches(schedule, t));
    }
  }
  return due;
}

std::vector<Time> instants() {
  using namespace date::literals;
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  return {
      Time(date::sys_days(1970_y / 1 / 1)),
      // New York springs forward at 07:00 UTC and falls back at 06:00 UTC.
      Time(date::sys_days(2026_y / 3 / 8) + hours(6) + seconds(1770) +
           milliseconds(500)),
      Time(date::sys_days(2026_y / 11 / 1) + hours(5) + minutes(30)),
      // Midnight of a new year in Shanghai, less a nanosecond.
      Time(date::sys_days(2026_y / 12 / 31) + hours(16) - nanoseconds(1)),
      // Shanghai kept summer time until 1991; it began on 14 April, 02:00.
      Time(date::sys_days(1991_y / 4 / 13) + hours(17) + seconds(3599)),
  };
}

int testOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  const std::string_view expression(reinterpret_cast<const char*>(data), size);
  const std::optional<CronSchedule> schedule = CronSchedule::parse(expression);
  if (!schedule) return 0;

  const std::vector<std::string_view> parts = fields(expression);
  FUZZ_CHECK(parts.size() == 6);
  std::string normal;
  for (const std::string_view part : parts) {
    FUZZ_CHECK(part.find_first_not_of("0123456789*?,-/") ==
               std::string_view::npos);
    normal += normal.empty() ? "" : " ";
    normal += part;
  }

  static const std::vector<Time> kInstants = instants();
  struct Zone {
    const date::time_zone* database;  // null: UTC
    std::unique_ptr<const LocalZone> local;
  };
  static const Zone kZones[] = {
      {nullptr, nullptr},
      {date::locate_zone("America/New_York"),
       std::make_unique<DatabaseZone>(date::locate_zone("America/New_York"))},
      {date::locate_zone("Asia/Shanghai"),
       std::make_unique<DatabaseZone>(date::locate_zone("Asia/Shanghai"))}};

  // The blanks between fields do not matter.
  const std::optional<CronSchedule> same = CronSchedule::parse(normal);
  FUZZ_CHECK(same.has_value());
  FUZZ_CHECK(same->next(kInstants[1], kZones[1].local.get()) ==
             schedule->next(kInstants[1], kZones[1].local.get()));

  for (const Zone& z : kZones) {
    const LocalZone* zone = z.local.get();
    for (const Time after : kInstants) {
      const std::optional<Time> due =
          checkNext(*schedule, after, zone, z.database);
      if (!due) continue;
      // Any instant from `after` up to just before `due` has the same next.
      FUZZ_CHECK(schedule->next(*due - std::chrono::nanoseconds(1), zone) ==
                 due);
      FUZZ_CHECK(schedule->next(after + (*due - after) / 2, zone) == due);
      const std::optional<Time> again =
          checkNext(*schedule, *due, zone, z.database);
      if (again) FUZZ_CHECK(*again > *due);
    }
  }
  return 0;
}

}  // namespace
}  // namespace authsync

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return authsync::testOneInput(data, size);
}
