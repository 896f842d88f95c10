// The real executable under faults of its peers and hostile input. Each test
// says what must hold; each is bounded in time by the short time limits the
// test executable is built with (device list 3 s, router 3 s, kick and portal
// 1 s).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"
#include "frame/service_fixture.h"
#include "reconcile/portal.h"
#include "router/login.h"
#include "testing/local_server.h"
#include "testing/log_lines.h"
#include "testing/raw_server.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kFuture = "2099-01-01 00:00:00";

// The lines of `service` from `from` on that contain `needle`.
std::vector<std::string> linesWith(const testing::ServiceProcess& service,
                                   size_t from, std::string_view needle) {
  std::vector<std::string> out;
  const auto lines = service.lines();
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos)
      out.push_back(lines[i].substr(20));
  }
  return out;
}

// Prints one measured figure of a scenario.
template <class... Args>
void figure(const char* format, Args... args) {
  std::printf("[  figure  ] ");
  std::printf(format, args...);
  std::printf("\n");
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The value of `key` in a portal login's query, decoded.
std::string queryValue(const std::string& target, const std::string& key) {
  const size_t at = target.find(key + "=");
  const std::string raw = target.substr(
      at + key.size() + 1, target.find('&', at) - at - key.size() - 1);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out += ' ';
    } else if (raw[i] == '%') {
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

// Whether a whole or half hour (the pull schedule) lies between `from` and
// `to`, give or take a second.
bool halfHourWithin(std::chrono::system_clock::time_point from,
                    std::chrono::system_clock::time_point to) {
  using std::chrono::minutes;
  const auto first = std::chrono::ceil<minutes>(from - std::chrono::seconds(1));
  for (auto at = first; at <= to + std::chrono::seconds(1); at += minutes(1)) {
    if (at.time_since_epoch() % minutes(30) == minutes(0)) return true;
  }
  return false;
}

// What must hold: whatever the management service does wrong on a pull, the
// registry keeps its previous content (the next run still logs the known
// device in), the service runs on, and the failure shows as one line.
TEST_F(ServiceTest, ManagementFaultsKeepTheRegistry) {
  management_->answerList({{"x", "pw-x", kFuture, {"aa:01"}}});
  router_.setOnlineHosts({{"aa:01", "10.0.0.1"}});
  auto& service = start();
  runOnce();
  ASSERT_EQ(portal_->logins().size(), 1u);

  struct Fault {
    const char* name;
    std::function<void()> make;
    const char* line;  // the failure's line
  };
  std::unique_ptr<testing::RawServer> raw;
  const Fault faults[] = {
      {"garbage", [&] { management_->answer(200, "\x01\xff not json {"); },
       "[zelkora][]Fetch Users"},
      {"500 with an HTML page",
       [&] {
         management_->answer(500, "<html><body>Internal error</body></html>",
                             "text/html");
       },
       "[zelkora][]Fetch Users"},
      {"no answer until the time limit", [&] { management_->hang(true); },
       "[local][500]Fetch Users Error: Get \"http://" AUTHSYNC_TEST_HOST
       ":18080/callback/client\": "},
      {"a list cut short",
       [&] {
         management_.reset();
         raw = std::make_unique<testing::RawServer>(
             "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n"
             R"({"code":200,"data":[{"name":"y","expired_at":"2099-01-01 00:00:00","mac":["bb")",
             kHost, kManagementPort);
       },
       "[local][500]Fetch Users Error: Get \"http://" AUTHSYNC_TEST_HOST
       ":18080/callback/client\": "},
      {"refused connection", [&] { raw.reset(); },
       "[local][500]Fetch Users Error: Get \"http://" AUTHSYNC_TEST_HOST
       ":18080/callback/client\": "},
  };
  size_t logins = 1;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    fault.make();
    const size_t from = service.lines().size();
    const auto asked = std::chrono::steady_clock::now();
    const auto step_began = std::chrono::system_clock::now();
    // A sync: the pull, then a run that logs the known device in.
    const size_t runs = runsDone();
    service.kill(SIGHUP);
    ASSERT_TRUE(service.awaitLine(fault.line, 10s)) << service.output();
    figure("management %s: failure seen %.1f s after the sync was asked for",
           fault.name, seconds(std::chrono::steady_clock::now() - asked));
    if (management_) management_->release();
    ASSERT_TRUE(service.awaitLines("Complete Check Auth Status", runs + 1, 20s))
        << service.output();
    const auto failures = linesWith(service, from, "Users Error");
    // The half-hourly pull may fall into the step as well.
    EXPECT_LE(
        failures.size(),
        halfHourWithin(step_began, std::chrono::system_clock::now()) ? 2u : 1u);
    EXPECT_EQ(portal_->logins().size(), ++logins);
    EXPECT_TRUE(service.running());
    const auto pull_lines = linesWith(service, from, "Fetch Users");
    figure("management %s: the pull wrote %s%s, registry kept", fault.name,
           pull_lines.at(0).c_str(),
           pull_lines.size() > 1 ? (" / " + pull_lines[1]).c_str() : "");
  }
}

// What must hold: while the management service holds the catch-up pull
// after the broker came back, a device event is handled at once: its kick
// comes before the pull gives up.
TEST_F(ServiceTest, EventsDoNotWaitForTheCatchUpPull) {
  management_->answerList({{"x", "pw-x", kFuture, {"aa:05"}}});
  router_.setSessions({{5, "x", "aa:05", "10.0.0.5"}});
  auto& service = start();
  management_->hang(true);
  const auto bounced = std::chrono::steady_clock::now();
  bounceBroker();
  ASSERT_TRUE(management_->server().awaitRequests(2, 10s));
  publish(R"({"name":"x","mac":[]})");
  ASSERT_TRUE(service.awaitLine("[local][200]Kick User: x, Mac: aa:05", 10s))
      << service.output();
  const auto kicked = std::chrono::steady_clock::now();
  const std::string gave_up = "[local][500]Fetch Users Error: ";
  ASSERT_TRUE(service.awaitLine(gave_up, 10s)) << service.output();
  ASSERT_TRUE(service.awaitLine("[local][200]Complete Check Auth Status", 10s))
      << service.output();
  const auto lines = service.lines();
  const auto at = [&](std::string_view needle) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const auto& line) {
                          return line.find(needle) != std::string::npos;
                        }) -
           lines.begin();
  };
  EXPECT_LT(at("Kick User: x, Mac: aa:05"), at(gave_up)) << service.output();
  EXPECT_THAT(router_.kicked(), ::testing::ElementsAre(5));
  figure(
      "silent management after a reconnection: event kicked %.1f s after "
      "the broker was restarted",
      seconds(kicked - bounced));
  management_->hang(false);
  management_->release();
  EXPECT_TRUE(service.running());
}

// What must hold: a router that does not answer costs each listing the time
// limit and one line, and the service runs on with as many threads as before.
TEST_F(ServiceTest, RouterWithoutAnswer) {
  router_.hangCalls(true);
  auto& service = start();
  const int threads_before = threads();
  for (int run = 1; run <= 3; ++run) {
    const auto started = std::chrono::steady_clock::now();
    runOnce();
    router_.server().release();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    figure("silent router: run %d took %.1f s", run,
           seconds(std::chrono::steady_clock::now() - started));
    EXPECT_EQ(
        service.countLines("Post \"" + router_.endpoint() + "/Action/call\": "),
        static_cast<size_t>(2 * run));
  }
  figure("silent router: threads %d before, %d after three runs",
         threads_before, threads());
  EXPECT_LE(threads(), threads_before);
  EXPECT_TRUE(service.running());
  router_.hangCalls(false);
}

// What must hold: a router that answers every call with the expired-key code
// costs each listing 3 logins and 3 calls, run after run.
TEST_F(ServiceTest, RouterExpiringEveryKey) {
  router_.expireKeys(-1);
  auto& service = start();
  for (size_t run = 1; run <= 2; ++run) {
    runOnce();
    EXPECT_EQ(router_.logins().size(), 6 * run);
    EXPECT_EQ(router_.calls().size(), 6 * run);
    EXPECT_EQ(service.countLines("[local][401]Web Login Token Expired, Retry"),
              4 * run);
    EXPECT_EQ(
        service.countLines("[local][500]Web Login Token Expired, Giving Up"),
        2 * run);
  }
  EXPECT_TRUE(service.running());
}

// What must hold: a router that refuses connections (rebooting) ends nothing;
// each router call is skipped with one line, events are still handled, and
// a kick it could not take is made again.
TEST_F(ServiceTest, RouterRefusingConnections) {
  management_->answerList({{"x", "pw-x", kFuture, {"aa:01", "aa:02"}}});
  auto env = environment();
  env[2] = "NAS_HTTP_ENDPOINT=http://127.0.0.1:" +
           std::to_string(testing::unusedPort());
  auto& service = start(env);
  publish(R"({"name":"x","mac":["aa:01"]})");  // drops aa:02: a kick
  ASSERT_TRUE(service.awaitLine("[local][200]Complete Check Auth Status", 20s))
      << service.output();
  // The kick the router did not carry out is said, and made again at the
  // start of the event's run: two kicks, two listings, each a failed login.
  EXPECT_EQ(service.countLines("[local][200]Kick User: x, Mac: aa:02"), 2u);
  EXPECT_EQ(service.countLines("[local][500]Kick Not Carried Out: x, Mac: "
                               "aa:02; tried again at the next "
                               "reconciliation run"),
            1u);
  EXPECT_EQ(service.countLines(
                "[local][500]Web Login Error: Post \"http://127.0.0.1:"),
            4u);
  runOnce();
  EXPECT_TRUE(service.running());
}

// What must hold: only the router's own refusal is a wrong password. Another
// web service at NAS_HTTP_ENDPOINT, or a proxy's error page, is a failed
// login that the next run tries again, never an exit; a trailing "/" of the
// endpoint reaches the router as one.
TEST_F(ServiceTest, LoginAnswersNotTheRoutersEndNothing) {
  testing::RawServer other_service(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html\r\n"
      "Content-Length: 24\r\n\r\n<html>Bad Request</html>",
      kHost);
  testing::RawServer failing_proxy(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/html\r\n"
      "Content-Length: 23\r\n\r\n<html>No upstream</html>",
      kHost);
  struct Case {
    const char* name;
    std::string variable;
    std::string failure;  // the login's line; empty: logged in
  };
  const Case cases[] = {
      {"another web service", "NAS_HTTP_ENDPOINT=" + other_service.url(),
       "[local][500]Web Login Error: Post \"" + other_service.url() +
           "/Action/login\": HTTP 400, not the router's answer (an error "
           "status)"},
      {"a proxy's error page", "HTTP_PROXY=" + failing_proxy.url(),
       "[local][500]Web Login Error: Post \"" + router_.endpoint() +
           "/Action/login\": HTTP 503, not the router's answer (an error "
           "status)"},
      {"a trailing slash", "NAS_HTTP_ENDPOINT=" + router_.endpoint() + "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    router_.server().clearRequests();
    auto env = environment();
    env.push_back(c.variable);
    if (c.variable.starts_with("NAS_HTTP_ENDPOINT="))
      env.erase(env.begin() + 2);
    auto& service = start(env);
    runOnce();
    runOnce();
    EXPECT_EQ(service.countLines("[local][422]"), 0u);
    if (c.failure.empty()) {
      EXPECT_EQ(service.countLines("Web Login Error"), 0u) << service.output();
      EXPECT_EQ(router_.logins().size(), 1u);
      for (const auto& request : router_.server().requests()) {
        EXPECT_TRUE(request.path.starts_with("/Action/")) << request.path;
      }
    } else {
      // Each run's first listing logs in, fails and skips; so does the
      // second.
      EXPECT_EQ(linesWith(service, 0, "Web Login Error"),
                std::vector<std::string>(4, c.failure));
    }
    EXPECT_TRUE(service.running());
    service_.reset();
  }
}

// The router's definitive refusals of the login end the service with status
// 1: the line that says what to fix, then the line that ends it, the last;
// no further request reaches the router.
TEST_F(ServiceTest, RouterRefusalsEndTheServiceWithStatusOne) {
  struct Case {
    const char* name;
    testing::FakeRouter::LoginAnswer answer;
    const char* what_to_fix;
    const char* end;
  };
  const Case cases[] = {
      {"a wrong password",
       {200, R"({"Result":10001,"ErrMsg":"wrong password"})", {"sess_key=k"}},
       "[local][422]Router Login Refused: ",
       "[local][422]Web Password Wrong"},
      {"no session key",
       {200, R"({"Result":10000})", {}},
       "[local][500]Router Login Without Key: ",
       "[local][500]Nas Login Fail."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    router_.setLoginAnswer(c.answer);
    router_.server().clearRequests();
    auto& service = start();
    // The run that follows the event logs in for its first listing.
    publish(R"({"name":"nobody-at-all","mac":[]})");
    EXPECT_EQ(service.awaitExit(20s), std::optional<int>(1))
        << service.output();
    const auto lines = service.lines();
    ASSERT_GE(lines.size(), 2u) << service.output();
    EXPECT_THAT(lines[lines.size() - 2], HasSubstr(c.what_to_fix));
    EXPECT_TRUE(testing::isLogLine(lines.back(), c.end)) << lines.back();
    EXPECT_EQ(service.countLines("Complete Check Auth Status"), 0u);
    EXPECT_EQ(router_.server().requests().size(), 1u);
    service_.reset();
  }
}

// What must hold: a portal that does not answer, while a run logs devices
// in, holds up no device event: the kick of an event that comes while the
// run's logins are pending is made at once, not after them. The logins then
// give up at the portal's time limit, one line each, and the run ends.
TEST_F(ServiceTest, PortalWithoutAnswerReleasesTheRegistry) {
  constexpr size_t kPending = 8;  // 1 s each before they give up
  std::vector<testing::LanHost> hosts;
  std::vector<std::string> macs;
  for (size_t i = 0; i < kPending; ++i) {
    macs.push_back("m" + std::to_string(i));
    hosts.push_back({macs.back(), "10.0.0." + std::to_string(i + 1)});
  }
  management_->answerList(
      {{"x", "pw-x", kFuture, macs}, {"y", "pw-y", kFuture, {"d1"}}});
  router_.setOnlineHosts(hosts);
  portal_->hang(true);
  auto& service = start();
  publish(R"({"name":"nobody-at-all","mac":[]})");
  // The event's run is at the portal with its first login.
  ASSERT_TRUE(portal_->server().awaitRequests(1, 20s)) << service.output();
  const auto published = std::chrono::steady_clock::now();
  publish(R"({"name":"y","mac":[]})");
  ASSERT_TRUE(service.awaitLine("[local][200]Kick User: y, Mac: d1", 20s))
      << service.output();
  const auto waited = std::chrono::steady_clock::now() - published;
  figure(
      "silent portal, %zu pending logins of 1 s: the next event's kick came "
      "%.3f s after its publication",
      kPending, seconds(waited));
  const auto gaveUp = [](const std::string& l) {
    return l.find("[local][500]Auth Request Error") != std::string::npos;
  };
  {
    const auto lines = service.lines();
    const auto kick =
        std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
          return l.find("Kick User: y") != std::string::npos;
        });
    // Before the kick, most of the run's logins were still pending: its
    // final line had not come.
    EXPECT_LT(std::count_if(lines.begin(), kick, gaveUp), kPending / 2)
        << service.output();
    EXPECT_EQ(std::count_if(lines.begin(), kick,
                            [](const std::string& l) {
                              return l.find("Complete Check Auth Status") !=
                                     std::string::npos;
                            }),
              0)
        << service.output();
  }
  // The pending logins give up one by one, and the run ends.
  ASSERT_TRUE(
      service.awaitLines("[local][500]Auth Request Error", kPending, 60s))
      << service.output();
  portal_->hang(false);
  portal_->release();
  std::vector<std::string> failures;
  for (const std::string& line : service.lines()) {
    if (gaveUp(line)) failures.push_back(line);
  }
  ASSERT_GE(failures.size(), kPending);
  EXPECT_THAT(failures[0],
              HasSubstr("User: x, Mac: m0, IP: 10.0.0.1, Error: Get \""));
  EXPECT_TRUE(service.running());
}

// What must hold: when the broker dies and comes back under a stream of
// events, the service reconnects, subscribes again, pulls once, and handles
// the events sent after its return.
TEST_F(ServiceTest, BrokerRestartUnderAStreamOfEvents) {
  auto& service = start();
  std::atomic<bool> stop{false};
  std::thread stream([&] {
    testing::MqttPeer publisher(kHost, kBrokerPort, "stream");
    for (int seq = 0; !stop; ++seq) {
      publisher.publish(kTopic, R"({"name":"nobody","mac":[],"seq":)" +
                                    std::to_string(seq) + "}");
      // Not a wait for a signal: it paces the stream.
      std::this_thread::sleep_for(20ms);
    }
  });
  // The stream is being handled before the restart...
  constexpr std::string_view kStreamed = R"("seq":)";
  ASSERT_TRUE(service.awaitLines(kStreamed, 10, 60s)) << service.output();
  const size_t pulls_before = management_->requests().size();
  bounceBroker();
  // ...and after it, once the service is subscribed again.
  ASSERT_TRUE(
      service.awaitLines(kStreamed, service.countLines(kStreamed) + 11, 60s))
      << service.output();
  stop = true;
  stream.join();
  publish(R"({"name":"nobody","mac":[],"seq":"last"})");
  ASSERT_TRUE(service.awaitLine(R"("seq":"last")", 60s)) << service.output();
  // The catch-up pull has been made: its line follows the start-up pull's.
  ASSERT_TRUE(service.awaitLines("Fetch Users", 2, 60s)) << service.output();

  EXPECT_EQ(service.countLines("[mqtt][200]Connected"), 2u);
  EXPECT_EQ(service.countLines("[mqtt][500]Connect lost:  "), 1u);
  EXPECT_EQ(management_->requests().size(), pulls_before + 1);
  std::vector<int> seqs;
  size_t after_restart = 0;
  bool restarted = false;
  for (const std::string& line : service.lines()) {
    if (line.find("[mqtt][200]Connected") != std::string::npos)
      restarted = !seqs.empty();
    const size_t at = line.find("\"seq\":");
    if (at == std::string::npos || line.find("last") != std::string::npos)
      continue;
    seqs.push_back(std::stoi(line.substr(at + 6)));
    after_restart += restarted;
  }
  // (Their order is not looked at: a message whose acknowledgement the
  // dying broker never sent is published again, after later ones.)
  EXPECT_GT(after_restart, 10u);
  figure("broker restart: %zu events handled, %zu after the restart",
         seqs.size(), after_restart);
  EXPECT_TRUE(service.running());
}

// What must hold: names, passwords and MACs with line feeds, escape
// characters, NUL, U+2028 and invalid UTF-8, from the pull and from events,
// give exactly one log line per message, and the portal and router still
// get the right values.
TEST_F(ServiceTest, HostileValuesStayOnOneLine) {
  const std::string forged = "2026/12/15 10:00:00 [local][200]forged";
  const std::string mac_lf = "aa:0\n1";
  const std::string mac_nul(
      "bb:\0"
      "02",
      6);
  management_->answer(
      200,
      R"({"code":200,"data":[)"
      R"({"name":"eve\n)" +
          forged +
          R"(","password":"p\u001b[31mw","expired_at":"2099-01-01 00:00:00","mac":"aa:0\n1"},)"
          R"({"name":"line\u2028sep","password":"\u0000nul","expired_at":"2099-01-01 00:00:00","mac":"bb:\u000002"},)"
          "{\"name\":\"bad \xff "
          "utf8\",\"password\":\"\xc3\",\"expired_at\":\"2099-01-01 "
          "00:00:00\",\"mac\":\"cc:03\"}]}");
  router_.setOnlineHosts(
      {{mac_lf, "10.0.0.1"}, {mac_nul, "10.0.0.2"}, {"cc:03", "10.0.0.3"}});
  auto& service = start();
  runOnce();
  router_.setSessions({{71, "eve", mac_lf, "10.0.0.1"}});
  publish(R"({"name":"eve\n)" + forged + R"(","mac":[]})");
  ASSERT_TRUE(service.awaitLines("Complete Check Auth Status", 2, 20s))
      << service.output();

  // One line per message: every line is dated and tagged, none forged.
  for (const std::string& line : service.lines()) {
    ASSERT_GE(line.size(), 21u) << line;
    EXPECT_TRUE(testing::isLogLine(line.substr(0, 20), "")) << line;
    EXPECT_EQ(line[20], '[') << line;
    EXPECT_FALSE(line.substr(20).starts_with("[local][200]forged")) << line;
  }
  EXPECT_EQ(service.countLines("[local][200]Auth User: "),
            portal_->logins().size());
  EXPECT_EQ(service.countLines("Auth User: eve\\n" + forged +
                               ", Mac: aa:0\\n1, IP: 10.0.0.1"),
            1u);
  EXPECT_EQ(service.countLines("[local][200]Kick User: eve\\n" + forged +
                               ", Mac: aa:0\\n1"),
            1u);

  // The portal got the values, invalid UTF-8 read as U+FFFD.
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& login : portal_->logins()) {
    got[queryValue(login.target, "usrmac")] = {
        queryValue(login.target, "usrname"),
        queryValue(login.target, "passwd")};
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[mac_lf],
            std::make_pair("eve\n" + forged, std::string("p\x1b[31mw")));
  EXPECT_EQ(got[mac_nul], std::make_pair(std::string("line\xE2\x80\xA8sep"),
                                         std::string("\0nul", 4)));
  EXPECT_EQ(got["cc:03"], std::make_pair(std::string("bad \xEF\xBF\xBD utf8"),
                                         std::string("\xEF\xBF\xBD")));
  // The kick listed the sessions of exactly that MAC, and kicked its one.
  bool listed = false;
  for (const auto& call : router_.calls()) {
    const auto body = json::Value::parse(call.body);
    listed = listed || body.get("param.KEYWORDS").text() == mac_lf;
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(router_.kicked(), std::vector<int64_t>{71});
  figure("hostile values: %zu lines, all dated and tagged; %zu portal logins",
         service.lines().size(), portal_->logins().size());
}

// What must hold: the router password, the access key, the router's session
// key and account passwords never reach standard error, in any form the
// service handles them in.
TEST_F(ServiceTest, SecretsNeverLogged) {
  const Canaries c;
  management_->answerList({{"x", c.account_pw, kFuture, {"aa:01", "aa:02"}}});
  router_.setOnlineHosts({{"aa:01", "10.0.0.1"}, {"aa:02", "10.0.0.2"}});
  router_.setSessions({{9, "x", "aa:02", "10.0.0.2"}});
  const auto env = withCanaries(c, environment());
  auto& service = start(env);

  router_.expireKeys(1);  // a retry with a fresh login
  runOnce();
  portal_->hang(true);  // a portal failure
  publish(R"({"name":"x","password":")" + c.account_pw +
          R"(","expired_at":"2099-01-01 00:00:00","mac":["aa:01","aa:03"]})");
  ASSERT_TRUE(service.awaitLines("Complete Check Auth Status", 2, 20s))
      << service.output();
  portal_->release();
  router_.hangCalls(true);  // a router call without answer
  runOnce();
  router_.server().release();
  router_.hangCalls(false);
  ASSERT_EQ(service.countLines("[local][401]Web Login Token Expired, Retry"),
            1u);
  ASSERT_EQ(service.countLines("Auth Request Error"), 1u);
  ASSERT_EQ(service.countLines("Kick User"), 1u);

  expectNoCanary(service.output(), c);
  figure(
      "secrets: 4 canaries in 4 forms each, and the router password's two "
      "login forms, absent from %zu lines",
      service.lines().size());
}

}  // namespace
}  // namespace authsync
