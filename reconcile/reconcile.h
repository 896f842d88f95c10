// The reconciliation run: brings the Auth and Online flags of every
// registered device in line with the router's two listings, then submits
// the portal login for every device that is online but not authenticated.
//
// Thread safety: runs may overlap each other, the pull and device events;
// the registry orders them at transaction boundaries only. A run holds the
// registry for its reset, for each single row of the two listings, and for
// the whole portal-login phase (its portal requests included), and holds
// nothing while it waits for the router.
#ifndef AUTHSYNC_RECONCILE_RECONCILE_H_
#define AUTHSYNC_RECONCILE_RECONCILE_H_

#include "common/log.h"
#include "common/stats.h"
#include "reconcile/portal.h"
#include "registry/registry.h"
#include "router/router_client.h"

namespace authsync {

class Reconciler {
 public:
  // All arguments must outlive the reconciler.
  Reconciler(const Config& config, DeviceRegistry& db, RouterClient& router,
             Portal& portal, const Logger& log, Stats& stats);

  // One whole run: reset, online hosts, authenticated users, portal logins,
  // then "[local][200]Complete Check Auth Status".
  void checkDeviceAuthStatus();

  // Marks registered devices in the router's online-host listing Online,
  // with the address it reports; one transaction per row.
  void syncRouterOnlineDevices();
  // Marks registered devices in the router's authenticated-user listing
  // Auth; one transaction per row.
  void syncRouterAuthUsers();

 private:
  void resetFlags();
  void logInQualifyingDevices();

  const Config& config_;
  DeviceRegistry& db_;
  RouterClient& router_;
  Portal& portal_;
  const Logger& log_;
  Stats& stats_;
};

}  // namespace authsync

#endif  // AUTHSYNC_RECONCILE_RECONCILE_H_
