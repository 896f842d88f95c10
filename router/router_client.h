// The router's web management interface: the admin session key, the router
// call with its result handling, the three listings and the kick.
//
// Thread safety: safe for concurrent use. The cached key `sess_key_` is
// guarded by mu_, under which the check for a key and the login happen, so
// callers that find no key wait for one login and share its key. mu_ is
// never held during a caller's own router call, and it is taken after the
// registry lock when a caller holds that (kicks of device events); the login
// never touches the registry.
#ifndef AUTHSYNC_ROUTER_ROUTER_CLIENT_H_
#define AUTHSYNC_ROUTER_ROUTER_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/function_ref.h"
#include "common/http_client.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/stats.h"
#include "common/status.h"

namespace authsync {

// Handed each row of a successful listing.
using RowStep = FunctionRef<void(json::Value row)>;

// How one admin login went.
struct RouterLogin {
  enum class Result {
    kAccepted,  // with a session key
    kRefused,   // the router's own refusal: its result code
    kNoKey,     // accepted, but no session key came
    kFailed,    // no whole answer, or one that is not the router's
  };
  Result result = Result::kFailed;
  std::string url;      // the login's address, as error texts show it
  std::string key{};    // kAccepted
  std::string code{};   // kRefused: the result code's text
  std::string error{};  // kFailed: why
};

// What asks for a kick, as the metrics count them.
enum class KickCause { kEvent, kPull, kCommand };

// What kickMac() did.
struct KickOutcome {
  bool answered = false;              // the router answered the session listing
  bool listed = false;                // with the listing's success code
  std::vector<int64_t> kicked{};      // sessions whose kick was answered
  std::vector<int64_t> unanswered{};  // sessions whose kick got no answer
};

class RouterClient {
 public:
  // A call answered with the expired-key code is made at most this many
  // times in all: a router that answers it for ever costs a bounded number
  // of requests.
  static constexpr int kMaxAttempts = 3;

  // All arguments must outlive the client.
  RouterClient(const Config& config, HttpClient& http, const Logger& log,
               Stats& stats);

  // Returns the cached key, logging in first when none is cached. Returns
  // an error, with one log line, when the login gets no whole answer (the
  // router is rebooting, or the answer was cut short) or one that is not
  // the router's (an error status, not JSON, no result code: another web
  // service or a proxy answered): the caller abandons its call, and the next
  // one logs in again. Returns a fatal status (exit status 1) only when the
  // router itself refuses the login (its answer's result code) or sends no
  // key, after the line that says what to fix; its message is the line that
  // ends the process. Such a refusal is definitive: every later call
  // returns it again at once, with no request and no line.
  StatusOr<std::string> getRouterSessKey() EXCLUDES(mu_);
  // Makes one admin login and says how it went; logs, counts and keeps
  // nothing. getRouterSessKey() logs in through it.
  [[nodiscard]] RouterLogin login() const;
  // Forgets the cached key; the next call logs in again.
  void clearRouterSessKey() EXCLUDES(mu_);

  // Makes one router call of a listing kind and hands each row of
  // "Data.data" of a successful answer to `step`; an answer cut short hands
  // on nothing. On the expired-key answer it logs in again and repeats the
  // call, up to kMaxAttempts in all. Returns ok when the router answered
  // (whatever its result code), an error when the call, or the login it
  // needed, got no answer of the router's, and the login's fatal status
  // when the router refused it (getRouterSessKey()).
  Status callRouter(std::string_view action, std::string_view func_name,
                    const json::Map& param, RowStep step,
                    std::chrono::milliseconds timeout);
  // As callRouter(), telling apart a listing the router made (its success
  // code) from an answer with another code; not ok only for a fatal status.
  enum class Listing { kNoAnswer, kListed, kOtherCode };
  StatusOr<Listing> callRouterListing(std::string_view action,
                                      std::string_view func_name,
                                      const json::Map& param, RowStep step,
                                      std::chrono::milliseconds timeout);
  // Ends one router session, counted under `cause`. The answer is not
  // looked at, beyond whether it arrived whole: ok when it did, an error
  // when not, the login's fatal status when the router refused it.
  Status kick(int64_t id, KickCause cause = KickCause::kEvent);
  // Lists the router sessions matching `mac` and kicks each of them. Not ok
  // only for the login's fatal status, met at the listing or at a kick.
  StatusOr<KickOutcome> kickMac(std::string_view mac,
                                KickCause cause = KickCause::kEvent);

  // The "param" of the online-host listing, of the authenticated-user
  // listing and of the session listing of one MAC.
  static json::Map onlineHostListing();
  static json::Map authenticatedUserListing();
  static json::Map macSessionListing(std::string_view mac);

 private:
  enum class Sent { kAnswered, kNoKey, kNoResponse };
  struct Posted {
    Sent sent;
    HttpOutcome got{};  // kAnswered and kNoResponse
  };
  // NAS_HTTP_ENDPOINT, without its trailing "/", followed by `path`.
  std::string routerUrl(std::string_view path) const;
  // Counts a request the router answered, or one that failed with `error`.
  void answered();
  void failed(std::string_view error);
  // Posts `body` to /Action/call with the session cookie. An answer cut
  // short is reported as no response, in the same line. Not ok only for
  // the login's fatal status.
  StatusOr<Posted> post(const std::string& body,
                        std::chrono::milliseconds timeout);

  const Config& config_;
  HttpClient& http_;
  const Logger& log_;
  Stats& stats_;

  Mutex mu_;
  std::string sess_key_ GUARDED_BY(mu_);  // empty: no key cached
  // The router's definitive refusal of the login, once it came.
  Status refusal_ GUARDED_BY(mu_);
};

}  // namespace authsync

#endif  // AUTHSYNC_ROUTER_ROUTER_CLIENT_H_
