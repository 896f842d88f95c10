// Fuzzes the router login pieces (router/login.h): the session key taken from
// the answer's Set-Cookie lines (one line of the input each), the digest and
// Base64 forms, and the login body, whose user name and password are the
// first two lines.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/strict_json.h"
#include "router/login.h"

namespace authsync {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::vector<std::string> lines(std::string_view input) {
  std::vector<std::string> out;
  for (;;) {
    const size_t newline = input.find('\n');
    out.emplace_back(input.substr(0, newline));
    if (newline == std::string_view::npos) return out;
    input.remove_prefix(newline + 1);
  }
}

// The cookie pair of a Set-Cookie line: the text before its first ';',
// without the blanks around it.
std::string_view cookiePair(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\r\n";
  std::string_view pair = line.substr(0, line.find(';'));
  const size_t first = pair.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  pair = pair.substr(first);
  return pair.substr(0, pair.find_last_not_of(kBlanks) + 1);
}

bool isCookieValueByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte <= 0x7E && c != '"' && c != ';' && c != '\\';
}

// The value of a plain "sess_key=<value>" pair, when that is what `line`
// holds; nothing otherwise.
std::optional<std::string_view> plainSessKey(std::string_view line) {
  constexpr std::string_view kName = "sess_key=";
  const std::string_view pair = cookiePair(line);
  if (pair.substr(0, kName.size()) != kName) return std::nullopt;
  const std::string_view value = pair.substr(kName.size());
  for (const char c : value) {
    if (!isCookieValueByte(c)) return std::nullopt;
  }
  return value;
}

void checkSessKey(const std::vector<std::string>& set_cookie_lines) {
  const std::optional<std::string> key = sessKeyFromCookies(set_cookie_lines);
  if (key) {
    for (const char c : *key) FUZZ_CHECK(isCookieValueByte(c));
    // It is the value of a "sess_key" cookie, quoted or not, on some line.
    bool seen = false;
    for (const std::string& line : set_cookie_lines) {
      const std::string_view pair = cookiePair(line);
      seen = seen || pair == "sess_key=" + *key ||
             pair == "sess_key=\"" + *key + "\"";
    }
    FUZZ_CHECK(seen);
  }
  // A plain, usable cookie on the last line wins.
  const auto last = plainSessKey(set_cookie_lines.back());
  if (last) FUZZ_CHECK(key.has_value() && *key == *last);
  for (const std::string& line : set_cookie_lines) {
    if (plainSessKey(line)) FUZZ_CHECK(key.has_value());
  }
}

void checkDigest(std::string_view input) {
  const std::string digest = md5Value(input);
  FUZZ_CHECK(digest.size() == 32);
  FUZZ_CHECK(digest.find_first_not_of("0123456789abcdef") == std::string::npos);
}

// Decodes standard Base64 with "=" padding; nothing when `text` is not that.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    uint32_t bits = 0;
    int padding = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        ++padding;
        bits <<= 6;
        continue;
      }
      const size_t digit = kBase64Alphabet.find(c);
      if (digit == std::string_view::npos || padding > 0) return std::nullopt;
      bits = (bits << 6) | static_cast<uint32_t>(digit);
    }
    out += static_cast<char>(bits >> 16);
    if (padding < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

void checkBase64(std::string_view input) {
  const std::string encoded = base64(input);
  FUZZ_CHECK(encoded.size() == 4 * ((input.size() + 2) / 3));
  const size_t padding = (3 - input.size() % 3) % 3;
  const std::string_view body =
      std::string_view(encoded).substr(0, encoded.size() - padding);
  FUZZ_CHECK(body.find_first_not_of(kBase64Alphabet) == std::string::npos);
  FUZZ_CHECK(encoded.substr(body.size()) == std::string(padding, '='));
  const std::optional<std::string> decoded = decodeBase64(encoded);
  FUZZ_CHECK(decoded.has_value() && *decoded == input);
}

void checkLoginBody(std::string_view username, std::string_view password) {
  const auto member = [](const fuzz::Node& object, std::string_view name) {
    for (size_t i = 0; i < object.keys.size(); ++i) {
      if (object.keys[i] == name) return object.children[i];
    }
    FUZZ_CHECK(false);
    return fuzz::Node();
  };
  const auto body = fuzz::parseStrict(loginBody(username, password));
  FUZZ_CHECK(body.has_value() && body->kind == fuzz::NodeKind::kObject);
  FUZZ_CHECK(
      (body->keys == std::vector<std::string>{
                         "pass", "passwd", "remember_password", "username"}));
  for (const fuzz::Node& value : body->children) {
    FUZZ_CHECK(value.kind == fuzz::NodeKind::kString);
  }
  FUZZ_CHECK(member(*body, "username").text == fuzz::repairUtf8(username));
  FUZZ_CHECK(member(*body, "passwd").text == md5Value(password));
  FUZZ_CHECK(member(*body, "remember_password").text.empty());
  // "pass" is a fixed prefix and the password, in Base64.
  static const std::string kPrefix =
      *decodeBase64(member(*fuzz::parseStrict(loginBody("", "")), "pass").text);
  const auto pass = decodeBase64(member(*body, "pass").text);
  FUZZ_CHECK(pass.has_value() && *pass == kPrefix + std::string(password));
}

int testOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> set_cookie_lines = lines(input);
  checkSessKey(set_cookie_lines);
  checkDigest(input);
  checkBase64(input);
  checkLoginBody(set_cookie_lines[0],
                 set_cookie_lines.size() > 1 ? set_cookie_lines[1] : "");
  return 0;
}

}  // namespace
}  // namespace authsync

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return authsync::testOneInput(data, size);
}
