#include "management/pull.h"

#include <vector>

#include "common/process.h"
#include "management/account.h"

namespace authsync {

DeviceListPull::DeviceListPull(const Config& config, HttpClient& http,
                               DeviceRegistry& db, const Logger& log,
                               Stats& stats)
    : config_(config), http_(http), db_(db), log_(log), stats_(stats) {}

void DeviceListPull::syncNasClients() {
  const GaugeScope in_progress(stats_, Gauge::kPullsInProgress);
  const HttpOutcome got =
      http_.send({.method = "GET",
                  .url = config_.managementApiBase + "/callback/client",
                  .headers = {{"Identifier", config_.nas_identifier},
                              {"Access-Key", config_.nas_access_key}},
                  .body = {},
                  .timeout = config_.limits.device_list});
  if (got.error == HttpOutcome::Error::kBadUrl) {
    log_.log("[local][500]Init Request Error");
    exitProcess(1);
  }
  if (got.error == HttpOutcome::Error::kNoResponse) {
    stats_.add(Ticker::kPullsKept);
    log_.logValue("[local][500]Fetch Users Error:", got.description);
    return;
  }

  const json::Value doc = json::Value::parse(got.response.body);
  const json::Value code = doc.get("code");
  if (code.integer() != 200) stats_.add(Ticker::kPullsRefused);
  log_.logf("[zelkora][%s]Fetch Users\n", {code.text()});
  switch (code.integer()) {
    case 200:
      break;
    case 42207:
      log_.log("[zelkora][422]Nas Identifier/AccessKey Wrong");
      exitProcess(1);
    default:
      return;
  }
  if (!doc.complete()) {
    // A list cut short would drop every device after the cut.
    stats_.add(Ticker::kPullsKept);
    log_.logValue("[local][500]Fetch Users Error:",
                  got.response.truncated ? got.description
                                         : std::string("answer cut short"));
    return;
  }

  std::vector<Device> refused;
  (void)db_.updateRegistry([&](RegistryTx& tx) {
    (void)tx.clearDevices();
    doc.get("data").forEach([&](json::Value account) {
      account.get("mac").forEach([&](json::Value mac) {
        Device device = deviceFromAccount(account, mac);
        if (tx.putDevice(device) == RegistryStatus::kBadExpiry) {
          refused.push_back(std::move(device));
        }
      });
    });
    return RegistryStatus::kOk;
  });
  stats_.recordSync();
  for (const Device& device : refused) logBadExpiry(log_, device);
  log_.log("[local][200]Sync Mac To DB");
}

}  // namespace authsync
