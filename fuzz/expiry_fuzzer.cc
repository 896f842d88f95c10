// Fuzzes the reading of account expiries and the instant a record expires
// (registry/expiry.h). A text that reads has the form YYYY-MM-DD hh:mm:ss and
// names a date and time that exist; it reads as the instant whose Shanghai
// wall-clock time it is (the earlier one when that time occurs twice). A
// record put at any instant, however far in the past or future, expires no
// earlier than it is put, and the arithmetic never overflows.
#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "registry/expiry.h"

namespace authsync {
namespace {

using date::sys_seconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Longer texts never read; a bound keeps the fuzzer on the short ones.
constexpr size_t kMaxInput = 64;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

bool hasForm(std::string_view text) {
  constexpr std::string_view kForm = "dddd-dd-dd dd:dd:dd";
  if (text.size() != kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) return false;
  }
  return true;
}

int number(std::string_view text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The wall-clock time of `t` in `zone`, in the form the expiry is written.
std::string wallClock(sys_seconds t, const date::time_zone* zone) {
  const date::local_seconds local(t.time_since_epoch() +
                                  zone->get_info(t).offset);
  const date::local_days day = std::chrono::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<seconds> hms(local - day);
  char out[32];
  std::snprintf(
      out, sizeof out, "%04d-%02u-%02u %02d:%02d:%02d",
      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
      static_cast<int>(hms.minutes().count()),
      static_cast<int>(hms.seconds().count()));
  return out;
}

void checkRead(std::string_view text, const date::time_zone* zone,
               const std::optional<sys_seconds>& read) {
  if (!hasForm(text)) {
    FUZZ_CHECK(!read.has_value());
    return;
  }
  const int year = number(text, 0, 4);
  const int month = number(text, 5, 2);
  const int day = number(text, 8, 2);
  const int hour = number(text, 11, 2);
  const int minute = number(text, 14, 2);
  const int second = number(text, 17, 2);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    FUZZ_CHECK(!read.has_value());
    return;
  }
  const date::local_seconds local =
      date::local_days(date::year(year) / month / day) +
      std::chrono::hours(hour) + std::chrono::minutes(minute) + seconds(second);
  const date::local_info info = zone->get_info(local);
  // A time skipped when the clocks went forward is left open.
  if (info.result == date::local_info::nonexistent) return;
  FUZZ_CHECK(read.has_value());
  FUZZ_CHECK(*read ==
             sys_seconds(local.time_since_epoch() - info.first.offset));
  FUZZ_CHECK(wallClock(*read, zone) == text);
}

// Checks the instant a record put at `now` with expiry `expired_at` expires.
void checkExpiry(Time now, sys_seconds expired_at) {
  const Time got = expiryInstant(now, expired_at);
  FUZZ_CHECK(got >= now);
  const sys_seconds now_seconds = std::chrono::floor<seconds>(now);
  if (expired_at <= now_seconds) {
    FUZZ_CHECK(got == now);
    return;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t now_ns = now.time_since_epoch().count();
  const int64_t got_ns = got.time_since_epoch().count();
  int64_t ttl_ns = 0;
  int64_t sum = 0;
  if (!__builtin_mul_overflow((expired_at - now_seconds).count(),
                              kNanosPerSecond, &ttl_ns)) {
    // `now` plus whole seconds, or the last instant there is.
    const bool beyond = __builtin_add_overflow(now_ns, ttl_ns, &sum);
    FUZZ_CHECK(got_ns == (beyond ? kMax : sum));
  } else {
    // The time to live is clamped to the int64 nanosecond bound.
    const bool beyond = __builtin_add_overflow(now_ns, kMax, &sum);
    FUZZ_CHECK(got_ns >= (beyond ? kMax : sum));
  }
}

std::vector<Time> fixedNows() {
  using namespace date::literals;
  return {
      Time::min(),
      Time(date::sys_days(1900_y / 1 / 1)),
      Time(date::sys_days(1970_y / 1 / 1)) - std::chrono::milliseconds(500),
      Time(date::sys_days(1970_y / 1 / 1)),
      Time(date::sys_days(2026_y / 6 / 30)) + std::chrono::hours(12) +
          nanoseconds(789'000'001),
      Time(date::sys_days(2262_y / 4 / 11)),
      Time::max() - nanoseconds(1),
      Time::max(),
  };
}

int testOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const date::time_zone* const kShanghai =
      date::locate_zone("Asia/Shanghai");
  static const std::vector<Time> kNows = fixedNows();

  FUZZ_CHECK(!parseExpiredAt(text, nullptr).has_value());
  const std::optional<sys_seconds> read = parseExpiredAt(text, kShanghai);
  checkRead(text, kShanghai, read);
  if (!read) return 0;

  for (const Time now : kNows) checkExpiry(now, *read);
  // Around the expiry itself, where the fraction of `now` decides.
  const sys_seconds lowest =
      std::chrono::ceil<seconds>(Time::min()) + seconds(2);
  const sys_seconds highest =
      std::chrono::floor<seconds>(Time::max()) - seconds(2);
  if (*read >= lowest && *read <= highest) {
    const Time at(*read);
    for (const nanoseconds delta :
         {nanoseconds(-1'500'000'000), nanoseconds(-1), nanoseconds(0),
          nanoseconds(1), nanoseconds(999'999'999)}) {
      checkExpiry(at + delta, *read);
    }
  }
  return 0;
}

}  // namespace
}  // namespace authsync

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return authsync::testOneInput(data, size);
}
