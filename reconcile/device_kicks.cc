#include "reconcile/device_kicks.h"

#include <algorithm>

namespace authsync {

DeviceKicks::DeviceKicks(RouterClient& router, LoginsInFlight& logins,
                         const Logger& log)
    : router_(router), logins_(logins), log_(log) {}

bool DeviceKicks::kickAtTheRouter(const AccountMac& device, KickCause cause) {
  log_.logf("[local][200]Kick User: %s, Mac: %s\n", {device.name, device.mac});
  const KickOutcome outcome = router_.kickMac(device.mac, cause);
  return outcome.listed && outcome.unanswered.empty();
}

void DeviceKicks::kick(const std::string& name, const std::string& mac,
                       KickCause cause) {
  logins_.awaitLoginsOf(mac);
  const AccountMac device{name, mac};
  const bool done = kickAtTheRouter(device, cause);
  logins_.releaseKick(mac);
  if (done) return;
  {
    MutexLock lock(&mu_);
    const auto same =
        std::find_if(pending_.begin(), pending_.end(),
                     [&](const Pending& p) { return p.device.mac == mac; });
    if (same != pending_.end()) return;  // said already, tried again anyway
    pending_.push_back({device, cause});
  }
  log_.logf(
      "[local][500]Kick Not Carried Out: %s, Mac: %s; tried again at the "
      "next reconciliation run\n",
      {name, mac});
}

void DeviceKicks::retryPending() {
  std::vector<Pending> tries;
  {
    MutexLock lock(&mu_);
    tries.swap(pending_);
  }
  std::vector<Pending> left;
  for (const Pending& p : tries) {
    if (!kickAtTheRouter(p.device, p.cause)) left.push_back(p);
  }
  if (left.empty()) return;
  MutexLock lock(&mu_);
  // Kicks that failed meanwhile came after these.
  for (Pending& p : pending_) {
    if (std::none_of(left.begin(), left.end(), [&](const Pending& l) {
          return l.device.mac == p.device.mac;
        })) {
      left.push_back(std::move(p));
    }
  }
  pending_.swap(left);
}

std::vector<AccountMac> DeviceKicks::pending() const {
  MutexLock lock(&mu_);
  std::vector<AccountMac> out;
  for (const Pending& p : pending_) out.push_back(p.device);
  return out;
}

}  // namespace authsync
