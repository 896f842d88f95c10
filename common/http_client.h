// The process's HTTP client, on libcurl: GET and POST with headers set by
// name, redirects followed (a chain of at most ten requests; 301, 302 and 303
// turn a POST into a GET without body), gzip asked for and decoded, TLS
// verified against the system's roots (or the root store named by
// SSL_CERT_FILE / SSL_CERT_DIR), a proxy for each scheme from the
// environment, a request that stalls ended, no cookie store. The status code
// is handed back but the service never looks at it.
//
// A credential never leaves its origin (scheme, host and port): the headers
// Cookie, Authorization, Access-Key and Identifier go only to the first
// request's origin, along a redirect chain too; a redirect from https:// to
// http:// is never followed; a request confined to its origin (its body or
// headers are that origin's secrets) fails rather than follow a redirect
// elsewhere. No error description holds a URL's or a proxy's user
// information, or the request's query.
//
// Safe for concurrent use. libcurl's connection cache belongs to one easy
// handle at a time, so the client keeps a small pool of handles that
// requests check out and return: idle connections are reused across
// requests without ever being shared by two at once.
//
//   HttpClient http(httpSettingsFromEnvironment(env));
//   HttpOutcome got = http.send({.method = "GET", .url = url,
//                                .timeout = tunables::kDeviceListTimeout});
//   if (got.ok()) use(got.response.body);
#ifndef AUTHSYNC_COMMON_HTTP_CLIENT_H_
#define AUTHSYNC_COMMON_HTTP_CLIENT_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config.h"
#include "common/mutex.h"
#include "common/progress.h"

namespace authsync {

// The client's settings, read once at start.
struct HttpSettings {
  // Root certificates, as OpenSSL reads them: a file of PEM certificates
  // (SSL_CERT_FILE) and a directory of hashed ones (SSL_CERT_DIR). Each
  // replaces only its own default; empty keeps libcurl's.
  std::string ca_file{};
  std::string ca_dir{};
  // A client certificate (PEM) and its key, shown to servers that ask for
  // one; empty: none. The service's own requests show none.
  std::string cert_file{};
  std::string key_file{};
  // The proxy URL for http:// and for https:// addresses (empty: direct),
  // and the hosts reached directly whatever the scheme, in libcurl's
  // NO_PROXY form (a comma list of names, domains, addresses; "*": all).
  std::string http_proxy{};
  std::string https_proxy{};
  std::string no_proxy{};
  // A request on which nothing has arrived for this long is ended (0: no
  // such limit). Opening a connection falls under the connect limit instead.
  std::chrono::milliseconds stall_limit = tunables::kStallTimeout;
  // false: none of these limits is handed to libcurl (connect, whole
  // request, stall; its own connect limit remains), as if it failed to keep
  // them; requests are still judged against
  // their limits on the progress board. Only for the executable that tests
  // the watchdog.
  bool enforce_time_limits = true;
};

// A proxy variable as the service reads it: the upper-case name, or the
// lower-case one when the upper-case one is unset or empty and the
// lower-case one is not. `value` is null when the variable read is unset.
struct ProxyVariable {
  const char* name;
  const char* value;
};
ProxyVariable proxyVariable(EnvLookup lookup, const char* upper,
                            const char* lower);

// Reads SSL_CERT_FILE, SSL_CERT_DIR, HTTP_PROXY (else http_proxy),
// HTTPS_PROXY (else https_proxy) and NO_PROXY (else no_proxy); an unset
// variable and an empty one are the same. ALL_PROXY never applies to HTTP
// requests. The stall limit is the built-in one.
HttpSettings httpSettingsFromEnvironment(EnvLookup lookup);
// The settings of `config`'s client: those of the environment, with the
// stall limit and whether limits are kept from its time limits.
HttpSettings httpSettingsFor(const Config& config, EnvLookup lookup);

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url{};
  // Sent in this order; an empty value is sent as an empty header.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};  // POST only
  // Limit on the whole request, from connecting to the last body byte of
  // the last redirect.
  std::chrono::milliseconds timeout{0};
  // true: never sent to another origin; a redirect there fails the request.
  bool confined_to_origin = false;
};

struct HttpResponse {
  long status = 0;
  // The values of the final answer's "Set-Cookie" lines, in order received.
  std::vector<std::string> set_cookies;
  std::string body;
  // The body was cut short (connection lost, time or stall limit, size
  // limit); `body` holds the part that was read.
  bool truncated = false;
};

struct HttpOutcome {
  enum class Error {
    kNone,
    kBadUrl,      // no request can be formed from the URL
    kNoResponse,  // nothing answered: refused, unresolved, TLS, time-out...
  };

  bool ok() const { return error == Error::kNone; }

  Error error = Error::kNone;
  // For an error: one line, "<Method> "<URL shown>": <cause>", the URL
  // without its user information and query. It never holds a header value,
  // nor a URL's or a proxy's user information, nor the request's query.
  std::string description;
  HttpResponse response;
};

// `text` with the user information ("user:password@") of every URL in it
// taken out: "http://u:p@host/x" gives "http://host/x".
std::string withoutUserInfo(std::string_view text);
// `url` as error texts show it: without its user information, query and
// fragment.
std::string shownUrl(std::string_view url);

// Whether a request can be formed from `url`: the test that send() fails
// with kBadUrl. Says nothing of whether anything answers there.
bool isUsableUrl(const std::string& url);

class HttpClient {
 public:
  // The settings hold for the client's whole life. Each request is a step
  // on `progress` (when set; it must outlive the client), its limit the
  // request's own.
  explicit HttpClient(HttpSettings settings = {},
                      ProgressBoard* progress = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpOutcome send(const HttpRequest& request) EXCLUDES(mu_);

 private:
  struct Handle;
  // A handle of the pool for the life of the object (none when out of
  // memory), given back at its end.
  class Lease {
   public:
    explicit Lease(HttpClient& client);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    explicit operator bool() const { return handle_ != nullptr; }
    Handle* operator->() const { return handle_.get(); }

   private:
    HttpClient& client_;
    std::unique_ptr<Handle> handle_;
  };

  // A handle of the pool, or a new one set up by configure(); null when out
  // of memory.
  std::unique_ptr<Handle> checkout() EXCLUDES(mu_);
  void giveBack(std::unique_ptr<Handle> handle) EXCLUDES(mu_);
  // Sets the options that hold for every request of this client; send()
  // sets the rest on every request.
  void configure(void* curl) const;
  std::chrono::milliseconds stallLimit() const;
  // "<Method> "<URL shown>": <cause>", with every credential taken out of
  // the cause.
  std::string describe(const HttpRequest& request,
                       std::string_view cause) const;

  // Constant after construction.
  const HttpSettings settings_;
  ProgressBoard* const progress_;
  // The user information of the proxy settings ("user:password@"), empty
  // when they have none.
  const std::string proxy_user_infos_[2];

  Mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_ GUARDED_BY(mu_);
};

}  // namespace authsync

#endif  // AUTHSYNC_COMMON_HTTP_CLIENT_H_
