// The real executable, started as a child process against local peers on
// the loopback addresses it was built with.
#include <date/date.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "common/clock.h"
#include "testing/broker.h"
#include "testing/broker_log.h"
#include "testing/eventually.h"
#include "testing/fake_management.h"
#include "testing/fake_portal.h"
#include "testing/fake_router.h"
#include "testing/log_lines.h"
#include "testing/mqtt_peers.h"
#include "testing/raw_server.h"
#include "testing/service_process.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using testing::FakeManagement;
using testing::ServiceProcess;

// The fake peers listen on fixed ports at this one address, so two of these tests cannot run at
// the same time on one host.
constexpr const char* kHost = AUTHSYNC_TEST_HOST;
constexpr int kManagementPort = 18080;
constexpr int kPortalPort = 18082;
constexpr int kBrokerPort = 1883;

// Each entry has the form NAME=value. The tests rely on the child seeing no other settings: with
// an empty list, the first log line must call NAS_HTTP_ENDPOINT unset.
ServiceProcess startService(std::vector<std::string> environment = {}) {
  return ServiceProcess(AUTHSYNC_LOOPBACK_EXECUTABLE, std::move(environment));
}

// A broker that accepts every connection and shows what it received.
testing::FakeMqttBroker acceptingBroker() {
  // The callback's result is the CONNACK return code, and 0 is MQTT's code for an accepted
  // connection.
  return testing::FakeMqttBroker(
      [](const testing::ConnectPacket&) { return 0; }, kHost, kBrokerPort);
}

TEST(Service, EmptyEnvironment) {
  const std::string list = testing::deviceListJson(
      {{"alice", "pw", "2099-01-01 00:00:00", {"aa:bb"}}});
  // A server with one fixed answer is enough here, because the test reads the request as raw text.
  // Content-Length is computed from the body, so the client knows where the list ends.
  testing::RawServer management(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(list.size()) +
          "\r\n\r\n" + list,
      kHost, kManagementPort);
  auto broker = acceptingBroker();
  // Both peers must be listening before this line, since the service pulls the list and connects
  // to the broker as soon as it starts.
  ServiceProcess service = startService();
  ASSERT_TRUE(service.awaitLine("[mqtt][200]Connected", 10s))
      << service.output();

  // The pull carries empty identifier and key.
  const auto requests = management.requests();
  ASSERT_EQ(requests.size(), 1u);
  // rfind with position 0 can match only at the start of the text, so this is a prefix test.
  EXPECT_EQ(requests[0].rfind("GET /callback/client HTTP/1.1\r\n", 0), 0u);
  // The header lines are matched as one piece: they must be adjacent, in this order, and with
  // nothing after either colon.
  EXPECT_NE(requests[0].find("\r\nIdentifier:\r\nAccess-Key:\r\n"),
            std::string::npos)
      << requests[0];
  // The broker sees an empty client identifier, no user name, no password.
  const auto connects = broker.connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].client_id, "");
  // In the CONNECT flags 0x02 is the clean session bit alone. The bits for a user name (0x80) and
  // a password (0x40) must be clear.
  EXPECT_EQ(connects[0].flags, 0x02);
  EXPECT_EQ(connects[0].keepalive, 30);
  // The subscription may follow the Connected line, so it is waited for first. The exact count
  // afterwards catches a second one.
  EXPECT_TRUE(testing::eventually([&] { return broker.subscriptions() > 0; }));
  EXPECT_EQ(broker.subscriptions(), 1);

  // Exactly the line form: local date and time, a space, the text. The
  // router's address is missing, and the first line says so.
  const auto lines = service.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_TRUE(testing::isLogLine(
      lines[0],
      "[local][500]Config Error: NAS_HTTP_ENDPOINT (unset) is empty: no "
      "router call can be made"))
      << lines[0];
  EXPECT_TRUE(testing::isLogLine(lines[1], "[zelkora][200]Fetch Users"))
      << lines[1];
  EXPECT_TRUE(testing::isLogLine(lines[2], "[local][200]Sync Mac To DB"))
      << lines[2];
  EXPECT_TRUE(testing::isLogLine(lines[3], "[mqtt][200]Connected")) << lines[3];
  EXPECT_TRUE(service.running());
}

TEST(Service, RefusedCredentialsEndWithStatusOneBeforeTheBroker) {
  FakeManagement management(kHost, kManagementPort);
  // The refusal travels in the JSON body's code while the HTTP status is still 200, so the service
  // has to read the body to notice it.
  management.answer(200, R"({"code":42207,"msg":"bad key"})");
  // The broker listens and would accept, so an empty connects() at the end shows that the service
  // did not try, not that it could not.
  auto broker = acceptingBroker();
  ServiceProcess service =
      startService({"ZLK_NAS_IDENTIFIER=nas-1", "ZLK_NAS_ACCESS_KEY=wrong"});
  EXPECT_EQ(service.awaitExit(10s), std::optional<int>(1));
  // What to fix comes before the line that ends the process, which is the
  // last: the identifier sent, whether the key was empty, never the key.
  const auto lines = service.lines();
  // The count includes lines[0], the complaint about the unset NAS_HTTP_ENDPOINT, which is not
  // checked again here.
  ASSERT_EQ(lines.size(), 4u) << service.output();
  EXPECT_TRUE(testing::isLogLine(lines[1], "[zelkora][42207]Fetch Users"));
  EXPECT_TRUE(testing::isLogLine(
      lines[2],
      "[local][422]Credentials Refused: the management service refused "
      "ZLK_NAS_IDENTIFIER=\"nas-1\" with ZLK_NAS_ACCESS_KEY set (not shown)"))
      << lines[2];
  EXPECT_TRUE(testing::isLogLine(
      lines[3], "[zelkora][422]Nas Identifier/AccessKey Wrong"));
  // The search is case-sensitive: the last line's "AccessKey Wrong" does not match, while the key
  // "wrong" would.
  EXPECT_EQ(service.output().find("wrong"), std::string::npos);
  EXPECT_EQ(management.requests().at(0).header("Identifier"), "nas-1");
  EXPECT_TRUE(broker.connects().empty());
}

// The log's local time is TZ as the C library reads it: a POSIX rule, and
// an empty TZ for UTC.
TEST(Service, LogTimeFollowsTzAsTheCLibraryReadsIt) {
  struct Case {
    const char* tz;
    // How far local time is ahead of UTC. POSIX writes the sign the other way round, so CST-8 is
    // eight hours ahead, not behind.
    std::chrono::seconds offset;
  };
  const Case cases[] = {{"TZ=CST-8", 8h}, {"TZ=", 0s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    FakeManagement management(kHost, kManagementPort);
    management.answer(200, R"({"code":42207,"msg":"bad key"})");
    // The log's stamp has whole seconds, so the lower bound is cut down to them too. Started at
    // 12:00:00.7, a line written at 12:00:00.9 reads 12:00:00 and would otherwise seem too early.
    const Time before = std::chrono::floor<std::chrono::seconds>(
        std::chrono::system_clock::now());
    ServiceProcess service = startService({c.tz});
    ASSERT_TRUE(service.awaitLine("[zelkora][42207]Fetch Users", 10s))
        << service.output();
    const Time after = std::chrono::system_clock::now();
    const auto lines = service.lines();
    ASSERT_FALSE(lines.empty());
    // The stamp "YYYY/mm/dd HH:MM:SS" takes exactly 19 characters.
    std::istringstream stamp(lines[0].substr(0, 19));
    date::local_seconds local;
    stamp >> date::parse("%Y/%m/%d %H:%M:%S", local);
    ASSERT_FALSE(stamp.fail()) << lines[0];
    // Taking the offset away turns the local reading into UTC: 20:00:00 under CST-8 becomes
    // 12:00:00, which can be compared with the system clock's bounds.
    const Time logged(local.time_since_epoch() - c.offset);
    EXPECT_GE(logged, before) << lines[0];
    EXPECT_LE(logged, after) << lines[0];
  }
}

TEST(Service, UnreachableManagementServiceIsLoggedAndTheServiceRunsOn) {
  auto broker = acceptingBroker();
  ServiceProcess service = startService();
  // Nothing listens on the management port. The broker's turn comes after the failed pull, hence
  // the longer wait.
  ASSERT_TRUE(service.awaitLine("[mqtt][200]Connected", 40s))
      << service.output();
  // Only the fixed start is compared, since the error's own text follows it: 19 characters of
  // stamp and a space make 20, and the expected text has 31.
  EXPECT_TRUE(testing::isLogLine(service.lines().at(1).substr(0, 20 + 31),
                                 "[local][500]Fetch Users Error: "))
      << service.lines().at(1);
  EXPECT_TRUE(service.running());
}

TEST(Service, UnreachableBrokerEndsWithStatusTwo) {
  FakeManagement management(kHost, kManagementPort);
  ServiceProcess service = startService();
  EXPECT_EQ(service.awaitExit(20s), std::optional<int>(2));
  // The error's text, then where the broker is.
  const auto lines = service.lines();
  ASSERT_EQ(lines.size(), 5u) << service.output();
  EXPECT_TRUE(testing::isLogLine(lines[2], "[local][200]Sync Mac To DB"));
  // This line is compared whole, without isLogLine, because it carries no date and time.
  EXPECT_EQ(lines[3], "network Error : Connection refused");
  EXPECT_TRUE(testing::isLogLine(
      lines[4], std::string("[mqtt][500]Broker Connect Error: could not "
                            "connect to tcp://") +
                    kHost +
                    ":1883: check that it is reachable from this "
                    "host"))
      << lines[4];
}

TEST(Service, BrokerRefusingTheCredentialsEndsWithStatusTwo) {
  FakeManagement management(kHost, kManagementPort);
  // mosquitto refuses a wrong password with CONNACK code 5.
  testing::MosquittoBroker broker({.host = kHost,
                                   .port = kBrokerPort,
                                   .username = "nas-7",
                                   .password = "right"});
  ServiceProcess service =
      startService({"ZLK_NAS_IDENTIFIER=nas-7", "ZLK_NAS_ACCESS_KEY=wrong"});
  EXPECT_EQ(service.awaitExit(20s), std::optional<int>(2));
  // The refusal, then the settings that carry the credentials.
  const auto lines = service.lines();
  // The two lines of interest are counted from the end, so the number of lines before them does
  // not matter; the size check keeps the index in range.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "not Authorized");
  EXPECT_TRUE(testing::isLogLine(
      lines.back(),
      std::string("[mqtt][500]Broker Connect Error: tcp://") + kHost +
          ":1883 refused the connection (not Authorized): check "
          "ZLK_NAS_IDENTIFIER (the user name) and ZLK_NAS_ACCESS_KEY (the "
          "password)"))
      << lines.back();
}

TEST(Service, WholeJobThroughADeviceEvent) {
  // The log is declared before the broker that writes to its path, so it is also destroyed after
  // it.
  testing::BrokerLog broker_log;
  testing::MosquittoBroker broker(
      {.host = kHost, .port = kBrokerPort, .log_file = broker_log.path()});
  FakeManagement management(kHost, kManagementPort);
  // The pull gives x the devices aa:01 and aa:02; the event below replaces aa:02 with aa:03. The
  // router has session 7 for aa:02, and aa:01 and aa:03 online without a session. So one run must
  // kick 7 and log in the other two.
  management.answerList(
      {{"x", "pw-x", "2099-01-01 00:00:00", {"aa:01", "aa:02"}}});
  testing::FakeRouter router;
  testing::FakePortal portal(kHost, kPortalPort, &router);
  router.setOnlineHosts({{"aa:01", "10.0.0.1"}, {"aa:03", "10.0.0.3"}});
  router.setSessions({{7, "x", "aa:02", "10.0.0.2"}});
  // With 60 the schedule runs once an hour, at minute 0, so the run seen here normally comes from
  // the event.
  ServiceProcess service = startService(
      {"ZLK_NAS_IDENTIFIER=nas-7", "ZLK_NAS_ACCESS_KEY=key-7",
       "NAS_HTTP_ENDPOINT=" + router.endpoint(), "NAS_HTTP_USERNAME=admin",
       "NAS_HTTP_PASSWORD=router-secret", "EXECUTE_INTERVAL_MIN=60"});
  ASSERT_TRUE(service.awaitLine("[mqtt][200]Connected", 10s))
      << service.output();
  // The subscription is in place.
  ASSERT_TRUE(broker_log.awaitSubscriptionsAnswered("nas-7", 1))
      << service.output();

  testing::MqttPeer publisher(kHost, kBrokerPort);
  publisher.publish(
      "zlk_nas_events/nas-7",
      R"({"name":"x","password":"pw-x","expired_at":"2099-01-01 00:00:00",)"
      R"("mac":["aa:01","aa:03"]})");
  // This line ends the run, so the kicks and logins counted below are complete.
  ASSERT_TRUE(service.awaitLine("[local][200]Complete Check Auth Status", 20s))
      << service.output();
  EXPECT_EQ(service.countLines("[local][200]Kick User: x, Mac: aa:02"), 1u);
  EXPECT_THAT(router.kicked(), ::testing::ElementsAre(7));
  EXPECT_EQ(
      service.countLines("[local][200]Auth User: x, Mac: aa:01, IP: 10.0.0.1"),
      1u);
  EXPECT_EQ(
      service.countLines("[local][200]Auth User: x, Mac: aa:03, IP: 10.0.0.3"),
      1u);
  EXPECT_EQ(portal.logins().size(), 2u);
  // Secrets stay out of the log.
  const std::string output = service.output();
  // The last entry is the key the fake router holds at this moment, so it is read after the run,
  // not written as a constant.
  const std::vector<std::string> secrets = {"pw-x", "key-7", "router-secret",
                                            router.currentKey()};
  for (const std::string& secret : secrets) {
    EXPECT_EQ(output.find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace authsync
