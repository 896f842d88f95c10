// For tests of the real executable: a mosquitto broker, the management
// service, the router and the portal on the loopback addresses the test
// executable was built with, and the service itself as a child process.
// Runs are made by device events (scheduled reconciliation is off), so a
// test decides when they happen.
#ifndef AUTHSYNC_FRAME_SERVICE_FIXTURE_H_
#define AUTHSYNC_FRAME_SERVICE_FIXTURE_H_

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/broker.h"
#include "testing/fake_management.h"
#include "testing/fake_portal.h"
#include "testing/fake_router.h"
#include "testing/mqtt_peers.h"
#include "testing/service_process.h"

namespace authsync {

class ServiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kHost = AUTHSYNC_TEST_HOST;
  static constexpr int kManagementPort = 18080;
  static constexpr int kPortalPort = 18082;
  static constexpr int kBrokerPort = 1883;
  static constexpr const char* kTopic = "zlk_nas_events/nas-7";

  ServiceTest()
      : broker_(std::make_unique<testing::MosquittoBroker>(
            testing::MosquittoBroker::Options{.host = kHost,
                                              .port = kBrokerPort})),
        management_(
            std::make_unique<testing::FakeManagement>(kHost, kManagementPort)),
        portal_(std::make_unique<testing::FakePortal>(kHost, kPortalPort)) {}

  std::vector<std::string> environment() const {
    return {"ZLK_NAS_IDENTIFIER=nas-7",
            "ZLK_NAS_ACCESS_KEY=key-7",
            "NAS_HTTP_ENDPOINT=" + router_.endpoint(),
            "NAS_HTTP_USERNAME=admin",
            "NAS_HTTP_PASSWORD=router-pw",
            "EXECUTE_INTERVAL_MIN="};
  }

  // Starts the service and waits until it is subscribed.
  testing::ServiceProcess& start(std::vector<std::string> env) {
    service_ = std::make_unique<testing::ServiceProcess>(
        AUTHSYNC_LOOPBACK_EXECUTABLE, std::move(env));
    EXPECT_TRUE(
        service_->awaitLine("[mqtt][200]Connected", std::chrono::seconds(20)))
        << service_->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return *service_;
  }
  testing::ServiceProcess& start() { return start(environment()); }

  void publish(const std::string& payload) {
    testing::MqttPeer publisher(kHost, kBrokerPort, "management-service",
                                broker_user_, broker_password_);
    publisher.publish(kTopic, payload);
    ASSERT_TRUE(publisher.awaitPublished(std::chrono::seconds(10)));
  }

  size_t runsDone() const {
    return service_->countLines("Complete Check Auth Status");
  }

  // Makes one reconciliation run, through an event for an account that has
  // no devices, and waits for it to end.
  void runOnce() {
    const size_t before = runsDone();
    publish(R"({"name":"nobody-at-all","mac":[]})");
    ASSERT_TRUE(service_->awaitLines("Complete Check Auth Status", before + 1,
                                     std::chrono::seconds(60)))
        << service_->output();
  }

  // Kills and restarts the broker: the service reconnects, subscribes again
  // and pulls the device list once.
  void bounceBroker() {
    const size_t before = service_->countLines("[mqtt][200]Connected");
    broker_->kill();
    broker_->start();
    ASSERT_TRUE(service_->awaitLines("[mqtt][200]Connected", before + 1,
                                     std::chrono::seconds(30)))
        << service_->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  // The service's threads, from /proc.
  int threads() const {
    std::ifstream status("/proc/" + std::to_string(service_->pid()) +
                         "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
  }

  testing::FakeRouter router_;
  std::unique_ptr<testing::MosquittoBroker> broker_;
  // Who publishes events, when the broker asks for a password.
  std::string broker_user_;
  std::string broker_password_;
  std::unique_ptr<testing::FakeManagement> management_;
  std::unique_ptr<testing::FakePortal> portal_;
  std::unique_ptr<testing::ServiceProcess> service_;
};

}  // namespace authsync

#endif  // AUTHSYNC_FRAME_SERVICE_FIXTURE_H_
