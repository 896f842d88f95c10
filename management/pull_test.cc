/*
 * Runs device list pulls against scripted answers and checks what the registry then holds, what
 * was logged and how the pull was counted. A test first shapes the answer, through the fake
 * management service or by pointing config_.managementApiBase at a raw server or a silent port,
 * then calls pull(), which works on the fixture's own registry, log and stats. Answers that must
 * end the process run in a child process instead, because pull() expects an ok status.
 */
#include "management/pull.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/process.h"
#include "reconcile/reconcile_test_fixture.h"
#include "testing/log_lines.h"
#include "testing/raw_server.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using testing::Account;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A pull against a fake management service, with the log in memory, on the
// manual clock: the registry judges expiry against it. The time limit of a
// pull is libcurl's, on the system's time.
class PullTest : public ::testing::Test, protected ReconcileParts {
 protected:
  PullTest() {
    config_.nas_identifier = "nas-7";
    config_.nas_access_key = "key-7";
    // Bounds the wait in NoResponseKeepsTheRegistry, where the service holds the request and only
    // this limit ends the pull.
    config_.limits.device_list = 2s;
  }
  // Builds a new DeviceListPull on each call, with no kicks passed, so these pulls kick nothing.
  // The status is ok even when the fetch fails; only a refused credential or an unusable address
  // gives a fatal one.
  void pull() {
    EXPECT_TRUE(DeviceListPull(config_, http_, db_, log_, stats_)
                    .syncNasClients()
                    .ok());
  }

  std::vector<std::string> logLines() const { return log_.messages(); }

  // MAC -> name of every record.
  std::map<std::string, std::string> records() {
    // Sorted by MAC in byte order, so "M2" comes before "m1", and whole contents compare equal
    // whatever order the registry lists them in.
    std::map<std::string, std::string> out;
    for (const auto& [key, device] : registryContents(db_))
      out[key] = device.Name;
    return out;
  }

  // Stores one record that no list in these tests names: after a pull, old:mac still being there
  // means the registry was kept, and its absence means it was replaced.
  void seed() {
    (void)db_.updateRegistry([](RegistryTx& tx) {
      return tx.putDevice(
          {.Name = "old", .Mac = "old:mac", .ExpiredAt = kFuture});
    });
  }

  using Records = std::map<std::string, std::string>;
};

TEST_F(PullTest, SendsTheRequestWithItsTwoHeaders) {
  pull();
  const auto requests = management_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/callback/client");
  EXPECT_EQ(requests[0].header("Identifier"), "nas-7");
  EXPECT_EQ(requests[0].header("Access-Key"), "key-7");
}

TEST_F(PullTest, EmptyConfigurationSendsEmptyHeaders) {
  // A raw server shows the request's exact bytes, so the test can see that both headers go out
  // with nothing after the colon instead of being left out. Its Content-Length of 22 is the exact
  // size of the body, so the answer counts as complete.
  testing::RawServer peer(
      "HTTP/1.1 200 OK\r\nContent-Length: "
      "22\r\n\r\n{\"code\":200,\"data\":[]}");
  config_.managementApiBase = peer.url();
  config_.nas_identifier.clear();
  config_.nas_access_key.clear();
  pull();
  const std::string request = peer.requests().at(0);
  EXPECT_EQ(request.rfind("GET /callback/client HTTP/1.1\r\n", 0), 0u)
      << request;
  EXPECT_NE(request.find("\r\nIdentifier:\r\nAccess-Key:\r\n"),
            std::string::npos)
      << request;
  EXPECT_THAT(logLines(), ElementsAre("[zelkora][200]Fetch Users",
                                      "[local][200]Sync Mac To DB"));
}

TEST_F(PullTest, ReplacesTheRegistryWithTheList) {
  seed();
  // The HTTP status is 500 on purpose: the body's code decides, and the string "200" counts like
  // the number. The four accounts give their MACs as a string, as an array, not at all, and as an
  // array that repeats another account's m3.
  management_.answer(
      500,
      R"({"code":"200","data":[)"
      R"({"name":"a","password":"pa","expired_at":"2099-01-01 00:00:00","mac":"m1"},)"
      R"({"name":"b","password":"pb","expired_at":"2099-01-01 00:00:00","mac":["m2","M2","m3"]},)"
      R"({"name":"c","password":"pc","expired_at":"2099-01-01 00:00:00"},)"
      R"({"name":"d","password":"pd","expired_at":"2099-01-01 00:00:00","mac":["m3"]}]})");
  pull();
  // m3 belongs to d, the later of the two accounts that list it. m2 and M2 differ in letter case
  // and stay two records, and c, which has no MAC, leaves none.
  EXPECT_EQ(records(),
            (Records{{"M2", "b"}, {"m1", "a"}, {"m2", "b"}, {"m3", "d"}}));
  (void)db_.updateRegistry([](RegistryTx& tx) {
    // A record made from the list starts without session state: Auth and Online are false and IP
    // is empty, while the password and expiry are the account's.
    EXPECT_EQ(*tx.getDevice("m1"),
              (Device{.Auth = false,
                      .Online = false,
                      .Name = "a",
                      .IP = "",
                      .Mac = "m1",
                      .Password = "pa",
                      .ExpiredAt = "2099-01-01 00:00:00"}));
    return RegistryStatus::kOk;
  });
  EXPECT_THAT(logLines(), ElementsAre("[zelkora][200]Fetch Users",
                                      "[local][200]Sync Mac To DB"));
}

// An empty list with code 200 is a complete answer, so it clears the registry, unlike the failed
// answers below, which keep it.
TEST_F(PullTest, EmptyListEmptiesTheRegistry) {
  seed();
  management_.answer(200, R"({"code":200,"data":[]})");
  pull();
  EXPECT_EQ(records(), Records{});
  EXPECT_THAT(logLines(), ElementsAre("[zelkora][200]Fetch Users",
                                      "[local][200]Sync Mac To DB"));
}

TEST_F(PullTest, BadExpiryIsLoggedAndTheRestIsStored) {
  // "soon" does not parse as a time, so m1 is left out and logged, and the sync still completes
  // with m2.
  management_.answerList(
      {{"a", "p", "soon", {"m1"}}, {"b", "p", kFuture, {"m2"}}});
  pull();
  EXPECT_EQ(records(), (Records{{"m2", "b"}}));
  EXPECT_THAT(logLines(),
              ElementsAre("[zelkora][200]Fetch Users",
                          "[local][500]Bad Expiry, Mac: m1, ExpiredAt: soon",
                          "[local][200]Sync Mac To DB"));
}

// One answer that holds no usable list, and the single log line it must give. The line's second
// brackets carry the body's code, not the HTTP status, and are empty when the body yields none:
// the 502 page logs [].
struct FailureCase {
  const char* name;
  int status;
  const char* body;
  const char* line;
};

TEST_F(PullTest, AnswersWithoutAGoodListKeepTheRegistry) {
  const FailureCase cases[] = {
      {"not JSON", 200, "<html>Bad Gateway</html>", "[zelkora][]Fetch Users"},
      {"other code", 200, R"({"code":500,"data":[]})",
       "[zelkora][500]Fetch Users"},
      {"no code", 200, R"({"data":[{"name":"x","mac":"m"}]})",
       "[zelkora][]Fetch Users"},
      {"error page", 502, "<html><body>502</body></html>",
       "[zelkora][]Fetch Users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed();
    management_.answer(c.status, c.body);
    // The log grows from case to case, so each case counts only its own lines. Exactly one new
    // line also shows that no sync was logged.
    const size_t before = logLines().size();
    pull();
    EXPECT_EQ(records(), (Records{{"old:mac", "old"}}));
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), c.line);
  }
}

TEST_F(PullTest, ListCutShortKeepsTheRegistry) {
  seed();
  // The header promises 500 bytes, but the body stops early, inside the array. The one account in
  // it is whole, yet it must not be stored: an incomplete list would otherwise drop the accounts
  // that were still to come.
  testing::RawServer peer(
      "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n"
      R"({"code":200,"data":[{"name":"a","mac":"m1","expired_at":"2099-01-01 00:00:00"},)");
  config_.managementApiBase = peer.url();
  pull();
  EXPECT_EQ(records(), (Records{{"old:mac", "old"}}));
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[zelkora][200]Fetch Users");
  EXPECT_THAT(lines[1], HasSubstr("[local][500]Fetch Users Error: Get \""));
}

TEST_F(PullTest, NoResponseKeepsTheRegistry) {
  seed();
  // Two ways to get no answer: first a port where nothing listens, then a service that holds the
  // request. Each must leave one error line with the same beginning.
  config_.managementApiBase =
      "http://127.0.0.1:" + std::to_string(testing::unusedPort());
  pull();
  management_.hang(true);
  config_.managementApiBase = management_.baseUrl();
  pull();  // the time limit ends it
  management_.release();
  EXPECT_EQ(records(), (Records{{"old:mac", "old"}}));
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_THAT(
        line,
        HasSubstr("[local][500]Fetch Users Error: Get \"http://127.0.0.1:"));
  }
}

// The process that ends writes its log to standard error, where the death
// test reads it; it runs the test afresh, so no lock of another thread is
// inherited half held.
class PullDeathTest : public PullTest {
 protected:
  // clock_ comes from a base class, which is constructed before to_stderr_, so the logger can be
  // given it here.
  PullDeathTest() : to_stderr_(clock_, nullptr, STDERR_FILENO) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  // Call this only inside EXPECT_EXIT, since endProcess() ends the process it runs in.
  void pullLoggingToStderr() {
    endProcess(DeviceListPull(config_, http_, db_, to_stderr_, stats_)
                   .syncNasClients(),
               to_stderr_);
  }
  Logger to_stderr_;
};

TEST_F(PullDeathTest, RefusedCredentialsEndTheProcess) {
  // In the threadsafe style the child runs the test again from its start, so the answer is set up
  // there too.
  management_.answer(200, R"({"code":42207,"msg":"wrong"})");
  EXPECT_EXIT(
      pullLoggingToStderr(), ::testing::ExitedWithCode(1),
      testing::textRegex("[zelkora][42207]Fetch Users\n") + ".*" +
          testing::textRegex("[zelkora][422]Nas Identifier/AccessKey Wrong\n"));
}

TEST_F(PullDeathTest, UnusableAddressEndsTheProcess) {
  // Text that is no URL is fatal, whereas a well-formed address that nobody answers only keeps the
  // registry.
  config_.managementApiBase = "not a url";
  EXPECT_EXIT(pullLoggingToStderr(), ::testing::ExitedWithCode(1),
              testing::textRegex("[local][500]Init Request Error\n"));
}

}  // namespace
}  // namespace authsync

namespace authsync {
namespace {

// Each pull is counted once, by what became of the registry: synced, kept
// for want of a whole answer, or refused by the answer's code; only a sync
// moves the last sync's time.
TEST_F(PullTest, OutcomesAreCounted) {
  testing::RawServer cut(
      "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n"
      R"({"code":200,"data":[{"name":"a","mac":"m1","expired_at":"2099-01-01 00:00:00"},)");
  const std::string served = management_.baseUrl();
  const std::string silent =
      "http://127.0.0.1:" + std::to_string(testing::unusedPort());
  struct Case {
    const char* name;
    std::string base;
    const char* body;  // the management service's answer
    Ticker counted;
  };
  // A whole answer without a usable list counts as refused, even when it is not JSON; a cut or
  // absent one counts as kept. The synced case comes first, so the later ones check that a time
  // already set does not move.
  const Case cases[] = {
      {"a list", served, R"({"code":200,"data":[]})", Ticker::kPullsSynced},
      {"another code", served, R"({"code":500,"data":[]})",
       Ticker::kPullsRefused},
      {"not JSON", served, "<html>Bad Gateway</html>", Ticker::kPullsRefused},
      {"a list cut short", cut.url(), "", Ticker::kPullsKept},
      {"no answer", silent, "", Ticker::kPullsKept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.managementApiBase = c.base;
    // Has no effect on the last two cases, whose address leads elsewhere.
    management_.answer(200, c.body);
    const StatsSnapshot before = stats_.snapshot();
    pull();
    const StatsSnapshot after = stats_.snapshot();
    for (const Ticker t :
         {Ticker::kPullsSynced, Ticker::kPullsKept, Ticker::kPullsRefused}) {
      // Checks all three tickers, so a pull counted twice or under a second outcome fails too.
      EXPECT_EQ(after.ticker(t) - before.ticker(t), t == c.counted ? 1u : 0u)
          << static_cast<int>(t);
    }
    if (c.counted == Ticker::kPullsSynced) {
      EXPECT_TRUE(after.last_sync);
      EXPECT_NE(after.last_sync, before.last_sync);
    } else {
      EXPECT_EQ(after.last_sync, before.last_sync);
    }
    // The gauge must come back to zero after failed pulls as well as after a sync.
    EXPECT_EQ(after.gauge(Gauge::kPullsInProgress), 0);
  }
}

}  // namespace
}  // namespace authsync
