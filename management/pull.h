// The device list pull: replaces the registry's content with the router's
// device list as the management service holds it. Safe to run from several
// threads at once; the registry orders them.
#ifndef AUTHSYNC_MANAGEMENT_PULL_H_
#define AUTHSYNC_MANAGEMENT_PULL_H_

#include "common/config.h"
#include "common/http_client.h"
#include "common/json_read.h"
#include "common/log.h"
#include "common/stats.h"
#include "registry/registry.h"

namespace authsync {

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

class DeviceListPull {
 public:
  // All arguments must outlive the pull.
  DeviceListPull(const Config& config, HttpClient& http, DeviceRegistry& db,
                 const Logger& log, Stats& stats);

  // Fetches the list and, once a complete answer with code 200 is in hand,
  // replaces the whole registry with it in one transaction. Any other answer,
  // and no answer, leaves the registry as it was. Ends the process with
  // status 1 when the service's address is unusable or the management
  // service refuses the identifier or access key (code 42207).
  void syncNasClients();

 private:
  const Config& config_;
  HttpClient& http_;
  DeviceRegistry& db_;
  const Logger& log_;
  Stats& stats_;
};

}  // namespace authsync

#endif  // AUTHSYNC_MANAGEMENT_PULL_H_
