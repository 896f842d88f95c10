/*
 * Fetches the device list over HTTP and swaps the registry's content for it. A pull passes three
 * checks in order: the transport outcome, the answer's own code, then whether the JSON arrived
 * whole; the registry is touched only after the last one. Each path that returns records one
 * outcome in the stats, so a new early return must record one too. readDeviceList walks the same
 * account and MAC layout as the pull but only counts.
 */
#include "management/pull.h"

#include <vector>

#include "common/process.h"
#include "management/account.h"

namespace authsync {

HttpRequest deviceListRequest(const Config& config) {
  return {.method = "GET",
          .url = config.managementApiBase + "/callback/client",
          .headers = {{"Identifier", config.nas_identifier},
                      {"Access-Key", config.nas_access_key}},
          .body = {},
          .timeout = config.limits.device_list};
}

ListReading readDeviceList(const json::Value& doc) {
  ListReading reading{.code = doc.get("code")};
  doc.get("data").forEach([&](json::Value account) {
    // Counts MAC values, not accounts or distinct MACs: accounts holding m1, [m2, m3] and [m3]
    // give 4, though the registry would keep 3 records.
    account.get("mac").forEach([&](json::Value) { ++reading.devices; });
  });
  return reading;
}

DeviceListPull::DeviceListPull(const Config& config, HttpClient& http,
                               DeviceRegistry& db, const Logger& log,
                               Stats& stats)
    : config_(config), http_(http), db_(db), log_(log), stats_(stats) {}

void DeviceListPull::syncNasClients() {
  // Held to the end of the function, so the early returns below lower the gauge again as well.
  const GaugeScope in_progress(stats_, Gauge::kPullsInProgress);
  const HttpRequest request = deviceListRequest(config_);
  const std::string& url = request.url;
  const HttpOutcome got = http_.send(request);
  if (got.error == HttpOutcome::Error::kBadUrl) {
    log_.log("[local][500]Init Request Error");
    exitProcess(1);
  }
  if (got.error == HttpOutcome::Error::kNoResponse) {
    stats_.recordPull(PullOutcome::kKept, got.description);
    log_.logValue("[local][500]Fetch Users Error:", got.description);
    return;
  }

  // A body that is not JSON is not rejected here: its code reads as empty text, so the pull ends
  // in the default branch below.
  const json::Value doc = json::Value::parse(got.response.body);
  const json::Value code = doc.get("code");
  // Counted before the switch, so that 42207 and unknown codes share one record. The HTTP status
  // goes into the text but decides nothing: status 500 with code 200 still syncs.
  if (code.integer() != 200) {
    const std::string code_text = code.text();
    stats_.recordPull(
        PullOutcome::kRefused,
        "Get \"" + shownUrl(url) + "\": HTTP " +
            std::to_string(got.response.status) + ", code " +
            (code_text.empty() ? std::string("none") : code_text));
  }
  log_.logf("[zelkora][%s]Fetch Users\n", {code.text()});
  switch (code.integer()) {
    case 200:
      break;
    case 42207:
      // What to fix, before the line that ends the process.
      log_.logf(
          "[local][422]Credentials Refused: the management service refused "
          "ZLK_NAS_IDENTIFIER=\"%s\" with ZLK_NAS_ACCESS_KEY %s\n",
          {config_.nas_identifier,
           config_.nas_access_key.empty() ? "empty" : "set (not shown)"});
      log_.log("[zelkora][422]Nas Identifier/AccessKey Wrong");
      exitProcess(1);
    default:
      return;
  }
  // The code can be read from a body that broke off later, so 200 alone does not prove a whole
  // list.
  if (!doc.complete()) {
    // A list cut short would drop every device after the cut.
    const std::string error = got.response.truncated
                                  ? got.description
                                  : std::string("answer cut short");
    stats_.recordPull(PullOutcome::kKept, error);
    log_.logValue("[local][500]Fetch Users Error:", error);
    return;
  }

  // Filled inside the transaction and logged after it, so no log line is written while the
  // registry is being replaced.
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
    // A refused device does not change the result: the cleared registry and the accepted records
    // are committed without it.
    return RegistryStatus::kOk;
  });
  stats_.recordPull(PullOutcome::kSynced);
  for (const Device& device : refused) logBadExpiry(log_, device);
  log_.log("[local][200]Sync Mac To DB");
}

}  // namespace authsync
