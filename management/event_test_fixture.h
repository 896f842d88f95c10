// For the tests and benchmarks of device events: the service's parts wired
// as start-up wires them, against a fake management service, router and
// portal.
#ifndef AUTHSYNC_MANAGEMENT_EVENT_TEST_FIXTURE_H_
#define AUTHSYNC_MANAGEMENT_EVENT_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "management/event_channel.h"
#include "management/pull.h"
#include "registry/registry_contents.h"
#include "testing/captured_log.h"
#include "testing/fake_management.h"
#include "testing/fake_portal.h"
#include "testing/fake_router.h"

namespace authsync {

struct WiredParts {
  static constexpr const char* kFuture = "2099-01-01 00:00:00";
  using Keys = std::vector<std::string>;

  WiredParts() : log_(clock_), db_(clock_, {.start_sweeper = false}) {
    db_.createIndex("Name", "*", "Name");
    config_.nas_identifier = "nas-9";
    config_.nas_access_key = "key-9";
    config_.managementApiBase = management_.baseUrl();
    config_.nas_http_endpoint = router_.endpoint();
    config_.portalLoginUrl = portal_.loginUrl();
    config_.landingPageUrl = "https://landing.test/";
    config_.mqttBrokerHost = "127.0.0.1";
  }

  // A pull the management service still holds is let go first.
  ~WiredParts() {
    management_.hang(false);
    management_.release();
    std::lock_guard lock(pulls_mu_);
    pull_threads_.clear();
  }

  std::unique_ptr<EventChannel> channel(
      int port, size_t max_queued_bytes = tunables::kMaxQueuedEventBytes) {
    const auto no_env = [](const char*) -> const char* { return nullptr; };
    return std::make_unique<EventChannel>(
        config_, mqttSettingsFor(config_, no_env, port), db_, reconciler_,
        [this] { startPull(); }, log_, clock_, stats_, max_queued_bytes);
  }

  // Starts a device list pull on a thread of its own, as the scheduler does.
  void startPull() {
    ++pulls_started_;
    std::lock_guard lock(pulls_mu_);
    pull_threads_.emplace_back([this] { pull_.syncNasClients(); });
  }

  void add(const std::string& mac, const std::string& name,
           const char* expired_at = kFuture) {
    (void)db_.updateRegistry([&](RegistryTx& tx) {
      return tx.putDevice({.Name = name,
                           .Mac = mac,
                           .Password = "old-pw",
                           .ExpiredAt = expired_at});
    });
  }

  std::map<std::string, Device> devices() { return registryContents(db_); }

  Keys keys() {
    Keys out;
    for (const auto& [key, device] : devices()) out.push_back(key);
    return out;
  }

  testing::FakeManagement management_;
  testing::FakeRouter router_;
  testing::FakePortal portal_;
  RealClock clock_;
  Stats stats_{clock_};
  testing::CapturedLog log_;
  Config config_;
  HttpClient http_;
  DeviceRegistry db_;
  RouterClient router_client_{config_, http_, log_, stats_};
  Portal portal_client_{config_, http_, log_, stats_};
  Reconciler reconciler_{config_,        db_,  router_client_,
                         portal_client_, log_, stats_};
  DeviceListPull pull_{config_, http_,  db_,
                       log_,    stats_, &reconciler_.deviceKicks()};
  std::atomic<int> pulls_started_{0};
  std::mutex pulls_mu_;
  std::vector<std::jthread> pull_threads_;  // guarded by pulls_mu_
};

class EventTest : public ::testing::Test, protected WiredParts {};

}  // namespace authsync

#endif  // AUTHSYNC_MANAGEMENT_EVENT_TEST_FIXTURE_H_
