#include "reconcile/portal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/process.h"
#include "reconcile/reconcile_test_fixture.h"
#include "testing/log_lines.h"
#include "testing/raw_server.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(FormEncode, KeysInByteOrderAndStandardEscapes) {
  struct Case {
    const char* value;
    const char* want;
  };
  // Each value is encoded alone under the key k. The accented letter covers bytes above 0x7F,
  // which must be treated as unsigned: 0xC3 splits into 12 and 3 and gives %C3.
  const Case cases[] = {
      {"room 12", "room+12"},
      {"a+b", "a%2Bb"},
      {"a&b=c%d", "a%26b%3Dc%25d"},
      {"-_.~AZaz09", "-_.~AZaz09"},
      {"00:11:22:33:44:55", "00%3A11%3A22%3A33%3A44%3A55"},
      {"https://landing.test/", "https%3A%2F%2Flanding.test%2F"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"\x7F\x01/?#", "%7F%01%2F%3F%23"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formEncode({{"k", {c.value}}}), std::string("k=") + c.want)
        << c.value;
  }
  // Upper-case Z sorts before the lower-case keys because the order is by byte. The two values of
  // Z keep the order they were added in, and an empty value still yields "passwd=".
  EXPECT_EQ(formEncode({{"usrname", {"u"}},
                        {"fail", {"f"}},
                        {"passwd", {""}},
                        {"Z", {"1", "2"}}}),
            "Z=1&Z=2&fail=f&passwd=&usrname=u");
}

// The portal login's limit is libcurl's, on the system's time: the manual
// clock only stamps the log.
class PortalTest : public ::testing::Test, protected ReconcileParts {
 protected:
  PortalTest() { config_.limits.portal_login = 500ms; }

  Portal& auth_ = portal_client_;
};

TEST_F(PortalTest, SendsTheLoginQueryAndLogsTheDevice) {
  EXPECT_TRUE(
      auth_.auth("room 12", "p&w=1+%", "10.0.0.2", "00:11:22:33:44:55").ok());
  EXPECT_TRUE(auth_.auth("", "", "10.0.0.3", "m").ok());
  const auto logins = portal_.logins();
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(logins[0].method, "GET");
  EXPECT_EQ(
      logins[0].target,
      "/webradius?fail=https%3A%2F%2Flanding.test%2F&passwd=p%26w%3D1%2B%25"
      "&success=https%3A%2F%2Flanding.test%2F&usrip=10.0.0.2"
      "&usrmac=00%3A11%3A22%3A33%3A44%3A55&usrname=room+12");
  EXPECT_EQ(logins[1].target,
            "/webradius?fail=https%3A%2F%2Flanding.test%2F&passwd="
            "&success=https%3A%2F%2Flanding.test%2F&usrip=10.0.0.3&usrmac=m&"
            "usrname=");
  EXPECT_THAT(
      log_.messages(),
      ElementsAre("[local][200]Auth User: room 12, Mac: 00:11:22:33:44:55, "
                  "IP: 10.0.0.2",
                  "[local][200]Auth User: , Mac: m, IP: 10.0.0.3"));
}

TEST_F(PortalTest, NoAnswerIsLoggedAsAFailureWithoutThePassword) {
  portal_.hang(true);
  EXPECT_TRUE(auth_.auth("u", "s3cret", "10.0.0.2", "aa").ok());
  portal_.release();
  config_.portalLoginUrl =
      "http://127.0.0.1:" + std::to_string(testing::unusedPort()) +
      "/webradius";
  EXPECT_TRUE(auth_.auth("v", "s3cret", "10.0.0.3", "bb").ok());
  const auto lines = log_.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              HasSubstr("[local][500]Auth Request Error, User: u, Mac: aa, "
                        "IP: 10.0.0.2, Error: Get \"" +
                        portal_.loginUrl() + "\": "));
  EXPECT_THAT(lines[1],
              HasSubstr("[local][500]Auth Request Error, User: v, Mac: bb"));
  EXPECT_EQ(log_.text().find("s3cret"), std::string::npos);
  EXPECT_EQ(log_.text().find("passwd"), std::string::npos);
}

TEST_F(PortalTest, AnswerCutShortIsNoAnswer) {
  struct Case {
    const char* name;
    const char* reply;
  };
  const Case cases[] = {
      {"connection lost mid-body",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<html>Welc"},
      {"gzip body that fails to decode",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: "
       "9\r\n\r\nnot gzip!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawServer peer(c.reply);
    config_.portalLoginUrl = peer.url() + "/webradius";
    EXPECT_TRUE(auth_.auth("u", "s3cret", "10.0.0.2", "aa").ok());
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_THAT(log_.messages().back(),
                HasSubstr("[local][500]Auth Request Error, User: u, Mac: aa, "
                          "IP: 10.0.0.2, Error: Get \"" +
                          config_.portalLoginUrl + "\": "));
  }
}

TEST_F(PortalTest, OnlyAnUnusableBuiltInAddressEndsTheProcess) {
  // The process that ends runs the test afresh and logs to standard error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Logger to_stderr(clock_, nullptr, STDERR_FILENO);
  // 9 MB once form-encoded: too long for any URL the HTTP client forms.
  const std::string huge(3'000'000, '%');
  const std::string failed =
      testing::textRegex(
          "[local][500]Auth Request Error, User: u, Mac: aa, IP: 10.0.0.2, "
          "Error: Get \"http://") +
      ".*" + testing::textRegex("/webradius\": ");
  const std::string fatal =
      testing::textRegex("[local][500]Init Request Error\n");
  struct Case {
    const char* name;
    std::string address;
    bool long_password;
    bool ends;
  };
  const Case cases[] = {
      {"a password too long for a URL", portal_.loginUrl(), true, false},
      {"an address without scheme", "portal without scheme", false, true},
      {"both", "portal without scheme", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_.portalLoginUrl = c.address;
    const std::string password = c.long_password ? huge : "p";
    // A call that returns ends the process with status 0 here.
    EXPECT_EXIT(
        {
          const Status sent = Portal(config_, http_, to_stderr, stats_)
                                  .auth("u", password, "10.0.0.2", "aa");
          if (sent.isFatal()) endProcess(sent, to_stderr);
          exitProcess(0);
        },
        ::testing::ExitedWithCode(c.ends ? 1 : 0), c.ends ? fatal : failed);
  }
}

}  // namespace
}  // namespace authsync
