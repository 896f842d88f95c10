#include "common/http_client.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/local_server.h"
#include "testing/raw_server.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using testing::LocalHttpServer;
using testing::RawServer;

// An environment: a variable is unset unless listed.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  const char* operator()(const char* name) const {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  }
};

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    auto& s = peer_;
    s.get("/hello", [](const httplib::Request&, httplib::Response& r) {
      r.status = 500;
      r.set_header("Set-Cookie", "a=1; Path=/");
      r.set_header("Set-Cookie", "sess_key=xyz; HttpOnly");
      r.set_content("body", "text/plain");
    });
    s.post("/echo", [](const httplib::Request& q, httplib::Response& r) {
      r.set_content(q.body, "text/plain");
    });
    s.post("/moved", [](const httplib::Request&, httplib::Response& r) {
      r.set_header("Set-Cookie", "lost=1");
      r.set_redirect("/landed", 302);
    });
    s.get("/landed", [](const httplib::Request& q, httplib::Response& r) {
      r.set_header("Set-Cookie", "kept=1");
      r.set_content("landed with body [" + q.body + "]", "text/plain");
    });
    s.get("/loop", [](const httplib::Request&, httplib::Response& r) {
      r.set_redirect("/loop", 302);
    });
    s.get("/big", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(std::string(100000, 'x'), "text/plain");
    });
    s.get("/hang", [this](const httplib::Request&, httplib::Response& r) {
      peer_.hold();
      r.set_content("late", "text/plain");
    });
    peer_.start();
  }

  HttpOutcome get(const std::string& path,
                  std::vector<std::pair<std::string, std::string>> headers = {},
                  std::chrono::milliseconds timeout = 5s) {
    return http_.send({.method = "GET",
                       .url = peer_.url() + path,
                       .headers = std::move(headers),
                       .body = {},
                       .timeout = timeout});
  }

  LocalHttpServer peer_;
  HttpClient http_;
};

TEST_F(HttpClientTest, GetWithHeadersEmptyOnesIncluded) {
  const HttpOutcome got =
      get("/hello", {{"Identifier", ""}, {"Access-Key", "k"}});
  ASSERT_TRUE(got.ok()) << got.description;
  EXPECT_EQ(got.response.status, 500);
  EXPECT_EQ(got.response.body, "body");
  EXPECT_FALSE(got.response.truncated);
  EXPECT_EQ(
      got.response.set_cookies,
      (std::vector<std::string>{"a=1; Path=/", "sess_key=xyz; HttpOnly"}));
  const auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Access-Key"), "k");
  EXPECT_EQ(requests[0].headerCount("Cookie"), 0u);
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "gzip");
}

TEST_F(HttpClientTest, PostSendsTheBodyAndItsType) {
  const HttpOutcome got = http_.send(
      {.method = "POST",
       .url = peer_.url() + "/echo",
       .headers = {{"Content-Type", "application/json; charset=UTF-8"}},
       .body = R"({"a":1})",
       .timeout = 5s});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.response.body, R"({"a":1})");
  EXPECT_EQ(peer_.requests()[0].header("Content-Type"),
            "application/json; charset=UTF-8");
}

TEST_F(HttpClientTest, RedirectTurnsAPostIntoAGetWithoutBody) {
  const HttpOutcome got = http_.send({.method = "POST",
                                      .url = peer_.url() + "/moved",
                                      .headers = {},
                                      .body = "x",
                                      .timeout = 5s});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.response.body, "landed with body []");
  // Only the final answer's cookies count.
  EXPECT_EQ(got.response.set_cookies, std::vector<std::string>{"kept=1"});
  const auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
}

TEST_F(HttpClientTest, RedirectChainStopsAtTenRequests) {
  const HttpOutcome got = get("/loop");
  EXPECT_EQ(got.error, HttpOutcome::Error::kNoResponse);
  EXPECT_EQ(peer_.requestCount(), 10u);
}

TEST_F(HttpClientTest, GzipIsDecoded) {
  const HttpOutcome got = get("/big");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.response.body, std::string(100000, 'x'));
}

TEST_F(HttpClientTest, IdleConnectionIsReused) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(get("/hello").ok());
  const auto requests = peer_.requests();
  for (const auto& r : requests)
    EXPECT_EQ(r.remote_port, requests[0].remote_port);
}

TEST_F(HttpClientTest, TimeLimitEndsAHungRequest) {
  const auto started = std::chrono::steady_clock::now();
  const HttpOutcome got = get("/hang?secret=1", {}, 300ms);
  peer_.release();
  EXPECT_EQ(got.error, HttpOutcome::Error::kNoResponse);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_NE(got.description.find("Get \"" + peer_.url() + "/hang\": "),
            std::string::npos)
      << got.description;
}

TEST(HttpClient, NoResponseDescriptionsLeaveTheQueryOut) {
  HttpClient http;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(testing::unusedPort()) +
      "/webradius?passwd=s3cret&usrname=u";
  const HttpOutcome got =
      http.send({.method = "GET", .url = url, .timeout = 5s});
  EXPECT_EQ(got.error, HttpOutcome::Error::kNoResponse);
  EXPECT_EQ(got.description.find("s3cret"), std::string::npos)
      << got.description;
  EXPECT_EQ(got.description.find("passwd"), std::string::npos)
      << got.description;
  EXPECT_EQ(got.description.rfind("Get \"http://127.0.0.1:", 0), 0u)
      << got.description;
}

TEST(HttpClient, UnusableUrlsAndHeaders) {
  HttpClient http;
  for (const char* url :
       {"", "no scheme", "http://[::1", "http://host:99999/"}) {
    EXPECT_EQ(http.send({.url = url, .timeout = 1s}).error,
              HttpOutcome::Error::kBadUrl)
        << url;
  }
  EXPECT_EQ(http.send({.url = "ftp://127.0.0.1/x", .timeout = 1s}).error,
            HttpOutcome::Error::kNoResponse);
  const HttpOutcome injected =
      http.send({.url = "http://127.0.0.1:1/",
                 .headers = {{"Access-Key", "k\r\nX-Evil: 1"}},
                 .timeout = 1s});
  EXPECT_EQ(injected.error, HttpOutcome::Error::kNoResponse);
  EXPECT_EQ(injected.description.find("X-Evil"), std::string::npos);
}

TEST(HttpClient, BodyCutShortKeepsWhatWasRead) {
  RawServer peer(
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nSet-Cookie: a=1\r\n\r\n"
      "{\"code\":200,");
  HttpClient http;
  const HttpOutcome got = http.send({.url = peer.url() + "/x", .timeout = 5s});
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.response.truncated);
  EXPECT_EQ(got.response.body, "{\"code\":200,");
  EXPECT_EQ(got.response.set_cookies, std::vector<std::string>{"a=1"});
}

TEST(HttpClient, EmptyHeaderValueIsSent) {
  RawServer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  HttpClient http;
  ASSERT_TRUE(http.send({.url = peer.url() + "/x",
                         .headers = {{"Identifier", ""}, {"Access-Key", "k"}},
                         .timeout = 5s})
                  .ok());
  const std::string request = peer.requests().at(0);
  EXPECT_NE(request.find("\r\nIdentifier:\r\nAccess-Key: k\r\n"),
            std::string::npos)
      << request;
}

TEST(HttpClient, GarbageIsNoResponse) {
  RawServer peer("this is not HTTP\r\n\r\n");
  HttpClient http;
  EXPECT_EQ(http.send({.url = peer.url() + "/x", .timeout = 5s}).error,
            HttpOutcome::Error::kNoResponse);
}

TEST(HttpSettings, RootStoreVariablesReplaceOnlyWhenSetAndNotEmpty) {
  const HttpSettings unset = httpSettingsFromEnvironment(FakeEnv{});
  EXPECT_EQ(unset.ca_file, "");
  EXPECT_EQ(unset.ca_dir, "");
  const HttpSettings empty = httpSettingsFromEnvironment(
      FakeEnv{{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}});
  EXPECT_EQ(empty.ca_file, "");
  EXPECT_EQ(empty.ca_dir, "");
  const HttpSettings set = httpSettingsFromEnvironment(
      FakeEnv{{{"SSL_CERT_FILE", "/etc/roots.pem"}, {"SSL_CERT_DIR", "/d"}}});
  EXPECT_EQ(set.ca_file, "/etc/roots.pem");
  EXPECT_EQ(set.ca_dir, "/d");
}

// A root store that cannot be read fails the TLS set-up before any byte is
// sent; libcurl's own store, used when the variables are unset, is readable.
TEST(HttpSettings, RootStoreIsTheOneNamed) {
  RawServer peer("not TLS\r\n\r\n");
  const std::string url =
      "https://127.0.0.1:" + std::to_string(peer.port()) + "/x";
  const std::string missing = "/nonexistent/authsync-roots.pem";
  HttpClient named(
      httpSettingsFromEnvironment(FakeEnv{{{"SSL_CERT_FILE", missing}}}));
  const HttpOutcome bad = named.send({.url = url, .timeout = 5s});
  EXPECT_EQ(bad.error, HttpOutcome::Error::kNoResponse);
  EXPECT_NE(bad.description.find(missing), std::string::npos)
      << bad.description;

  HttpClient plain(httpSettingsFromEnvironment(FakeEnv{}));
  const HttpOutcome got = plain.send({.url = url, .timeout = 1s});
  EXPECT_EQ(got.error, HttpOutcome::Error::kNoResponse);
  EXPECT_EQ(got.description.find("certificate verify locations"),
            std::string::npos)
      << got.description;
}

}  // namespace
}  // namespace authsync
