// For tests of the real executable: a mosquitto broker, the management
// service, the router and the portal on the loopback addresses the test
// executable was built with, and the service itself as a child process.
// Runs are made by device events (scheduled reconciliation is off), so a
// test decides when they happen.
#ifndef AUTHSYNC_FRAME_SERVICE_FIXTURE_H_
#define AUTHSYNC_FRAME_SERVICE_FIXTURE_H_

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json_write.h"
#include "reconcile/portal.h"
#include "router/login.h"
#include "testing/broker.h"
#include "testing/broker_log.h"
#include "testing/certificates.h"
#include "testing/eventually.h"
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
                                              .port = kBrokerPort,
                                              .log_file = broker_log_.path()})),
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

  // Starts the service and waits until it has finished start-up: it is
  // connected, the broker has answered its subscription, as the broker's
  // log shows (an event published from then on reaches it), and its main
  // thread waits for SIGHUP, every thread of its own started. The broker
  // must be one that writes broker_log_, as every MosquittoBroker of these
  // tests does.
  testing::ServiceProcess& start(std::vector<std::string> env) {
    const size_t answered =
        broker_log_.subscriptionsAnswered(identifierIn(env));
    startConnected(std::move(env));
    EXPECT_TRUE(broker_log_.awaitSubscriptionsAnswered(
        identifier_, answered + 1, std::chrono::seconds(20)))
        << service_->output();
    EXPECT_TRUE(testing::eventually(
        [this] { return service_->mainThreadAwaitsSignals(); },
        std::chrono::seconds(20)))
        << service_->output();
    return *service_;
  }
  testing::ServiceProcess& start() { return start(environment()); }

  // Starts the service and waits until it is connected only: for a broker
  // that keeps no log of its own (a fake), whose test sees to the rest.
  testing::ServiceProcess& startConnected(std::vector<std::string> env) {
    identifier_ = identifierIn(env);
    service_ = std::make_unique<testing::ServiceProcess>(
        AUTHSYNC_LOOPBACK_EXECUTABLE, std::move(env));
    EXPECT_TRUE(
        service_->awaitLine("[mqtt][200]Connected", std::chrono::seconds(20)))
        << service_->output();
    connected_at_ = std::chrono::steady_clock::now();
    return *service_;
  }

  // The broker client identifier of a service started with `env`: its
  // ZLK_NAS_IDENTIFIER; empty (the broker makes one up) when none is set.
  static std::string identifierIn(const std::vector<std::string>& env) {
    constexpr std::string_view kName = "ZLK_NAS_IDENTIFIER=";
    for (const std::string& variable : env) {
      if (variable.starts_with(kName)) return variable.substr(kName.size());
    }
    return "";
  }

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

  // Asks the service for a sync (SIGHUP: a pull, then a reconciliation run)
  // and waits for its run to end.
  void syncNow() {
    const size_t before = runsDone();
    service_->kill(SIGHUP);
    ASSERT_TRUE(service_->awaitLines("Complete Check Auth Status", before + 1,
                                     std::chrono::seconds(60)))
        << service_->output();
  }

  // Kills and restarts the broker: the service reconnects, subscribes again
  // and, the broker having kept no session, pulls the device list once.
  // The connection it takes away has lasted long enough not to count as a
  // failed try (3 s in the test executable), so the service reconnects at
  // once.
  void bounceBroker() {
    // Not a wait for a signal: the service judges the connection by how
    // long it lasted.
    std::this_thread::sleep_until(connected_at_ +
                                  std::chrono::milliseconds(3100));
    const size_t before = service_->countLines("[mqtt][200]Connected");
    const size_t answered = broker_log_.subscriptionsAnswered(identifier_);
    broker_->kill();
    broker_->start();
    ASSERT_TRUE(service_->awaitLines("[mqtt][200]Connected", before + 1,
                                     std::chrono::seconds(30)))
        << service_->output();
    connected_at_ = std::chrono::steady_clock::now();
    ASSERT_TRUE(broker_log_.awaitSubscriptionsAnswered(
        identifier_, answered + 1, std::chrono::seconds(30)))
        << service_->output();
  }

  // Secrets to look for: none may appear anywhere the service writes or
  // answers.
  struct Canaries {
    std::string router_pw = "canary router&pw=1";
    std::string access_key = "canary access&key=2";
    std::string session_key = "canary-sess-key-3";
    std::string account_pw = "canary account&pw=4";
  };

  // Has the broker ask for the access key and the router hand out the
  // session key; returns `env` with the access key and the router password.
  std::vector<std::string> withCanaries(const Canaries& c,
                                        std::vector<std::string> env) {
    broker_.reset();
    broker_ = std::make_unique<testing::MosquittoBroker>(
        testing::MosquittoBroker::Options{.host = kHost,
                                          .port = kBrokerPort,
                                          .username = "nas-7",
                                          .password = c.access_key,
                                          .log_file = broker_log_.path()});
    broker_user_ = "nas-7";
    broker_password_ = c.access_key;
    router_.setLoginAnswer(
        {200, R"({"Result":10000})", {"sess_key=" + c.session_key}});
    env[1] = "ZLK_NAS_ACCESS_KEY=" + c.access_key;
    env[4] = "NAS_HTTP_PASSWORD=" + c.router_pw;
    return env;
  }

  // Expects no canary in `text`, in any form the service handles them in:
  // as given, form-encoded, JSON-escaped, Base64, and the router password's
  // login body and MD5.
  static void expectNoCanary(const std::string& text, const Canaries& c) {
    for (const std::string& secret :
         {c.router_pw, c.access_key, c.session_key, c.account_pw}) {
      std::string json;
      json::appendString(json, secret);
      const std::string forms[] = {
          secret,
          formEncode({{"k", {secret}}}).substr(2),
          json.substr(1, json.size() - 2),
          base64(secret),
      };
      for (const std::string& form : forms) {
        EXPECT_EQ(text.find(form), std::string::npos) << form;
      }
    }
    EXPECT_EQ(text.find(base64("kelp_62" + c.router_pw)), std::string::npos);
    EXPECT_EQ(text.find(md5Value(c.router_pw)), std::string::npos);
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
  // Where every broker of these tests writes its log (made before them).
  testing::BrokerLog broker_log_;
  std::unique_ptr<testing::MosquittoBroker> broker_;
  // Who publishes events, when the broker asks for a password.
  std::string broker_user_;
  std::string broker_password_;
  std::unique_ptr<testing::FakeManagement> management_;
  std::unique_ptr<testing::FakePortal> portal_;
  std::unique_ptr<testing::ServiceProcess> service_;
  // The broker client identifier of the service started last.
  std::string identifier_;
  // When the service's latest broker connection was seen made.
  std::chrono::steady_clock::time_point connected_at_{};
};

// The same with a state folder of its own, which the service keeps its
// accounts file in when started withState().
class StatefulServiceTest : public ServiceTest {
 protected:
  // The service goes before its state folder.
  ~StatefulServiceTest() override { service_.reset(); }

  std::vector<std::string> withState() const {
    std::vector<std::string> env = environment();
    env.push_back("AUTHSYNC_STATE_DIRECTORY=" + state_);
    return env;
  }

  std::string accountsFile() const {
    std::ifstream in(state_ + "/accounts", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TemporaryFolder state_folder_;
  const std::string state_ = state_folder_.path();
};

}  // namespace authsync

#endif  // AUTHSYNC_FRAME_SERVICE_FIXTURE_H_
