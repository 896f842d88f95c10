// The captive portal's web login, played on loopback over HTTP, or over
// HTTPS with a certificate the test chooses: GET /webradius. It records each
// login and, like a real portal, tells the router to give the device a
// session (when a router is attached). Safe for concurrent use.
#ifndef AUTHSYNC_TESTING_FAKE_PORTAL_H_
#define AUTHSYNC_TESTING_FAKE_PORTAL_H_

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "testing/certificates.h"
#include "testing/fake_router.h"
#include "testing/local_server.h"

namespace authsync::testing {

class FakePortal {
 public:
  // `router` (optional) must outlive the portal.
  explicit FakePortal(std::string host = "127.0.0.1", int port = 0,
                      FakeRouter* router = nullptr);
  // The same over HTTPS, presenting `identity`. An idle connection is kept
  // open for `keep_alive`: a portal replaced while the service keeps a
  // connection to it idle waits that long.
  FakePortal(std::string host, int port, const TlsIdentity& identity,
             FakeRouter* router = nullptr,
             std::chrono::seconds keep_alive = std::chrono::seconds(5));
  // Stops the server before the state its handlers use goes.
  ~FakePortal() { server_.stop(); }

  // The portal login URL, path /webradius.
  std::string loginUrl() const { return server_.url() + "/webradius"; }
  LocalHttpServer& server() { return server_; }

  // Logins get no answer until release() or the end.
  void hang(bool on);
  void release() { server_.release(); }
  // Each login is answered this long after it arrived, as by a portal far
  // away (0: at once).
  void answerAfter(std::chrono::milliseconds delay);
  // true: logins are answered 503 at once and make no session, as by a
  // portal whose back end is down.
  void refuse(bool on);

  // The most logins that were in flight at once (arrived, not yet
  // answered), and those in flight now.
  size_t mostInFlight() const;
  size_t inFlight() const;

  std::vector<RecordedRequest> logins() const { return server_.requests(); }

 private:
  // Installs the login handler and starts the server.
  void serveLogins();

  LocalHttpServer server_;
  FakeRouter* const router_;
  mutable std::mutex mu_;
  bool hang_ = false;                         // guarded by mu_
  bool refuse_ = false;                       // guarded by mu_
  std::chrono::milliseconds answer_after_{};  // guarded by mu_
  size_t in_flight_ = 0;                      // guarded by mu_
  size_t most_in_flight_ = 0;                 // guarded by mu_
};

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_FAKE_PORTAL_H_
