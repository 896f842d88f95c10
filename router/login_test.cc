/*
 * Checks the login encodings and the cookie rules against fixed texts, with no router or network.
 * The digests and Base64 texts are checked alone first and then inside a whole login body, so a
 * failure in the body alone points to the JSON or the prefix. The cookie rules run from one table.
 */
#include "router/login.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace authsync {
namespace {

TEST(Login, Md5AndBase64) {
  EXPECT_EQ(md5Value(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Value("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5Value("secret"), "5eb65d433a752f20d1da4eb86c784c8a");
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  // Bytes above 0x7F must not be sign-extended, and the "/" tells the standard alphabet from the
  // URL one.
  EXPECT_EQ(base64("\xff\xfe"), "//4=");
}

TEST(Login, BodyInKeyOrderWithEscapes) {
  EXPECT_EQ(
      loginBody("admin", "secret"),
      R"({"pass":"a2VscF82MnNlY3JldA==","passwd":"5ebe2294ecd0e0f08eab7690d2a6ee69",)"
      R"("remember_password":"","username":"admin"})");
  // An empty password still fills both fields: the prefix alone in Base64, and the MD5 of no
  // bytes.
  EXPECT_EQ(
      loginBody("<ad&min>", ""),
      R"({"pass":"a2VscF82Mg==","passwd":"d41d8cd98f00b204e9800998ecf8427e",)"
      R"("remember_password":"","username":"\u003cad\u0026min\u003e"})");
}

TEST(Login, SessionKeyFromSetCookieLines) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  // An empty string and std::nullopt are different results: "sess_key=" replaces an earlier key
  // with "", while a bad value leaves the earlier one standing.
  const Case cases[] = {
      {{"sess_key=abc; path=/; HttpOnly"}, "abc"},
      {{"  sess_key=abc \t; path=/"}, "abc"},
      {{"theme=dark", "sess_key=abc"}, "abc"},
      {{"sess_key=one", "sess_key=two"}, "two"},
      {{"sess_key=one", "sess_key="}, ""},
      {{"sess_key=one", "sess_key=ba\"d"}, "one"},
      {{"sess_key=\"quoted\""}, "quoted"},
      {{"sess_key=\"\""}, ""},
      {{"sess_key=x=y"}, "x=y"},
      {{"sess_key=a b"}, "a b"},
      {{"Sess_Key=abc"}, std::nullopt},
      {{"SESS_KEY=abc"}, std::nullopt},
      {{"sess_key"}, std::nullopt},
      {{"=abc"}, std::nullopt},
      {{"sess key=abc"}, std::nullopt},
      {{"sess_key=a\\b"}, std::nullopt},
      {{"sess_key=a\x01"}, std::nullopt},
      {{"sess_key=caf\xC3\xA9"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& line : c.lines) trace += "[" + line + "] ";
    EXPECT_EQ(sessKeyFromCookies(c.lines), c.want) << trace;
  }
}

}  // namespace
}  // namespace authsync
