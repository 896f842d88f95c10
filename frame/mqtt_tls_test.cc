// The real executable's event link over TLS: its settings, which stop the
// start when they are wrong; events over TLS; a broker whose certificate is
// rejected, at start and on a reconnection, with the reason and never a
// plain connection instead.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <string>
#include <vector>

#include "frame/service_fixture.h"
#include "testing/certificates.h"
#include "testing/eventually.h"
#include "testing/raw_server.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class MqttTlsServiceTest : public ServiceTest {
 protected:
  static constexpr int kTlsPort = 18883;
  static constexpr int kStatusPort = 18090;

  MqttTlsServiceTest() : ca_("authsync broker root") {
    roots_ = folder_.write("roots.pem", ca_.certificatePem());
    // The plain listener goes: whatever connects to the plain port is seen.
    broker_.reset();
  }

  void tlsBroker(const testing::TlsIdentity& identity) {
    broker_.reset();
    broker_ = std::make_unique<testing::MosquittoBroker>(
        testing::MosquittoBroker::Options{
            .host = kHost,
            .port = kTlsPort,
            .log_file = broker_log_.path(),
            .tls_certificate_pem = identity.certificate_pem,
            .tls_key_pem = identity.key_pem});
  }

  testing::TlsIdentity good() { return ca_.issue({.ip_addresses = {kHost}}); }

  std::vector<std::string> tlsEnvironment() const {
    std::vector<std::string> env = environment();
    env.push_back("AUTHSYNC_MQTT_TLS=1");
    env.push_back("AUTHSYNC_MQTT_PORT=" + std::to_string(kTlsPort));
    env.push_back("AUTHSYNC_MQTT_CA_FILE=" + roots_);
    return env;
  }

  // How many connections the broker's log shows.
  size_t brokerConnections() const {
    std::ifstream in(broker_log_.path());
    size_t count = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("New connection from") != std::string::npos) ++count;
    }
    return count;
  }

  testing::CertificateAuthority ca_;
  testing::TemporaryFolder folder_;
  std::string roots_;
};

// What must hold: a wrong setting of the event link's TLS stops the start
// with one line naming it and status 78, before any connection.
TEST_F(MqttTlsServiceTest, WrongSettingsStopTheStart) {
  testing::RawServer plain("", kHost, kBrokerPort);
  const testing::TlsIdentity me = ca_.issue({.dns_names = {"nas-7"}});
  const testing::TlsIdentity someone = ca_.issue({.dns_names = {"other"}});
  const std::string cert = folder_.write("me.pem", me.certificate_pem);
  const std::string key = folder_.write("me.key", me.key_pem);
  const std::string other_key = folder_.write("other.key", someone.key_pem);
  struct Case {
    std::vector<std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {{"AUTHSYNC_MQTT_TLS=yes"},
       "[local][500]Config Error: AUTHSYNC_MQTT_TLS=\"yes\" is not 0 or 1; "
       "the service does not start"},
      {{"AUTHSYNC_MQTT_PORT=0"},
       "[local][500]Config Error: AUTHSYNC_MQTT_PORT=\"0\" is not a port from "
       "1 to 65535; the service does not start"},
      {{"AUTHSYNC_MQTT_TLS=1", "AUTHSYNC_MQTT_CA_FILE=/nonexistent.pem"},
       "[local][500]Config Error: AUTHSYNC_MQTT_CA_FILE=\"/nonexistent.pem\" "
       "is unreadable (No such file or directory); the service does not "
       "start"},
      {{"AUTHSYNC_MQTT_TLS=1", "AUTHSYNC_MQTT_CERT_FILE=" + cert},
       "[local][500]Config Error: AUTHSYNC_MQTT_CERT_FILE=\"" + cert +
           "\" is set without AUTHSYNC_MQTT_KEY_FILE, its key; the service "
           "does not start"},
      {{"AUTHSYNC_MQTT_TLS=1", "AUTHSYNC_MQTT_CERT_FILE=" + cert,
        "AUTHSYNC_MQTT_KEY_FILE=" + other_key},
       "[local][500]Config Error: AUTHSYNC_MQTT_KEY_FILE=\"" + other_key +
           "\" is not the key of the certificate in AUTHSYNC_MQTT_CERT_FILE; "
           "the service does not start"},
      {{"AUTHSYNC_MQTT_TLS=1", "AUTHSYNC_MQTT_CERT_FILE=" + cert,
        "AUTHSYNC_MQTT_KEY_FILE=" + cert},
       "[local][500]Config Error: AUTHSYNC_MQTT_KEY_FILE=\"" + cert +
           "\" is a file with no PEM private key (or one with a passphrase); "
           "the service does not start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> env = environment();
    env.insert(env.end(), c.env.begin(), c.env.end());
    testing::ServiceProcess service(AUTHSYNC_LOOPBACK_EXECUTABLE, env);
    EXPECT_EQ(service.awaitExit(20s), 78) << service.output();
    EXPECT_EQ(service.countLines(c.line), 1u) << service.output();
  }
  EXPECT_EQ(management_->requests().size(), 0u) << "no pull";
  EXPECT_EQ(plain.connections(), 0);
}

// What must hold: with TLS on, the service connects to the broker's TLS
// port, verifies it, and handles events as ever.
TEST_F(MqttTlsServiceTest, EventsOverTls) {
  tlsBroker(good());
  management_->answerList({{"x", "pw-x", "2099-01-01 00:00:00", {"A"}}});
  auto& service = start(tlsEnvironment());
  testing::MqttPeer publisher(kHost, kTlsPort, "management-service", "", "",
                              roots_);
  publisher.publish(kTopic, R"({"name":"x","mac":[]})");
  ASSERT_TRUE(publisher.awaitPublished(10s));
  EXPECT_TRUE(service.awaitLine("[local][200]Kick User: x, Mac: A", 20s))
      << service.output();
}

// What must hold: a broker whose certificate is for another name is
// refused at start with the reason and what to fix (status 2), and nothing
// is tried on the plain port.
TEST_F(MqttTlsServiceTest, ABrokerRejectedAtStart) {
  testing::RawServer plain("", kHost, kBrokerPort);
  tlsBroker(ca_.issue({.dns_names = {"mqtt.other.test"}}));
  testing::ServiceProcess service(AUTHSYNC_LOOPBACK_EXECUTABLE,
                                  tlsEnvironment());
  EXPECT_EQ(service.awaitExit(30s), 2) << service.output();
  const std::string why =
      "the broker's certificate is for "
      "DNS:mqtt.other.test, not for " +
      std::string(kHost);
  EXPECT_THAT(service.output(), HasSubstr("network Error : TLS: " + why));
  EXPECT_THAT(service.output(),
              HasSubstr("[mqtt][500]Broker Connect Error: could not connect "
                        "to mqtts://" +
                        std::string(kHost) + ":" + std::to_string(kTlsPort)));
  EXPECT_EQ(plain.connections(), 0);
}

// What must hold: after start, a reconnection to a broker whose
// certificate has expired fails, with one line for the reason however many
// tries, and the health says the broker is down and why.
TEST_F(MqttTlsServiceTest, ABrokerRejectedOnAReconnection) {
  tlsBroker(good());
  std::vector<std::string> env = tlsEnvironment();
  env.push_back("AUTHSYNC_STATUS_LISTEN=" + std::string(kHost) + ":" +
                std::to_string(kStatusPort));
  auto& service = start(env);
  // Not a wait for a signal: the service judges a connection by how long it
  // lasted (3 s in the test executable), and reconnects at once only then.
  std::this_thread::sleep_until(connected_at_ + 3100ms);
  const size_t before = brokerConnections();
  tlsBroker(ca_.issue(
      {.ip_addresses = {kHost}, .valid_from = -48h, .valid_until = -24h}));
  ASSERT_TRUE(
      service.awaitLine("[mqtt][500]Broker Certificate Rejected: the "
                        "broker's certificate expired on ",
                        30s))
      << service.output();
  // Two tries at least at the new broker, 1 s and then 2 s apart.
  ASSERT_TRUE(testing::eventually([&] {
    return brokerConnections() >= before + 2;
  })) << service.output();
  EXPECT_EQ(service.countLines("[mqtt][500]Broker Certificate Rejected: "), 1u)
      << service.output();
  httplib::Client status(kHost, kStatusPort);
  const auto health = status.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_THAT(health->body, HasSubstr(R"("broker":{"up":false)"));
  EXPECT_THAT(health->body, HasSubstr("the broker's certificate expired on"));
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace authsync
