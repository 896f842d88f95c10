// The event link over TLS, against a real mosquitto with certificates of a
// throwaway authority: events and the kept session as over plain TCP, a
// broker that is not the one it should be refused with the reason, a client
// certificate for brokers that ask for one, TLS through a SOCKS5 proxy, and
// the access key never on the wire in the clear.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "management/broker_tls.h"
#include "management/event_test_fixture.h"
#include "testing/broker.h"
#include "testing/broker_log.h"
#include "testing/certificates.h"
#include "testing/eventually.h"
#include "testing/mqtt_peers.h"
#include "testing/proxies.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class MqttTlsTest : public BrokerEventTest {
 protected:
  MqttTlsTest() : ca_("authsync broker root") {
    roots_ = folder_.write("roots.pem", ca_.certificatePem());
    config_.mqtt_tls = "1";
    config_.mqtt_ca_file = roots_;
  }

  // A TLS broker on 127.0.0.1 presenting `identity`.
  std::unique_ptr<testing::MosquittoBroker> tlsBroker(
      const testing::TlsIdentity& identity, bool persistence = false,
      std::string client_ca = "") {
    return std::make_unique<testing::MosquittoBroker>(
        testing::MosquittoBroker::Options{
            .persistence = persistence,
            .log_file = broker_log_.path(),
            .tls_certificate_pem = identity.certificate_pem,
            .tls_key_pem = identity.key_pem,
            .client_ca_pem = std::move(client_ca)});
  }

  testing::TlsIdentity goodIdentity() {
    return ca_.issue({.ip_addresses = {"127.0.0.1"}});
  }

  // Publishes over TLS, trusting the test authority.
  void publishOverTls(int port, const std::string& payload) {
    testing::MqttPeer publisher("127.0.0.1", port, "management-service", "", "",
                                roots_);
    publisher.publish("zlk_nas_events/nas-9", payload);
    ASSERT_TRUE(publisher.awaitPublished(10s));
  }

  testing::CertificateAuthority ca_;
  testing::TemporaryFolder folder_;
  std::string roots_;
  testing::BrokerLog broker_log_;
};

TEST_F(MqttTlsTest, EventsAndTheKeptSessionOverTls) {
  auto broker = tlsBroker(goodIdentity(), /*persistence=*/true);
  auto c = channel(broker->port());
  ASSERT_TRUE(c->connect().ok());
  ASSERT_TRUE(c->sub());
  add("A", "x");
  publishOverTls(broker->port(), R"({"name":"x","mac":[]})");
  ASSERT_TRUE(testing::eventually([&] { return keys().empty(); }));

  // The broker stops as its service manager stops it, and comes back with
  // the session: the event sent meanwhile is handed over, and no pull is
  // needed.
  broker->stop();
  add("B", "y");
  broker->start();
  publishOverTls(broker->port(), R"({"name":"y","mac":[]})");
  ASSERT_TRUE(testing::eventually([&] { return keys().empty(); }));
  EXPECT_EQ(management_.requests().size(), 0u);
  const auto lines = log_.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[mqtt][200]Connected"), 2);
}

TEST_F(MqttTlsTest, ABrokerThatIsNotTheOneIsRefusedWithTheReason) {
  testing::CertificateAuthority other("someone else's root");
  struct Case {
    const char* what;
    testing::TlsIdentity identity;
    const char* want;  // the error text, after "network Error : TLS: "
  };
  const Case cases[] = {
      {"another authority", other.issue({.ip_addresses = {"127.0.0.1"}}),
       "the broker's certificate is not from an authority in "},
      {"another name",
       ca_.issue({.ip_addresses = {"127.0.0.9"}, .dns_names = {"other.test"}}),
       "the broker's certificate is for IP:127.0.0.9, DNS:other.test, not "
       "for 127.0.0.1"},
      {"expired",
       ca_.issue({.ip_addresses = {"127.0.0.1"},
                  .valid_from = -48h,
                  .valid_until = -24h}),
       "the broker's certificate expired on "},
      {"not yet valid",
       ca_.issue({.ip_addresses = {"127.0.0.1"},
                  .valid_from = 24h,
                  .valid_until = 48h}),
       "the broker's certificate is not valid before "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto broker = tlsBroker(c.identity);
    auto ch = channel(broker->port());
    const Status error = ch->connect();
    ASSERT_FALSE(error.ok());
    EXPECT_THAT(error.message(),
                StartsWith(std::string("network Error : TLS: ") + c.want));
    // Never tried again in the clear, nor at all: the broker saw no MQTT.
    EXPECT_EQ(broker_log_.subscriptionsAnswered(""), 0u);
  }
}

TEST_F(MqttTlsTest, AClientCertificateForABrokerThatAsksForOne) {
  testing::CertificateAuthority clients("authsync client root");
  auto broker = tlsBroker(goodIdentity(), false, clients.certificatePem());
  {
    auto without = channel(broker->port());
    const Status error = without->connect();
    ASSERT_FALSE(error.ok());
    EXPECT_THAT(error.message(), StartsWith("network Error : "));
  }
  const testing::TlsIdentity me = clients.issue({.dns_names = {"nas-9"}});
  config_.mqtt_cert_file = folder_.write("me.pem", me.certificate_pem);
  config_.mqtt_key_file = folder_.write("me.key", me.key_pem);
  auto with = channel(broker->port());
  EXPECT_TRUE(with->connect().ok());
  EXPECT_TRUE(with->sub());
}

TEST_F(MqttTlsTest, TlsThroughASocksProxy) {
  auto broker = tlsBroker(goodIdentity());
  testing::SocksPeer proxy(testing::SocksPeer::Mode::kConnect);
  const std::string url = proxy.url();
  const auto env = [&](const char* name) -> const char* {
    return std::string_view(name) == "all_proxy" ? url.c_str() : nullptr;
  };
  auto c = std::make_unique<EventChannel>(
      config_, mqttSettingsFor(config_, env, broker->port()), db_, reconciler_,
      [] {}, log_, clock_, stats_);
  ASSERT_TRUE(c->connect().ok());
  EXPECT_TRUE(c->sub());
  EXPECT_THAT(
      proxy.targets(),
      ::testing::ElementsAre("127.0.0.1:" + std::to_string(broker->port())));
}

TEST_F(MqttTlsTest, TheAccessKeyIsOnTheWireOnlyWithoutTls) {
  config_.nas_access_key = "canary-access-key-71";
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    config_.mqtt_tls = tls ? "1" : "";
    std::unique_ptr<testing::MosquittoBroker> broker =
        tls ? tlsBroker(goodIdentity())
            : std::make_unique<testing::MosquittoBroker>();
    testing::Relay relay("127.0.0.1", 0, "127.0.0.1", broker->port());
    auto c = channel(relay.port());
    ASSERT_TRUE(c->connect().ok());
    ASSERT_TRUE(c->sub());
    const std::string sent = relay.fromClients();
    EXPECT_FALSE(sent.empty());
    EXPECT_EQ(sent.find("canary-access-key-71") != std::string::npos, !tls);
  }
}

}  // namespace
}  // namespace authsync
