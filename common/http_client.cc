#include "common/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "common/text.h"
#include "common/tunables.h"

namespace authsync {
namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

using SteadyClock = std::chrono::steady_clock;

// What one transfer collects from libcurl's callbacks.
struct Transfer {
  HttpResponse response;
  // The header block of the latest answer is complete.
  bool headers_done = false;
  // The latest answer is a redirect (a 3xx with a Location).
  bool redirecting = false;
  long latest_status = 0;
  bool has_location = false;
  bool too_large = false;

  // The stall limit: a request on which nothing has arrived for this long is
  // ended. It counts from the moment a connection is ready to carry the
  // request (opening one falls under the connect limit instead) until the
  // last byte of the answer; bytes sent do not count.
  std::chrono::milliseconds stall_limit{0};
  bool stall_clock_running = false;
  SteadyClock::time_point last_arrival{};
  curl_off_t body_bytes = -1;  // raw body bytes received so far
  bool stalled = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_arrival = SteadyClock::now();
  const std::string_view line(data, size * count);
  if (startsWithNoCase(line, "HTTP/")) {
    // A new answer: of a redirect, after a 1xx, or the final one.
    t->response.set_cookies.clear();
    t->headers_done = false;
    t->redirecting = false;
    t->has_location = false;
    const size_t space = line.find(' ');
    t->latest_status = space == std::string_view::npos
                           ? 0
                           : std::atol(line.data() + space + 1);
  } else if (trimBlanks(line).empty()) {
    t->headers_done = true;
    t->redirecting =
        t->has_location && t->latest_status >= 300 && t->latest_status < 400;
  } else if (startsWithNoCase(line, "set-cookie:")) {
    t->response.set_cookies.emplace_back(trimBlanks(line.substr(11)));
  } else if (startsWithNoCase(line, "location:")) {
    t->has_location = true;
  } else if (startsWithNoCase(line, "content-length:")) {
    // A hint only (a gzip body grows when decoded); saves regrowing.
    const size_t length = std::strtoull(line.data() + 15, nullptr, 10);
    t->response.body.reserve(std::min(length, tunables::kMaxBodyBytes));
  }
  return line.size();
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_arrival = SteadyClock::now();
  const size_t n = size * count;
  if (t->response.body.size() + n > tunables::kMaxBodyBytes) {
    t->too_large = true;
    return 0;  // ends the transfer
  }
  t->response.body.append(data, n);
  return n;
}

// Called about once a second while nothing moves, more often otherwise.
// `received` counts body bytes as they come off the wire (before gzip is
// decoded, which may hold bytes back); header lines are seen by onHeader().
int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t,
               curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = SteadyClock::now();
  if (received != t->body_bytes) {
    t->body_bytes = received;
    t->last_arrival = now;
  }
  if (t->stall_clock_running && now - t->last_arrival >= t->stall_limit) {
    t->stalled = true;
    return 1;  // ends the transfer
  }
  return 0;
}

// A new connection is being opened: the connect limit covers it.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  static_cast<Transfer*>(user)->stall_clock_running = false;
  return socket(address->family, address->socktype, address->protocol);
}

// A connection (new or reused) is ready and the request about to go.
int onPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->stall_clock_running = true;
  t->last_arrival = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

// Where the user information of a URL lies in `text`: from `start` (just
// after "scheme://", or the start of a proxy setting given without a
// scheme) up to and including the last "@" of the authority, which ends at
// the first "/", "?", "#", blank or quote. {npos, 0} when it has none.
std::pair<size_t, size_t> userInfoAt(std::string_view text, size_t start) {
  const size_t end =
      std::min(text.find_first_of("/?#'\" \t", start), text.size());
  const size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) {
    return {std::string_view::npos, 0};
  }
  return {start, at + 1 - start};
}

}  // namespace

std::string withoutUserInfo(std::string_view text) {
  std::string out(text);
  for (size_t scheme = out.find("://"); scheme != std::string::npos;
       scheme = out.find("://", scheme + 3)) {
    const auto [at, length] = userInfoAt(out, scheme + 3);
    if (at != std::string::npos) out.erase(at, length);
  }
  return out;
}

std::string shownUrl(std::string_view url) {
  return withoutUserInfo(url.substr(0, url.find_first_of("?#")));
}

namespace {

// The user information of a proxy setting with "@", as it stands in the
// setting; libcurl's error texts quote the setting whole.
std::string userInfoOf(std::string_view setting) {
  const size_t scheme = setting.find("://");
  const auto [at, length] =
      userInfoAt(setting, scheme == std::string_view::npos ? 0 : scheme + 3);
  if (at == std::string_view::npos) return {};
  return std::string(setting.substr(at, length));
}

void eraseAll(std::string& text, std::string_view part) {
  if (part.empty()) return;
  for (size_t at; (at = text.find(part)) != std::string::npos;) {
    text.erase(at, part.size());
  }
}

// "<Method> "<URL shown>": ", which every error text begins with.
std::string errorPrefix(const HttpRequest& request) {
  return (request.method == "POST" ? "Post \"" : "Get \"") +
         shownUrl(request.url) + "\": ";
}

bool validHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) ==
         std::string_view::npos;
}

// A header that holds a credential of the first request's origin: sent
// only to that origin (scheme, host and port), on every request of a chain
// that goes there.
bool isCredentialHeader(std::string_view name) {
  const std::string lower = asciiLower(trimBlanks(name));
  return lower == "cookie" || lower == "authorization" ||
         lower == "access-key" || lower == "identifier";
}

// "1.5 s", "30 s" or "200 ms", for error texts.
std::string durationText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  if (ms > 1000) {
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) +
           " s";
  }
  return std::to_string(ms) + " ms";
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Scheme, host and port of a URL, to tell whether a redirect stays at the
// first request's origin.
std::string originOf(CURLU* url) {
  std::string origin;
  for (const CURLUPart part :
       {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin += asciiLower(text);
    }
    curl_free(text);
    origin += '|';
  }
  return origin;
}

std::string schemeOf(CURLU* url) {
  char* text = nullptr;
  std::string scheme;
  if (curl_url_get(url, CURLUPART_SCHEME, &text, 0) == CURLUE_OK) {
    scheme = asciiLower(text);
  }
  curl_free(text);
  return scheme;
}

// The outcome of the chain's last request; `describe` makes an error's
// description from its cause.
template <class Describe>
HttpOutcome outcomeOf(CURLcode code, const char* error_text, Transfer& transfer,
                      const Describe& describe) {
  HttpOutcome outcome;
  if (code == CURLE_OK) {
    outcome.response = std::move(transfer.response);
    return outcome;
  }
  std::string cause =
      error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  if (transfer.too_large) cause = "answer larger than the size limit";
  if (transfer.stalled) {
    cause = "nothing received for " + durationText(transfer.stall_limit);
  }
  outcome.description = describe(cause);
  if (transfer.headers_done && !transfer.redirecting) {
    // The answer arrived and its body was cut short: the part read is used.
    outcome.response = std::move(transfer.response);
    outcome.response.truncated = true;
    return outcome;
  }
  outcome.error = HttpOutcome::Error::kNoResponse;
  return outcome;
}

// The header lines of one request of a chain: the request's own in order,
// those holding a credential only at the first request's origin, and no
// "Expect: 100-continue".
std::unique_ptr<curl_slist, SlistDeleter> headerList(const HttpRequest& request,
                                                     bool at_first_origin) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (!at_first_origin && isCredentialHeader(name)) continue;
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, "Expect:");
  return std::unique_ptr<curl_slist, SlistDeleter>(list);
}

// What one request of a chain sets on the handle beside the client's own
// options (HttpClient::configure()). The pointers must outlive the request.
struct RequestSettings {
  CURLU* url;         // libcurl only reads it
  const char* proxy;  // "" for none
  long timeout_ms;    // 0: none
  curl_slist* headers;
  Transfer* transfer;  // its stall_limit already set
  char* error_text;    // CURL_ERROR_SIZE bytes
  bool post;
  const std::string* body;  // when `post`
};

// Sets one request's options on a handle for the life of the object, and
// takes back at its end those that point into the request's data, so that
// the handle goes back to the pool holding no pointer into a finished call.
class RequestOptions {
 public:
  RequestOptions(CURL* curl, const RequestSettings& settings) : curl_(curl) {
    curl_easy_setopt(curl, CURLOPT_CURLU, settings.url);
    // Set even when empty: libcurl then reads no proxy variable itself.
    curl_easy_setopt(curl, CURLOPT_PROXY, settings.proxy);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, settings.timeout_ms);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, settings.headers);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, settings.transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, settings.transfer);
    if (settings.transfer->stall_limit.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, settings.transfer);
      curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, settings.transfer);
      curl_easy_setopt(curl, CURLOPT_PREREQDATA, settings.transfer);
    }
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, settings.error_text);
    if (settings.post) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE,
                       static_cast<long>(settings.body->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, settings.body->data());
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
  }
  ~RequestOptions() {
    curl_easy_setopt(curl_, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(curl_, CURLOPT_OPENSOCKETDATA, nullptr);
    curl_easy_setopt(curl_, CURLOPT_PREREQDATA, nullptr);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, nullptr);
  }
  RequestOptions(const RequestOptions&) = delete;
  RequestOptions& operator=(const RequestOptions&) = delete;

 private:
  CURL* const curl_;
};

// Where a chain of redirects may go: at most tunables::kMaxRequestsPerChain
// requests, never from https:// to anything else, and, for a request
// confined to its origin, never away from the first request's origin.
// Keeps the chain's current URL, whether it is at the first request's
// origin (the credential headers go only there), and whether the current
// request is a POST (301, 302 and 303 turn it into a GET).
class RedirectChain {
 public:
  // `first` is the first request's URL, parsed; it must outlive the chain,
  // which never changes it.
  RedirectChain(CURLU* first, const HttpRequest& request)
      : confined_to_origin_(request.confined_to_origin),
        url_(first),
        post_(request.method == "POST") {}

  CURLU* url() const { return url_; }
  bool atFirstOrigin() const { return at_first_origin_; }
  bool post() const { return post_; }

  // Moves the chain on to `next`, the Location of an answer with `status`.
  // Returns an error saying why it may not go there (the request then
  // fails), or ok.
  Status follow(const std::string& next, long status) {
    if (requests_ == tunables::kMaxRequestsPerChain) {
      return Status::error("Maximum (" +
                           std::to_string(tunables::kMaxRequestsPerChain - 1) +
                           ") redirects followed");
    }
    ++requests_;
    const std::string scheme = schemeOf(url_);
    if (first_origin_.empty()) first_origin_ = originOf(url_);
    if (!redirected_) {
      redirected_.reset(curl_url_dup(url_));
      if (!redirected_) return Status::error("out of memory");
      url_ = redirected_.get();
    }
    if (curl_url_set(url_, CURLUPART_URL, next.c_str(), 0) != CURLUE_OK) {
      return Status::error("invalid redirect URL");
    }
    const std::string refused = "refused redirect to " + shownUrl(next);
    if (scheme == "https" && schemeOf(url_) != "https") {
      return Status::error(refused + ": it leaves HTTPS");
    }
    at_first_origin_ = originOf(url_) == first_origin_;
    if (!at_first_origin_ && confined_to_origin_) {
      return Status::error(refused + ": the request may not leave its origin");
    }
    if (status == 301 || status == 302 || status == 303) post_ = false;
    return Status();
  }

 private:
  const bool confined_to_origin_;
  // The request's own URL, and once a redirect is followed, a copy of it
  // taken there.
  CURLU* url_;
  std::unique_ptr<CURLU, UrlDeleter> redirected_;
  // The first request's origin, worked out at the chain's first redirect.
  std::string first_origin_;
  bool at_first_origin_ = true;
  bool post_;
  long requests_ = 1;
};

}  // namespace

bool isUsableUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  return parsed &&
         curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

ProxyVariable proxyVariable(EnvLookup lookup, const char* upper,
                            const char* lower) {
  const char* value = lookup(upper);
  if (value != nullptr && *value != '\0') return {upper, value};
  const char* low = lookup(lower);
  if (low != nullptr && *low != '\0') return {lower, low};
  return {upper, value};
}

HttpSettings httpSettingsFromEnvironment(EnvLookup lookup) {
  const auto read = [&](const char* name) {
    const char* value = lookup(name);
    return value == nullptr ? std::string() : std::string(value);
  };
  const auto either = [&](const char* upper, const char* lower) {
    const char* value = proxyVariable(lookup, upper, lower).value;
    return value == nullptr ? std::string() : std::string(value);
  };
  HttpSettings settings;
  settings.ca_file = read("SSL_CERT_FILE");
  settings.ca_dir = read("SSL_CERT_DIR");
  settings.http_proxy = either("HTTP_PROXY", "http_proxy");
  settings.https_proxy = either("HTTPS_PROXY", "https_proxy");
  settings.no_proxy = either("NO_PROXY", "no_proxy");
  return settings;
}

HttpSettings httpSettingsFor(const Config& config, EnvLookup lookup) {
  HttpSettings settings = httpSettingsFromEnvironment(lookup);
  settings.stall_limit = config.limits.stall;
  settings.enforce_time_limits = config.limits.enforced;
  return settings;
}

// A libcurl handle of the pool. It keeps its idle connections, and the URL
// of its latest request parsed: most requests go where the one before went,
// and parsing is a good part of a request's setup.
struct HttpClient::Handle {
  explicit Handle(CURL* easy) : curl(easy) {}
  ~Handle() { curl_easy_cleanup(curl); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // `text` parsed, or null when it does not parse.
  CURLU* parse(const std::string& text) {
    if (parsed && url == text) return parsed.get();
    url.clear();
    // A new one each time: set on a parsed URL, a relative text would be
    // read as relative to it.
    parsed.reset(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) !=
                       CURLUE_OK) {
      parsed.reset();
      return nullptr;
    }
    url = text;
    return parsed.get();
  }

  CURL* const curl;
  std::string url;
  std::unique_ptr<CURLU, UrlDeleter> parsed;  // of `url`
};

HttpClient::Lease::Lease(HttpClient& client)
    : client_(client), handle_(client.checkout()) {}

HttpClient::Lease::~Lease() {
  if (handle_) client_.giveBack(std::move(handle_));
}

HttpClient::HttpClient(HttpSettings settings, ProgressBoard* progress)
    : settings_(std::move(settings)),
      progress_(progress),
      proxy_user_infos_{userInfoOf(settings_.http_proxy),
                        userInfoOf(settings_.https_proxy)} {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

std::string HttpClient::describe(const HttpRequest& request,
                                 std::string_view cause) const {
  // libcurl's texts may quote a URL or a proxy setting whole: neither's
  // user information nor the request's query (a password, for the portal)
  // may reach a log line.
  std::string text = withoutUserInfo(cause);
  for (const std::string& user_info : proxy_user_infos_) {
    eraseAll(text, user_info);
  }
  if (const size_t query = request.url.find('?'); query != std::string::npos) {
    eraseAll(text, std::string_view(request.url).substr(query));
  }
  return errorPrefix(request) + text;
}

HttpClient::~HttpClient() {
  MutexLock lock(&mu_);
  idle_.clear();
  // curl_global_cleanup() is left out: other clients may still be alive.
}

std::chrono::milliseconds HttpClient::stallLimit() const {
  return settings_.enforce_time_limits ? settings_.stall_limit
                                       : std::chrono::milliseconds(0);
}

std::unique_ptr<HttpClient::Handle> HttpClient::checkout() {
  {
    MutexLock lock(&mu_);
    if (!idle_.empty()) {
      std::unique_ptr<Handle> handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  configure(curl);
  return std::make_unique<Handle>(curl);
}

void HttpClient::giveBack(std::unique_ptr<Handle> handle) {
  {
    MutexLock lock(&mu_);
    if (idle_.size() < tunables::kIdleHttpHandles) {
      idle_.push_back(std::move(handle));
      return;
    }
  }
  // One beyond the bound goes, outside the lock.
}

void HttpClient::configure(void* curl) const {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // send() follows redirects itself: it decides where credentials go, and
  // each request of a chain takes its own scheme's proxy.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, settings_.no_proxy.c_str());
  // A proxy's answer to CONNECT is not the server's answer.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   settings_.enforce_time_limits
                       ? static_cast<long>(tunables::kConnectTimeout.count())
                       : 0L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "authsync/1");
  // libcurl reads its own built-in root store, never OpenSSL's variables.
  if (!settings_.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.ca_file.c_str());
  }
  if (!settings_.ca_dir.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, settings_.ca_dir.c_str());
  }
  if (!settings_.cert_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, settings_.cert_file.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, settings_.key_file.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  if (stallLimit().count() > 0) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, onPrereq);
  }
}

HttpOutcome HttpClient::send(const HttpRequest& request) {
  const ProgressStep step(progress_, "HTTP request", request.timeout);
  const auto describe = [&](std::string_view cause) {
    return this->describe(request, cause);
  };
  const auto fail = [&](HttpOutcome::Error error, std::string_view cause) {
    HttpOutcome outcome;
    outcome.error = error;
    outcome.description = describe(cause);
    return outcome;
  };

  const Lease lease(*this);
  if (!lease) return fail(HttpOutcome::Error::kNoResponse, "out of memory");
  CURL* const curl = lease->curl;
  CURLU* const url = lease->parse(request.url);
  if (url == nullptr) return fail(HttpOutcome::Error::kBadUrl, "invalid URL");
  for (const auto& [name, value] : request.headers) {
    if (!validHeaderValue(name) || !validHeaderValue(value)) {
      return fail(HttpOutcome::Error::kNoResponse,
                  "invalid value of header " + name);
    }
  }

  const auto deadline = SteadyClock::now() + request.timeout;
  RedirectChain chain(url, request);
  for (;;) {
    const std::string scheme = schemeOf(chain.url());
    const std::string& proxy = scheme == "https"  ? settings_.https_proxy
                               : scheme == "http" ? settings_.http_proxy
                                                  : std::string();
    long timeout_ms = 0;  // none
    if (settings_.enforce_time_limits && request.timeout.count() > 0) {
      // What is left of the limit for the whole chain, never 0 (no limit).
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - SteadyClock::now());
      timeout_ms = static_cast<long>(std::max<int64_t>(left.count(), 1));
    }
    const auto headers = headerList(request, chain.atFirstOrigin());
    Transfer transfer;
    transfer.stall_limit = stallLimit();
    char error_text[CURL_ERROR_SIZE] = "";
    CURLcode code;
    std::string next_url;
    {
      const RequestOptions options(curl, {.url = chain.url(),
                                          .proxy = proxy.c_str(),
                                          .timeout_ms = timeout_ms,
                                          .headers = headers.get(),
                                          .transfer = &transfer,
                                          .error_text = error_text,
                                          .post = chain.post(),
                                          .body = &request.body});
      code = curl_easy_perform(curl);
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE,
                        &transfer.response.status);
      if (code == CURLE_OK && transfer.redirecting) {
        char* next = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
        if (next != nullptr) next_url = next;
      }
    }
    if (next_url.empty()) {
      return outcomeOf(code, error_text, transfer, describe);
    }
    if (const Status refused = chain.follow(next_url, transfer.latest_status);
        !refused.ok()) {
      return fail(HttpOutcome::Error::kNoResponse, refused.message());
    }
  }
}

}  // namespace authsync
