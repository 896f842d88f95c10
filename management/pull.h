// The device list pull: replaces the registry's content with the router's
// device list as the management service holds it. Safe to run from several
// threads at once; the registry orders them.
#ifndef AUTHSYNC_MANAGEMENT_PULL_H_
#define AUTHSYNC_MANAGEMENT_PULL_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/http_client.h"
#include "common/json_read.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/stats.h"
#include "common/status.h"
#include "reconcile/device_kicks.h"
#include "registry/registry.h"
#include "router/router_client.h"

namespace authsync {

// The management service's answer codes (the "code" of the list's answer):
// the list, and a refusal of the identifier or access key.
inline constexpr int64_t kListCodeOk = 200;
inline constexpr int64_t kListCodeRefused = 42207;

// The device list request of `config`: GET <management API>/callback/client
// with the Identifier and Access-Key headers.
HttpRequest deviceListRequest(const Config& config);

// The management service's code in a device list answer, in its integer
// form, and the MAC values its list holds.
struct ListReading {
  json::Value code;
  size_t devices = 0;
};
ListReading readDeviceList(const json::Value& doc);

// The most devices one pull may kick, as AUTHSYNC_PULL_KICK_LIMIT sets it
// (`setting`): a whole number (0: pulls kick nothing), or, when it is empty,
// the larger of 10 and a tenth of the `held` devices. Nothing for any other
// text.
std::optional<size_t> pullKickLimit(std::string_view setting, size_t held);

// A device the registry held, by its account's name and its MAC.
using HeldAccount = AccountMac;

// A device a pull kicks: a MAC that an account the list still names no
// longer lists, with the account's name as the list gives it.
struct PullKick {
  std::string name;
  std::string mac;
};

class DeviceListPull {
 public:
  // All arguments must outlive the pull. Without `kicks`, pulls kick
  // nothing. `accounts_changed`, when set, is called after each pull that
  // changed the registry.
  DeviceListPull(const Config& config, HttpClient& http, DeviceRegistry& db,
                 const Logger& log, Stats& stats, DeviceKicks* kicks = nullptr,
                 std::function<void()> accounts_changed = {});

  // Devices the registry held before the service started (from its state
  // folder): the next pull that syncs the registry kicks what their
  // accounts dropped as if the registry still held them, then forgets them.
  void rememberHeld(std::vector<HeldAccount> held) EXCLUDES(remembered_mu_);

  // Fetches the list and, once a complete answer with code 200 is in hand,
  // replaces the whole registry with it in one transaction. Any other answer,
  // and no answer, leaves the registry as it was; each is logged, and the
  // pull returns ok. Returns a fatal status (exit status 1) when the
  // service's address is unusable or the management service refuses the
  // identifier or access key (code 42207), after the line that says what to
  // fix; its message is the line that ends the process. A kick that meets
  // the router login's fatal status stops the pull with it.
  //
  // Then, outside the registry, kicks each live device that the registry
  // held under an account the list still names (letter case aside) but no
  // longer gives it, as the device event that listed the account's new MACs
  // would have: in ascending order of the MACs, each once no portal login
  // of it is in flight, none logged in before its kick. A pull that would
  // kick more devices than the limit (pullKickLimit()) kicks none of them
  // and says so in one line.
  Status syncNasClients();

 private:
  // What the answer to the list request is, and what applying a list did;
  // both defined in pull.cc.
  struct ListAnswer;
  struct Applied;

  // The three steps of a pull. classify() tells what the answer is, and
  // logs and counts nothing. reportAnswer() logs and counts it, returning
  // the fatal status syncNasClients() says, or whether it holds a list to
  // apply. applyList() replaces the registry with the list in one
  // transaction and works out the kicks; reportSync() counts and logs the
  // sync, then kicks.
  static ListAnswer classify(const HttpOutcome& got);
  StatusOr<bool> reportAnswer(const HttpRequest& request,
                              const HttpOutcome& got, const ListAnswer& answer);
  Applied applyList(const json::Value& doc) EXCLUDES(remembered_mu_);
  Status reportSync(const Applied& applied);
  // Kicks what the pull decided, or says why it kicks none: more than
  // `limit`. Not ok only for a kick's fatal status, which stops the kicks.
  Status kickDropped(const std::vector<PullKick>& kicks, size_t limit);

  const Config& config_;
  HttpClient& http_;
  DeviceRegistry& db_;
  const Logger& log_;
  Stats& stats_;
  DeviceKicks* const kicks_;
  const std::function<void()> accounts_changed_;

  Mutex remembered_mu_;
  std::vector<HeldAccount> remembered_ GUARDED_BY(remembered_mu_);
};

}  // namespace authsync

#endif  // AUTHSYNC_MANAGEMENT_PULL_H_
