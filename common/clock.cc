#include "common/clock.h"

#include <date/tz.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace authsync {

Time RealClock::now() const { return std::chrono::system_clock::now(); }

bool RealClock::sleepUntil(Time deadline, std::stop_token stop) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

ManualClock::ManualClock(Time start) : now_(start) {}

Time ManualClock::now() const {
  MutexLock lock(&mu_);
  return now_;
}

bool ManualClock::sleepUntil(Time deadline, std::stop_token stop) const
    NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock lock(mu_);
  const auto entry = deadlines_.insert(deadline);
  cv_.notify_all();
  // The predicates run with mu_ held, which the analysis cannot see.
  const bool reached = cv_.wait(lock, stop, [&] {
    mu_.assertHeld();
    return now_ >= deadline;
  });
  deadlines_.erase(entry);
  cv_.notify_all();
  return reached;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  {
    MutexLock lock(&mu_);
    now_ += step;
  }
  cv_.notify_all();
}

void ManualClock::set(Time t) {
  {
    MutexLock lock(&mu_);
    now_ = t;
  }
  cv_.notify_all();
}

bool ManualClock::awaitSleepers(size_t count, std::chrono::milliseconds timeout)
    const NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    mu_.assertHeld();
    return deadlines_.size() >= count &&
           (deadlines_.empty() || *deadlines_.begin() > now_);
  });
}

std::optional<Time> ManualClock::nextDeadline() const {
  MutexLock lock(&mu_);
  if (deadlines_.empty()) return std::nullopt;
  return *deadlines_.begin();
}

const date::time_zone* hostTimeZone() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";
    if (name.starts_with(kZoneDir)) name.remove_prefix(kZoneDir.size());
    try {
      return date::locate_zone(name);
    } catch (const std::exception&) {
      // Not a zone name (a POSIX rule such as "CST-8"): use the host's zone.
    }
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace authsync
