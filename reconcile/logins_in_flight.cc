#include "reconcile/logins_in_flight.h"

namespace authsync {

bool LoginsInFlight::beginLogin(std::string_view mac) {
  MutexLock lock(&mu_);
  const auto at = marks_.find(mac);
  if (at != marks_.end() && at->second.kicks > 0) return false;
  if (at != marks_.end()) {
    ++at->second.logins;
  } else {
    marks_.emplace(std::string(mac), Marks{.logins = 1, .kicks = 0});
  }
  return true;
}

void LoginsInFlight::endLogin(std::string_view mac) {
  MutexLock lock(&mu_);
  const auto at = marks_.find(mac);
  if (at == marks_.end() || at->second.logins == 0) return;
  --at->second.logins;
  tidyLocked(at);
  login_ended_.signalAll();
}

void LoginsInFlight::holdForKick(std::string_view mac) {
  MutexLock lock(&mu_);
  const auto at = marks_.find(mac);
  if (at != marks_.end()) {
    ++at->second.kicks;
  } else {
    marks_.emplace(std::string(mac), Marks{.logins = 0, .kicks = 1});
  }
}

void LoginsInFlight::awaitLoginsOf(std::string_view mac) {
  MutexLock lock(&mu_);
  for (;;) {
    const auto at = marks_.find(mac);
    if (at == marks_.end() || at->second.logins == 0) return;
    login_ended_.wait(&mu_);
  }
}

void LoginsInFlight::releaseKick(std::string_view mac) {
  MutexLock lock(&mu_);
  const auto at = marks_.find(mac);
  if (at == marks_.end() || at->second.kicks == 0) return;
  --at->second.kicks;
  tidyLocked(at);
}

void LoginsInFlight::tidyLocked(
    std::map<std::string, Marks, std::less<>>::iterator at) {
  if (at->second.logins == 0 && at->second.kicks == 0) marks_.erase(at);
}

}  // namespace authsync
