#include "reconcile/device_kicks.h"

#include <algorithm>

namespace authsync {

DeviceKicks::DeviceKicks(RouterClient& router, LoginsInFlight& logins,
                         const Logger& log)
    : router_(router), logins_(logins), log_(log) {}

StatusOr<bool> DeviceKicks::kickAtTheRouter(const AccountMac& device,
                                            KickCause cause) {
  log_.logf("[local][200]Kick User: %s, Mac: %s\n", {device.name, device.mac});
  const StatusOr<KickOutcome> outcome = router_.kickMac(device.mac, cause);
  if (!outcome.ok()) return outcome.status();
  return outcome->listed && outcome->unanswered.empty();
}

DeviceKicks::Outstanding& DeviceKicks::entryOf(const AccountMac& device,
                                               KickCause cause) {
  const auto same = std::find_if(
      outstanding_.begin(), outstanding_.end(),
      [&](const Outstanding& o) { return o.device.mac == device.mac; });
  if (same != outstanding_.end()) return *same;
  return outstanding_.emplace_back(Outstanding{device, cause});
}

void DeviceKicks::carriedOut(const std::string& mac) {
  MutexLock lock(&mu_);
  std::erase_if(outstanding_,
                [&](const Outstanding& o) { return o.device.mac == mac; });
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
  {
    MutexLock lock(&mu_);
    entryOf(device, cause).cause = cause;
  }
  logins_.awaitLoginsOf(mac);
  const StatusOr<bool> done = kickAtTheRouter(device, cause);
  // The process ends: the device stays held, its kick outstanding.
  if (!done.ok()) return done.status();
  logins_.releaseKick(mac);
  if (*done) {
    carriedOut(mac);
    return Status();
  }
  {
    MutexLock lock(&mu_);
    Outstanding& entry = entryOf(device, cause);
    if (entry.failed) return Status();  // said already, tried again anyway
    entry.failed = true;
  }
  log_.logf(
      "[local][500]Kick Not Carried Out: %s, Mac: %s; tried again at the "
      "next reconciliation run\n",
      {name, mac});
  return Status();
}

Status DeviceKicks::retryPending() {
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
    if (*done) carriedOut(o.device.mac);
  }
  return Status();
}

std::vector<AccountMac> DeviceKicks::outstanding() const {
  MutexLock lock(&mu_);
  std::vector<AccountMac> out;
  for (const Outstanding& o : outstanding_) out.push_back(o.device);
  return out;
}

std::vector<AccountMac> DeviceKicks::pending() const {
  MutexLock lock(&mu_);
  std::vector<AccountMac> out;
  for (const Outstanding& o : outstanding_) {
    if (o.failed) out.push_back(o.device);
  }
  return out;
}

}  // namespace authsync
