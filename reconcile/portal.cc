#include "reconcile/portal.h"

namespace authsync {
namespace {

void appendEncoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
}

}  // namespace

std::string formEncode(
    const std::map<std::string, std::vector<std::string>>& query) {
  std::string out;
  for (const auto& [key, values] : query) {
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      appendEncoded(out, key);
      out += '=';
      appendEncoded(out, value);
    }
  }
  return out;
}

Portal::Portal(const Config& config, HttpClient& http, const Logger& log,
               Stats& stats)
    : config_(config), http_(http), log_(log), stats_(stats) {}

Status Portal::auth(std::string_view username, std::string_view password,
                    std::string_view ip, std::string_view mac) {
  // Only the built-in address can make the service unusable; a request that
  // cannot be formed because of the device's values fails below like any.
  if (!isUsableUrl(config_.portalLoginUrl)) {
    return Status::fatal(1, "[local][500]Init Request Error");
  }
  std::map<std::string, std::vector<std::string>> query;
  query["usrname"].emplace_back(username);
  query["passwd"].emplace_back(password);
  query["usrmac"].emplace_back(mac);
  query["usrip"].emplace_back(ip);
  query["success"].push_back(config_.landingPageUrl);
  query["fail"].push_back(config_.landingPageUrl);

  const HttpOutcome got =
      http_.send({.method = "GET",
                  .url = config_.portalLoginUrl + "?" + formEncode(query),
                  .headers = {},
                  .body = {},
                  .timeout = config_.limits.portal_login});
  if (got.ok() && !got.response.truncated) {
    stats_.recordPortalLogin(mac, LastLogin::Result::kAnswered);
    stats_.peerAnswered(Peer::kPortal);
    log_.logf("[local][200]Auth User: %s, Mac: %s, IP: %s\n",
              {username, mac, ip});
    return Status();
  }
  // Not sent (a value too long for a URL), no answer, or one cut short. The
  // description leaves out the query, which holds the password.
  stats_.recordPortalLogin(mac, LastLogin::Result::kFailed);
  stats_.peerFailed(Peer::kPortal, got.description);
  log_.logf(
      "[local][500]Auth Request Error, User: %s, Mac: %s, IP: %s, Error: %s",
      {username, mac, ip, got.description});
  return Status();
}

}  // namespace authsync
