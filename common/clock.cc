#include "common/clock.h"

#include <time.h>

#include <limits>
#include <mutex>

namespace authsync {

Time RealClock::now() const { return std::chrono::system_clock::now(); }

SteadyTime RealClock::steadyNow() const {
  return std::chrono::steady_clock::now();
}

bool RealClock::sleepUntil(Time deadline, std::stop_token stop) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies this local variable and the predicate stays false, so a spurious wake-up goes
  // back to waiting: only the deadline or a stop ends it.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool RealClock::sleepFor(std::chrono::nanoseconds duration,
                         std::stop_token stop) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Waits on the steady clock.
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

ManualClock::ManualClock(Time start) : now_(start) {}

Time ManualClock::now() const {
  MutexLock lock(&mu_);
  return now_;
}

SteadyTime ManualClock::steadyNow() const {
  MutexLock lock(&mu_);
  return steady_now_;
}

bool ManualClock::sleepUntil(Time deadline, std::stop_token stop) const {
  MutexLock lock(&mu_);
  const auto entry = deadlines_.insert(deadline);
  cv_.signalAll();
  const bool reached = cv_.wait(&mu_, stop, [&] {
    mu_.assertHeld();
    return now_ >= deadline;
  });
  deadlines_.erase(entry);
  cv_.signalAll();
  return reached;
}

bool ManualClock::sleepFor(std::chrono::nanoseconds duration,
                           std::stop_token stop) const {
  MutexLock lock(&mu_);
  const SteadyTime end = steady_now_ + duration;
  const auto entry = steady_deadlines_.insert(end);
  cv_.signalAll();
  const bool reached = cv_.wait(&mu_, stop, [&] {
    mu_.assertHeld();
    return steady_now_ >= end;
  });
  steady_deadlines_.erase(entry);
  cv_.signalAll();
  return reached;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  {
    MutexLock lock(&mu_);
    now_ += step;
    steady_now_ += step;
  }
  cv_.signalAll();
}

void ManualClock::set(Time t) {
  {
    MutexLock lock(&mu_);
    now_ = t;
  }
  cv_.signalAll();
}

bool ManualClock::awaitSleepers(size_t count,
                                std::chrono::milliseconds timeout) const {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&mu_);
  for (;;) {
    if (deadlines_.size() + steady_deadlines_.size() >= count &&
        (deadlines_.empty() || *deadlines_.begin() > now_) &&
        (steady_deadlines_.empty() ||
         *steady_deadlines_.begin() > steady_now_)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= give_up) return false;
    (void)cv_.waitUntil(&mu_, give_up);
  }
}

std::optional<Time> ManualClock::nextDeadline() const {
  MutexLock lock(&mu_);
  std::optional<Time> next;
  if (!deadlines_.empty()) next = *deadlines_.begin();
  if (!steady_deadlines_.empty()) {
    // Turned into wall time by what is left: now 100 s, steady reading 20 s and end 25 s give 105
    // s.
    const Time steady = now_ + (*steady_deadlines_.begin() - steady_now_);
    if (!next || steady < *next) next = steady;
  }
  return next;
}

FixedZone::FixedZone(std::chrono::seconds offset) : offset_(offset) {}

std::chrono::seconds FixedZone::offsetAt(std::chrono::sys_seconds) const {
  return offset_;
}

// localtime_r() need not read TZ itself, so it is read here.
HostZone::HostZone() { tzset(); }

std::chrono::seconds HostZone::offsetAt(std::chrono::sys_seconds t) const {
  if constexpr (sizeof(time_t) < sizeof(t.time_since_epoch().count())) {
    // A 32-bit time_t (armhf's) ends at 2038-01-19 03:14:07 UTC. A later
    // instant is read as the same date and time of the latest year before
    // that end whose calendar is the same (a leap year or not, starting on
    // the same weekday): so a zone's rules, summer time on the last Sunday
    // of March and the like, give the offset of that date in the zone's
    // newest years. An instant before 1901 is read as UTC.
    using namespace std::chrono;
    const sys_seconds last{seconds(std::numeric_limits<time_t>::max())};
    if (t < sys_seconds{seconds(std::numeric_limits<time_t>::min())}) {
      return seconds(0);
    }
    if (t > last) {
      const year_month_day day(floor<days>(t));
      const sys_days start(day.year() / January / 1);
      const bool leap = day.year().is_leap();
      for (year y = year_month_day(floor<days>(last)).year() - years(1);; --y) {
        const sys_days other(y / January / 1);
        if (y.is_leap() == leap && weekday(other) == weekday(start)) {
          t -= start - other;
          break;
        }
      }
    }
  }
  const time_t seconds = static_cast<time_t>(t.time_since_epoch().count());
  struct tm local;
  // Instants whose year does not fit are read as UTC.
  if (localtime_r(&seconds, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace authsync
