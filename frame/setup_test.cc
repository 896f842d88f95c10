// The real executable when the setup around it is wrong, as a new operator
// gets it: two instances with one identifier, a broker connection that
// blips, a broker that refuses the subscription, peers that fail while the
// health answer must say so, settings that switch a function off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/service_fixture.h"
#include "testing/eventually.h"
#include "testing/mqtt_peers.h"
#include "testing/proxies.h"
#include "testing/sockets.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kFuture = "2099-01-01 00:00:00";
constexpr int kStatusPort = 19465;

class SetupTest : public ServiceTest {
 protected:
  // GETs `path` of the status endpoint: the status and body.
  std::pair<int, std::string> get(const std::string& path) const {
    httplib::Client c(kHost, kStatusPort);
    c.set_connection_timeout(10s);
    c.set_read_timeout(30s);
    const auto got = c.Get(path.c_str());
    if (!got) return {-1, ""};
    return {got->status, got->body};
  }

  std::vector<std::string> statusEnvironment() const {
    auto env = environment();
    env.push_back("AUTHSYNC_STATUS_LISTEN=" + std::string(kHost) + ":" +
                  std::to_string(kStatusPort));
    return env;
  }

  // Replaces the broker on the service's address by a relay to a broker of
  // its own, which keeps sessions across restarts: the test cuts the
  // service's connection without touching the broker.
  void brokerBehindARelay() {
    broker_.reset();
    persistent_ = std::make_unique<testing::MosquittoBroker>(
        testing::MosquittoBroker::Options{.host = kHost,
                                          .port = 0,
                                          .persistence = true,
                                          .log_file = broker_log_.path()});
    relay_ = std::make_unique<testing::Relay>(kHost, kBrokerPort, kHost,
                                              persistent_->port());
  }

  // Publishes to the broker behind the relay.
  void publishBehind(const std::string& payload) {
    testing::MqttPeer publisher(kHost, persistent_->port(),
                                "management-service");
    publisher.publish(kTopic, payload);
    ASSERT_TRUE(publisher.awaitPublished(10s));
  }

  std::unique_ptr<testing::MosquittoBroker> persistent_;
  std::unique_ptr<testing::Relay> relay_;
};

// What must hold: two instances with one identifier (a copied environment
// file) take the broker connection from each other, but back off: in 20 s
// each makes a handful of connections and pulls, not thousands, and says
// why.
TEST_F(SetupTest, TwoInstancesWithOneIdentifierSettle) {
  auto& first = start();
  testing::ServiceProcess second(AUTHSYNC_LOOPBACK_EXECUTABLE, environment());
  // Not a wait for a signal: the figures are what the two make in 20 s.
  std::this_thread::sleep_for(20s);
  for (testing::ServiceProcess* service : {&first, &second}) {
    const size_t connections = service->countLines("[mqtt][200]Connected");
    const size_t pulls = service->countLines("Fetch Users");
    std::printf(
        "[  figure  ] one identifier, two instances, 20 s: %zu "
        "connections, %zu pulls\n",
        connections, pulls);
    EXPECT_LE(connections, 8u) << service->output();
    EXPECT_LE(pulls, 3u) << service->output();
    // Said once a connection has been taken away twice: on a slow machine,
    // maybe only after the 20 s (and the next such line a minute later).
    constexpr const char* kWhy = "another client may be using identifier nas-7";
    EXPECT_TRUE(service->awaitLine(kWhy, 60s)) << service->output();
    EXPECT_EQ(service->countLines(kWhy), 1u) << service->output();
    EXPECT_TRUE(service->running());
  }
}

// What must hold: the broker keeps the service's session while its
// connection is down (a network cut, a broker restart with persistence):
// an event published meanwhile arrives after the reconnection and is
// handled, its kick included, and no catch-up pull is needed.
TEST_F(SetupTest, NoEventLostWhenTheConnectionBlips) {
  brokerBehindARelay();
  management_->answerList(
      {{"x", "pw-x", kFuture, {"aa:01", "aa:02", "aa:03"}}});
  router_.setSessions(
      {{7, "x", "aa:02", "10.0.0.2"}, {8, "x", "aa:03", "10.0.0.3"}});
  auto& service = start();

  struct Blip {
    const char* name;
    std::function<void()> during;
    const char* drop;  // the MAC the event drops
    int64_t kicked;
  };
  const Blip blips[] = {
      {"the network cut", [] {}, "aa:02", 7},
      {"the broker restarted",
       [&] {
         persistent_->stop();
         persistent_->start();
       },
       "aa:03", 8},
  };
  std::string kept = R"("aa:01","aa:02","aa:03")";
  for (const Blip& blip : blips) {
    SCOPED_TRACE(blip.name);
    const size_t lost = service.countLines("[mqtt][500]Connect lost");
    const size_t connected = service.countLines("[mqtt][200]Connected");
    relay_->cut();
    ASSERT_TRUE(service.awaitLines("[mqtt][500]Connect lost", lost + 1, 10s))
        << service.output();
    blip.during();
    kept.erase(kept.find(std::string("\"") + blip.drop + "\""), 8);
    if (kept.starts_with(",")) kept.erase(0, 1);
    publishBehind(R"({"name":"x","mac":[)" + kept + "]}");
    relay_->restore();
    ASSERT_TRUE(service.awaitLines("[mqtt][200]Connected", connected + 1, 20s))
        << service.output();
    ASSERT_TRUE(service.awaitLine(
        std::string("[local][200]Kick User: x, Mac: ") + blip.drop, 10s))
        << service.output();
    // The kick follows its line.
    const auto kicked = [&] {
      const auto ids = router_.kicked();
      return std::find(ids.begin(), ids.end(), blip.kicked) != ids.end();
    };
    EXPECT_TRUE(testing::eventually(kicked));
    EXPECT_THAT(router_.kicked(), ::testing::Contains(blip.kicked));
  }
  // The start-up pull alone: the broker kept the session each time.
  EXPECT_EQ(service.countLines("Fetch Users"), 1u) << service.output();
}

// What must hold: a broker that will not let the identifier read its topic
// refuses the subscription (0x80): the service says so, naming the topic,
// asks again later (1 s, then 2 s...), and its health, its metrics and its
// status line say it is not subscribed.
TEST_F(SetupTest, RefusedSubscriptionIsNoSilentSuccess) {
  broker_.reset();
  testing::FakeMqttBroker refusing(
      [](const testing::ConnectPacket&) { return 0; }, kHost, kBrokerPort);
  refusing.refuseSubscriptions(true);
  auto& service = startConnected(statusEnvironment());
  ASSERT_TRUE(service.awaitLines("[mqtt][500]Subscribe Error", 2, 10s))
      << service.output();
  EXPECT_GE(refusing.subscriptions(), 2);
  EXPECT_THAT(service.output(),
              HasSubstr("[mqtt][500]Subscribe Error: subscription to "
                        "zlk_nas_events/nas-7 refused by the broker"));
  const auto [status, body] = get("/healthz");
  EXPECT_EQ(status, 503);
  EXPECT_THAT(body, HasSubstr(R"("broker":"connected")"));
  EXPECT_THAT(body, HasSubstr(R"("subscribed":false)"));
  EXPECT_THAT(body, HasSubstr("subscription to zlk_nas_events/nas-7 refused"));
  const auto [metrics_status, metrics] = get("/metrics");
  EXPECT_THAT(metrics, HasSubstr("\nauthsync_broker_subscribed 0\n"));
  EXPECT_THAT(metrics, HasSubstr("\nauthsync_peer_up{peer=\"broker\"} 0\n"));
  EXPECT_TRUE(service.running());
}

// What must hold: the health answer covers every peer. A router that does
// not answer fails the runs; after three in a row /healthz answers 503,
// naming the router and its last failure; a router that answers again
// makes it healthy.
TEST_F(SetupTest, HealthCoversTheRouter) {
  const int gone = testing::unusedPort(kHost);
  auto env = statusEnvironment();
  env[2] = "NAS_HTTP_ENDPOINT=http://" + std::string(kHost) + ":" +
           std::to_string(gone);
  auto& service = start(env);
  for (int run = 1; run <= 3; ++run) {
    auto [status, body] = get("/healthz");
    EXPECT_EQ(status, 200) << "run " << run << ": " << body;
    runOnce();
  }
  const auto [status, body] = get("/healthz");
  EXPECT_EQ(status, 503) << body;
  EXPECT_THAT(body, HasSubstr(R"("router":{"up":false,"failed_runs":3,)"
                              R"("last_failure":{"time":")"));
  EXPECT_THAT(body, HasSubstr("Post \\\"http://" + std::string(kHost) + ":" +
                              std::to_string(gone) + "/Action/login\\\""));
  const auto [metrics_status, metrics] = get("/metrics");
  EXPECT_THAT(metrics, HasSubstr("\nauthsync_peer_up{peer=\"router\"} 0\n"));
  EXPECT_THAT(metrics,
              HasSubstr(",identifier=\"nas-7\"} 1\n"));  // of the build info
  EXPECT_TRUE(service.running());
}

// What must hold: AUTHSYNC_RECONCILE_INTERVAL gives the schedule in place of
// EXECUTE_INTERVAL_MIN (whose empty value then says nothing): runs come
// every 5 s with no event.
TEST_F(SetupTest, AReconcileIntervalGivesTheSchedule) {
  auto env = environment();
  env.push_back("AUTHSYNC_RECONCILE_INTERVAL=5s");
  auto& service = start(env);
  EXPECT_TRUE(
      service.awaitLines("[local][200]Complete Check Auth Status", 2, 30s))
      << service.output();
  EXPECT_EQ(service.countLines("[mqtt][200]received msg:"), 0u);
  EXPECT_EQ(service.countLines("EXECUTE_INTERVAL_MIN"), 0u) << service.output();
}

// What must hold: a setting that switches a function off is named at
// start, once: a reconciliation interval that is no number of minutes (or
// no duration), a router address without a scheme, a SOCKS proxy URL the
// broker connection cannot use, logins in flight or a pull's kick limit
// that are no number. An empty interval, the documented way to have none,
// is one line too.
TEST_F(SetupTest, SettingsThatSwitchAFunctionOffAreNamed) {
  struct Case {
    std::vector<std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {{"EXECUTE_INTERVAL_MIN=5m"},
       "[local][500]Config Error: EXECUTE_INTERVAL_MIN=\"5m\" is not a number "
       "of minutes; no scheduled reconciliation"},
      {{"EXECUTE_INTERVAL_MIN="},
       "[local][200]Config: EXECUTE_INTERVAL_MIN=\"\": no scheduled "
       "reconciliation, as asked: runs follow device events only"},
      {{"NAS_HTTP_ENDPOINT=192.168.1.1"},
       "[local][500]Config Error: NAS_HTTP_ENDPOINT=\"192.168.1.1\" is not an "
       "http:// or https:// address; no router call can be made"},
      {{"all_proxy=1", "ALL_PROXY=socks4://proxy:1080"},
       "[local][500]Config Error: ALL_PROXY=\"socks4://proxy:1080\" is not a "
       "socks5:// or socks5h:// URL; the broker is reached directly"},
      {{"AUTHSYNC_RECONCILE_INTERVAL=3s"},
       "[local][500]Config Error: AUTHSYNC_RECONCILE_INTERVAL=\"3s\" is not a "
       "duration from 5 s to 24 h (such as 15s, 2m, 90s, 1m30s); "
       "EXECUTE_INTERVAL_MIN gives the schedule"},
      {{"AUTHSYNC_PORTAL_LOGINS_IN_FLIGHT=64"},
       "[local][500]Config Error: AUTHSYNC_PORTAL_LOGINS_IN_FLIGHT=\"64\" is "
       "not a whole number from 1 to 32; one portal login at a time"},
      {{"AUTHSYNC_PULL_KICK_LIMIT=ten"},
       "[local][500]Config Error: AUTHSYNC_PULL_KICK_LIMIT=\"ten\" is not a "
       "whole number; a pull kicks the devices dropped from accounts it still "
       "names, unless they are more than 10 or a tenth of the registry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto env = environment();
    env.back() = "EXECUTE_INTERVAL_MIN=60";  // a valid one: no line
    for (const std::string& variable : c.env) {
      const std::string name = variable.substr(0, variable.find('='));
      std::erase_if(
          env, [&](const std::string& v) { return v.starts_with(name + "="); });
      env.push_back(variable);
    }
    auto& service = start(env);
    runOnce();
    const auto lines = service.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].substr(20), c.line);
    EXPECT_EQ(service.countLines("Config"), 1u) << service.output();
    service_.reset();
  }
}

}  // namespace
}  // namespace authsync
