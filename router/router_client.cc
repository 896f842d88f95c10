#include "router/router_client.h"

#include "router/login.h"

namespace authsync {
namespace {

// A login and a call report success with different codes, so each must be compared with its own
// constant.
constexpr int64_t kLoginOk = 10000;
constexpr int64_t kCallOk = 30000;
constexpr int64_t kKeyExpired = 10014;

std::string envelope(std::string_view action, std::string_view func_name,
                     const json::Map& param) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("action");
  w.string(action);
  w.key("func_name");
  w.string(func_name);
  w.key("param");
  w.map(param);
  w.endObject();
  return out;
}

// Whether `got` holds a whole answer. One whose body was cut short
// (connection lost, time limit, size limit or gzip error mid-body) counts as
// none: read leniently, its part could pass for a shorter answer.
bool answeredWhole(const HttpOutcome& got) {
  return got.ok() && !got.response.truncated;
}

// Why a whole answer to the login is not one of the router's, which is JSON
// with a result code: empty when it is.
std::string notTheRouters(const HttpResponse& response,
                          const json::Value& doc) {
  // The status is checked first, so a 500 whose body says "Result":10000 is still not taken as a
  // login. A 302 passes on to the body checks.
  if (response.status >= 400) return "an error status";
  if (!doc.present()) return "not JSON";
  if (!doc.get("Result").present()) return "no result code";
  return {};
}

}  // namespace

RouterClient::RouterClient(const Config& config, HttpClient& http,
                           const Logger& log, Stats& stats)
    : config_(config), http_(http), log_(log), stats_(stats) {}

RouterLogin RouterClient::login() const {
  RouterLogin login;
  const std::string url = routerUrl("/Action/login");
  login.url = shownUrl(url);
  const HttpOutcome got = http_.send(
      {.method = "POST",
       .url = url,
       .headers = {{"Content-Type", "application/json"}},
       .body = loginBody(config_.nas_http_username, config_.nas_http_password),
       .timeout = config_.limits.router_login,
       // The body holds the admin password.
       .confined_to_origin = true});
  if (!answeredWhole(got)) {
    login.error = got.description;
    return login;
  }
  const json::Value doc = json::Value::parse(got.response.body);
  if (const std::string why = notTheRouters(got.response, doc); !why.empty()) {
    // Another web service, or a proxy's error page: no word on the
    // password.
    login.error = "Post \"" + login.url + "\": HTTP " +
                  std::to_string(got.response.status) +
                  ", not the router's answer (" + why + ")";
    return login;
  }
  const json::Value result = doc.get("Result");
  // The code may come as a number or as text: 10000, 10000.0 and "10000" all match.
  if (result.integer() != kLoginOk) {
    login.result = RouterLogin::Result::kRefused;
    login.code = result.text();
    return login;
  }
  std::optional<std::string> key = sessKeyFromCookies(got.response.set_cookies);
  // An empty key counts as none, because an empty sess_key_ means that nothing is cached.
  if (!key || key->empty()) {
    login.result = RouterLogin::Result::kNoKey;
    return login;
  }
  login.result = RouterLogin::Result::kAccepted;
  login.key = std::move(*key);
  return login;
}

StatusOr<std::string> RouterClient::getRouterSessKey() {
  MutexLock lock(&mu_);
  if (!refusal_.ok()) return refusal_;
  if (!sess_key_.empty()) return sess_key_;

  RouterLogin got = login();
  switch (got.result) {
    case RouterLogin::Result::kFailed:
      // The next call logs in again.
      failed(got.error);
      log_.logValue("[local][500]Web Login Error:", got.error);
      return Status::error(got.error);
    case RouterLogin::Result::kRefused:
      answered();
      // What to fix, before the line that ends the process (the frame's).
      log_.logf(
          "[local][422]Router Login Refused: %s answered result %s to "
          "NAS_HTTP_USERNAME=\"%s\" with NAS_HTTP_PASSWORD %s\n",
          {got.url, got.code, config_.nas_http_username,
           config_.nas_http_password.empty() ? "empty" : "set"});
      refusal_ = Status::fatal(1, "[local][422]Web Password Wrong");
      return refusal_;
    case RouterLogin::Result::kNoKey:
      answered();
      log_.logValue(
          "[local][500]Router Login Without Key:",
          got.url +
              " accepted the login but set no sess_key cookie: check that "
              "NAS_HTTP_ENDPOINT is the router's web management");
      refusal_ = Status::fatal(1, "[local][500]Nas Login Fail.");
      return refusal_;
    case RouterLogin::Result::kAccepted:
      break;
  }
  answered();
  sess_key_ = std::move(got.key);
  return sess_key_;
}

std::string RouterClient::routerUrl(std::string_view path) const {
  // Each trailing "/" goes, not just one. An empty endpoint leaves the bare path, which the HTTP
  // client reports as an invalid URL.
  std::string_view base = config_.nas_http_endpoint;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

void RouterClient::clearRouterSessKey() {
  MutexLock lock(&mu_);
  sess_key_.clear();
}

StatusOr<RouterClient::Posted> RouterClient::post(
    const std::string& body, std::chrono::milliseconds timeout) {
  const StatusOr<std::string> key = getRouterSessKey();
  if (key.status().isFatal()) return key.status();
  if (!key.ok()) return Posted{Sent::kNoKey};
  Posted posted{Sent::kAnswered};
  HttpOutcome* const got = &posted.got;
  *got = http_.send(
      {.method = "POST",
       .url = routerUrl("/Action/call"),
       .headers = {{"Content-Type", "application/json; charset=UTF-8"},
                   {"Cookie", "sess_key=" + *key}},
       .body = body,
       .timeout = timeout,
       // The session key is the router's alone.
       .confined_to_origin = true});
  if (!answeredWhole(*got)) {
    failed(got->description);
    // Written as it is, without date and tag.
    log_.raw(got->description);
    posted.sent = Sent::kNoResponse;
    return posted;
  }
  stats_.peerAnswered(Peer::kRouter);
  return posted;
}

void RouterClient::answered() {
  stats_.add(Ticker::kRouterRequestsOk);
  stats_.peerAnswered(Peer::kRouter);
}

void RouterClient::failed(std::string_view error) {
  stats_.add(Ticker::kRouterRequestsFailed);
  stats_.peerFailed(Peer::kRouter, error);
}

Status RouterClient::callRouter(std::string_view action,
                                std::string_view func_name,
                                const json::Map& param, RowStep step,
                                std::chrono::milliseconds timeout) {
  const StatusOr<Listing> listing =
      callRouterListing(action, func_name, param, step, timeout);
  if (!listing.ok()) return listing.status();
  if (*listing == Listing::kNoAnswer) {
    return Status::error("no answer of the router's");
  }
  return Status();
}

StatusOr<RouterClient::Listing> RouterClient::callRouterListing(
    std::string_view action, std::string_view func_name, const json::Map& param,
    RowStep step, std::chrono::milliseconds timeout) {
  const std::string body = envelope(action, func_name, param);
  for (int attempt = 1;; ++attempt) {
    const StatusOr<Posted> posted = post(body, timeout);
    if (!posted.ok()) return posted.status();
    if (posted->sent != Sent::kAnswered) return Listing::kNoAnswer;
    const HttpOutcome& got = posted->got;
    const json::Value doc = json::Value::parse(got.response.body);
    const int64_t result = doc.get("Result").integer();
    stats_.add(result == kKeyExpired ? Ticker::kRouterRequestsExpiredKey
                                     : Ticker::kRouterRequestsOk);
    if (result == kCallOk) {
      doc.get("Data.data").forEach([&](json::Value row) { step(row); });
      return Listing::kListed;
    }
    if (result != kKeyExpired) return Listing::kOtherCode;
    if (attempt == kMaxAttempts) {
      log_.log("[local][500]Web Login Token Expired, Giving Up");
      clearRouterSessKey();
      return Listing::kOtherCode;
    }
    log_.log("[local][401]Web Login Token Expired, Retry");
    clearRouterSessKey();
  }
}

Status RouterClient::kick(int64_t id, KickCause cause) {
  const StatusOr<Posted> posted =
      post(envelope("kick", "ppp_online", {{"id", id}}), config_.limits.kick);
  if (!posted.ok()) return posted.status();
  const Sent sent = posted->sent;
  if (sent != Sent::kNoKey) {
    stats_.add(cause == KickCause::kPull      ? Ticker::kKicksForPulls
               : cause == KickCause::kCommand ? Ticker::kKicksForCommand
                                              : Ticker::kKicksForEvents);
  }
  if (sent != Sent::kAnswered) return Status::error("no answer to the kick");
  stats_.add(Ticker::kRouterRequestsOk);
  return Status();
}

StatusOr<KickOutcome> RouterClient::kickMac(std::string_view mac,
                                            KickCause cause) {
  KickOutcome outcome;
  Status fatal;
  const StatusOr<Listing> listing = callRouterListing(
      "show", "ppp_online", macSessionListing(mac),
      [&](json::Value row) {
        // After a refusal, no further kick is asked for.
        if (!fatal.ok()) return;
        const int64_t id = row.get("id").integer();
        Status kicked = kick(id, cause);
        if (kicked.isFatal()) {
          fatal = std::move(kicked);
          return;
        }
        (kicked.ok() ? outcome.kicked : outcome.unanswered).push_back(id);
      },
      config_.limits.kick);
  if (!listing.ok()) return listing.status();
  if (!fatal.ok()) return fatal;
  outcome.answered = *listing != Listing::kNoAnswer;
  outcome.listed = *listing == Listing::kListed;
  return outcome;
}

json::Map RouterClient::onlineHostListing() {
  return {{"ORDER", ""},
          {"ORDER_BY", "ip_addr_int"},
          {"TYPE", "data,total"},
          {"limit", "0,100000"},
          {"orderType", "IP"}};
}

json::Map RouterClient::authenticatedUserListing() {
  return {{"FINDS", "username,name,ip_addr,mac,phone,comment"},
          {"KEYWORDS", ""},
          {"ORDER", ""},
          {"ORDER_BY", ""},
          {"TYPE", "data,total"},
          {"limit", "0,100000"}};
}

// kickMac() kicks each row this listing returns without comparing its "mac", so KEYWORDS alone
// decides which sessions are ended.
json::Map RouterClient::macSessionListing(std::string_view mac) {
  return {{"FINDS", "username,name,ip_addr,mac,phone,comment"},
          {"KEYWORDS", std::string(mac)},
          {"ORDER", "asc"},
          {"ORDER_BY", "auth_time"},
          {"TYPE", "data,total"},
          {"limit", "0,100000"}};
}

}  // namespace authsync
