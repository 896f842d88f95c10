#include "router/router_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router/login.h"
#include "testing/captured_log.h"
#include "testing/fake_router.h"
#include "testing/log_lines.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeRouter;
using ::testing::HasSubstr;

class RouterClientTest : public ::testing::Test {
 protected:
  RouterClientTest() : log_(clock_) {
    config_.nas_http_endpoint = router_.endpoint();
    config_.nas_http_username = "admin";
    config_.nas_http_password = "secret";
    config_.limits.kick = 500ms;
    config_.limits.router_listing = 2s;
  }

  // The texts of the rows a listing hands on.
  std::vector<std::string> rowsOf(const json::Map& param) {
    std::vector<std::string> rows;
    client_.callRouter(
        "show", "ppp_online", param,
        [&](json::Value row) { rows.push_back(row.text()); },
        config_.limits.router_listing);
    return rows;
  }

  FakeRouter router_;
  RealClock clock_;
  testing::CapturedLog log_;
  Config config_;
  HttpClient http_;
  RouterClient client_{config_, http_, log_};
};

TEST_F(RouterClientTest, LogsInOnceAndReusesTheKey) {
  const auto key = client_.getRouterSessKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, router_.currentKey());
  EXPECT_EQ(client_.getRouterSessKey(), key);
  const auto logins = router_.logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body, loginBody("admin", "secret"));
  EXPECT_EQ(logins[0].header("Content-Type"), "application/json");
  EXPECT_EQ(logins[0].headerCount("Cookie"), 0u);
  client_.clearRouterSessKey();
  ASSERT_TRUE(client_.getRouterSessKey());
  EXPECT_EQ(router_.logins().size(), 2u);
  EXPECT_THAT(log_.messages(), ElementsAre());
}

TEST_F(RouterClientTest, AcceptedLoginAnswers) {
  struct Case {
    int status;
    const char* body;
    std::vector<std::string> cookies;
    const char* want;
  };
  const Case cases[] = {
      {200, R"({"Result":"10000"})", {"sess_key=a1"}, "a1"},
      {200, R"({"Result":10000.0})", {"sess_key=a2"}, "a2"},
      {500, R"({"Result":10000})", {"sess_key=a3"}, "a3"},
      {200,
       R"({"Result":10000})",
       {"sess_key=first", "SESS_KEY=upper", "sess_key=\"second\"; path=/"},
       "second"},
  };
  for (const auto& c : cases) {
    router_.setLoginAnswer({c.status, c.body, c.cookies});
    client_.clearRouterSessKey();
    EXPECT_EQ(client_.getRouterSessKey(), std::optional<std::string>(c.want))
        << c.body;
  }
}

TEST_F(RouterClientTest, RefusedLoginsEndTheProcess) {
  struct Case {
    const char* body;
    std::vector<std::string> cookies;
    const char* line;
  };
  const Case cases[] = {
      {R"({"Result":10001,"ErrMsg":"wrong password"})",
       {"sess_key=k"},
       "[local][422]Web Password Wrong"},
      {"<html>login</html>", {"sess_key=k"}, "[local][422]Web Password Wrong"},
      {R"({"Result":10000})", {}, "[local][500]Nas Login Fail."},
      {R"({"Result":10000})",
       {"sess_key=k", "sess_key="},
       "[local][500]Nas Login Fail."},
      {R"({"Result":10000})", {"Sess_Key=k"}, "[local][500]Nas Login Fail."},
  };
  // The process that ends runs the test afresh and logs to standard error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Logger to_stderr(clock_, nullptr, STDERR_FILENO);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    router_.setLoginAnswer({200, c.body, c.cookies});
    RouterClient client(config_, http_, to_stderr);
    EXPECT_EXIT((void)client.getRouterSessKey(), ::testing::ExitedWithCode(1),
                testing::textRegex(std::string(c.line) + "\n"));
  }
}

TEST_F(RouterClientTest, LoginWithoutAnswerAbandonsTheCall) {
  for (const std::string& endpoint :
       {"http://127.0.0.1:" + std::to_string(testing::unusedPort()),
        std::string()}) {
    config_.nas_http_endpoint = endpoint;
    EXPECT_FALSE(client_.getRouterSessKey());
    bool stepped = false;
    client_.callRouter(
        "show", "monitor_lanip", RouterClient::onlineHostListing(),
        [&](json::Value) { stepped = true; }, 1s);
    EXPECT_FALSE(stepped);
  }
  const auto lines = log_.messages();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(
      lines[0],
      HasSubstr("[local][500]Web Login Error: Post \"http://127.0.0.1:"));
  EXPECT_EQ(lines[2],
            "[local][500]Web Login Error: Post \"/Action/login\": invalid URL");
  EXPECT_EQ(log_.text().find("secret"), std::string::npos);
}

TEST_F(RouterClientTest, RequestBodiesAndHeaders) {
  router_.setCallHook([](int, const std::string&, httplib::Response& r) {
    r.set_content(R"({"Result":30000,"Data":{"data":[{"id":41}]}})",
                  "application/json");
    return true;
  });
  client_.callRouter(
      "show", "monitor_lanip", RouterClient::onlineHostListing(),
      [](json::Value) {}, 1s);
  client_.callRouter(
      "show", "ppp_online", RouterClient::authenticatedUserListing(),
      [](json::Value) {}, 1s);
  client_.kickMac("aa<&>bb");
  const auto calls = router_.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(
      calls[0].body,
      R"({"action":"show","func_name":"monitor_lanip","param":{"ORDER":"",)"
      R"("ORDER_BY":"ip_addr_int","TYPE":"data,total","limit":"0,100000",)"
      R"("orderType":"IP"}})");
  EXPECT_EQ(
      calls[1].body,
      R"({"action":"show","func_name":"ppp_online","param":{)"
      R"("FINDS":"username,name,ip_addr,mac,phone,comment","KEYWORDS":"",)"
      R"("ORDER":"","ORDER_BY":"","TYPE":"data,total","limit":"0,100000"}})");
  EXPECT_EQ(
      calls[2].body,
      R"({"action":"show","func_name":"ppp_online","param":{)"
      R"("FINDS":"username,name,ip_addr,mac,phone,comment",)"
      R"("KEYWORDS":"aa\u003c\u0026\u003ebb","ORDER":"asc",)"
      R"("ORDER_BY":"auth_time","TYPE":"data,total","limit":"0,100000"}})");
  EXPECT_EQ(calls[3].body,
            R"({"action":"kick","func_name":"ppp_online","param":{"id":41}})");
  for (const auto& call : calls) {
    EXPECT_EQ(call.header("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(call.headerCount("Cookie"), 1u);
    EXPECT_EQ(call.header("Cookie"), "sess_key=" + router_.currentKey());
  }
  EXPECT_EQ(router_.logins().size(), 1u);
}

TEST_F(RouterClientTest, RowsHandedOnFromDataData) {
  struct Case {
    int status;
    const char* body;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {200,
       R"({"Result":30000,"Data":{"data":[{"mac":"a"},{"mac":"b"}]}})",
       {R"({"mac":"a"})", R"({"mac":"b"})"}},
      {200,
       R"({"Result":30000,"Data":{"data":{"x":{"mac":"a"},"y":"b"}}})",
       {R"({"mac":"a"})", "b"}},
      {200, R"({"Result":30000,"Data":{"data":"solo"}})", {"solo"}},
      {200, R"({"Result":30000,"Data":{"data":null}})", {""}},
      {200, R"({"Result":30000,"Data":{"data":[]}})", {}},
      {200, R"({"Result":30000})", {}},
      {401, R"({"Result":30000,"Data":{"data":[1]}})", {"1"}},
      {401, R"({"Result":30000,"ErrMsg":"unauthorised"})", {}},
      {200, R"({"Result":"30000","Data":{"data":[2]}})", {"2"}},
      {200, R"({"Result":20000,"Data":{"data":[3]}})", {}},
      {200, "<html>nope</html>", {}},
  };
  for (const auto& c : cases) {
    router_.setCallAnswer(std::make_pair(c.status, c.body));
    EXPECT_EQ(rowsOf(RouterClient::authenticatedUserListing()), c.rows)
        << c.body;
  }
  EXPECT_THAT(log_.messages(), ElementsAre());  // other codes are silent
}

TEST_F(RouterClientTest, ExpiredKeyOnceLogsInAgainAndRepeats) {
  router_.setSessions({{7, "u", "aa", "10.0.0.7"}});
  ASSERT_TRUE(client_.getRouterSessKey());
  router_.expireKeys(1);
  EXPECT_EQ(rowsOf(RouterClient::authenticatedUserListing()).size(), 1u);
  EXPECT_THAT(log_.messages(),
              ElementsAre("[local][401]Web Login Token Expired, Retry"));
  EXPECT_EQ(router_.logins().size(), 2u);
  EXPECT_EQ(router_.calls().size(), 2u);
  EXPECT_EQ(router_.calls()[1].header("Cookie"),
            "sess_key=" + router_.currentKey());
}

TEST_F(RouterClientTest, ExpiredKeyForEverCostsBoundedRequests) {
  router_.expireKeys(-1);
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(rowsOf(RouterClient::authenticatedUserListing()).size(), 0u);
  }
  EXPECT_EQ(router_.calls().size(), 6u);
  EXPECT_EQ(router_.logins().size(), 6u);
  EXPECT_THAT(log_.messages(),
              ElementsAre("[local][401]Web Login Token Expired, Retry",
                          "[local][401]Web Login Token Expired, Retry",
                          "[local][500]Web Login Token Expired, Giving Up",
                          "[local][401]Web Login Token Expired, Retry",
                          "[local][401]Web Login Token Expired, Retry",
                          "[local][500]Web Login Token Expired, Giving Up"));
}

TEST_F(RouterClientTest, CallWithoutAnswerIsReportedRawAndKeepsTheKey) {
  const auto key = client_.getRouterSessKey();
  router_.hangCalls(true);
  EXPECT_EQ(rowsOf(RouterClient::authenticatedUserListing()).size(), 0u);
  router_.server().release();
  router_.hangCalls(false);
  const auto lines = log_.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("Post \"" + router_.endpoint() +
                                              "/Action/call\": "));
  EXPECT_EQ(client_.getRouterSessKey(), key);
  EXPECT_EQ(router_.logins().size(), 1u);
}

TEST_F(RouterClientTest, KickMacKicksEveryListedRowInOrder) {
  // Three sessions; the first kick gets no answer in time.
  router_.setCallHook([this](int index, const std::string& body,
                             httplib::Response& r) {
    if (body.find(R"("action":"kick")") == std::string::npos) {
      r.set_content(
          R"({"Result":30000,"Data":{"data":[{"id":3},{"id":"1"},{"mac":"no id"}]}})",
          "application/json");
      return true;
    }
    if (index == 1) router_.server().hold();
    r.set_content(R"({"Result":10014})", "application/json");
    return true;
  });
  const auto key = client_.getRouterSessKey();
  client_.kickMac("aa:bb");
  router_.server().release();
  const auto calls = router_.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_THAT(calls[1].body, HasSubstr(R"("param":{"id":3})"));
  EXPECT_THAT(calls[2].body, HasSubstr(R"("param":{"id":1})"));
  EXPECT_THAT(calls[3].body, HasSubstr(R"("param":{"id":0})"));
  // A kick answered with the expired-key code is not repeated.
  EXPECT_EQ(client_.getRouterSessKey(), key);
  EXPECT_EQ(router_.logins().size(), 1u);
  const auto lines = log_.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("Post \""));
}

TEST_F(RouterClientTest, KickMacRepeatsWholeOnExpiredKey) {
  router_.setSessions(
      {{5, "u", "aa:bb", "10.0.0.5"}, {6, "v", "cc:dd", "10.0.0.6"}});
  router_.expireKeys(1);
  client_.kickMac("aa:bb");
  EXPECT_THAT(router_.kicked(), ElementsAre(5));
  EXPECT_EQ(router_.calls().size(), 3u);  // listing, listing again, one kick
}

}  // namespace
}  // namespace authsync
