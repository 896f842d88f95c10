#include "testing/local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace authsync::testing {
namespace {

// These deleters let the OpenSSL objects be freed on every way out of the HTTPS constructor,
// including its exceptions.
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

bool sameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower() is undefined for negative values other than EOF, which a plain char above 127 may
    // be, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (sameNoCase(key, name)) return value;
  }
  // A header sent with an empty value looks the same as a missing one; headerCount() tells them
  // apart.
  return {};
}

size_t RecordedRequest::headerCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& header : headers) count += sameNoCase(header.first, name);
  return count;
}

LocalHttpServer::LocalHttpServer(std::string host, int port)
    : host_(std::move(host)), server_(std::make_unique<httplib::Server>()) {
  bind(port);
}

LocalHttpServer::LocalHttpServer(std::string host, int port,
                                 const TlsIdentity& identity)
    : host_(std::move(host)) {
  // The BIO reads the caller's bytes in place and is given their length, so the text needs no
  // terminating null but must stay alive until it is parsed below.
  std::unique_ptr<BIO, BioDeleter> certificate_pem(
      BIO_new_mem_buf(identity.certificate_pem.data(),
                      static_cast<int>(identity.certificate_pem.size())));
  std::unique_ptr<BIO, BioDeleter> key_pem(BIO_new_mem_buf(
      identity.key_pem.data(), static_cast<int>(identity.key_pem.size())));
  std::unique_ptr<X509, CertificateDeleter> certificate(
      PEM_read_bio_X509(certificate_pem.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      PEM_read_bio_PrivateKey(key_pem.get(), nullptr, nullptr, nullptr));
  if (!certificate || !key) throw std::runtime_error("unreadable identity");
  // The server takes references of its own to both.
  auto server =
      std::make_unique<httplib::SSLServer>(certificate.get(), key.get());
  if (!server->is_valid()) throw std::runtime_error("TLS server");
  // Taken before the move, because the base class pointer in server_ does not offer ssl_context().
  // A non-null tls_ is also what marks this server as HTTPS in url() and the handshake counts.
  tls_ = server->ssl_context();
  server_ = std::move(server);
  bind(port);
}

void LocalHttpServer::bind(int port) {
  server_->set_socket_options([](socket_t fd) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Accepted connections inherit it: answers go out without waiting for
    // the peer's delayed acknowledgement.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  });
  server_->set_keep_alive_max_count(100000);
  // Room for every request a client may have in flight at once (the
  // service's portal logins: up to 32), with its other connections beside.
  server_->new_task_queue = [] { return new httplib::ThreadPool(48); };
  server_->set_payload_max_length(size_t{64} << 20);
  port_ = port == 0 ? server_->bind_to_any_port(host_)
                    : (server_->bind_to_port(host_, port) ? port : -1);
  if (port_ < 0) {
    throw std::runtime_error("cannot bind " + host_ + ":" +
                             std::to_string(port));
  }
}

LocalHttpServer::~LocalHttpServer() { stop(); }

void LocalHttpServer::get(const std::string& path, Handler handler) {
  server_->Get(path, [this, handler = std::move(handler)](
                         const httplib::Request& q, httplib::Response& r) {
    // Recording comes before the handler, so awaitRequests() sees a request even while its handler
    // is blocked in hold().
    record(q);
    handler(q, r);
  });
}

void LocalHttpServer::post(const std::string& path, Handler handler) {
  server_->Post(path, [this, handler = std::move(handler)](
                          const httplib::Request& q, httplib::Response& r) {
    record(q);
    handler(q, r);
  });
}

void LocalHttpServer::setKeepAliveTimeout(std::chrono::seconds timeout) {
  server_->set_keep_alive_timeout(timeout.count());
}

void LocalHttpServer::onArrival(
    std::function<void(const httplib::Request&)> hook) {
  server_->set_pre_routing_handler(
      [hook = std::move(hook)](const httplib::Request& q, httplib::Response&) {
        hook(q);
        // Unhandled lets httplib go on to the normal routing.
        return httplib::Server::HandlerResponse::Unhandled;
      });
}

void LocalHttpServer::start() {
  // listen_after_bind() blocks until the server stops, hence the thread. The wait that follows
  // matters to stop(): httplib ignores a stop before the server runs, and the join would then not
  // return.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

void LocalHttpServer::stop() {
  {
    // Held handlers must be let go first, because joining the server's thread waits for running
    // handlers. A later call finds no joinable thread and does no more, so an owner may call
    // stop() before the destructor does.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LocalHttpServer::url() const {
  return (tls_ != nullptr ? "https://" : "http://") + host_ + ":" +
         std::to_string(port_);
}

size_t LocalHttpServer::handshakesBegun() const {
  // OpenSSL keeps these counters in the context, so nothing is counted here; over HTTP the result
  // is 0.
  return tls_ != nullptr ? static_cast<size_t>(SSL_CTX_sess_accept(tls_)) : 0;
}

size_t LocalHttpServer::handshakesDone() const {
  return tls_ != nullptr ? static_cast<size_t>(SSL_CTX_sess_accept_good(tls_))
                         : 0;
}

void LocalHttpServer::record(const httplib::Request& request) {
  // The copy is made before taking the lock, which keeps the locked part short.
  RecordedRequest r;
  r.method = request.method;
  r.target = request.target;
  r.path = request.path;
  r.body = request.body;
  r.remote_port = request.remote_port;
  for (const auto& header : request.headers) r.headers.push_back(header);
  {
    std::lock_guard lock(mu_);
    // Counted even when not kept, so awaitRequests() works in long runs too.
    ++request_count_;
    if (keep_) requests_.push_back(std::move(r));
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> LocalHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t LocalHttpServer::requestCount() const {
  std::lock_guard lock(mu_);
  return request_count_;
}

void LocalHttpServer::keepRequests(bool on) {
  std::lock_guard lock(mu_);
  keep_ = on;
}

bool LocalHttpServer::awaitRequests(size_t count,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Returns at once if the count is already reached, and false on timeout. The count starts again
  // at clearRequests().
  return cv_.wait_for(lock, timeout, [&] { return request_count_ >= count; });
}

void LocalHttpServer::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
  request_count_ = 0;
}

bool LocalHttpServer::hold() {
  std::unique_lock lock(mu_);
  // Remembers the generation at entry: a handler that enters at 0 wakes when release() makes it 1,
  // while one entering after that waits for 2. An earlier release therefore never lets a later
  // handler through.
  const int generation = release_generation_;
  cv_.wait(lock,
           [&] { return stopping_ || release_generation_ != generation; });
  // If a release and a stop both happen before the handler wakes, the stop wins.
  return !stopping_;
}

void LocalHttpServer::release() {
  {
    std::lock_guard lock(mu_);
    ++release_generation_;
  }
  cv_.notify_all();
}

}  // namespace authsync::testing
