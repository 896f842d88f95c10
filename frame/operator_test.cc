// The real executable as an operator uses it: its command line (the
// version, the help, the check of the settings and of the peers, a kick, the
// status of the running service), a sync asked for with SIGHUP (systemctl
// reload), its lines in the journal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "frame/service_fixture.h"
#include "testing/certificates.h"
#include "testing/eventually.h"
#include "testing/sockets.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFuture = "2099-01-01 00:00:00";

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kStatusPort = 19466;

class OperatorTest : public ServiceTest {
 protected:
  testing::ToolRun tool(std::vector<std::string> arguments,
                        std::vector<std::string> env) const {
    return testing::runTool(AUTHSYNC_LOOPBACK_EXECUTABLE, std::move(arguments),
                            std::move(env));
  }
  testing::ToolRun tool(std::vector<std::string> arguments) const {
    return tool(std::move(arguments), environment());
  }
};

// The texts of `service`'s lines from `from` on that contain one of
// `needles`, without date and time.
std::vector<std::string> linesOf(const testing::ServiceProcess& service,
                                 size_t from,
                                 std::initializer_list<const char*> needles) {
  std::vector<std::string> out;
  const auto lines = service.lines();
  for (size_t i = from; i < lines.size(); ++i) {
    for (const char* needle : needles) {
      if (lines[i].find(needle) != std::string::npos) {
        out.push_back(lines[i].substr(20));
        break;
      }
    }
  }
  return out;
}

// What must hold: SIGHUP makes a sync, with one line: a pull now, then a
// reconciliation run. Asked for again while one goes, it makes one more
// after it, however many times it was asked.
TEST_F(OperatorTest, SighupMakesASyncAndJoinsTheOnesAskedMeanwhile) {
  management_->answerList({{"x", "pw-x", kFuture, {"aa:01"}}});
  router_.setOnlineHosts({{"aa:01", "10.0.0.1"}});
  auto& service = start();
  const size_t from = service.lines().size();
  syncNow();
  const char* const kSync[] = {"Sync Asked For", "Fetch Users",
                               "Sync Mac To DB", "Complete Check Auth Status"};
  const auto sync =
      linesOf(service, from, {kSync[0], kSync[1], kSync[2], kSync[3]});
  EXPECT_EQ(sync, (std::vector<std::string>{
                      "[local][200]Sync Asked For (SIGHUP): a pull now, then a "
                      "reconciliation run",
                      "[zelkora][200]Fetch Users", "[local][200]Sync Mac To DB",
                      "[local][200]Complete Check Auth Status"}));
  EXPECT_EQ(portal_->logins().size(), 1u);

  // The next sync's pull is held; three more asks make one sync after it.
  management_->hang(true);
  const size_t asked_from = service.lines().size();
  service.kill(SIGHUP);
  ASSERT_TRUE(management_->server().awaitRequests(3, 10s));
  for (int i = 0; i < 3; ++i) service.kill(SIGHUP);
  // The asks wait, pending, before the pull is let go.
  ASSERT_TRUE(service.signalPending(SIGHUP));
  management_->hang(false);
  management_->release();
  ASSERT_TRUE(service.awaitLines("Complete Check Auth Status", 3, 20s))
      << service.output();
  // No further sync can come of them once the service waits for the next
  // SIGHUP with none pending.
  ASSERT_TRUE(testing::eventually([&] {
    return service.mainThreadAwaitsSignals() && !service.signalPending(SIGHUP);
  })) << service.output();
  EXPECT_EQ(linesOf(service, asked_from, {"Sync Asked For"}).size(), 2u)
      << service.output();
  EXPECT_TRUE(service.running());
}

// What must hold: --version and --help answer on standard output with
// status 0 and make no request; a wrong command line gets the usage on
// standard error and status 64.
TEST_F(OperatorTest, VersionHelpAndWrongArguments) {
  const testing::ToolRun version = tool({"--version"});
  EXPECT_EQ(version.status, 0);
  for (const std::string& part :
       {std::string("authsync 0.1.0\n"),
        "management service  http://" + std::string(kHost) + ":18080\n",
        "broker              tcp://" + std::string(kHost) + ":1883\n",
        "portal login        http://" + std::string(kHost) +
            ":18082/webradius\n",
        std::string("landing page        https://landing.authsync.test/\n"),
        std::string("libcurl "), std::string("OpenSSL "),
        std::string("libmosquitto ")}) {
    EXPECT_THAT(version.out, HasSubstr(part));
  }
  EXPECT_EQ(version.err, "");

  const testing::ToolRun help = tool({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* part :
       {"usage: authsync", "ZLK_NAS_IDENTIFIER", "ZLK_NAS_ACCESS_KEY",
        "NAS_HTTP_ENDPOINT", "NAS_HTTP_USERNAME", "NAS_HTTP_PASSWORD",
        "EXECUTE_INTERVAL_MIN", "AUTHSYNC_STATUS_LISTEN", "HTTP_PROXY",
        "ALL_PROXY", "SSL_CERT_FILE", "Exit statuses", "78"}) {
    EXPECT_THAT(help.out, HasSubstr(part));
  }

  const testing::ToolRun wrong = tool({"--frobnicate"});
  EXPECT_EQ(wrong.status, 64);
  EXPECT_EQ(wrong.out, "");
  EXPECT_THAT(wrong.err, HasSubstr("unknown argument \"--frobnicate\""));
  EXPECT_THAT(wrong.err, HasSubstr("usage: authsync"));
  EXPECT_EQ(management_->server().requestCount(), 0u);
  EXPECT_TRUE(router_.logins().empty());
}

// What must hold: --check reads the settings as the service does and says
// what follows from each, 78 when one is not right; an environment file in
// the units' format comes over the process's environment; no secret is
// printed, in any form.
TEST_F(OperatorTest, CheckReadsTheSettingsAsTheServiceDoes) {
  const Canaries c;
  auto env = environment();
  env[1] = "ZLK_NAS_ACCESS_KEY=" + c.access_key;
  env[4] = "NAS_HTTP_PASSWORD=" + c.router_pw;
  const testing::ToolRun fine = tool({"--check"}, env);
  EXPECT_EQ(fine.status, 0) << fine.out;
  EXPECT_THAT(fine.out, HasSubstr("ok       ZLK_NAS_IDENTIFIER=\"nas-7\": "));
  EXPECT_THAT(fine.out,
              HasSubstr("ok       ZLK_NAS_ACCESS_KEY=set (not shown): "));
  EXPECT_THAT(fine.out, HasSubstr("ok       EXECUTE_INTERVAL_MIN=\"\": no "
                                  "scheduled reconciliation, as asked"));

  const testing::TemporaryFolder folder;
  const std::string file = folder.write("shop.env",
                                        "# the router of the shop\n"
                                        "EXECUTE_INTERVAL_MIN=\"5m\"\n"
                                        "NAS_HTTP_ENDPOINT=192.168.1.1\n"
                                        "ZLK_NAS_ACCESS_KEY=\n");
  const testing::ToolRun wrong = tool({"--env-file", file, "--check"}, env);
  EXPECT_EQ(wrong.status, 78);
  EXPECT_THAT(wrong.out,
              HasSubstr("error    EXECUTE_INTERVAL_MIN=\"5m\": not a number "
                        "of minutes; no scheduled reconciliation\n"));
  EXPECT_THAT(wrong.out,
              HasSubstr("error    NAS_HTTP_ENDPOINT=\"192.168.1.1\": "
                        "not an http:// or https:// address"));
  EXPECT_THAT(wrong.out, HasSubstr("warning  ZLK_NAS_ACCESS_KEY=\"\": "));
  for (const testing::ToolRun* run : {&fine, &wrong}) {
    expectNoCanary(run->out + run->err, c);
  }
  const testing::ToolRun missing =
      tool({"--env-file", folder.path() + "/none.env", "--check"}, env);
  EXPECT_EQ(missing.status, 66);
  EXPECT_THAT(missing.err, HasSubstr("cannot read " + folder.path() +
                                     "/none.env: No such file or directory"));
}

// What must hold: --check --connect makes the device list pull, the router
// login and a subscription at the broker under an identifier of its own,
// says how each went, and changes nothing at any peer: no portal login, no
// kick, no session of the service's taken over. A router that refuses the
// password makes it 78; no secret is printed.
TEST_F(OperatorTest, CheckConnectTriesEachPeerAndChangesNothing) {
  const Canaries c;
  management_->answerList({{"x", c.account_pw, kFuture, {"aa:01", "aa:02"}},
                           {"y", "p", kFuture, {"aa:03"}}});
  router_.setOnlineHosts({{"aa:01", "10.0.0.1"}});
  router_.setSessions({{7, "x", "aa:01", "10.0.0.1"}});
  const auto env = withCanaries(c, environment());
  // The service runs meanwhile: the check must not take its session.
  auto& service = start(env);
  const testing::ToolRun run = tool({"--check", "--connect"}, env);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("management service: 200, 3 devices\n"));
  EXPECT_THAT(run.out, HasSubstr("router login at " + router_.endpoint() +
                                 "/Action/login: accepted\n"));
  EXPECT_THAT(run.out, HasSubstr("broker tcp://" + std::string(kHost) +
                                 ":1883: subscribed to zlk_nas_events/nas-7 "
                                 "as nas-7-check-"));
  EXPECT_TRUE(portal_->logins().empty());
  EXPECT_TRUE(router_.kicked().empty());
  EXPECT_EQ(service.countLines("Connect lost"), 0u) << service.output();
  // The service is still subscribed: an event reaches it.
  runOnce();

  router_.setLoginAnswer({200, R"({"Result":10001})", {}});
  const testing::ToolRun refused = tool({"--check", "--connect"}, env);
  EXPECT_EQ(refused.status, 78);
  EXPECT_THAT(refused.out, HasSubstr("/Action/login: refused (wrong password: "
                                     "result 10001)\n"));
  expectNoCanary(run.out + run.err + refused.out + refused.err, c);
}

// What must hold: kick <MAC> kicks each router session of the MAC and says
// which, status 0; a router that cannot be reached makes it 69.
TEST_F(OperatorTest, KickThrowsADeviceOffNow) {
  router_.setSessions({{7, "x", "aa:02", "10.0.0.2"},
                       {8, "x", "aa:02", "10.0.0.9"},
                       {9, "y", "aa:03", "10.0.0.3"}});
  const testing::ToolRun run = tool({"kick", "aa:02"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "kicked session 7\nkicked session 8\n");
  EXPECT_THAT(router_.kicked(), ::testing::ElementsAre(7, 8));
  const testing::ToolRun none = tool({"kick", "aa:09"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "no session of aa:09 at the router\n");

  auto env = environment();
  env[2] = "NAS_HTTP_ENDPOINT=http://" + std::string(kHost) + ":" +
           std::to_string(testing::unusedPort(kHost));
  const testing::ToolRun unreachable = tool({"kick", "aa:02"}, env);
  EXPECT_EQ(unreachable.status, 69);
  EXPECT_THAT(unreachable.err, HasSubstr("[local][500]Web Login Error: "));
}

// What must hold: status shows the running service's health and a table of
// its devices, and explains one, from its status endpoint; an endpoint that
// does not answer makes it 69.
TEST_F(OperatorTest, StatusShowsHealthAndDevices) {
  management_->answerList({{"x", "pw-x", kFuture, {"aa:01", "aa:02"}}});
  router_.setOnlineHosts({{"aa:01", "10.0.0.1"}});
  auto env = environment();
  env.push_back("AUTHSYNC_STATUS_LISTEN=" + std::string(kHost) + ":" +
                std::to_string(kStatusPort));
  start(env);
  runOnce();
  const testing::ToolRun run = tool({"status"}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("health: 200 (healthy)\n"));
  EXPECT_THAT(run.out, HasSubstr("  broker       connected, subscribed\n"));
  EXPECT_THAT(run.out, HasSubstr("devices: 2\n"));
  EXPECT_THAT(run.out, HasSubstr("MAC    NAME  ONLINE  AUTH  IP        LAST "
                                 "LOGIN\n"));
  EXPECT_THAT(run.out, HasSubstr("aa:01  x     yes     yes   10.0.0.1  "));
  EXPECT_THAT(run.out, HasSubstr("aa:02  x     no      no              -\n"));

  const testing::ToolRun one = tool({"status", "AA-01"}, env);
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_THAT(one.out, HasSubstr("aa:01\n  account      x\n"));
  EXPECT_THAT(one.out, HasSubstr("  so           online, and logged in by "
                                 "the service\n"));
  const testing::ToolRun unknown = tool({"status", "bb:01"}, env);
  EXPECT_THAT(unknown.out, HasSubstr("bb:01: not registered"));

  const testing::ToolRun elsewhere = tool(
      {"status", "--listen",
       std::string(kHost) + ":" + std::to_string(testing::unusedPort(kHost))},
      env);
  EXPECT_EQ(elsewhere.status, 69);
  EXPECT_THAT(elsewhere.err, HasSubstr("the status endpoint did not answer"));
}

// What must hold: with AUTHSYNC_STATUS_WEB_CONFIG the endpoint speaks TLS,
// asks for a client certificate and a login, and status reaches it with a
// CA file, a certificate and a credentials file; a login refused is 77, no
// certificate 69. SIGHUP reads the file anew: a wrong one is a line and no
// endpoint (never a plain one), a right one brings it back as it says.
TEST_F(OperatorTest, StatusReachesAnEndpointOverTlsWithALogin) {
  management_->answerList({{"x", "pw-x", kFuture, {"aa:01"}}});
  testing::CertificateAuthority ca("status root");
  const testing::TemporaryFolder folder;
  const testing::TlsIdentity server = ca.issue({.ip_addresses = {kHost}});
  const testing::TlsIdentity client = ca.issue({.dns_names = {"scraper"}});
  folder.write("status.crt", server.certificate_pem);
  folder.write("status.key", server.key_pem);
  const std::string roots = folder.write("roots.pem", ca.certificatePem());
  const std::string cert = folder.write("client.crt", client.certificate_pem);
  const std::string key = folder.write("client.key", client.key_pem);
  const std::string good = folder.write("good", "prometheus:secret\n");
  const std::string bad = folder.write("bad", "prometheus:Secret\n");
  // bcrypt of "secret", cost 4.
  const std::string users =
      "basic_auth_users:\n"
      "  prometheus: $2y$04$./4AzY25oArYwWEECtn07urOpEBA1AaDbf8V1xqfKmfMFGm6"
      "CuHWC\n";
  const std::string tls =
      "tls_server_config:\n  cert_file: status.crt\n  key_file: status.key\n"
      "  client_auth_type: RequireAndVerifyClientCert\n"
      "  client_ca_file: roots.pem\n";
  const std::string web = folder.write("web.yml", tls + users);
  auto env = environment();
  env.push_back("AUTHSYNC_STATUS_LISTEN=" + std::string(kHost) + ":" +
                std::to_string(kStatusPort));
  env.push_back("AUTHSYNC_STATUS_WEB_CONFIG=" + web);
  auto& service = start(env);
  runOnce();
  EXPECT_TRUE(
      service.awaitLine("[local][200]Status Web Config: " + web +
                            ": TLS (TLS12 to TLS13, client certificates: "
                            "RequireAndVerifyClientCert), basic auth (1 user)",
                        10s))
      << service.output();
  const std::vector<std::string> reach = {
      "status", "--ca-file", roots, "--cert-file", cert, "--key-file", key};
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> arguments = reach;
    arguments.insert(arguments.end(), more.begin(), more.end());
    return tool(arguments, env);
  };
  const testing::ToolRun run = with({"--credentials-file", good});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("health: 200 (healthy)\n"));
  EXPECT_THAT(run.out, HasSubstr("devices: 1\n"));
  const testing::ToolRun none = with({});
  EXPECT_EQ(none.status, 77);
  EXPECT_THAT(none.err, HasSubstr("asks for a login: give --credentials-file"));
  const testing::ToolRun wrong = with({"--credentials-file", bad, "aa:01"});
  EXPECT_EQ(wrong.status, 77);
  EXPECT_THAT(wrong.err, HasSubstr("refused the login of --credentials-file"));
  const testing::ToolRun no_cert =
      tool({"status", "--ca-file", roots, "--credentials-file", good}, env);
  EXPECT_EQ(no_cert.status, 69);
  for (const testing::ToolRun& r : {run, none, wrong, no_cert}) {
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("secret")));
  }

  // A wrong file at a reload: no endpoint at all.
  folder.write("web.yml", tls + "  min_version: TLS9\n" + users);
  service.kill(SIGHUP);
  EXPECT_TRUE(service.awaitLine(
      "[local][500]Status Web Config Error: " + web +
          ": tls_server_config.min_version: \"TLS9\" is not one of TLS10, "
          "TLS11, TLS12, TLS13",
      10s))
      << service.output();
  EXPECT_TRUE(testing::eventually([&] {
    return with({"--credentials-file", good}).status == 69 &&
           tool({"status", "--credentials-file", good}, env).status == 69;
  }));
  // Put right, as plain HTTP with the login.
  folder.write("web.yml", users);
  service.kill(SIGHUP);
  EXPECT_TRUE(service.awaitLine("[local][200]Status Web Config: " + web +
                                    ": plain HTTP, basic auth (1 user)",
                                10s))
      << service.output();
  EXPECT_TRUE(testing::eventually([&] {
    return tool({"status", "--credentials-file", good}, env).status == 0;
  }));
  EXPECT_EQ(tool({"status"}, env).status, 77);
  EXPECT_TRUE(service.running());
}

// What must hold: the names status shows come from the management
// service; a control character in one (a terminal's escape sequence) is
// written out, never sent to the operator's terminal.
TEST_F(OperatorTest, StatusWritesControlCharactersOut) {
  management_->answerList(
      {{"x\x1b]0;owned\x07\x1b[2J", "pw-x", kFuture, {"aa:01"}}});
  auto env = environment();
  env.push_back("AUTHSYNC_STATUS_LISTEN=" + std::string(kHost) + ":" +
                std::to_string(kStatusPort));
  start(env);
  runOnce();
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"status"},
        std::vector<std::string>{"status", "aa:01"}}) {
    SCOPED_TRACE(arguments.back());
    const testing::ToolRun run = tool(arguments, env);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(R"(x\x1b]0;owned\x07\x1b[2J)"));
    EXPECT_EQ(run.out.find_first_of("\x1b\x07"), std::string::npos);
  }
}

// What must hold: into the journal (JOURNAL_STREAM names standard error),
// each line starts with its priority, the text after it unchanged; to
// anything else, nothing changes.
TEST_F(OperatorTest, JournalPriorities) {
  auto env = environment();
  env[2] = "NAS_HTTP_ENDPOINT=http://" + std::string(kHost) + ":" +
           std::to_string(testing::unusedPort(kHost));
  env.push_back("JOURNAL_STREAM=<stderr>");
  auto& service = start(env);
  runOnce();
  for (const std::string& line : service.lines()) {
    EXPECT_TRUE(line.starts_with("<3>") || line.starts_with("<4>") ||
                line.starts_with("<6>"))
        << line;
  }
  const std::string output = service.output();
  EXPECT_TRUE(output.starts_with("<4>")) << output;
  EXPECT_THAT(output, HasSubstr(" [local][200]Config: EXECUTE_INTERVAL_MIN"));
  EXPECT_THAT(output, HasSubstr("\n<3>"));
  EXPECT_THAT(output, HasSubstr(" [local][500]Web Login Error: "));
  EXPECT_THAT(output, HasSubstr("\n<6>"));
  service_.reset();

  // Another stream named: lines as ever.
  env.back() = "JOURNAL_STREAM=1:1";
  auto& plain = start(env);
  for (const std::string& line : plain.lines()) {
    EXPECT_FALSE(line.starts_with("<")) << line;
  }
}

}  // namespace
}  // namespace authsync
