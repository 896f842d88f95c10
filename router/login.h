// The pieces of the router's admin login: the login body and the rules that
// take the session key from the answer's "Set-Cookie" lines. Free functions,
// safe from any thread.
#ifndef AUTHSYNC_ROUTER_LOGIN_H_
#define AUTHSYNC_ROUTER_LOGIN_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace authsync {

// The MD5 digest of `text` as 32 lower-case hex digits.
std::string md5Value(std::string_view text);

// Base64 with the standard alphabet and "=" padding.
std::string base64(std::string_view bytes);

// {"pass":...,"passwd":...,"remember_password":"","username":...}: "pass" is
// the Base64 of the router's fixed login prefix followed by the password,
// "passwd" the MD5 of the password.
std::string loginBody(std::string_view username, std::string_view password);

// The value of the last usable "sess_key" cookie among `set_cookie_lines`
// (the values of the answer's "Set-Cookie" lines, in order), which may be
// empty; nothing when there is none. Of each line only the text before its
// first ";" counts, trimmed of blanks; a cookie with no "=", a name that is
// not an HTTP token, or a value (one pair of enclosing quotes removed) with
// a byte outside 0x20..0x7E or a '"', ';' or '\' is skipped.
std::optional<std::string> sessKeyFromCookies(
    const std::vector<std::string>& set_cookie_lines);

}  // namespace authsync

#endif  // AUTHSYNC_ROUTER_LOGIN_H_
