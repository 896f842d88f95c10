// The reconciliation run: brings the Auth and Online flags of every
// registered device in line with the router's two listings, then submits
// the portal login for every device that is online but not authenticated.
//
// Thread safety: safe for concurrent use. Runs go one at a time: a run asked
// for while another is in progress waits for it, and at most one waits;
// later requests join the waiting run. Runs still overlap the pull and
// device events, which the registry orders at transaction boundaries only.
// A run holds the registry for its reset, for each single row of the two
// listings, and for the look at each device it logs in, before and after
// its login; it holds nothing while it waits for the router or the portal.
// Up to portalLoginsAtOnce() portal logins are in flight at once, in
// ascending key order of the devices (one at a time by default, on the
// run's own thread; more on a few threads of the run's).
#ifndef AUTHSYNC_RECONCILE_RECONCILE_H_
#define AUTHSYNC_RECONCILE_RECONCILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/mutex.h"
#include "common/stats.h"
#include "common/status.h"
#include "reconcile/device_kicks.h"
#include "reconcile/logins_in_flight.h"
#include "reconcile/portal.h"
#include "registry/registry.h"
#include "router/router_client.h"

namespace authsync {

// The logins in flight that a setting of AUTHSYNC_PORTAL_LOGINS_IN_FLIGHT
// asks for: 1 when it is empty, the number for a whole number from 1 to
// tunables::kMaxPortalLoginsInFlight, nothing for anything else.
std::optional<int> portalLoginsInFlight(std::string_view setting);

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
  // run has ended. Returns ok, or the fatal status a run met (the router's
  // refusal of the login, an unusable portal address): that run stops
  // where it met it, without its last line, and every run asked for from
  // then on returns the same status at once, making nothing.
  Status checkDeviceAuthStatus() EXCLUDES(gate_mu_);

  // Marks registered devices in the router's online-host listing Online,
  // with the address it reports; one transaction per row. Not ordered with
  // runs: only checkDeviceAuthStatus() waits its turn. Returns ok when the
  // router answered the listing, as RouterClient::callRouter() says.
  Status syncRouterOnlineDevices();
  // Marks registered devices in the router's authenticated-user listing
  // Auth; one transaction per row. Not ordered with runs, as above.
  // Returns ok when the router answered the listing, as above.
  Status syncRouterAuthUsers();

  // Returns how many calls of checkDeviceAuthStatus() wait: the one that
  // makes the next run and those that joined it.
  int TEST_waitingRuns() const EXCLUDES(gate_mu_);

  // What keeps the kicks of device events from crossing this reconciler's
  // portal logins of the same devices.
  LoginsInFlight& loginsInFlight() { return logins_; }
  // The kicks of devices their accounts dropped; each run first tries again
  // those the router did not carry out.
  DeviceKicks& deviceKicks() { return kicks_; }
  // Portal logins a run makes at once.
  int portalLoginsAtOnce() const { return logins_in_flight_; }

 private:
  // The run itself; not ok only for a fatal status, which stops it.
  Status runPhases() EXCLUDES(gate_mu_);
  void resetFlags();
  Status logInQualifyingDevices();
  // Logs in the device under `key` if it still qualifies and no kick of it
  // waits, then marks it Auth; not ok only for the portal's fatal status.
  Status logIn(const std::string& key);

  // Constant after construction.
  const Config& config_;
  DeviceRegistry& db_;
  RouterClient& router_;
  Portal& portal_;
  const Logger& log_;
  Stats& stats_;
  const int logins_in_flight_;

  LoginsInFlight logins_;
  DeviceKicks kicks_{router_, logins_, log_};

  // The gate that lets one run go at a time. gate_mu_ is held only briefly
  // and never together with another lock.
  mutable Mutex gate_mu_;
  // Signalled when a run ends; waited on with gate_mu_ held.
  CondVar gate_cv_;
  bool running_ GUARDED_BY(gate_mu_) = false;
  bool run_waiting_ GUARDED_BY(gate_mu_) = false;  // its caller makes it next
  int waiting_calls_ GUARDED_BY(gate_mu_) = 0;
  // Runs numbered in the order they start; they end in the same order.
  uint64_t runs_started_ GUARDED_BY(gate_mu_) = 0;
  uint64_t runs_ended_ GUARDED_BY(gate_mu_) = 0;
  // The fatal status a run met; no run is made after it.
  Status fatal_ GUARDED_BY(gate_mu_);
};

}  // namespace authsync

#endif  // AUTHSYNC_RECONCILE_RECONCILE_H_
