#include "router/router_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "router/login.h"
#include "testing/captured_log.h"
#include "testing/fake_router.h"
#include "testing/local_server.h"
#include "testing/log_lines.h"
#include "testing/raw_server.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeRouter;
using ::testing::HasSubstr;

// The ways an answer fails to arrive whole, its head having arrived.
enum class Cut { kConnectionLost, kBadGzip, kTimeLimit };

// `data` as a gzip stream of one stored deflate block whose CRC-32 is wrong,
// so that decoding fails only at the very end.
// REQUIRES: data.size() <= 65535.
std::string gzipWithWrongCheck(std::string_view data) {
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
  const auto size = static_cast<uint32_t>(data.size());
  const auto put = [&out](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> 8 * i);
  };
  out += '\x01';  // the final block, stored
  put(size, 2);
  put(~size, 2);
  out += data;
  put(0, 4);  // CRC-32
  put(size, 4);
  return out;
}

// A router that answers every request, logins included, with the body set
// last and a session cookie, whole or cut short in the way `cut` says: a
// connection lost after part of a body of larger Content-Length and a broken
// gzip body are scripted byte for byte; for the time limit a peer sends part
// of the body and then nothing.
class CutShortRouter {
 public:
  explicit CutShortRouter(Cut cut) : cut_(cut) {
    if (cut_ != Cut::kTimeLimit) return;
    for (const char* path : {"/Action/login", "/Action/call"}) {
      stalling_.post(
          path, [this](const httplib::Request&, httplib::Response& response) {
            serve(response);
          });
    }
    stalling_.start();
  }

  std::string endpoint() const {
    return cut_ == Cut::kTimeLimit ? stalling_.url() : raw_.url();
  }
  size_t requests() const {
    return cut_ == Cut::kTimeLimit ? stalling_.requestCount()
                                   : raw_.requests().size();
  }

  // Answers with `body` from now on: whole when `keep` is npos, else cut
  // short after its first `keep` bytes (a gzip body is cut where decoding
  // fails, at its end).
  void answer(const std::string& body, size_t keep = std::string::npos) {
    stalling_.release();
    {
      std::lock_guard lock(mu_);
      body_ = body;
      keep_ = keep;
    }
    std::string raw =
        "HTTP/1.1 200 OK\r\nSet-Cookie: sess_key=k1\r\n"
        "Content-Type: application/json\r\n";
    std::string sent = body;
    if (keep != std::string::npos && cut_ == Cut::kConnectionLost) {
      sent = body.substr(0, keep);
    } else if (keep != std::string::npos && cut_ == Cut::kBadGzip) {
      sent = gzipWithWrongCheck(body);
      raw += "Content-Encoding: gzip\r\n";
    }
    raw += "Content-Length: " +
           std::to_string(cut_ == Cut::kBadGzip ? sent.size() : body.size()) +
           "\r\n\r\n" + sent;
    raw_.setReply(std::move(raw));
  }

 private:
  void serve(httplib::Response& response) {
    std::lock_guard lock(mu_);
    response.set_header("Set-Cookie", "sess_key=k1");
    if (keep_ == std::string::npos) {
      response.set_content(body_, "application/json");
      return;
    }
    response.set_content_provider(
        body_.size(), "application/octet-stream",
        [this, part = body_.substr(0, keep_)](size_t offset, size_t,
                                              httplib::DataSink& sink) {
          if (offset == 0) return sink.write(part.data(), part.size());
          stalling_.hold();
          return false;
        });
  }

  const Cut cut_;
  std::mutex mu_;
  std::string body_;                 // guarded by mu_
  size_t keep_ = std::string::npos;  // guarded by mu_
  testing::RawServer raw_{""};
  // Last, so that it stops before the state its handler uses goes.
  testing::LocalHttpServer stalling_;
};

struct CutCase {
  const char* name;
  Cut cut;
};
constexpr CutCase kCutCases[] = {
    {"connection lost mid-body", Cut::kConnectionLost},
    {"gzip body that fails to decode", Cut::kBadGzip},
    {"time limit mid-body", Cut::kTimeLimit},
};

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
    (void)client_.callRouter(
        "show", "ppp_online", param,
        [&](json::Value row) { rows.push_back(row.text()); },
        config_.limits.router_listing);
    return rows;
  }

  FakeRouter router_;
  RealClock clock_;
  Stats stats_{clock_};
  testing::CapturedLog log_;
  Config config_;
  HttpClient http_;
  RouterClient client_{config_, http_, log_, stats_};
};

TEST_F(RouterClientTest, LogsInOnceAndReusesTheKey) {
  const auto key = client_.getRouterSessKey();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, router_.currentKey());
  EXPECT_EQ(client_.getRouterSessKey(), key);
  const auto logins = router_.logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body, loginBody("admin", "secret"));
  EXPECT_EQ(logins[0].header("Content-Type"), "application/json");
  EXPECT_EQ(logins[0].headerCount("Cookie"), 0u);
  client_.clearRouterSessKey();
  ASSERT_TRUE(client_.getRouterSessKey().ok());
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
      {302, R"({"Result":10000})", {"sess_key=a3"}, "a3"},
      {200,
       R"({"Result":10000})",
       {"sess_key=first", "SESS_KEY=upper", "sess_key=\"second\"; path=/"},
       "second"},
  };
  for (const auto& c : cases) {
    router_.setLoginAnswer({c.status, c.body, c.cookies});
    client_.clearRouterSessKey();
    EXPECT_EQ(client_.getRouterSessKey(), StatusOr<std::string>(c.want))
        << c.body;
  }
}

// A refusal is definitive: asked again, the client returns it at once,
// for a key, a listing or a kick, with no second login and no line.
TEST_F(RouterClientTest, ARefusalIsReturnedAgainWithoutALogin) {
  router_.setLoginAnswer({200, R"({"Result":10001})", {"sess_key=k"}});
  const Status refused = client_.getRouterSessKey().status();
  EXPECT_EQ(refused, Status::fatal(1, "[local][422]Web Password Wrong"));
  const size_t lines = log_.messages().size();
  EXPECT_EQ(client_.getRouterSessKey().status(), refused);
  EXPECT_EQ(client_.callRouter(
                "show", "monitor_lanip", RouterClient::onlineHostListing(),
                [](json::Value) {}, 1s),
            refused);
  EXPECT_EQ(client_.kickMac("aa:bb").status(), refused);
  EXPECT_EQ(client_.kick(7), refused);
  EXPECT_EQ(router_.logins().size(), 1u);
  EXPECT_TRUE(router_.calls().empty());
  EXPECT_EQ(log_.messages().size(), lines);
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
      {R"({"Result":"no"})", {"sess_key=k"}, "[local][422]Web Password Wrong"},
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
    RouterClient client(config_, http_, to_stderr, stats_);
    EXPECT_EXIT(endProcess(client.getRouterSessKey().status(), to_stderr),
                ::testing::ExitedWithCode(1),
                testing::textRegex(std::string(c.line) + "\n"));
  }
}

// An answer that is not the router's (another web service at the address,
// or a proxy's error page) says nothing about the password: the call is
// abandoned with a line naming the address and the status, the process goes
// on, and the next call logs in again.
TEST_F(RouterClientTest, AnswersNotTheRoutersAbandonTheCallOnly) {
  struct Case {
    int status;
    const char* body;
    const char* why;
  };
  const Case cases[] = {
      {400, "<html>Bad Request</html>",
       "HTTP 400, not the router's answer "
       "(an error status)"},
      {503, R"({"Result":10001})",
       "HTTP 503, not the router's answer "
       "(an error status)"},
      {500, R"({"Result":10000})",
       "HTTP 500, not the router's answer "
       "(an error status)"},
      {200, "<html>login</html>",
       "HTTP 200, not the router's answer (not "
       "JSON)"},
      {200, R"({"result":10000})",
       "HTTP 200, not the router's answer (no "
       "result code)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const size_t from = log_.messages().size();
    router_.setLoginAnswer({c.status, c.body, {"sess_key=k"}});
    client_.clearRouterSessKey();
    const size_t before = router_.logins().size();
    EXPECT_FALSE(client_.getRouterSessKey().ok());
    EXPECT_FALSE(client_.getRouterSessKey().ok());
    EXPECT_EQ(router_.logins().size(), before + 2);
    const std::string line = "[local][500]Web Login Error: Post \"" +
                             router_.endpoint() + "/Action/login\": " + c.why;
    const auto lines = log_.messages();
    EXPECT_THAT(std::vector<std::string>(lines.begin() + from, lines.end()),
                ElementsAre(line, line));
  }
}

// A trailing "/" of the endpoint is not doubled.
TEST_F(RouterClientTest, TrailingSlashOfTheEndpoint) {
  config_.nas_http_endpoint = router_.endpoint() + "/";
  ASSERT_TRUE(client_.getRouterSessKey().ok());
  (void)rowsOf(RouterClient::onlineHostListing());
  for (const auto& request : router_.server().requests()) {
    EXPECT_TRUE(request.path == "/Action/login" ||
                request.path == "/Action/call")
        << request.path;
  }
  EXPECT_EQ(router_.server().requestCount(), 2u);
}

TEST_F(RouterClientTest, LoginWithoutAnswerAbandonsTheCall) {
  for (const std::string& endpoint :
       {"http://127.0.0.1:" + std::to_string(testing::unusedPort()),
        std::string()}) {
    config_.nas_http_endpoint = endpoint;
    EXPECT_FALSE(client_.getRouterSessKey().ok());
    bool stepped = false;
    EXPECT_FALSE(client_
                     .callRouter(
                         "show", "monitor_lanip",
                         RouterClient::onlineHostListing(),
                         [&](json::Value) { stepped = true; }, 1s)
                     .ok());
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

TEST_F(RouterClientTest, LoginAnswerCutShortAbandonsTheCallOnly) {
  // The process that ends runs the test afresh and logs to standard error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Logger to_stderr(clock_, nullptr, STDERR_FILENO);
  config_.limits.router_login = 500ms;
  for (const CutCase& c : kCutCases) {
    SCOPED_TRACE(c.name);
    CutShortRouter peer(c.cut);
    config_.nas_http_endpoint = peer.endpoint();
    // Cut where a lenient reader would find "Result" 100.
    peer.answer(R"({"Result":10000,"ErrMsg":""})", 13);
    RouterClient client(config_, http_, to_stderr, stats_);
    // Returns no key, and the process goes on.
    EXPECT_EXIT(exitProcess(client.getRouterSessKey().ok() ? 3 : 0),
                ::testing::ExitedWithCode(0),
                testing::textRegex("[local][500]Web Login Error: Post \"") +
                    ".*" + testing::textRegex("/Action/login\": "));
  }
}

TEST_F(RouterClientTest, CallAnswerCutShortHandsOnNothing) {
  config_.limits = {.router_listing = 500ms, .kick = 500ms};
  // Two rows, then a member long enough that a gzip client hands on a first
  // part of the body before its decoding fails.
  const std::string listing =
      R"({"Result":30000,"Data":{"data":[)"
      R"({"id":123,"mac":"02:00:00:00:00:01","ip_addr":"192.168.1.10"},)"
      R"({"id":4567,"mac":"02:00:00:00:00:02","ip_addr":"192.168.1.20"}]},)"
      R"("ErrMsg":")" +
      std::string(20000, ' ') + R"("})";
  // Inside the second row, where a lenient reader would find both ids and
  // the address "192.168.1".
  const size_t cut = listing.find("192.168.1.20") + 9;
  for (const CutCase& c : kCutCases) {
    SCOPED_TRACE(c.name);
    CutShortRouter peer(c.cut);
    config_.nas_http_endpoint = peer.endpoint();
    client_.clearRouterSessKey();
    peer.answer(R"({"Result":10000})");
    const auto key = client_.getRouterSessKey();
    ASSERT_TRUE(key.ok());
    peer.answer(listing, cut);
    const size_t from = log_.messages().size();

    std::vector<std::string> rows;
    EXPECT_FALSE(client_
                     .callRouter(
                         "show", "monitor_lanip",
                         RouterClient::onlineHostListing(),
                         [&](json::Value row) { rows.push_back(row.text()); },
                         config_.limits.router_listing)
                     .ok());
    EXPECT_THAT(rows, ElementsAre());
    EXPECT_TRUE(client_.kickMac("02:00:00:00:00:02").ok());
    (void)client_.kick(7);
    // The login, two listings and the one kick made here: no listed row was
    // kicked, and no login made again.
    EXPECT_EQ(peer.requests(), 4u);
    EXPECT_EQ(client_.getRouterSessKey(), key);
    const auto lines = log_.messages();
    EXPECT_EQ(lines.size(), from + 3);
    for (size_t i = from; i < lines.size(); ++i) {
      EXPECT_THAT(lines[i], ::testing::StartsWith("Post \"" + peer.endpoint() +
                                                  "/Action/call\": "));
    }
  }
}

TEST_F(RouterClientTest, RequestBodiesAndHeaders) {
  router_.setCallHook([](int, const std::string&, httplib::Response& r) {
    r.set_content(R"({"Result":30000,"Data":{"data":[{"id":41}]}})",
                  "application/json");
    return true;
  });
  EXPECT_TRUE(client_
                  .callRouter(
                      "show", "monitor_lanip",
                      RouterClient::onlineHostListing(), [](json::Value) {}, 1s)
                  .ok());
  EXPECT_TRUE(client_
                  .callRouter(
                      "show", "ppp_online",
                      RouterClient::authenticatedUserListing(),
                      [](json::Value) {}, 1s)
                  .ok());
  EXPECT_TRUE(client_.kickMac("aa<&>bb").ok());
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
  ASSERT_TRUE(client_.getRouterSessKey().ok());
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
  EXPECT_TRUE(client_.kickMac("aa:bb").ok());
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
  // Every request must be answered here, also on a busy machine.
  config_.limits.kick = 5s;
  router_.setSessions(
      {{5, "u", "aa:bb", "10.0.0.5"}, {6, "v", "cc:dd", "10.0.0.6"}});
  router_.expireKeys(1);
  EXPECT_TRUE(client_.kickMac("aa:bb").ok());
  EXPECT_THAT(router_.kicked(), ElementsAre(5));
  EXPECT_EQ(router_.calls().size(), 3u);  // listing, listing again, one kick
}

}  // namespace
}  // namespace authsync
