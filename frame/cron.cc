#include "frame/cron.h"

#include <date/date.h>

#include <algorithm>
#include <vector>

namespace authsync {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

// The step at which a search looks for a change of the zone's offset.
constexpr seconds kOffsetProbe = std::chrono::hours(1);

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A decimal whole number of one or more digits; larger values read as
// 1,000,000, which lies beyond every field.
std::optional<unsigned> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 1'000'000u);
  }
  return value;
}

// Parses one field into a bit set of the values in [low, high]. `any` tells
// whether the field was "*" or "?" alone.
std::optional<uint64_t> parseField(std::string_view field, unsigned low,
                                   unsigned high, bool* any) {
  *any = field == "*" || field == "?";
  uint64_t bits = 0;
  for (const std::string_view item : split(field, ',')) {
    const std::vector<std::string_view> parts = split(item, '/');
    if (parts.size() > 2) return std::nullopt;
    unsigned step = 1;
    if (parts.size() == 2) {
      const auto n = number(parts[1]);
      if (!n || *n == 0) return std::nullopt;
      step = *n;
    }
    const std::string_view range = parts[0];
    unsigned first = low;
    unsigned last = high;
    if (range != "*" && range != "?") {
      const std::vector<std::string_view> ends = split(range, '-');
      if (ends.size() > 2) return std::nullopt;
      const auto a = number(ends[0]);
      if (!a) return std::nullopt;
      first = *a;
      if (ends.size() == 2) {
        const auto b = number(ends[1]);
        if (!b) return std::nullopt;
        last = *b;
      } else if (parts.size() == 1) {
        last = first;
      }
      if (first < low || last > high || first > last) return std::nullopt;
    }
    for (unsigned v = first; v <= last; v += step) bits |= uint64_t{1} << v;
  }
  return bits;
}

bool has(uint64_t bits, unsigned value) { return (bits >> value) & 1; }

// The first instant in (from, to] at which the offset of `zone` is not
// `offset`, or nothing when it is `offset` at every probe: every kOffsetProbe
// from `from`, and `to`. A change found between two probes is narrowed down
// to the second.
std::optional<sys_seconds> firstOffsetChange(const LocalZone& zone,
                                             sys_seconds from, sys_seconds to,
                                             seconds offset) {
  sys_seconds same = from;
  while (same < to) {
    sys_seconds probe = std::min(same + kOffsetProbe, to);
    if (zone.offsetAt(probe) != offset) {
      while (probe - same > seconds(1)) {
        const sys_seconds middle = same + (probe - same) / 2;
        if (zone.offsetAt(middle) == offset) {
          same = middle;
        } else {
          probe = middle;
        }
      }
      return probe;
    }
    same = probe;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CronSchedule> CronSchedule::parse(std::string_view expression) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < expression.size()) {
    while (i < expression.size() && isBlank(expression[i])) ++i;
    const size_t start = i;
    while (i < expression.size() && !isBlank(expression[i])) ++i;
    if (i > start) fields.push_back(expression.substr(start, i - start));
  }
  if (fields.size() != 6) return std::nullopt;

  CronSchedule s;
  bool any = false;
  const auto sec = parseField(fields[0], 0, 59, &any);
  const auto min = parseField(fields[1], 0, 59, &any);
  const auto hour = parseField(fields[2], 0, 23, &any);
  const auto dom = parseField(fields[3], 1, 31, &s.any_day_);
  const auto month = parseField(fields[4], 1, 12, &any);
  const auto dow = parseField(fields[5], 0, 7, &s.any_weekday_);
  if (!sec || !min || !hour || !dom || !month || !dow) return std::nullopt;
  s.seconds_ = *sec;
  s.minutes_ = *min;
  s.hours_ = static_cast<uint32_t>(*hour);
  s.days_ = static_cast<uint32_t>(*dom);
  s.months_ = static_cast<uint16_t>(*month);
  // Weekday 7 is Sunday, like 0.
  s.weekdays_ = static_cast<uint8_t>((*dow & 0x7F) | ((*dow >> 7) & 1));
  return s;
}

bool CronSchedule::dateMatches(unsigned month, unsigned day,
                               unsigned weekday) const {
  const bool day_ok = has(days_, day);
  const bool weekday_ok = has(weekdays_, weekday);
  // Two restricted day fields: either may match. Otherwise both must (a "*"
  // field matches every day).
  const bool date_ok =
      (any_day_ || any_weekday_) ? day_ok && weekday_ok : day_ok || weekday_ok;
  return date_ok && has(months_, month);
}

bool CronSchedule::matches(unsigned month, unsigned day, unsigned weekday,
                           unsigned hour, unsigned minute,
                           unsigned second) const {
  return dateMatches(month, day, weekday) && has(hours_, hour) &&
         has(minutes_, minute) && has(seconds_, second);
}

std::optional<seconds> CronSchedule::firstLocalMatch(seconds from,
                                                     seconds limit) const {
  using date::days;
  using std::chrono::hours;
  using std::chrono::minutes;
  date::local_seconds t(from);
  const date::local_seconds end(limit);
  while (t < end) {
    const date::local_days day = std::chrono::floor<days>(t);
    const date::year_month_day ymd(day);
    if (!dateMatches(static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()),
                     date::weekday(day).c_encoding())) {
      t = day + days(1);
      continue;
    }
    const date::hh_mm_ss<seconds> hms(t - day);
    const auto hour = static_cast<unsigned>(hms.hours().count());
    const auto minute = static_cast<unsigned>(hms.minutes().count());
    const auto second = static_cast<unsigned>(hms.seconds().count());
    if (!has(hours_, hour)) {
      t = day + hours(hour + 1);
    } else if (!has(minutes_, minute)) {
      t = day + hours(hour) + minutes(minute + 1);
    } else if (!has(seconds_, second)) {
      t += seconds(1);
    } else {
      return t.time_since_epoch();
    }
  }
  return std::nullopt;
}

std::optional<Time> CronSchedule::next(Time after,
                                       const LocalZone* zone) const {
  const FixedZone utc;
  const LocalZone& local = zone != nullptr ? *zone : utc;
  sys_seconds t = std::chrono::floor<seconds>(after) + seconds(1);
  const sys_seconds horizon = t + date::years(10);
  while (t < horizon) {
    // While the offset holds, local time maps to instants one to one: find
    // the first match as if the offset held for good, then check that it
    // held up to there. If it changed, nothing matched before the change;
    // search on from the change with the new offset.
    const seconds offset = local.offsetAt(t);
    const auto found = firstLocalMatch(t.time_since_epoch() + offset,
                                       horizon.time_since_epoch() + offset);
    if (!found) return std::nullopt;
    const sys_seconds due(*found - offset);
    const auto change = firstOffsetChange(local, t, due, offset);
    if (!change) return Time(due);
    t = *change;
  }
  return std::nullopt;
}

std::optional<IntervalSchedule> IntervalSchedule::parse(std::string_view text) {
  static constexpr struct {
    char unit;
    std::chrono::seconds length;
  } kUnits[] = {{'h', std::chrono::hours(1)},
                {'m', std::chrono::minutes(1)},
                {'s', std::chrono::seconds(1)}};
  if (text.empty()) return std::nullopt;
  std::chrono::seconds total{0};
  size_t unit = 0;  // the units before this one are behind
  while (!text.empty()) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
      ++digits;
    // Six digits are more than any duration up to the longest needs.
    if (digits == 0 || digits > 6 || digits == text.size()) return std::nullopt;
    while (unit < std::size(kUnits) && kUnits[unit].unit != text[digits])
      ++unit;
    if (unit == std::size(kUnits)) return std::nullopt;
    total +=
        std::stoi(std::string(text.substr(0, digits))) * kUnits[unit].length;
    ++unit;
    text.remove_prefix(digits + 1);
  }
  if (total < kShortest || total > kLongest) return std::nullopt;
  return IntervalSchedule(total);
}

std::optional<Time> IntervalSchedule::next(Time after,
                                           const LocalZone* zone) const {
  const auto second = std::chrono::floor<std::chrono::seconds>(after);
  const std::chrono::seconds offset =
      zone == nullptr ? std::chrono::seconds(0) : zone->offsetAt(second);
  const std::chrono::seconds local = second.time_since_epoch() + offset;
  // The next multiple strictly after; floor division, for times before the
  // epoch too.
  std::chrono::seconds::rep n = local.count() / every_.count();
  if (local.count() % every_.count() < 0) --n;
  const std::chrono::seconds due_local = (n + 1) * every_;
  return Time(due_local - offset);
}

std::string IntervalSchedule::text() const {
  const auto h = std::chrono::duration_cast<std::chrono::hours>(every_);
  const auto m = std::chrono::duration_cast<std::chrono::minutes>(every_ - h);
  const auto s = every_ - h - m;
  std::string out;
  const auto part = [&out](long long count, const char* unit) {
    if (count == 0) return;
    if (!out.empty()) out += ' ';
    out += std::to_string(count) + " " + unit;
  };
  part(h.count(), "h");
  part(m.count(), "min");
  part(s.count(), "s");
  return out;
}

}  // namespace authsync
