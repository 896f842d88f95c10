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

namespace authsync {

using Time = std::chrono::system_clock::time_point;
// A reading of a clock that never jumps, for how long something took.
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Time now() const = 0;
  // Moves on with now() but never jumps when the wall clock is set.
  virtual SteadyTime steadyNow() const = 0;
  // Blocks until now() is not earlier than `deadline` or until `stop` is
  // requested. Returns false when it ended because of `stop`.
  virtual bool sleepUntil(Time deadline, std::stop_token stop) const = 0;
  // Blocks until steadyNow() has moved on by `duration` or until `stop` is
  // requested, whatever is done to the wall clock meanwhile. Returns false
  // when it ended because of `stop`.
  virtual bool sleepFor(std::chrono::nanoseconds duration,
                        std::stop_token stop) const = 0;
};

// The system's wall clock.
class RealClock final : public Clock {
 public:
  Time now() const override;
  SteadyTime steadyNow() const override;
  bool sleepUntil(Time deadline, std::stop_token stop) const override;
  bool sleepFor(std::chrono::nanoseconds duration,
                std::stop_token stop) const override;
};

// A clock that moves only when a test moves it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Time start);

  Time now() const override;
  // Starts at the steady clock's epoch; moves only with advance().
  SteadyTime steadyNow() const override;
  bool sleepUntil(Time deadline, std::stop_token stop) const override;
  // Counted among the sleepers with the wall time it would end at.
  bool sleepFor(std::chrono::nanoseconds duration,
                std::stop_token stop) const override;

  // Moves both readings on.
  void advance(std::chrono::nanoseconds step);
  // Sets the wall time only, as when the system's clock is set.
  void set(Time t);
  // Waits until at least `count` threads are blocked in sleepUntil or
  // sleepFor and none of them is due, so that a test knows its workers have
  // done what the last advance woke them for and wait again. Returns false
  // on time-out.
  bool awaitSleepers(size_t count, std::chrono::milliseconds timeout) const;
  // The earliest moment a sleeping thread is due, by the wall clock, if
  // any.
  std::optional<Time> nextDeadline() const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  Time now_ GUARDED_BY(mu_);
  SteadyTime steady_now_ GUARDED_BY(mu_){};
  // The deadlines of the threads in sleepUntil, and the steady readings
  // the threads in sleepFor wait for.
  mutable std::multiset<Time> deadlines_ GUARDED_BY(mu_);
  mutable std::multiset<SteadyTime> steady_deadlines_ GUARDED_BY(mu_);
};

// The local time of the log and the schedules, as the offset of local time
// from UTC at each instant. Implementations are safe for concurrent use.
//
//   const HostZone zone;  // at start-up
//   const auto local = t + zone.offsetAt(t);
class LocalZone {
 public:
  virtual ~LocalZone() = default;

  // Returns the offset of local time from UTC at `t`: local time is t plus
  // the offset.
  virtual std::chrono::seconds offsetAt(std::chrono::sys_seconds t) const = 0;
};

// A zone whose offset never changes: UTC unless another offset is given.
class FixedZone final : public LocalZone {
 public:
  explicit FixedZone(std::chrono::seconds offset = std::chrono::seconds(0));

  std::chrono::seconds offsetAt(std::chrono::sys_seconds t) const override;

 private:
  const std::chrono::seconds offset_;
};

// The host's local time as the C library reads it from TZ (tzset(3)): unset
// gives the zone of /etc/localtime; empty gives UTC; ":name", a zone name or
// a path gives that zone file; a POSIX rule ("CST-8",
// "EST5EDT,M3.2.0,M11.1.0") gives that rule; what the library cannot read
// gives UTC.
//
// TZ is read when the zone is made, once, at start-up: the process must not
// change TZ afterwards. Offsets come from localtime_r(3); where time_t has
// 32 bits (armhf), an instant past its end in January 2038 takes the offset
// of the same date and time in the latest year before that end with the
// same calendar.
class HostZone final : public LocalZone {
 public:
  HostZone();

  std::chrono::seconds offsetAt(std::chrono::sys_seconds t) const override;
};

}  // namespace authsync

#endif  // AUTHSYNC_COMMON_CLOCK_H_
