// Which devices have a portal login in flight, and which wait for a kick:
// what keeps a login and a kick of the same device from crossing now that
// neither is made while the registry is held.
//
// The rule: a kick of a device is made only after every login of it that
// was in flight has ended, and no login of it starts while the kick waits.
// Both sides take their mark inside a registry transaction, so the registry
// orders them: a run that looked the device up before the kicking
// transaction has its login in flight (the kick waits for it to end); a run
// that looks it up after finds it gone, or held for the kick.
//
// Thread safety: safe for concurrent use. Its lock is a leaf: taken inside
// registry transactions, never held while waiting for anything else.
#ifndef AUTHSYNC_RECONCILE_LOGINS_IN_FLIGHT_H_
#define AUTHSYNC_RECONCILE_LOGINS_IN_FLIGHT_H_

#include <map>
#include <string>
#include <string_view>

#include "common/mutex.h"

namespace authsync {

class LoginsInFlight {
 public:
  LoginsInFlight() = default;
  LoginsInFlight(const LoginsInFlight&) = delete;
  LoginsInFlight& operator=(const LoginsInFlight&) = delete;

  // Notes a login of `mac` as in flight, unless a kick of it waits: then
  // returns false and notes nothing. REQUIRES: inside a registry transaction
  // that found the device.
  [[nodiscard]] bool beginLogin(std::string_view mac) EXCLUDES(mu_);
  // Ends a login that beginLogin() noted.
  void endLogin(std::string_view mac) EXCLUDES(mu_);

  // Holds `mac` for a kick: no login of it begins until releaseKick().
  // REQUIRES: inside the registry transaction that decided the kick.
  void holdForKick(std::string_view mac) EXCLUDES(mu_);
  // Returns once no login of `mac` is in flight. REQUIRES: `mac` is held
  // for a kick, and no registry transaction is running on this thread.
  void awaitLoginsOf(std::string_view mac) EXCLUDES(mu_);
  // Ends a hold of holdForKick().
  void releaseKick(std::string_view mac) EXCLUDES(mu_);

 private:
  struct Marks {
    int logins = 0;  // in flight
    int kicks = 0;   // holds waiting for their kick
  };

  // Drops the entry of `at` once it marks nothing.
  void tidyLocked(std::map<std::string, Marks, std::less<>>::iterator at)
      REQUIRES(mu_);

  Mutex mu_;
  CondVar login_ended_;
  std::map<std::string, Marks, std::less<>> marks_ GUARDED_BY(mu_);
};

}  // namespace authsync

#endif  // AUTHSYNC_RECONCILE_LOGINS_IN_FLIGHT_H_
