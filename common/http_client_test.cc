/*
 * Drives HttpClient over real loopback sockets. A test starts a scripted peer or proxy, calls
 * send(), then checks two sides: the HttpOutcome the caller gets (error, response, description)
 * and, where it matters, what the peer or proxy recorded. Peers that speak proper HTTP serve for
 * routing, redirects and pooling; raw and paced ones serve for malformed, cut or silent answers.
 * Port numbers are known only at run time, so expected texts are built from url() and port() or
 * filled in from placeholders. The proxy tests change the process's environment while they run, so
 * nothing else in the process may depend on those variables meanwhile.
 */
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "testing/certificates.h"
#include "testing/local_server.h"
#include "testing/paced_server.h"
#include "testing/proxies.h"
#include "testing/raw_server.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using testing::ForwardProxy;
using testing::LocalHttpServer;
using testing::PacedServer;
using testing::RawServer;

// An environment: a variable is unset unless listed.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  // A variable listed with an empty value gives "" and an unlisted one gives null, so
  // set-but-empty and unset stay different inputs. The pointer aims into `vars` and is good only
  // while this object lives and the entry is unchanged.
  const char* operator()(const char* name) const {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  }
};

// GoogleTest builds a new fixture for each test, so the request log and the client's pooled
// connections start empty and counts such as requests.size() cover one test alone. All routes are
// registered before start().
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    auto& s = peer_;
    // An error status with two cookies: shows that a 500 is still an answer, and that repeated
    // Set-Cookie headers arrive separately and in order.
    s.get("/hello", [](const httplib::Request&, httplib::Response& r) {
      r.status = 500;
      r.set_header("Set-Cookie", "a=1; Path=/");
      r.set_header("Set-Cookie", "sess_key=xyz; HttpOnly");
      r.set_content("body", "text/plain");
    });
    s.post("/echo", [](const httplib::Request& q, httplib::Response& r) {
      r.set_content(q.body, "text/plain");
    });
    // The cookie sits on the redirect itself, so it shows up in the outcome if cookies of
    // intermediate answers are ever collected.
    s.post("/moved", [](const httplib::Request&, httplib::Response& r) {
      r.set_header("Set-Cookie", "lost=1");
      r.set_redirect("/landed", 302);
    });
    // Echoes the body between brackets, so that "[]" proves that the redirected request came
    // without one.
    s.get("/landed", [](const httplib::Request& q, httplib::Response& r) {
      r.set_header("Set-Cookie", "kept=1");
      r.set_content("landed with body [" + q.body + "]", "text/plain");
    });
    // Redirects to itself, so nothing but the client's own limit ends the chain.
    s.get("/loop", [](const httplib::Request&, httplib::Response& r) {
      r.set_redirect("/loop", 302);
    });
    s.get("/big", [](const httplib::Request&, httplib::Response& r) {
      r.set_content(std::string(100000, 'x'), "text/plain");
    });
    // 400 ms lies above the 300 ms limit of the request sent before it in
    // EachRequestCarriesOnlyItsOwnSettings: a limit left over from that request would cut this
    // one.
    s.get("/slow", [](const httplib::Request&, httplib::Response& r) {
      // Not a wait for a signal: a peer that answers late, on purpose.
      std::this_thread::sleep_for(400ms);
      r.set_content("slow", "text/plain");
    });
    // The test that uses this route must call release() once its request has ended, so that the
    // handler does not stay held when the server is torn down.
    s.get("/hang", [this](const httplib::Request&, httplib::Response& r) {
      peer_.hold();
      r.set_content("late", "text/plain");
    });
    peer_.start();
  }

  // `path` is appended to the peer's URL as it stands and may carry a query. A timeout of 0ms
  // means no total limit.
  HttpOutcome get(const std::string& path,
                  std::vector<std::pair<std::string, std::string>> headers = {},
                  std::chrono::milliseconds timeout = 5s) {
    return http_.send({.method = "GET",
                       .url = peer_.url() + path,
                       .headers = std::move(headers),
                       .body = {},
                       .timeout = timeout});
  }

  // Declared before http_, so it is destroyed after it: the client and its kept connections go
  // first, while the server still exists.
  LocalHttpServer peer_;
  HttpClient http_;
};

// ok() means that an answer came, whatever its status. The client adds Accept-Encoding by itself,
// and no Cookie header when none is given. That the empty Identifier really goes out is read off
// the raw bytes in EmptyHeaderValueIsSent.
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
  // Fatal on purpose: the lines below index requests[0].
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

// The server sees two requests: POST /moved, then GET /landed. The body "x" must be dropped along
// with the method.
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

// The limit counts requests, not redirects: the first one plus nine followed redirects make ten,
// and the tenth redirect is not followed. The outcome is then an error, although the peer answered
// every time.
TEST_F(HttpClientTest, RedirectChainStopsAtTenRequests) {
  const HttpOutcome got = get("/loop");
  EXPECT_EQ(got.error, HttpOutcome::Error::kNoResponse);
  EXPECT_EQ(peer_.requestCount(), 10u);
}

// The client asks for gzip by itself, so it must also undo it: the caller gets the full 100000
// bytes, never the compressed form.
TEST_F(HttpClientTest, GzipIsDecoded) {
  const HttpOutcome got = get("/big");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.response.body, std::string(100000, 'x'));
}

// The remote port is the client's end of the connection as the server sees it. The same port on
// all five requests means that they shared one connection.
TEST_F(HttpClientTest, IdleConnectionIsReused) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(get("/hello").ok());
  const auto requests = peer_.requests();
  for (const auto& r : requests)
    EXPECT_EQ(r.remote_port, requests[0].remote_port);
}

// The client's handles are pooled: each request carries its own method,
// body, headers, limit and URL, and nothing of the ones before.
TEST_F(HttpClientTest, EachRequestCarriesOnlyItsOwnSettings) {
  // Sets everything that could stick to a pooled handle: the method, a content type, a cookie, a
  // body and a short limit. The requests after it set none of these.
  ASSERT_TRUE(http_
                  .send({.method = "POST",
                         .url = peer_.url() + "/echo",
                         .headers = {{"Content-Type", "application/json"},
                                     {"Cookie", "sess_key=k"}},
                         .body = "first",
                         .timeout = 300ms})
                  .ok());
  // Over the first request's limit, with none of its own.
  const HttpOutcome slow = get("/slow", {}, 0ms);
  ASSERT_TRUE(slow.ok()) << slow.description;
  EXPECT_EQ(slow.response.body, "slow");
  // A relative URL is not read against the one before.
  EXPECT_EQ(http_.send({.url = "/echo", .timeout = 1s}).error,
            HttpOutcome::Error::kBadUrl);
  ASSERT_TRUE(get("/hello").ok());

  const auto requests = peer_.requests();
  // Three, not four: the relative URL failed before anything was sent.
  ASSERT_EQ(requests.size(), 3u);
  // Index 1 is /slow and index 2 is /hello.
  for (const size_t i : {1u, 2u}) {
    EXPECT_EQ(requests[i].method, "GET") << i;
    EXPECT_EQ(requests[i].body, "") << i;
    EXPECT_EQ(requests[i].headerCount("Content-Type"), 0u) << i;
    // A body left over from the first request could show up as a length even if its bytes were not
    // sent.
    EXPECT_EQ(requests[i].headerCount("Content-Length"), 0u) << i;
    EXPECT_EQ(requests[i].headerCount("Cookie"), 0u) << i;
    // The same connection served all three, so the checks above ran against reused state, and the
    // bad URL in between did not cost the connection.
    EXPECT_EQ(requests[i].remote_port, requests[0].remote_port) << i;
  }
}

TEST_F(HttpClientTest, TimeLimitEndsAHungRequest) {
  const auto started = std::chrono::steady_clock::now();
  const HttpOutcome got = get("/hang?secret=1", {}, 300ms);
  // Comes before the checks, so that the held handler can finish whatever they find.
  peer_.release();
  EXPECT_EQ(got.error, HttpOutcome::Error::kNoResponse);
  // A loose bound for slow machines: the limit is 300 ms, and without it the held handler would
  // keep the request open.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Fixes the form of a description: the method as "Get", the quoted URL, a colon and the cause.
  // The closing quote directly after /hang shows that "?secret=1" was cut off.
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
  // rfind with position 0 can match only at the start, so this is a prefix check: scheme and host
  // stay readable while the query goes.
  EXPECT_EQ(got.description.rfind("Get \"http://127.0.0.1:", 0), 0u)
      << got.description;
}

// No description holds the user information of a proxy setting or of the
// URL, whatever libcurl's error text quotes: a proxy of a scheme it does
// not speak, one it cannot parse, one with a port out of range, without a
// scheme, that nothing answers, that answers 407; a URL with a user and
// password that nothing answers.
TEST(HttpClient, DescriptionsHoldNoUserInformation) {
  const int nothing = testing::unusedPort();
  // Reached by the https case alone. There the client asks the proxy for a tunnel with CONNECT,
  // and the 407 must come out as an error with no response, since it is the proxy's answer and not
  // the server's.
  RawServer refusing(
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n");
  const std::string at = "bob:PROXYSECRET@";
  const std::string where = "127.0.0.1:" + std::to_string(nothing);
  struct Case {
    std::string proxy;
    std::string url;
    std::string cause;  // part of the description
  };
  const Case cases[] = {
      {"ftp://" + at + "127.0.0.1:21", "http://127.0.0.1:1/x",
       "Unsupported proxy scheme for 'ftp://127.0.0.1:21'"},
      {"http://" + at + "[bad", "http://127.0.0.1:1/x", "proxy"},
      {"http://" + at + "127.0.0.1:99999", "http://127.0.0.1:1/x", "proxy"},
      {at + where, "http://127.0.0.1:1/x", "127.0.0.1"},
      {"http://" + at + where, "http://127.0.0.1:1/x", "127.0.0.1"},
      {"http://" + at + "127.0.0.1:" + std::to_string(refusing.port()),
       "https://127.0.0.1:1/x", "407"},
      {"", "http://admin:URLSECRET@" + where + "/Action/login",
       "Post \"http://" + where + "/Action/login\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy + " " + c.url);
    // The same proxy goes into both settings, so a row's URL may be http or https without a field
    // for it.
    HttpClient http({.http_proxy = c.proxy, .https_proxy = c.proxy});
    const HttpOutcome got =
        http.send({.method = "POST", .url = c.url, .body = "b", .timeout = 5s});
    EXPECT_EQ(got.error, HttpOutcome::Error::kNoResponse);
    EXPECT_NE(got.description.find(c.cause), std::string::npos)
        << got.description;
    // User names and passwords are looked for one by one, so a description that hides only the
    // password fails as well.
    for (const char* secret :
         {"bob", "PROXYSECRET", "admin", "URLSECRET", "Ym6aKuNFN6jGT1RKBtFQ"}) {
      EXPECT_EQ(got.description.find(secret), std::string::npos)
          << got.description;
    }
  }
}

// Separates two errors: kBadUrl for text that cannot be used as a URL at all, including a port
// above 65535, and kNoResponse for a well-formed URL whose request yields no answer.
TEST(HttpClient, UnusableUrlsAndHeaders) {
  HttpClient http;
  for (const char* url :
       {"", "no scheme", "http://[::1", "http://host:99999/"}) {
    EXPECT_EQ(http.send({.url = url, .timeout = 1s}).error,
              HttpOutcome::Error::kBadUrl)
        << url;
  }
  // The URL parses, so it is not kBadUrl; the client just does not fetch this scheme.
  EXPECT_EQ(http.send({.url = "ftp://127.0.0.1/x", .timeout = 1s}).error,
            HttpOutcome::Error::kNoResponse);
  // Written out as it stands, the CR LF in the value would end the header and begin a second one.
  // The request must fail, and the description must not quote the value.
  const HttpOutcome injected =
      http.send({.url = "http://127.0.0.1:1/",
                 .headers = {{"Access-Key", "k\r\nX-Evil: 1"}},
                 .timeout = 1s});
  EXPECT_EQ(injected.error, HttpOutcome::Error::kNoResponse);
  EXPECT_EQ(injected.description.find("X-Evil"), std::string::npos);
}

// The header promises 100 bytes and 12 arrive. The outcome is still ok(), with `truncated` set and
// the status, cookies and partial body kept, so a caller that needs the whole body must check
// `truncated` as well as ok().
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

// libcurl takes a header written as "Name:" with nothing after it as an order to leave that header
// out, so an empty value needs its own form. The raw request shows it as "Identifier:" with no
// space, and in the order given.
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

// Without a status line the bytes are not an answer, and must not be handed to the caller as a
// body.
TEST(HttpClient, GarbageIsNoResponse) {
  RawServer peer("this is not HTTP\r\n\r\n");
  HttpClient http;
  EXPECT_EQ(http.send({.url = peer.url() + "/x", .timeout = 5s}).error,
            HttpOutcome::Error::kNoResponse);
}

// The stall limit ends a request on which nothing has arrived for its
// length, whether the peer goes silent before answering, halfway through the
// body, or while it takes a large request body (bytes sent do not count);
// the total limit, far longer here, is not what ends it.
TEST(HttpClientStall, SilentPeerIsCutAtTheStallLimit) {
  // Promises 20 bytes; the scripts send 10 or 8 of them, so the answer stays incomplete and only a
  // limit can end the wait.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nSet-Cookie: a=1\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<PacedServer::Step> script;
    std::chrono::milliseconds read_pause;
    // The large one is 32 << 20 = 33554432 bytes, enough to keep the client sending while the peer
    // reads slowly. Progress of the upload must not restart the stall clock.
    std::string body;  // sent as a POST when not empty
    bool want_answer;  // an answer cut short, with the part read
    const char* want_body;
  };
  // Each row ends in a silence longer than 1 s. In the third, the two pauses of 300 ms are below
  // the limit and must not trip it; the cut comes after "4567", with all eight bytes kept.
  const Case cases[] = {
      {"silent before answering", {}, 0ms, "", false, ""},
      {"silent halfway through the body",
       {{head + "0123456789", 0ms}},
       0ms,
       "",
       true,
       "0123456789"},
      {"silent after a slow start",
       {{head, 300ms}, {"0123", 300ms}, {"4567", 0ms}},
       0ms,
       "",
       true,
       "01234567"},
      {"taking a large request body slowly",
       {},
       50ms,
       std::string(size_t{32} << 20, 'x'),
       false,
       ""},
  };
  // One client for all rows, so each row after the first also runs on a client whose last request
  // was cut.
  HttpClient http({.stall_limit = 1s});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacedServer peer(c.script, c.read_pause);
    const HttpOutcome got =
        http.send({.method = c.body.empty() ? "GET" : "POST",
                   .url = peer.url() + "/x?k=secret",
                   .body = c.body,
                   .timeout = 20s});
    // Compared whole, for three reasons: the cause must be the stall limit of 1 s and not the 20 s
    // total, the query must be gone, and a cut answer that counts as ok() must still say why it
    // was cut.
    EXPECT_EQ(got.description, std::string(c.body.empty() ? "Get" : "Post") +
                                   " \"" + peer.url() +
                                   "/x\": nothing received for 1 s");
    // Once the headers have arrived, a stall gives a truncated answer; before that, it gives an
    // error. Hence ok() and `truncated` have the same expected value in every row.
    EXPECT_EQ(got.ok(), c.want_answer);
    EXPECT_EQ(got.response.truncated, c.want_answer);
    EXPECT_EQ(got.response.body, c.want_body);
  }
}

// A peer that keeps sending, however slowly, is cut by the total limit only:
// here the answer takes twice the stall limit and arrives whole.
TEST(HttpClientStall, SteadyTrickleIsNotCut) {
  // With the 16 single letters below this makes 18 steps of 250 ms, 4.5 s in all, against a stall
  // limit of 2 s. No single gap comes near the limit, since each arrival starts the clock again.
  std::vector<PacedServer::Step> script = {
      {"HTTP/1.1 200 OK\r\n", 250ms}, {"Content-Length: 16\r\n\r\n", 250ms}};
  // 'a' to 'p', one byte per step: exactly the 16 bytes that Content-Length promises.
  for (char c = 'a'; c < 'a' + 16; ++c) script.push_back({{c}, 250ms});
  PacedServer peer(script);
  HttpClient http({.stall_limit = 2s});
  const HttpOutcome got = http.send({.url = peer.url() + "/x", .timeout = 60s});
  ASSERT_TRUE(got.ok()) << got.description;
  EXPECT_FALSE(got.response.truncated) << got.description;
  EXPECT_EQ(got.response.body, "abcdefghijklmnop");
}

// Three inputs, two results: unset and set-but-empty must come out alike, so an empty variable
// cannot replace the root store.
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
  // Never completes a TLS handshake, so both requests below fail with the same error; the
  // description alone tells whether the root store or the handshake was the cause.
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
  // These words are from libcurl's message for a root store it cannot load. Their absence means
  // that this request got past that stage.
  EXPECT_EQ(got.description.find("certificate verify locations"),
            std::string::npos)
      << got.description;
}

std::string replaced(std::string text,
                     const std::map<std::string, std::string>& names) {
  for (const auto& [from, to] : names) {
    for (size_t at; (at = text.find(from)) != std::string::npos;) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// A credential never leaves its origin. Servers: A (the first request's
// origin), B (another host), C (another port of A's host), S (HTTPS on A's
// host). Each chain is sent without a proxy and with a proxy for http://
// only, so that the two schemes' proxies differ.
TEST(HttpClientRedirects, CredentialsStayWithTheirOrigin) {
  // Issues the certificate of S and is the only root the client is given. The certificate names
  // the IP address, because the URLs do.
  testing::CertificateAuthority ca("authsync test root");
  const testing::TemporaryFolder folder;
  const std::string roots = folder.write("roots.pem", ca.certificatePem());
  LocalHttpServer a("127.0.0.1");
  LocalHttpServer b("127.0.0.2");
  LocalHttpServer c("127.0.0.1");
  LocalHttpServer tls("127.0.0.1", 0,
                      ca.issue({.ip_addresses = {"127.0.0.1"}}));
  // The redirect handlers hold a reference to this map and look servers up while requests run, so
  // it must not change once the servers have started.
  const std::map<std::string, LocalHttpServer*> servers = {
      {"A", &a}, {"B", &b}, {"C", &c}, {"S", &tls}};
  // /r/<status>/<server>/<path> redirects to that path of that server; /echo
  // tells what arrived.
  for (const auto& [name, server] : servers) {
    const auto redirect = [&servers](const httplib::Request& q,
                                     httplib::Response& r) {
      // url() is called when the request arrives, since ports are known only after start(). The
      // last group takes the rest of the path, so redirects nest: /r/302/B/r/307/A/echo sends the
      // client to B's /r/307/A/echo, and B sends it on to A's /echo.
      const std::string target =
          servers.at(q.matches[2])->url() + "/" + std::string(q.matches[3]);
      r.set_redirect(target, std::stoi(q.matches[1]));
    };
    // Copies the name, because the handler lives on in the server after this pass of the loop.
    const auto echo = [name = name](const httplib::Request& q,
                                    httplib::Response& r) {
      std::string credentials;
      for (const char* header :
           {"Cookie", "Authorization", "Access-Key", "Identifier"}) {
        if (q.has_header(header)) credentials += std::string(header) + ",";
      }
      // Gives, for example, "B POST [b] " when no credential arrived. The names are added in a
      // fixed order, which `all` below must match, its trailing comma included.
      r.set_content(name + " " + q.method + " [" + q.body + "] " + credentials,
                    "text/plain");
    };
    // Both methods are needed on both routes: 307 and 308 keep a POST, the other statuses turn it
    // into a GET.
    server->get(R"(/r/(\d+)/(\w)/(.*))", redirect);
    server->post(R"(/r/(\d+)/(\w)/(.*))", redirect);
    server->get("/echo", echo);
    server->post("/echo", echo);
    server->start();
  }

  const std::string all = "Cookie,Authorization,Access-Key,Identifier,";
  struct Case {
    const char* name;
    const char* from;  // the first server
    const char* path;
    const char* method;
    bool confined;
    const char* want;  // the echo's answer, or the cause of the failure
  };
  // A confined request is refused at another origin even where a 302 would have dropped its body,
  // and another port is another origin. Leaving HTTPS is refused without confinement too; going
  // from http to https is allowed, but without credentials. Expected texts name no credentials, as
  // the loop adds them.
  const Case cases[] = {
      {"same origin, 302", "A", "/r/302/A/echo", "GET", false, "A GET [] "},
      {"same origin, 307 keeps the POST", "A", "/r/307/A/echo", "POST", true,
       "A POST [b] "},
      {"same origin, 303 makes a GET", "A", "/r/303/A/echo", "POST", true,
       "A GET [] "},
      {"other host, 302", "A", "/r/302/B/echo", "GET", false, "B GET [] "},
      {"other host, 301 POST", "A", "/r/301/B/echo", "POST", false,
       "B GET [] "},
      {"other host, 307 POST", "A", "/r/307/B/echo", "POST", false,
       "B POST [b] "},
      {"other host, 307 POST confined", "A", "/r/307/B/echo", "POST", true,
       "refused redirect to http://127.0.0.2:{B}/echo: the request may not "
       "leave its origin"},
      {"other host, 302 POST confined", "A", "/r/302/B/echo", "POST", true,
       "refused redirect to http://127.0.0.2:{B}/echo: the request may not "
       "leave its origin"},
      {"other port, 308", "A", "/r/308/C/echo", "GET", false, "C GET [] "},
      {"other port, 308 POST confined", "A", "/r/308/C/echo", "POST", true,
       "refused redirect to http://127.0.0.1:{C}/echo: the request may not "
       "leave its origin"},
      {"away and back", "A", "/r/302/B/r/307/A/echo", "GET", false,
       "A GET [] "},
      {"https to http", "S", "/r/302/A/echo", "GET", false,
       "refused redirect to http://127.0.0.1:{A}/echo: it leaves HTTPS"},
      {"http to https", "A", "/r/302/S/echo", "GET", false, "S GET [] "},
      {"https, same origin, 307 POST", "S", "/r/307/S/echo", "POST", true,
       "S POST [b] "},
  };
  // Puts each server's port in place of its "{A}", "{B}", "{C}" or "{S}", so that refusal messages
  // can be compared with their full URL.
  const auto filled = [&](std::string text) {
    for (const auto& [name, server] : servers) {
      text =
          replaced(text, {{"{" + name + "}", std::to_string(server->port())}});
    }
    return text;
  };
  ForwardProxy proxy;
  for (const bool proxied : {false, true}) {
    // One client per round and not per case: credentials left on a pooled handle by one case would
    // show up in a later one.
    HttpClient http({.ca_file = roots,
                     .http_proxy = proxied ? proxy.url() : "",
                     .https_proxy = ""});
    for (const Case& test : cases) {
      SCOPED_TRACE(std::string(test.name) + (proxied ? ", proxied" : ""));
      // The check at the end of the pass reads these logs, so they must hold this case's requests
      // alone.
      for (const auto& [name, server] : servers) server->clearRequests();
      // The body "b" is given for the GET cases as well; they expect "[]", so it must not be sent
      // with a GET.
      const HttpOutcome got =
          http.send({.method = test.method,
                     .url = servers.at(test.from)->url() + test.path,
                     .headers = {{"Cookie", "sess_key=k"},
                                 {"Authorization", "Basic eA=="},
                                 {"Access-Key", "key"},
                                 {"Identifier", "nas-1"}},
                     .body = "b",
                     .timeout = 5s,
                     .confined_to_origin = test.confined});
      std::string want = filled(test.want);
      // An echo starts with a one-letter server name and a space, as in "B GET [] "; a refusal
      // starts with "refused", whose second character is a letter.
      if (want.size() > 2 && want[1] == ' ') {
        // Landed: credentials only where the first request went.
        ASSERT_TRUE(got.ok()) << got.description;
        // Decided by where the chain ends, not by the path it took: in "away and back" the request
        // returns to A and must carry all four headers again, though B got none of them.
        if (want.substr(0, 1) == test.from) want += all;
        EXPECT_EQ(got.response.body, want);
      } else {
        EXPECT_FALSE(got.ok());
        // Only the end is compared, since the method and the first URL stand before the cause.
        EXPECT_TRUE(got.description.ends_with(want)) << got.description;
      }
      // Whatever reached another origin carried no credential.
      for (const auto& [name, server] : servers) {
        if (name == test.from) continue;
        // Covers the hops in between too, not just the echo that the client's answer shows.
        for (const auto& request : server->requests()) {
          for (const char* header :
               {"Cookie", "Authorization", "Access-Key", "Identifier"}) {
            EXPECT_EQ(request.headerCount(header), 0u)
                << header << " reached " << name;
          }
        }
      }
    }
  }
}

// Sets the process's proxy variables for one scope (libcurl reads the real
// environment, so a fake one would hide what it does), all others unset.
class ScopedProxyEnvironment {
 public:
  // Names in `vars` must be among kNames, since the destructor clears and restores only those.
  // Every known variable is removed first, so that settings of the machine running the test cannot
  // leak in.
  explicit ScopedProxyEnvironment(
      const std::map<std::string, std::string>& vars) {
    for (const char* name : kNames) {
      // The value must be copied before unsetenv, after which the pointer may no longer be valid.
      if (const char* value = std::getenv(name)) saved_[name] = value;
      unsetenv(name);
    }
    for (const auto& [name, value] : vars)
      setenv(name.c_str(), value.c_str(), 1);
  }
  // Clears before restoring, so that a variable which the test set but which was unset before ends
  // up unset again. One that was set to an empty value comes back empty.
  ~ScopedProxyEnvironment() {
    for (const char* name : kNames) unsetenv(name);
    for (const auto& [name, value] : saved_) {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }

 private:
  static constexpr const char* kNames[] = {
      "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
      "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};
  std::map<std::string, std::string> saved_;
};

// Which requests pass a forward proxy, by the variables set. {P} is the
// proxy, {D} a proxy that nothing answers, {T} the server, as host:port. An
// https request through the proxy shows as a CONNECT (the server speaks
// plain HTTP, so the TLS handshake then fails, as it does directly).
TEST(HttpClientProxy, EachSchemeTakesItsOwnVariables) {
  LocalHttpServer server;
  server.get("/a", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("a", "text/plain");
  });
  server.get("/to-http", [](const httplib::Request&, httplib::Response& r) {
    r.set_redirect("/a", 302);
  });
  // Points at the server's own plain-HTTP port with an https URL, so the second hop always fails;
  // what matters is whether the proxy saw a CONNECT for it.
  server.get("/to-https", [&](const httplib::Request&, httplib::Response& r) {
    r.set_redirect("https://127.0.0.1:" + std::to_string(server.port()) + "/a",
                   302);
  });
  server.start();
  ForwardProxy proxy;
  const std::map<std::string, std::string> names = {
      {"{P}", proxy.url()},
      {"{D}", "http://127.0.0.1:" + std::to_string(testing::unusedPort())},
      {"{T}", "127.0.0.1:" + std::to_string(server.port())}};

  struct Request {
    const char* url;
    bool want_ok;
  };
  // The results are the same with and without a proxy, so these flags cannot tell the route; the
  // proxy's log does.
  const std::vector<Request> both = {{"http://{T}/a", true},
                                     {"https://{T}/a", false}};
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<Request> requests;
    std::vector<std::string> want;  // request lines without the version
  };
  // An empty last list means that the proxy saw nothing. The second row shows that the all-schemes
  // variables are ignored. Where {D} appears beside {P}, choosing it would leave the log short, as
  // nothing answers there.
  const Case cases[] = {
      {{}, both, {}},
      {{{"all_proxy", "{P}"}, {"ALL_PROXY", "{P}"}}, both, {}},
      {{{"HTTP_PROXY", "{P}"}}, both, {"GET http://{T}/a"}},
      {{{"http_proxy", "{P}"}}, both, {"GET http://{T}/a"}},
      {{{"HTTPS_PROXY", "{P}"}}, both, {"CONNECT {T}"}},
      {{{"https_proxy", "{P}"}}, both, {"CONNECT {T}"}},
      // Upper case first; an empty one counts as unset.
      {{{"HTTP_PROXY", "{P}"}, {"http_proxy", "{D}"}},
       both,
       {"GET http://{T}/a"}},
      {{{"HTTPS_PROXY", "{P}"}, {"https_proxy", "{D}"}}, both, {"CONNECT {T}"}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "{P}"}}, both, {"GET http://{T}/a"}},
      {{{"HTTP_PROXY", "{P}"},
        {"HTTPS_PROXY", "{P}"},
        {"NO_PROXY", "127.0.0.1"}},
       both,
       {}},
      {{{"HTTP_PROXY", "{P}"},
        {"HTTPS_PROXY", "{P}"},
        {"NO_PROXY", ""},
        {"no_proxy", "localhost,127.0.0.1"}},
       both,
       {}},
      {{{"http_proxy", "{P}"},
        {"https_proxy", "{P}"},
        {"no_proxy", "other.example"}},
       both,
       {"GET http://{T}/a", "CONNECT {T}"}},
      // A redirect to the other scheme takes that scheme's proxy.
      {{{"HTTPS_PROXY", "{P}"}},
       {{"http://{T}/to-https", false}},
       {"CONNECT {T}"}},
      {{{"HTTP_PROXY", "{P}"}},
       {{"http://{T}/to-https", false}},
       {"GET http://{T}/to-https"}},
      {{{"HTTP_PROXY", "{P}"}, {"HTTPS_PROXY", "{P}"}},
       {{"http://{T}/to-https", false}},
       {"GET http://{T}/to-https", "CONNECT {T}"}},
      {{{"HTTP_PROXY", "{P}"}, {"HTTPS_PROXY", "{D}"}},
       {{"http://{T}/to-http", true}},
       {"GET http://{T}/to-http", "GET http://{T}/a"}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env;
    // Built from the unreplaced values, so a failure names its row as the table writes it, without
    // run-time ports.
    std::string trace;
    for (const auto& [name, value] : c.env) {
      env[name] = replaced(value, names);
      trace += name + "=" + value + " ";
    }
    SCOPED_TRACE(trace);
    proxy.clear();
    // Must come before the client and outlive it: the settings are read from these variables just
    // below, and libcurl may read the environment itself during a transfer.
    ScopedProxyEnvironment scope(env);
    HttpClient http(httpSettingsFromEnvironment(
        [](const char* name) -> const char* { return std::getenv(name); }));
    for (const Request& r : c.requests) {
      const std::string url = replaced(r.url, names);
      const HttpOutcome got = http.send({.url = url, .timeout = 5s});
      EXPECT_EQ(got.ok(), r.want_ok) << url << ": " << got.description;
      if (r.want_ok) {
        EXPECT_EQ(got.response.body, "a") << url;
      }
    }
    std::vector<std::string> want;
    for (const std::string& line : c.want)
      want.push_back(replaced(line, names));
    std::vector<std::string> got;
    for (const std::string& line : proxy.requestLines()) {
      got.push_back(line.substr(0, line.rfind(' ')));
    }
    // Compares order and number as well, so a repeated request, or one that wrongly went direct,
    // fails the row.
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace authsync
