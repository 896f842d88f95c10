// Six-field schedule expressions with seconds: "second minute hour
// day-of-month month day-of-week". Each field is "*" or "?" (every value), a
// number, a range "a-b", a step "*/n", "a/n" or "a-b/n", or a comma list of
// those. A step of "*/n" runs from the field's lowest value to its highest.
// Immutable once parsed; safe from any thread.
//
//   auto every_half_hour = CronSchedule::parse("0 */30 * * * ?");
//   std::optional<Time> due = every_half_hour->next(now, &zone);
#ifndef AUTHSYNC_FRAME_CRON_H_
#define AUTHSYNC_FRAME_CRON_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace authsync {

class CronSchedule {
 public:
  // Returns nothing when the expression is rejected: not exactly six fields
  // separated by white space, a value outside its field, or a step that is
  // not a positive whole number.
  static std::optional<CronSchedule> parse(std::string_view expression);

  // The first whole second strictly after `after` at which every field
  // matches the local time of `zone` (UTC when null), or nothing when no
  // such second comes within the next ten years. A local time that a change
  // of offset skips never comes; one that comes twice matches twice.
  //
  // The zone is asked only for offsets: a change of offset is looked for
  // between the start of the search and the match, at least once an hour,
  // so one that is undone within less than an hour goes unseen.
  std::optional<Time> next(Time after, const LocalZone* zone) const;

  // Whether a local date and time (weekday 0 = Sunday) match every field.
  bool matches(unsigned month, unsigned day, unsigned weekday, unsigned hour,
               unsigned minute, unsigned second) const;

 private:
  CronSchedule() = default;

  bool dateMatches(unsigned month, unsigned day, unsigned weekday) const;
  // The first local time in [from, limit) that matches, as seconds since the
  // local epoch.
  std::optional<std::chrono::seconds> firstLocalMatch(
      std::chrono::seconds from, std::chrono::seconds limit) const;

  uint64_t seconds_ = 0;      // bit n: second n
  uint64_t minutes_ = 0;      // bit n: minute n
  uint32_t hours_ = 0;        // bit n: hour n
  uint32_t days_ = 0;         // bit n: day of month n (1..31)
  uint16_t months_ = 0;       // bit n: month n (1..12)
  uint8_t weekdays_ = 0;      // bit n: weekday n (0 = Sunday)
  bool any_day_ = false;      // the day-of-month field was "*" or "?"
  bool any_weekday_ = false;  // the day-of-week field was "*" or "?"
};

// A schedule of runs a fixed time apart: at the whole multiples of the
// interval in the local time of the zone, counted from the local epoch, so
// that an interval that divides an hour runs at the same times each hour
// (15 s: :00, :15, :30, :45 of every minute; 90 s: 0:00, 1:30, 3:00...).
// Immutable; safe from any thread.
//
//   auto every = IntervalSchedule::parse("90s");
//   std::optional<Time> due = every->next(now, &zone);
class IntervalSchedule {
 public:
  static constexpr std::chrono::seconds kShortest{5};
  static constexpr std::chrono::seconds kLongest = std::chrono::hours(24);

  // Reads a duration written as whole hours, minutes and seconds, in that
  // order, each at most once: "15s", "2m", "90s", "1h", "1m30s". Returns
  // nothing for any other text, and for a duration shorter than kShortest
  // or longer than kLongest.
  static std::optional<IntervalSchedule> parse(std::string_view text);

  std::chrono::seconds every() const { return every_; }
  // The first multiple of the interval strictly after `after`, in the local
  // time of `zone` (UTC when null).
  std::optional<Time> next(Time after, const LocalZone* zone) const;
  // "15 s", "2 min", "1 min 30 s", "1 h".
  std::string text() const;

 private:
  explicit IntervalSchedule(std::chrono::seconds every) : every_(every) {}

  std::chrono::seconds every_;
};

}  // namespace authsync

#endif  // AUTHSYNC_FRAME_CRON_H_
