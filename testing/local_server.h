// A local HTTP server on loopback for tests, benchmarks and the demo: it
// records every request it receives and answers with the handlers a test
// installs; over HTTPS when given a certificate. Safe for concurrent use.
#ifndef AUTHSYNC_TESTING_LOCAL_SERVER_H_
#define AUTHSYNC_TESTING_LOCAL_SERVER_H_

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/certificates.h"
#include "testing/sockets.h"

namespace authsync::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;  // tells connections apart

  // The first value of header `name` (any letter case), or "" when absent.
  std::string header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
};

class LocalHttpServer {
 public:
  // Binds `host`:`port` (port 0: any free port). Handlers are installed
  // with get() and post() before start(); each records its request first.
  explicit LocalHttpServer(std::string host = "127.0.0.1", int port = 0);
  // The same over HTTPS, presenting `identity`.
  LocalHttpServer(std::string host, int port, const TlsIdentity& identity);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  using Handler =
      std::function<void(const httplib::Request&, httplib::Response&)>;
  void get(const std::string& path, Handler handler);
  void post(const std::string& path, Handler handler);
  // How long an idle connection is kept open (5 s unless set). A server
  // stopped while a client keeps a connection idle waits this long.
  // REQUIRES: before start().
  void setKeepAliveTimeout(std::chrono::seconds timeout);
  // Sees every request once its header block is read, before it is routed,
  // recorded or its body read. REQUIRES: before start().
  void onArrival(std::function<void(const httplib::Request&)> hook);
  void start();
  void stop();

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "http://host:port", or "https://host:port" over HTTPS.
  std::string url() const;

  // HTTPS only: TLS handshakes that clients began, and those that ended
  // with a secure connection (one per connection; a client that refuses
  // the certificate ends its handshake without one).
  size_t handshakesBegun() const;
  size_t handshakesDone() const;

  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  // Waits until at least `count` requests have arrived.
  bool awaitRequests(size_t count, std::chrono::milliseconds timeout) const;
  void clearRequests();
  // false: requests are counted but not kept (long runs).
  void keepRequests(bool on);

  // Blocks the calling handler until release() or stop(), as a peer that
  // does not answer. Returns false when released by stop().
  bool hold();
  void release();

 private:
  void record(const httplib::Request& request);

  void bind(int port);

  const std::string host_;
  int port_ = -1;
  // An httplib::SSLServer over HTTPS.
  std::unique_ptr<httplib::Server> server_;
  SSL_CTX* tls_ = nullptr;  // owned by server_; null over HTTP
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  size_t request_count_ = 0;               // guarded by mu_
  bool keep_ = true;                       // guarded by mu_
  bool stopping_ = false;                  // guarded by mu_
  int release_generation_ = 0;             // guarded by mu_
};

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_LOCAL_SERVER_H_
