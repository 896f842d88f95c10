// The time source of the service. Everything that reads the time or waits for
// a moment takes a Clock, so that tests can drive expiry and schedules with a
// ManualClock instead of sleeping. Both clocks are safe for concurrent use.
//
//   ManualClock clock(start);
//   std::jthread worker([&](std::stop_token stop) {
//     while (clock.sleepUntil(next, stop)) { ... }
//   });
//   clock.advance(std::chrono::seconds(1));  // wakes the worker
#ifndef AUTHSYNC_COMMON_CLOCK_H_
#define AUTHSYNC_COMMON_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <optional>
#include <set>
#include <stop_token>

#include "common/mutex.h"

namespace date {
class time_zone;
}

namespace authsync {

using Time = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Time now() const = 0;
  // Blocks until now() is not earlier than `deadline` or until `stop` is
  // requested. Returns false when it ended because of `stop`.
  virtual bool sleepUntil(Time deadline, std::stop_token stop) const = 0;
};

// The system's wall clock.
class RealClock final : public Clock {
 public:
  Time now() const override;
  bool sleepUntil(Time deadline, std::stop_token stop) const override;
};

// A clock that moves only when a test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start);

  Time now() const override;
  bool sleepUntil(Time deadline, std::stop_token stop) const override;

  void advance(std::chrono::nanoseconds step);
  void set(Time t);
  // Waits until at least `count` threads are blocked in sleepUntil and none
  // of them is due, so that a test knows its workers have done what the last
  // advance woke them for and wait again. Returns false on time-out.
  bool awaitSleepers(size_t count, std::chrono::milliseconds timeout) const;
  // The earliest deadline of the threads in sleepUntil, if any.
  std::optional<Time> nextDeadline() const;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  Time now_ GUARDED_BY(mu_);
  // The deadlines of the threads in sleepUntil.
  mutable std::multiset<Time> deadlines_ GUARDED_BY(mu_);
};

// The host's local time zone: the zone named by TZ when that names one, else
// the zone of /etc/localtime. Null when neither can be loaded, which callers
// read as UTC.
const date::time_zone* hostTimeZone();

}  // namespace authsync

#endif  // AUTHSYNC_COMMON_CLOCK_H_
