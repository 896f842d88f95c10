#include "status/status_server.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "common/json_write.h"
#include "common/mutex.h"
#include "common/text.h"
#include "common/tunables.h"
#include "status/answers.h"
#include "status/basic_auth.h"
#include "status/device_pages.h"
#include "status/process_figures.h"

namespace authsync {
namespace {

using SteadyClock = std::chrono::steady_clock;

// One accepted connection, from the library's start notice to its close
// notice.
struct Connection {
  explicit Connection(int socket) : fd(socket) {}

  const int fd;
  // Touched only on the library's thread that serves this connection.
  size_t requests = 0;
  // Guarded by StatusServer::Impl::mu_: whether a request head is awaited,
  // and by when it must have arrived whole.
  bool awaiting_head = true;
  SteadyClock::time_point head_deadline{};
};

// What one answer is: a status, a body and its type (none for an empty
// body).
struct Reply {
  int status;
  std::string body{};
  const char* content_type = nullptr;
  // Instead of the body: the pages of a listing, sent as they are read.
  std::unique_ptr<DevicePages> pages{};
  // Further headers.
  std::vector<std::pair<const char*, std::string>> headers{};
};

std::string errorJson(std::string_view error) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("error");
  w.string(error);
  w.endObject();
  return out;
}

Reply jsonReply(int status, std::string body) {
  return {status, std::move(body), "application/json"};
}

// The answer to a path nothing answers: what there is.
Reply unknownPath() {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("error");
  w.string("no such path");
  w.key("paths");
  w.beginArray();
  for (const char* path :
       {"/metrics", "/healthz", "/devices", "/devices/<MAC>"}) {
    w.string(path);
  }
  w.endArray();
  w.endObject();
  return jsonReply(404, std::move(out));
}

// A listing's filter from the query: online, auth ("true" or "false") and
// name. An error with the cause for another value.
StatusOr<DeviceFilter> filterOf(MHD_Connection* connection) {
  DeviceFilter filter;
  for (const auto& [key, flag] :
       {std::pair{"online", &filter.online}, std::pair{"auth", &filter.auth}}) {
    const char* value =
        MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, key);
    if (value == nullptr) continue;
    const std::string_view text(value);
    if (text != "true" && text != "false") {
      return Status::error(std::string(key) + " must be true or false");
    }
    *flag = text == "true";
  }
  if (const char* name = MHD_lookup_connection_value(
          connection, MHD_GET_ARGUMENT_KIND, "name")) {
    filter.name = name;
  }
  return filter;
}

// Hands the pages of a listing to the library as it asks for more.
struct Streamed {
  std::unique_ptr<DevicePages> pages;
  std::string page{};
  size_t sent = 0;

  static ssize_t read(void* self, uint64_t, char* buffer, size_t max) {
    auto* s = static_cast<Streamed*>(self);
    if (s->sent == s->page.size()) {
      std::optional<std::string> next = s->pages->next();
      // The registry stayed held: the answer is cut off, unfinished.
      if (!next) return MHD_CONTENT_READER_END_WITH_ERROR;
      if (next->empty()) return MHD_CONTENT_READER_END_OF_STREAM;
      s->page = std::move(*next);
      s->sent = 0;
    }
    const size_t n = std::min(max, s->page.size() - s->sent);
    std::memcpy(buffer, s->page.data() + s->sent, n);
    s->sent += n;
    return static_cast<ssize_t>(n);
  }
  static void free(void* self) { delete static_cast<Streamed*>(self); }
};

// `body` in gzip's format, or nothing when zlib fails.
std::optional<std::string> gzipped(std::string_view body) {
  z_stream z{};
  // 15 window bits, plus 16: a gzip header and trailer.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string out(deflateBound(&z, body.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

bool acceptsGzip(MHD_Connection* connection) {
  const char* accepted = MHD_lookup_connection_value(
      connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
  return accepted != nullptr && std::strstr(accepted, "gzip") != nullptr;
}

// Whether the request says a body follows it.
bool hasBody(MHD_Connection* connection) {
  const char* length = MHD_lookup_connection_value(
      connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  const bool sized = length != nullptr && trimBlanks(length) != "0";
  return sized || MHD_lookup_connection_value(
                      connection, MHD_HEADER_KIND,
                      MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr;
}

Connection* connectionOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr ? nullptr
                         : static_cast<Connection*>(info->socket_context);
}

// A listening TCP socket on `address` (port 0: a free one), or an error with
// the cause.
StatusOr<int> listenOn(const ListenAddress& address, int* port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const bool v6 = address.host.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(address.port));
    inet_pton(AF_INET6, address.host.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(address.port));
    inet_pton(AF_INET, address.host.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR, never SO_REUSEPORT: with that, a second service on the
  // same address would listen too and take half the connections.
  const int on = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
      listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    Status error = Status::error("cannot listen on " + address.host + " port " +
                                 std::to_string(address.port) + ": " +
                                 std::generic_category().message(errno));
    if (fd >= 0) close(fd);
    return error;
  }
  *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

// The handshake's check of a client certificate that need not be shown: one
// that is shown must check out against the client CA.
int verifyIfGiven(gnutls_session_t session) {
  unsigned count = 0;
  if (gnutls_certificate_get_peers(session, &count) == nullptr || count == 0) {
    return 0;
  }
  unsigned status = 0;
  return gnutls_certificate_verify_peers2(session, &status) < 0 || status != 0
             ? GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR
             : 0;
}

// Sets how the TLS session of a new connection asks for the client's
// certificate; a required one that is missing, or one that does not check
// out against the client CA where that is asked for, fails the handshake.
void askForCertificate(MHD_Connection* connection, ClientAuth auth) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  if (info == nullptr || info->tls_session == nullptr) return;
  auto* session = static_cast<gnutls_session_t>(info->tls_session);
  switch (auth) {
    case ClientAuth::kNoClientCert:
      gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
      break;
    case ClientAuth::kRequestClientCert:
      gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST);
      break;
    case ClientAuth::kRequireAnyClientCert:
      gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST);
      gnutls_session_set_verify_function(session, &verifyIfGiven);
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
      gnutls_session_set_verify_cert(session, nullptr, 0);
      break;
  }
}

}  // namespace

// The endpoint runs on GNU libmicrohttpd, which bounds each connection's
// memory (so its request head), the connections in all and per client
// address, and the silence of a connection. It closes a connection whose
// head is too large with 431. What it does not bound, the time a head may
// take to arrive whole (a client sending a byte a second is never silent),
// the reaper thread does: it shuts down the socket of a connection whose
// head is late, which the library then closes.
struct StatusServer::Impl {
  Impl(Sources s, const WebConfig& web)
      : sources(s),
        tls(web.tls),
        auth(web.users.empty()
                 ? nullptr
                 : std::make_unique<BasicAuth>(web.users, s.clock)) {}
  ~Impl();

  // The library's callbacks.
  static MHD_Result onRequest(void* self, MHD_Connection* connection,
                              const char* url, const char* method,
                              const char* version, const char* upload_data,
                              size_t* upload_data_size, void** request);
  static void onRequestDone(void* self, MHD_Connection* connection,
                            void** request, MHD_RequestTerminationCode);
  static void onConnection(void* self, MHD_Connection* connection,
                           void** socket_context,
                           MHD_ConnectionNotificationCode code);

  Reply answer(MHD_Connection* connection, std::string_view method,
               std::string_view url);
  // The answer to a request that brings no pair of a user, or a wrong one;
  // nothing when the login lets it through.
  std::optional<Reply> refusal(MHD_Connection* connection);
  Reply device(const std::string& mac);
  // Queues `reply`, gzipped when the client takes that; `last` closes the
  // connection after it.
  static MHD_Result send(MHD_Connection* connection, Reply reply, bool last);
  // Shuts down the sockets of connections whose head is late, until stop().
  void reap() EXCLUDES(mu_);
  void stop() EXCLUDES(mu_);

  // Constant after construction.
  const Sources sources;
  const std::optional<WebConfig::Tls> tls;
  std::string priorities;  // GnuTLS's, kept for the daemon's life
  const std::unique_ptr<BasicAuth> auth;  // null: no login
  int port = 0;
  MHD_Daemon* daemon = nullptr;

  Mutex mu_;
  // Signalled when the reaper should look again; waited on with mu_ held.
  CondVar cv_;
  std::set<Connection*> connections_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread reaper_;
};

StatusServer::Impl::~Impl() {
  if (daemon != nullptr) MHD_stop_daemon(daemon);
  stop();
}

void StatusServer::Impl::stop() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
  }
  cv_.signalAll();
  if (reaper_.joinable()) reaper_.join();
}

void StatusServer::Impl::reap() {
  MutexLock lock(&mu_);
  while (!stopping_) {
    const auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> next;
    for (Connection* c : connections_) {
      if (!c->awaiting_head) continue;
      if (c->head_deadline <= now) {
        // The library sees the end of the stream and closes it.
        shutdown(c->fd, SHUT_RDWR);
        c->awaiting_head = false;
      } else if (!next || c->head_deadline < *next) {
        next = c->head_deadline;
      }
    }
    if (next) {
      (void)cv_.waitUntil(&mu_, *next);
    } else {
      cv_.wait(&mu_);
    }
  }
}

void StatusServer::Impl::onConnection(void* self, MHD_Connection* connection,
                                      void** socket_context,
                                      MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<Impl*>(self);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (impl->tls) askForCertificate(connection, impl->tls->client_auth);
    // The head's time runs from here: a TLS handshake counts against it.
    auto* c = new Connection(info->connect_fd);
    c->head_deadline = SteadyClock::now() + tunables::kStatusHeadTimeout;
    *socket_context = c;
    {
      MutexLock lock(&impl->mu_);
      impl->connections_.insert(c);
    }
    impl->cv_.signalAll();
    return;
  }
  // Closed: told before the library closes the socket, so the reaper never
  // shuts down a descriptor that has been reused.
  auto* c = static_cast<Connection*>(*socket_context);
  {
    MutexLock lock(&impl->mu_);
    impl->connections_.erase(c);
  }
  delete c;
}

void StatusServer::Impl::onRequestDone(void* self, MHD_Connection* connection,
                                       void**, MHD_RequestTerminationCode) {
  // The next request's head, if any, must come in time too.
  auto* impl = static_cast<Impl*>(self);
  Connection* c = connectionOf(connection);
  if (c == nullptr) return;
  {
    MutexLock lock(&impl->mu_);
    c->awaiting_head = true;
    c->head_deadline = SteadyClock::now() + tunables::kStatusHeadTimeout;
  }
  impl->cv_.signalAll();
}

MHD_Result StatusServer::Impl::onRequest(void* self, MHD_Connection* connection,
                                         const char* url, const char* method,
                                         const char*, const char*,
                                         size_t* upload_data_size,
                                         void** request) {
  auto* impl = static_cast<Impl*>(self);
  Connection* c = connectionOf(connection);
  // The library calls once the head is in, and again once the body is:
  // answering at the first call keeps the body unread, and closes the
  // connection after the answer.
  const bool first_call = *request == nullptr;
  if (first_call) {
    *request = impl;  // any mark
    if (c != nullptr) {
      ++c->requests;
      MutexLock lock(&impl->mu_);
      c->awaiting_head = false;
    }
    if (hasBody(connection)) {
      return send(connection, impl->answer(connection, method, url),
                  /*last=*/true);
    }
    return MHD_YES;
  }
  if (*upload_data_size != 0) return MHD_NO;  // never: no body is read
  const bool last =
      c == nullptr || c->requests >= tunables::kStatusRequestsPerConnection;
  return send(connection, impl->answer(connection, method, url), last);
}

MHD_Result StatusServer::Impl::send(MHD_Connection* connection, Reply reply,
                                    bool last) {
  MHD_Response* response = nullptr;
  std::optional<std::string> packed;
  if (reply.pages) {
    // Chunked, a page at a time, never compressed.
    auto* streamed = new Streamed{.pages = std::move(reply.pages)};
    response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024,
                                                 &Streamed::read, streamed,
                                                 &Streamed::free);
    if (response == nullptr) delete streamed;
  } else {
    const std::string* body = &reply.body;
    if (!reply.body.empty() && acceptsGzip(connection)) {
      packed = gzipped(reply.body);
      if (packed) body = &*packed;
    }
    response = MHD_create_response_from_buffer(
        body->size(), const_cast<char*>(body->data()), MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) return MHD_NO;
  if (reply.content_type != nullptr) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            reply.content_type);
  }
  if (packed) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
  }
  for (const auto& [name, value] : reply.headers) {
    MHD_add_response_header(response, name, value.c_str());
  }
  if (last) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  }
  const MHD_Result queued = MHD_queue_response(
      connection, static_cast<unsigned>(reply.status), response);
  MHD_destroy_response(response);
  return queued;
}

Reply StatusServer::Impl::answer(MHD_Connection* connection,
                                 std::string_view method,
                                 std::string_view url) {
  if (auth) {
    if (std::optional<Reply> refused = refusal(connection)) {
      return std::move(*refused);
    }
  }
  if (method != "GET" && method != "HEAD") {
    // Methods HTTP knows find no resource here; others are not understood.
    const bool known = method == "POST" || method == "PUT" ||
                       method == "DELETE" || method == "OPTIONS" ||
                       method == "PATCH";
    return {known ? 404 : 400};
  }
  if (url == "/metrics") {
    return {200,
            metricsText(sources.stats.snapshot(),
                        readProcessFigures(sources.clock.now()),
                        sources.identifier),
            kMetricsContentType};
  }
  if (url == "/healthz") {
    Answer health = healthAnswer(sources.stats.snapshot());
    return jsonReply(health.status, std::move(health.body));
  }
  if (url == "/devices") {
    StatusOr<DeviceFilter> filter = filterOf(connection);
    if (!filter.ok())
      return jsonReply(400, errorJson(filter.status().message()));
    Reply reply{200, {}, "application/json"};
    reply.pages = std::make_unique<DevicePages>(sources.db, sources.stats,
                                                std::move(*filter));
    return reply;
  }
  // The path arrives decoded: %3A is a colon, %2F a slash.
  constexpr std::string_view kDevices = "/devices/";
  if (url.starts_with(kDevices)) {
    return device(std::string(url.substr(kDevices.size())));
  }
  return unknownPath();
}

std::optional<Reply> StatusServer::Impl::refusal(MHD_Connection* connection) {
  char* password = nullptr;
  char* user = MHD_basic_auth_get_username_password(connection, &password);
  BasicAuth::Outcome outcome{BasicAuth::Verdict::kRefused};
  if (user != nullptr && password != nullptr) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    outcome =
        auth->check(user, password,
                    clientKey(info == nullptr ? nullptr : info->client_addr));
  }
  if (password != nullptr) {
    explicit_bzero(password, std::strlen(password));
    MHD_free(password);
  }
  if (user != nullptr) MHD_free(user);
  switch (outcome.verdict) {
    case BasicAuth::Verdict::kAllowed:
      return std::nullopt;
    case BasicAuth::Verdict::kTooMany: {
      Reply reply = jsonReply(429, errorJson("too many wrong logins"));
      reply.headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER,
                                 std::to_string(outcome.retry_after.count()));
      return reply;
    }
    case BasicAuth::Verdict::kRefused:
      break;
  }
  Reply reply = jsonReply(401, errorJson("login required"));
  reply.headers.emplace_back(MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                             "Basic realm=\"authsync\", charset=\"UTF-8\"");
  return reply;
}

Reply StatusServer::Impl::device(const std::string& mac) {
  std::optional<Device> found;
  const RegistryStatus status = sources.db.tryUpdateRegistry(
      tunables::kDeviceAnswerLockWait, [&](RegistryTx& tx) {
        found = tx.getDevice(mac);
        return RegistryStatus::kOk;
      });
  if (status == RegistryStatus::kBusy) {
    return jsonReply(503, errorJson("registry busy"));
  }
  if (found) {
    // Read after the registry is let go: the stats' lock is a leaf.
    return jsonReply(200, deviceJson(*found, sources.stats.lastLogin(mac)));
  }
  // Written another way: letter case and separators set aside.
  const auto keys = looseMatches(sources.db, mac);
  if (!keys) return jsonReply(503, errorJson("registry busy"));
  if (keys->empty()) return jsonReply(404, errorJson("not registered"));
  if (keys->size() == 1) return device(keys->front());
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("error");
  w.string("several devices match");
  w.key("macs");
  w.beginArray();
  for (const std::string& key : *keys) w.string(key);
  w.endArray();
  w.endObject();
  return jsonReply(300, std::move(out));
}

StatusOr<std::unique_ptr<StatusServer>> StatusServer::listen(
    const ListenAddress& address, Sources sources, const WebConfig& web) {
  auto impl = std::make_unique<Impl>(sources, web);
  // Over TLS: the library's GnuTLS takes the certificate, its key, the
  // versions, and the client CA (when there is one).
  std::vector<MHD_OptionItem> tls_options;
  if (impl->tls) {
    impl->priorities =
        tlsPriorities(impl->tls->min_version, impl->tls->max_version);
    const auto text = [](MHD_OPTION option, const std::string& value) {
      return MHD_OptionItem{option, 0, const_cast<char*>(value.c_str())};
    };
    tls_options.push_back(text(MHD_OPTION_HTTPS_MEM_CERT, impl->tls->cert_pem));
    tls_options.push_back(text(MHD_OPTION_HTTPS_MEM_KEY, impl->tls->key_pem));
    tls_options.push_back(text(MHD_OPTION_HTTPS_PRIORITIES, impl->priorities));
    if (!impl->tls->client_ca_pem.empty()) {
      tls_options.push_back(
          text(MHD_OPTION_HTTPS_MEM_TRUST, impl->tls->client_ca_pem));
    }
  }
  tls_options.push_back({MHD_OPTION_END, 0, nullptr});
  const StatusOr<int> listening = listenOn(address, &impl->port);
  if (!listening.ok()) return listening.status();
  const int fd = *listening;
  Impl* const raw = impl.get();
  impl->reaper_ = std::thread([raw] { raw->reap(); });
  impl->daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | (impl->tls ? MHD_USE_TLS : 0), 0, nullptr,
      nullptr, &Impl::onRequest, raw, MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_THREAD_POOL_SIZE,
      static_cast<unsigned>(tunables::kStatusThreads),
      MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned>(tunables::kStatusConnections),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      static_cast<unsigned>(tunables::kStatusConnectionsPerAddress),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, tunables::kStatusConnectionMemory,
      MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(tunables::kStatusIdleTimeout.count()),
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, raw,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::onRequestDone, raw, MHD_OPTION_ARRAY,
      tls_options.data(), MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    close(fd);
    return Status::error("cannot serve on " + address.host + " port " +
                         std::to_string(address.port));
  }
  return std::unique_ptr<StatusServer>(new StatusServer(std::move(impl)));
}

StatusServer::StatusServer(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

StatusServer::~StatusServer() = default;

int StatusServer::port() const { return impl_->port; }

StatusEndpoint::StatusEndpoint(std::string listen, std::string web_config,
                               StatusServer::Sources sources, const Logger& log)
    : listen_(std::move(listen)),
      web_config_(std::move(web_config)),
      sources_(sources),
      log_(log) {
  if (std::optional<WebConfig> web = readWeb()) start(std::move(*web));
}

std::optional<WebConfig> StatusEndpoint::readWeb() {
  if (web_config_.empty()) return WebConfig{};
  StatusOr<WebConfig> web = readWebConfig(web_config_);
  if (!web.ok()) {
    problem_ = web.status().message();
    log_.logValue("[local][500]Status Web Config Error:", problem_);
    return std::nullopt;
  }
  return std::move(*web);
}

void StatusEndpoint::start(WebConfig web) {
  if (!web_config_.empty()) {
    log_.logValue("[local][200]Status Web Config:",
                  web_config_ + ": " + web.summary());
  }
  problem_.clear();
  const StatusOr<ListenAddress> address = parseListenAddress(listen_);
  StatusOr<std::unique_ptr<StatusServer>> server =
      address.ok() ? StatusServer::listen(*address, sources_, web)
                   : address.status();
  if (!server.ok()) {
    problem_ = server.status().message();
    log_.logValue("[local][500]Status Listen Error:", problem_);
    return;
  }
  server_ = std::move(*server);
  web_ = std::move(web);
}

void StatusEndpoint::reload() {
  if (web_config_.empty()) return;
  std::optional<WebConfig> web = readWeb();
  if (server_ && web == web_) return;
  // Let go of the address first: the new server listens on it.
  server_.reset();
  web_.reset();
  if (web) start(std::move(*web));
}

}  // namespace authsync
