// For the tests and benchmarks of device events and pulls: the service's
// parts wired as start-up wires them, against a fake management service,
// router and portal (ReconcileParts), with the pull and the event channel.
#ifndef AUTHSYNC_MANAGEMENT_EVENT_TEST_FIXTURE_H_
#define AUTHSYNC_MANAGEMENT_EVENT_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "management/event_channel.h"
#include "management/pull.h"
#include "reconcile/reconcile_test_fixture.h"

namespace authsync {

// The parts of ReconcileParts, with the device list pull and the event
// channel besides.
struct WiredParts : ReconcileParts {
  using Keys = std::vector<std::string>;

  WiredParts() = default;
  explicit WiredParts(TestClock clock) : ReconcileParts({.clock = clock}) {}

  // A pull the management service still holds is let go first.
  ~WiredParts() {
    // Clearing the jthreads joins them, which would block for as long as a pull waits for its
    // answer.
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
    pull_threads_.emplace_back(
        [this] { EXPECT_TRUE(pull_.syncNasClients().ok()); });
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

  // Sorted, as the map keeps them; expected lists must be in the same order.
  Keys keys() {
    Keys out;
    for (const auto& [key, device] : devices()) out.push_back(key);
    return out;
  }

  DeviceListPull pull_{config_, http_,  db_,
                       log_,    stats_, &reconciler_.deviceKicks()};
  std::atomic<int> pulls_started_{0};
  std::mutex pulls_mu_;
  std::vector<std::jthread> pull_threads_;  // guarded by pulls_mu_
};

// Events handed to the channel directly, on the manual clock.
class EventTest : public ::testing::Test, protected WiredParts {};

// Events through a real broker, whose client waits on the system's clock.
class BrokerEventTest : public ::testing::Test, protected WiredParts {
 protected:
  BrokerEventTest() : WiredParts(TestClock::kReal) {}
};

}  // namespace authsync

#endif  // AUTHSYNC_MANAGEMENT_EVENT_TEST_FIXTURE_H_
