// The kicks of devices that their accounts dropped, made for device events
// and pulls alike: each once no portal login of that device is in flight,
// with its "Kick User" line right before it, and, when the router does not
// carry it out (no answer, or a session whose kick got none), tried again
// at the start of every reconciliation run until it does.
//
// A kick is outstanding from the registry transaction that decides it
// (hold()) until the router has carried it out, its requests in flight
// included: outstanding() is what the accounts file keeps, so that a
// process ended at any moment leaves no decided kick forgotten.
//
// Thread safety: safe for concurrent use; its lock is a leaf, never held
// across a request.
#ifndef AUTHSYNC_RECONCILE_DEVICE_KICKS_H_
#define AUTHSYNC_RECONCILE_DEVICE_KICKS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/mutex.h"
#include "common/status.h"
#include "reconcile/logins_in_flight.h"
#include "router/router_client.h"

namespace authsync {

// A device by its account's name and its MAC.
struct AccountMac {
  std::string name;
  std::string mac;
  bool operator==(const AccountMac&) const = default;
};

class DeviceKicks {
 public:
  // All arguments must outlive this object.
  DeviceKicks(RouterClient& router, LoginsInFlight& logins, const Logger& log);
  DeviceKicks(const DeviceKicks&) = delete;
  DeviceKicks& operator=(const DeviceKicks&) = delete;

  // Holds the device `mac` of the account `name` for its kick: no portal
  // login of it begins until kick(), and the kick is outstanding from here.
  // REQUIRES: inside the registry transaction that decided the kick.
  void hold(std::string_view name, std::string_view mac) EXCLUDES(mu_);
  // Kicks the held device `mac` of the account `name`, once no login of it
  // is in flight, then lets logins of it go on. A kick the router does not
  // carry out is said once and kept for retryPending(). Returns ok, or the
  // router login's fatal status, met with the kick still outstanding.
  // REQUIRES: no registry transaction runs on this thread.
  Status kick(const std::string& name, const std::string& mac, KickCause cause)
      EXCLUDES(mu_);
  // Tries the kicks again that the router did not carry out, in the order
  // they were made; those it still does not are kept. Returns ok, or the
  // router login's fatal status, which stops the tries.
  // REQUIRES: no registry transaction runs on this thread, and no portal
  // login is in flight (a run calls it before its own).
  Status retryPending() EXCLUDES(mu_);
  // The devices whose kick the router has not carried out yet: decided,
  // in flight, or waiting to be tried again.
  std::vector<AccountMac> outstanding() const EXCLUDES(mu_);
  // Those of them whose kick failed and waits for the next run.
  std::vector<AccountMac> pending() const EXCLUDES(mu_);

 private:
  struct Outstanding {
    AccountMac device;
    KickCause cause;
    // Tried, and not carried out: retryPending() tries it again.
    bool failed = false;
    // The latest decision (hold() or kick()) of a kick of this MAC.
    uint64_t decision = 0;
  };
  // Whether the router carried out the kick of `mac`; not ok only for the
  // router login's fatal status.
  StatusOr<bool> kickAtTheRouter(const AccountMac& device, KickCause cause);
  // The entry of `mac`, made (for `device`, `cause`) when there is none,
  // with a new decision.
  Outstanding& entryOf(const AccountMac& device, KickCause cause) REQUIRES(mu_);
  // Forgets the kick of `mac` that `decision` made, unless the MAC's kick
  // was decided again since.
  void carriedOut(const std::string& mac, uint64_t decision) EXCLUDES(mu_);

  RouterClient& router_;
  LoginsInFlight& logins_;
  const Logger& log_;

  mutable Mutex mu_;
  // In the order the kicks were decided; one per MAC.
  std::vector<Outstanding> outstanding_ GUARDED_BY(mu_);
  uint64_t decisions_ GUARDED_BY(mu_) = 0;
};

}  // namespace authsync

#endif  // AUTHSYNC_RECONCILE_DEVICE_KICKS_H_
