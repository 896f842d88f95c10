/*
 * Carries out decided kicks at the router and keeps each one outstanding until it is done. hold()
 * records a decision, kick() makes the first try and marks the entry failed if it does not
 * succeed, and retryPending() repeats the failed ones. mu_ guards the entries but is not held
 * during waits or router calls, so a MAC's kick can be decided again meanwhile; decision numbers
 * tell the two apart.
 */
#include "reconcile/device_kicks.h"

#include <algorithm>

namespace authsync {

DeviceKicks::DeviceKicks(RouterClient& router, LoginsInFlight& logins,
                         const Logger& log)
    : router_(router), logins_(logins), log_(log) {}

// A fatal status is passed on, and false means the kick is still to be done. The line is logged
// before the call, so every try leaves one.
StatusOr<bool> DeviceKicks::kickAtTheRouter(const AccountMac& device,
                                            KickCause cause) {
  log_.logf("[local][200]Kick User: %s, Mac: %s\n", {device.name, device.mac});
  const StatusOr<KickOutcome> outcome = router_.kickMac(device.mac, cause);
  if (!outcome.ok()) return outcome.status();
  return outcome->listed && outcome->unanswered.empty();
}

// Call with mu_ held, and use the reference only under it. There is one entry per MAC, and each
// call renumbers it: if hold() gives 1 and kick() 2, a hold() during the router call gives 3, and
// carriedOut(mac, 2) then removes nothing.
DeviceKicks::Outstanding& DeviceKicks::entryOf(const AccountMac& device,
                                               KickCause cause) {
  const auto same = std::find_if(
      outstanding_.begin(), outstanding_.end(),
      [&](const Outstanding& o) { return o.device.mac == device.mac; });
  Outstanding& entry =
      same != outstanding_.end()
          ? *same
          : outstanding_.emplace_back(Outstanding{device, cause});
  entry.decision = ++decisions_;
  return entry;
}

void DeviceKicks::carriedOut(const std::string& mac, uint64_t decision) {
  MutexLock lock(&mu_);
  // A kick of the MAC decided while this one was in flight stays.
  std::erase_if(outstanding_, [&](const Outstanding& o) {
    return o.device.mac == mac && o.decision == decision;
  });
}

void DeviceKicks::hold(std::string_view name, std::string_view mac) {
  logins_.holdForKick(mac);
  MutexLock lock(&mu_);
  // The cause is set by kick(); until then, the kick is only decided.
  (void)entryOf({std::string(name), std::string(mac)}, KickCause::kEvent);
}

Status DeviceKicks::kick(const std::string& name, const std::string& mac,
                         KickCause cause) {
  const AccountMac device{name, mac};
  uint64_t decision = 0;
  {
    MutexLock lock(&mu_);
    Outstanding& entry = entryOf(device, cause);
    entry.cause = cause;
    decision = entry.decision;
  }
  logins_.awaitLoginsOf(mac);
  const StatusOr<bool> done = kickAtTheRouter(device, cause);
  // The process ends: the device stays held, its kick outstanding.
  if (!done.ok()) return done.status();
  // Releases after a failed try too, so the hold does not last until the retry.
  logins_.releaseKick(mac);
  if (*done) {
    carriedOut(mac, decision);
    return Status();
  }
  {
    MutexLock lock(&mu_);
    const auto entry =
        std::find_if(outstanding_.begin(), outstanding_.end(),
                     [&](const Outstanding& o) { return o.device.mac == mac; });
    // Said already (tried again anyway), or taken care of meanwhile.
    if (entry == outstanding_.end() || entry->failed) return Status();
    entry->failed = true;
  }
  log_.logf(
      "[local][500]Kick Not Carried Out: %s, Mac: %s; tried again at the "
      "next reconciliation run\n",
      {name, mac});
  return Status();
}

Status DeviceKicks::retryPending() {
  // Works on copies, because carriedOut() takes mu_ itself. Entries not marked failed are left to
  // their own kick().
  std::vector<Outstanding> tries;
  {
    MutexLock lock(&mu_);
    for (const Outstanding& o : outstanding_) {
      if (o.failed) tries.push_back(o);
    }
  }
  // Each stays outstanding until the router has carried it out.
  for (const Outstanding& o : tries) {
    const StatusOr<bool> done = kickAtTheRouter(o.device, o.cause);
    if (!done.ok()) return done.status();
    if (*done) carriedOut(o.device.mac, o.decision);
  }
  return Status();
}

std::vector<AccountMac> DeviceKicks::outstanding() const {
  MutexLock lock(&mu_);
  std::vector<AccountMac> out;
  for (const Outstanding& o : outstanding_) out.push_back(o.device);
  return out;
}

// Only the kicks whose try failed; outstanding() also lists those decided or in flight.
std::vector<AccountMac> DeviceKicks::pending() const {
  MutexLock lock(&mu_);
  std::vector<AccountMac> out;
  for (const Outstanding& o : outstanding_) {
    if (o.failed) out.push_back(o.device);
  }
  return out;
}

}  // namespace authsync
