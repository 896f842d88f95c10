/*
 * Builds the JSON body that logs in to the router and picks the session key out of the cookies
 * that come back. loginBody() sends the password in two forms, through base64() with a prefix and
 * through md5Value() without one. sessKeyFromCookies() takes each line through one chain of
 * checks, where a failed check skips that line only.
 */
#include "router/login.h"

#include <openssl/evp.h>

#include "common/json_write.h"
#include "common/text.h"

namespace authsync {
namespace {

// The router's web login sends this fixed text before the password, Base64
// encoded. It is part of the router's login encoding, the same on every
// router, not a credential.
constexpr std::string_view kPassPrefix = "kelp_62";

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isCookieValueByte(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed.
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte <= 0x7E && c != '"' && c != ';' && c != '\\';
}

}  // namespace

std::string md5Value(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // Each started group of three bytes takes four characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string loginBody(std::string_view username, std::string_view password) {
  std::string pass(kPassPrefix);
  pass += password;
  std::string out;
  json::Writer(out).map({{"pass", base64(pass)},
                         {"passwd", md5Value(password)},
                         {"remember_password", ""},
                         {"username", std::string(username)}});
  return out;
}

std::optional<std::string> sessKeyFromCookies(
    const std::vector<std::string>& set_cookie_lines) {
  std::optional<std::string> key;
  for (const std::string& line : set_cookie_lines) {
    const std::string_view pair =
        trimBlanks(std::string_view(line).substr(0, line.find(';')));
    // Splits at the first "=", so "sess_key=x=y" has the value "x=y".
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = pair.substr(0, equals);
    std::string_view value = pair.substr(equals + 1);
    if (name.empty()) continue;
    bool token = true;
    for (const char c : name) token = token && isTokenChar(c);
    if (!token) continue;
    // The size check keeps a lone quote from counting as both ends; it stays in the value and
    // fails the byte check below.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    bool valid = true;
    for (const char c : value) valid = valid && isCookieValueByte(c);
    if (!valid) continue;
    // There is no early exit: a later usable line replaces the key, even with an empty value.
    if (name == "sess_key") key = std::string(value);
  }
  return key;
}

}  // namespace authsync
