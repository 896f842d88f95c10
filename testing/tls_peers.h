// The management service's device list and the captive portal's web login
// over HTTPS, played on loopback with a certificate the test chooses, as
// production reaches both. Safe for concurrent use.
#ifndef AUTHSYNC_TESTING_TLS_PEERS_H_
#define AUTHSYNC_TESTING_TLS_PEERS_H_

#include <chrono>
#include <string>
#include <vector>

#include "testing/certificates.h"
#include "testing/fake_router.h"
#include "testing/local_server.h"

namespace authsync::testing {

// Each keeps an idle connection open for `keep_alive`: a peer replaced while
// the service keeps a connection to it idle waits that long.

// GET /callback/client answers with `list` (a device list's JSON).
class HttpsManagement {
 public:
  HttpsManagement(std::string host, int port, const TlsIdentity& identity,
                  std::string list,
                  std::chrono::seconds keep_alive = std::chrono::seconds(5));
  // Stops the server before the state its handlers use goes.
  ~HttpsManagement() { server_.stop(); }

  std::string baseUrl() const { return server_.url(); }
  LocalHttpServer& server() { return server_; }

 private:
  LocalHttpServer server_;
  const std::string list_;
};

// GET /webradius records the login and, like a real portal, tells the
// router to give the device a session (when a router is attached).
class HttpsPortal {
 public:
  // `router` (optional) must outlive the portal.
  HttpsPortal(std::string host, int port, const TlsIdentity& identity,
              FakeRouter* router = nullptr,
              std::chrono::seconds keep_alive = std::chrono::seconds(5));
  ~HttpsPortal() { server_.stop(); }

  // The portal login URL, path /webradius.
  std::string loginUrl() const { return server_.url() + "/webradius"; }
  LocalHttpServer& server() { return server_; }

  std::vector<RecordedRequest> logins() const { return server_.requests(); }

 private:
  LocalHttpServer server_;
  FakeRouter* const router_;
};

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_TLS_PEERS_H_
