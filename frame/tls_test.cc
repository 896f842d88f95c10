// The real executable over HTTPS, as production reaches the management
// service and the portal: built with https:// addresses, against local peers
// that present certificates of a throwaway authority the test makes, which
// the service is told to trust through SSL_CERT_FILE (or SSL_CERT_DIR).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frame/service_fixture.h"
#include "testing/certificates.h"
#include "testing/fake_management.h"
#include "testing/fake_portal.h"
#include "testing/proxies.h"
#include "testing/raw_server.h"
#include "testing/sockets.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using testing::CertificateAuthority;
using ::testing::HasSubstr;
using testing::TlsIdentity;

constexpr const char* kFuture = "2099-01-01 00:00:00";

class HttpsTest : public ServiceTest {
 protected:
  HttpsTest()
      : ca_("authsync test root"),
        roots_file_(folder_.write("roots.pem", ca_.certificatePem())),
        trusted_(ca_.issue({.ip_addresses = {kHost}})) {
    // The plain peers make room for the HTTPS ones on the same ports.
    management_.reset();
    portal_.reset();
  }

  // The service goes first: a peer that stops waits for the connections a
  // client keeps idle.
  ~HttpsTest() override { service_.reset(); }

  // The peers' environment, trusting the test's authority besides the
  // system's roots.
  std::vector<std::string> tlsEnvironment() const {
    std::vector<std::string> env = environment();
    env.push_back("SSL_CERT_FILE=" + roots_file_);
    return env;
  }

  void serveList(const TlsIdentity& identity,
                 const std::vector<testing::Account>& accounts) {
    https_management_.reset();
    https_management_ = std::make_unique<testing::FakeManagement>(
        kHost, kManagementPort, identity, 1s);
    https_management_->answerList(accounts);
  }
  void servePortal(const TlsIdentity& identity,
                   std::chrono::seconds keep_alive = 1s) {
    https_portal_.reset();
    https_portal_ = std::make_unique<testing::FakePortal>(
        kHost, kPortalPort, identity, &router_, keep_alive);
  }

  // The portal's address as the service names it in its lines.
  static std::string portalUrl() {
    return std::string("https://") + kHost + ":" + std::to_string(kPortalPort) +
           "/webradius";
  }
  static std::string listUrl() {
    return std::string("https://") + kHost + ":" +
           std::to_string(kManagementPort) + "/callback/client";
  }

  testing::TemporaryFolder folder_;
  CertificateAuthority ca_;
  const std::string roots_file_;
  const TlsIdentity trusted_;
  std::unique_ptr<testing::FakeManagement> https_management_;
  std::unique_ptr<testing::FakePortal> https_portal_;
};

// A certificate of the trusted authority for the peer's address: the pull
// and the portal logins go through, and the portal logins of two runs share
// one connection and one TLS handshake.
TEST_F(HttpsTest, TrustedCertificateAndOneConnectionForAllLogins) {
  const std::vector<std::string> macs = {"aa:01", "aa:02", "aa:03", "aa:04",
                                         "aa:05"};
  std::vector<testing::LanHost> hosts;
  for (size_t i = 0; i < macs.size(); ++i) {
    hosts.push_back({macs[i], "10.0.0." + std::to_string(i + 1)});
  }
  serveList(trusted_, {{"x", "pw-x", kFuture, macs}});
  // Idle connections stay open longer than the gap between two runs.
  servePortal(trusted_, 30s);
  router_.setOnlineHosts(hosts);
  auto& service = start(tlsEnvironment());
  EXPECT_EQ(service.countLines("[zelkora][200]Fetch Users"), 1u);
  EXPECT_EQ(service.countLines("[local][200]Sync Mac To DB"), 1u);
  EXPECT_EQ(https_management_->server().handshakesDone(), 1u);

  runOnce();
  router_.setSessions({});  // the router forgot them: logged in again
  runOnce();

  const auto logins = https_portal_->logins();
  ASSERT_EQ(logins.size(), 2 * macs.size()) << service.output();
  EXPECT_EQ(service.countLines("[local][200]Auth User: x, Mac: aa:0"),
            2 * macs.size());
  EXPECT_EQ(service.countLines("Auth Request Error"), 0u);
  std::set<int> connections;
  for (const auto& login : logins) connections.insert(login.remote_port);
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_EQ(https_portal_->server().handshakesBegun(), 1u);
  EXPECT_EQ(https_portal_->server().handshakesDone(), 1u);
  std::printf(
      "[  figure  ] %zu portal logins over HTTPS in two runs: %zu "
      "connection(s), %zu TLS handshake(s)\n",
      logins.size(), connections.size(),
      https_portal_->server().handshakesDone());
}

// A folder of trusted certificates by hashed name, as SSL_CERT_DIR names
// one, serves as well as a file.
TEST_F(HttpsTest, TrustedCertificateFromFolder) {
  const std::string roots = folder_.path() + "/roots";
  std::filesystem::create_directory(roots);
  std::filesystem::copy_file(
      roots_file_, roots + "/" + testing::hashedFileName(ca_.certificatePem()));
  serveList(trusted_, {{"x", "pw-x", kFuture, {"aa:01"}}});
  servePortal(trusted_);
  router_.setOnlineHosts({{"aa:01", "10.0.0.1"}});
  auto env = environment();
  env.push_back("SSL_CERT_DIR=" + roots);
  auto& service = start(env);
  EXPECT_EQ(service.countLines("[zelkora][200]Fetch Users"), 1u)
      << service.output();
  runOnce();
  EXPECT_EQ(https_portal_->logins().size(), 1u) << service.output();
  EXPECT_EQ(service.countLines("[local][200]Auth User: x, Mac: aa:01"), 1u);
}

// A certificate the service must not trust: the pull fails with its line
// and keeps the registry; the portal login fails with its line and never
// reaches the portal (no request, no session at the router), and the next
// run tries the device again. Each failure names its cause.
//
// The service never gets a connection to these peers, so none it keeps idle
// is reused when one peer follows another on the same port.
TEST_F(HttpsTest, UntrustedCertificatesFailAndChangeNothing) {
  CertificateAuthority unknown("some other root");
  struct Case {
    const char* name;
    TlsIdentity identity;
    const char* cause;  // libcurl's words for it
  };
  const Case cases[] = {
      {"unknown issuer", unknown.issue({.ip_addresses = {kHost}}),
       "unable to get local issuer certificate"},
      {"another host", ca_.issue({.dns_names = {"portal.elsewhere.test"}}),
       "no alternative certificate subject name matches target host name"},
      {"expired",
       ca_.issue(
           {.ip_addresses = {kHost}, .valid_from = -48h, .valid_until = -24h}),
       "certificate has expired"},
  };

  // The start-up pull fails as well, and the service runs on; a device
  // event registers the device.
  serveList(cases[0].identity, {});
  servePortal(cases[0].identity);
  router_.setOnlineHosts({{"aa:01", "10.0.0.1"}});
  auto& service = start(tlsEnvironment());
  ASSERT_EQ(service.countLines("[local][500]Fetch Users Error: "), 1u)
      << service.output();
  publish(R"({"name":"x","password":"pw-x","expired_at":")" +
          std::string(kFuture) + R"(","mac":["aa:01"]})");
  ASSERT_TRUE(service.awaitLine("Complete Check Auth Status", 20s))
      << service.output();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty list: it would empty the registry if it were read.
    serveList(c.identity, {});
    servePortal(c.identity);
    const size_t from = service.lines().size();
    syncNow();  // a pull, then a run

    const auto lines = service.lines();
    std::vector<std::string> pulls, portal;
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find("Fetch Users") != std::string::npos ||
          lines[i].find("Sync Mac To DB") != std::string::npos) {
        pulls.push_back(lines[i]);
      }
      if (lines[i].find("Auth User") != std::string::npos ||
          lines[i].find("Auth Request Error") != std::string::npos) {
        portal.push_back(lines[i]);
      }
    }
    ASSERT_EQ(pulls.size(), 1u) << service.output();
    EXPECT_THAT(pulls[0], HasSubstr(c.cause));
    // The registry kept the device: the run tried to log it in.
    ASSERT_EQ(portal.size(), 1u) << service.output();
    EXPECT_THAT(portal[0],
                HasSubstr("[local][500]Auth Request Error, User: x, Mac: "
                          "aa:01, IP: 10.0.0.1, Error: Get \"" +
                          portalUrl() + "\": "));
    EXPECT_THAT(portal[0], HasSubstr(c.cause));
    // Both were reached, and the service ended the connection before it
    // sent anything (libcurl checks the host name after the handshake).
    EXPECT_GE(https_management_->server().handshakesBegun(), 1u);
    EXPECT_EQ(https_management_->server().requestCount(), 0u);
    EXPECT_GE(https_portal_->server().handshakesBegun(), 1u);
    EXPECT_EQ(https_portal_->server().requestCount(), 0u);
    EXPECT_TRUE(router_.sessions().empty());
    EXPECT_TRUE(service.running());
  }

  // Still registered: a trusted portal gets its login.
  servePortal(trusted_);
  runOnce();
  ASSERT_EQ(https_portal_->logins().size(), 1u) << service.output();
  EXPECT_EQ(service.countLines("[local][200]Auth User: x, Mac: aa:01"), 1u);
  EXPECT_EQ(router_.sessions().size(), 1u);
}

// What must hold: a user and password written in a proxy variable or in
// NAS_HTTP_ENDPOINT reach no line, in any form the service handles secrets
// in, whatever the proxy does: a scheme nothing speaks, an address that
// does not parse, nothing answering, a 407. HTTP_PROXY carries the router's
// requests, HTTPS_PROXY the pull and the portal logins, ALL_PROXY the broker
// connection (an unusable one means a direct connection; one that fails
// ends the first connection, status 2).
TEST_F(HttpsTest, ProxyCredentialsNeverLogged) {
  const std::string user = "proxy-user-canary";
  const std::string password = "proxy&pw=canary-5";
  const std::string at = user + ":" + password + "@";
  const std::string nothing =
      std::string(kHost) + ":" + std::to_string(testing::unusedPort(kHost));
  testing::RawServer refusing(
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n",
      kHost);
  testing::SocksPeer socks(testing::SocksPeer::Mode::kRefuse, kHost);
  const std::string socks_at =
      "socks5://" + at + socks.host() + ":" + std::to_string(socks.port());
  struct Case {
    const char* name;
    std::vector<std::string> env;
    // The exit status the case ends with; none: the service runs on.
    std::optional<int> exit_status = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"HTTP_PROXY, a scheme nothing speaks",
       {"HTTP_PROXY=ftp://" + at + nothing}},
      {"HTTP_PROXY, no address", {"HTTP_PROXY=http://" + at + "[bad"}},
      {"HTTP_PROXY, nothing answers", {"HTTP_PROXY=http://" + at + nothing}},
      {"HTTP_PROXY, 407", {"HTTP_PROXY=" + refusing.url().insert(7, at)}},
      {"HTTPS_PROXY, a scheme nothing speaks",
       {"HTTPS_PROXY=ftp://" + at + nothing}},
      {"HTTPS_PROXY, a port out of range",
       {"HTTPS_PROXY=http://" + at + kHost + ":99999"}},
      {"HTTPS_PROXY, nothing answers", {"HTTPS_PROXY=http://" + at + nothing}},
      {"HTTPS_PROXY, 407", {"HTTPS_PROXY=" + refusing.url().insert(7, at)}},
      {"ALL_PROXY, a scheme nothing speaks",
       {"all_proxy=1", "ALL_PROXY=ftp://" + at + nothing}},
      {"ALL_PROXY, no address",
       {"all_proxy=1", "ALL_PROXY=socks5://" + at + "[bad"}},
      {"ALL_PROXY, nothing answers",
       {"all_proxy=1", "ALL_PROXY=socks5://" + at + nothing},
       2},
      {"ALL_PROXY, refused", {"all_proxy=1", "ALL_PROXY=" + socks_at}, 2},
      {"NAS_HTTP_ENDPOINT, nothing answers",
       {"NAS_HTTP_ENDPOINT=http://" + at + nothing}},
  };
  router_.setOnlineHosts({{"aa:01", "10.0.0.1"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = tlsEnvironment();
    for (const std::string& variable : c.env) {
      const std::string name = variable.substr(0, variable.find('='));
      std::erase_if(
          env, [&](const std::string& v) { return v.starts_with(name + "="); });
      env.push_back(variable);
    }
    testing::ServiceProcess service(AUTHSYNC_LOOPBACK_EXECUTABLE, env);
    if (c.exit_status != 2) {
      ASSERT_TRUE(service.awaitLine("[mqtt][200]Connected", 20s))
          << service.output();
      publish(R"({"name":"x","password":"pw-x","expired_at":")" +
              std::string(kFuture) + R"(","mac":["aa:01"]})");
    }
    if (c.exit_status) {
      EXPECT_EQ(service.awaitExit(20s), c.exit_status) << service.output();
    } else {
      ASSERT_TRUE(service.awaitLine("Complete Check Auth Status", 20s))
          << service.output();
    }
    const std::string output = service.output();
    for (const std::string& secret :
         {user, password, formEncode({{"k", {password}}}).substr(2),
          base64(user + ":" + password)}) {
      EXPECT_EQ(output.find(secret), std::string::npos) << secret << " in:\n"
                                                        << output;
    }
  }
}

}  // namespace
}  // namespace authsync
