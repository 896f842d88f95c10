#include "reconcile/reconcile.h"

#include <vector>

namespace authsync {

Reconciler::Reconciler(const Config& config, DeviceRegistry& db,
                       RouterClient& router, Portal& portal, const Logger& log,
                       Stats& stats)
    : config_(config),
      db_(db),
      router_(router),
      portal_(portal),
      log_(log),
      stats_(stats) {}

void Reconciler::checkDeviceAuthStatus() {
  {
    MutexLock lock(&gate_mu_);
    if (running_ || run_waiting_) {
      ++waiting_calls_;
      if (run_waiting_) {
        // The waiting run starts only after this call: joining it is as good
        // as a run of one's own.
        const uint64_t joined = runs_started_ + 1;
        while (runs_ended_ < joined) gate_cv_.wait(gate_mu_);
        --waiting_calls_;
        return;
      }
      run_waiting_ = true;
      while (running_) gate_cv_.wait(gate_mu_);
      run_waiting_ = false;
      --waiting_calls_;
    }
    running_ = true;
    ++runs_started_;
  }
  runPhases();
  MutexLock lock(&gate_mu_);
  running_ = false;
  ++runs_ended_;
  gate_cv_.notify_all();
}

int Reconciler::TEST_waitingRuns() const {
  MutexLock lock(&gate_mu_);
  return waiting_calls_;
}

void Reconciler::runPhases() {
  ReconciliationRun run(stats_);
  resetFlags();
  const bool online_answered = syncRouterOnlineDevices();
  const bool auth_answered = syncRouterAuthUsers();
  stats_.recordRouterRun(online_answered && auth_answered);
  logInQualifyingDevices();
  run.complete();
  log_.log("[local][200]Complete Check Auth Status");
}

void Reconciler::resetFlags() {
  (void)db_.updateRegistry([](RegistryTx& tx) {
    return tx.setAllFlags(/*auth=*/false, /*online=*/false);
  });
}

bool Reconciler::syncRouterOnlineDevices() {
  static constexpr std::string_view kKeys[] = {"mac", "ip_addr"};
  return router_.callRouter(
      "show", "monitor_lanip", RouterClient::onlineHostListing(),
      [this](json::Value row) {
        json::Value fields[2];
        row.getMembers(kKeys, fields);
        std::string buffer;
        const std::string_view mac = fields[0].textView(buffer);
        (void)db_.updateRegistry([&](RegistryTx& tx) {
          std::optional<Device> device = tx.getDevice(mac);
          if (!device) return RegistryStatus::kOk;
          // Back under its key: an invalid byte reads back as U+FFFD.
          device->Mac = mac;
          device->Online = true;
          device->IP = fields[1].text();
          return tx.putDevice(*device);
        });
      },
      config_.limits.router_listing);
}

bool Reconciler::syncRouterAuthUsers() {
  return router_.callRouter(
      "show", "ppp_online", RouterClient::authenticatedUserListing(),
      [this](json::Value row) {
        std::string buffer;
        const std::string_view mac = row.get("mac").textView(buffer);
        (void)db_.updateRegistry([&](RegistryTx& tx) {
          std::optional<Device> device = tx.getDevice(mac);
          if (!device) return RegistryStatus::kOk;
          // Back under its key: an invalid byte reads back as U+FFFD.
          device->Mac = mac;
          device->Auth = true;
          return tx.putDevice(*device);
        });
      },
      config_.limits.router_listing);
}

void Reconciler::logInQualifyingDevices() {
  (void)db_.updateRegistry([this](RegistryTx& tx) {
    std::vector<Device> noted;
    tx.visitDevices([&](std::string_view key, const Device& device) {
      if (!device.Online || device.Auth || device.IP.empty()) {
        return Visit::kContinue;
      }
      // The outcome is not looked at: the device counts as authenticated
      // whatever the portal answered; the next run checks with the router.
      portal_.auth(device.Name, device.Password, device.IP, device.Mac);
      noted.push_back(device);
      // Back under its key: an invalid byte reads back as U+FFFD.
      noted.back().Mac = key;
      noted.back().Auth = true;
      return Visit::kContinue;
    });
    for (const Device& device : noted) (void)tx.putDevice(device);
    return RegistryStatus::kOk;
  });
}

}  // namespace authsync
