// The reconciliation run: brings the Auth and Online flags of every
// registered device in line with the router's two listings, then submits
// the portal login for every device that is online but not authenticated.
//
// Thread safety: safe for concurrent use. Runs go one at a time: a run asked
// for while another is in progress waits for it, and at most one waits;
// later requests join the waiting run. Runs still overlap the pull and
// device events, which the registry orders at transaction boundaries only.
// A run holds the registry for its reset, for each single row of the two
// listings, and for the whole portal-login phase (its portal requests
// included), and holds nothing while it waits for the router.
#ifndef AUTHSYNC_RECONCILE_RECONCILE_H_
#define AUTHSYNC_RECONCILE_RECONCILE_H_

#include <condition_variable>
#include <cstdint>

#include "common/log.h"
#include "common/mutex.h"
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

  // Returns after a whole run (reset, online hosts, authenticated users,
  // portal logins, then "[local][200]Complete Check Auth Status") that began
  // after the call. Makes that run itself when none is in progress; waits for
  // the run in progress and then makes it when none waits yet; otherwise
  // joins the waiting run, logging nothing of its own, and returns once that
  // run has ended.
  void checkDeviceAuthStatus() EXCLUDES(gate_mu_);

  // Marks registered devices in the router's online-host listing Online,
  // with the address it reports; one transaction per row. Not ordered with
  // runs: only checkDeviceAuthStatus() waits its turn. Returns whether the
  // router answered the listing.
  [[nodiscard]] bool syncRouterOnlineDevices();
  // Marks registered devices in the router's authenticated-user listing
  // Auth; one transaction per row. Not ordered with runs, as above.
  // Returns whether the router answered the listing.
  [[nodiscard]] bool syncRouterAuthUsers();

  // Returns how many calls of checkDeviceAuthStatus() wait: the one that
  // makes the next run and those that joined it.
  int TEST_waitingRuns() const EXCLUDES(gate_mu_);

 private:
  void runPhases() EXCLUDES(gate_mu_);
  void resetFlags();
  void logInQualifyingDevices();

  // Constant after construction.
  const Config& config_;
  DeviceRegistry& db_;
  RouterClient& router_;
  Portal& portal_;
  const Logger& log_;
  Stats& stats_;

  // The gate that lets one run go at a time. gate_mu_ is held only briefly
  // and never together with another lock.
  mutable Mutex gate_mu_;
  // Signalled when a run ends; waited on with gate_mu_ held. (CondVar's
  // annotation names its own pointer to the mutex, which clang's analysis
  // cannot match with gate_mu_.)
  std::condition_variable_any gate_cv_;
  bool running_ GUARDED_BY(gate_mu_) = false;
  bool run_waiting_ GUARDED_BY(gate_mu_) = false;  // its caller makes it next
  int waiting_calls_ GUARDED_BY(gate_mu_) = 0;
  // Runs numbered in the order they start; they end in the same order.
  uint64_t runs_started_ GUARDED_BY(gate_mu_) = 0;
  uint64_t runs_ended_ GUARDED_BY(gate_mu_) = 0;
};

}  // namespace authsync

#endif  // AUTHSYNC_RECONCILE_RECONCILE_H_
