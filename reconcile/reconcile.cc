#include "reconcile/reconcile.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace authsync {
namespace {

// A device the portal-login phase logs in.
bool qualifies(const Device& device) {
  return device.Online && !device.Auth && !device.IP.empty();
}

}  // namespace

std::optional<int> portalLoginsInFlight(std::string_view setting) {
  if (setting.empty()) return 1;
  if (setting.size() > 2 ||
      !std::all_of(setting.begin(), setting.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int value = std::stoi(std::string(setting));
  if (value < 1 || value > tunables::kMaxPortalLoginsInFlight) {
    return std::nullopt;
  }
  return value;
}

Reconciler::Reconciler(const Config& config, DeviceRegistry& db,
                       RouterClient& router, Portal& portal, const Logger& log,
                       Stats& stats)
    : config_(config),
      db_(db),
      router_(router),
      portal_(portal),
      log_(log),
      stats_(stats),
      logins_in_flight_(
          portalLoginsInFlight(config.portal_logins_in_flight).value_or(1)) {}

Status Reconciler::checkDeviceAuthStatus() {
  {
    MutexLock lock(&gate_mu_);
    if (!fatal_.ok()) return fatal_;
    if (running_ || run_waiting_) {
      ++waiting_calls_;
      if (run_waiting_) {
        // The waiting run starts only after this call: joining it is as good
        // as a run of one's own.
        const uint64_t joined = runs_started_ + 1;
        while (runs_ended_ < joined) gate_cv_.wait(&gate_mu_);
        --waiting_calls_;
        return fatal_;
      }
      run_waiting_ = true;
      while (running_) gate_cv_.wait(&gate_mu_);
      run_waiting_ = false;
      --waiting_calls_;
      if (!fatal_.ok()) {
        // Those that joined this run end with it.
        ++runs_started_;
        ++runs_ended_;
        gate_cv_.signalAll();
        return fatal_;
      }
    }
    running_ = true;
    ++runs_started_;
  }
  Status ran = runPhases();
  MutexLock lock(&gate_mu_);
  if (!ran.ok()) fatal_ = ran;
  running_ = false;
  ++runs_ended_;
  gate_cv_.signalAll();
  return ran;
}

int Reconciler::TEST_waitingRuns() const {
  MutexLock lock(&gate_mu_);
  return waiting_calls_;
}

Status Reconciler::runPhases() {
  ReconciliationRun run(stats_);
  if (Status kicked = kicks_.retryPending(); !kicked.ok()) return kicked;
  resetFlags();
  const Status online = syncRouterOnlineDevices();
  if (online.isFatal()) return online;
  const Status auth = syncRouterAuthUsers();
  if (auth.isFatal()) return auth;
  stats_.recordRouterRun(online.ok() && auth.ok());
  if (Status logged_in = logInQualifyingDevices(); !logged_in.ok()) {
    return logged_in;
  }
  run.complete();
  log_.log("[local][200]Complete Check Auth Status");
  return Status();
}

void Reconciler::resetFlags() {
  (void)db_.updateRegistry([](RegistryTx& tx) {
    return tx.setAllFlags(/*auth=*/false, /*online=*/false);
  });
}

Status Reconciler::syncRouterOnlineDevices() {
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

Status Reconciler::syncRouterAuthUsers() {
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

Status Reconciler::logInQualifyingDevices() {
  // The devices that qualify now, in key order. Each is looked at again
  // when its turn comes: an event or a pull may have changed it meanwhile.
  std::vector<std::string> keys;
  (void)db_.updateRegistry([&](RegistryTx& tx) {
    tx.visitDevices([&](std::string_view key, const Device& device) {
      if (qualifies(device)) keys.emplace_back(key);
      return Visit::kContinue;
    });
    return RegistryStatus::kOk;
  });
  // Each login goes to the first free hand, so they start in key order and
  // at most logins_in_flight_ are in flight. A fatal status stops every
  // hand before its next login.
  std::atomic<size_t> next{0};
  Mutex fatal_mu;
  Status fatal;  // guarded by fatal_mu
  std::atomic<bool> stopped{false};
  const auto logInNext = [&] {
    for (size_t i = next++; i < keys.size() && !stopped; i = next++) {
      Status logged_in = logIn(keys[i]);
      if (logged_in.ok()) continue;
      MutexLock lock(&fatal_mu);
      if (fatal.ok()) fatal = std::move(logged_in);
      stopped = true;
    }
  };
  {
    const size_t hands =
        std::min(keys.size(), static_cast<size_t>(logins_in_flight_));
    std::vector<std::jthread> helpers;
    for (size_t i = 1; i < hands; ++i) helpers.emplace_back(logInNext);
    logInNext();
  }
  MutexLock lock(&fatal_mu);
  return fatal;
}

Status Reconciler::logIn(const std::string& key) {
  std::optional<Device> device;
  (void)db_.updateRegistry([&](RegistryTx& tx) {
    device = tx.getDevice(key);
    if (device && (!qualifies(*device) || !logins_.beginLogin(key))) {
      device.reset();
    }
    return RegistryStatus::kOk;
  });
  if (!device) return Status();
  // The process ends: the login stays in flight.
  if (Status sent =
          portal_.auth(device->Name, device->Password, device->IP, device->Mac);
      !sent.ok()) {
    return sent;
  }
  // The portal's answer is not looked at: the device counts as
  // authenticated whatever it answered; the next run checks with the
  // router. Only the flag is written, on the record as it is now.
  (void)db_.updateRegistry([&](RegistryTx& tx) {
    std::optional<Device> now = tx.getDevice(key);
    if (!now) return RegistryStatus::kOk;
    // Back under its key: an invalid byte reads back as U+FFFD.
    now->Mac = key;
    now->Auth = true;
    return tx.putDevice(*now);
  });
  logins_.endLogin(key);
  return Status();
}

}  // namespace authsync
