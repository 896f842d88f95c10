// The captive portal's web login, played on loopback: GET /webradius. It
// records each login and, like a real portal, tells the router to give the
// device a session (when a router is attached). Safe for concurrent use.
#ifndef AUTHSYNC_TESTING_FAKE_PORTAL_H_
#define AUTHSYNC_TESTING_FAKE_PORTAL_H_

#include <mutex>
#include <string>
#include <vector>

#include "testing/fake_router.h"
#include "testing/local_server.h"

namespace authsync::testing {

class FakePortal {
 public:
  // `router` (optional) must outlive the portal.
  explicit FakePortal(std::string host = "127.0.0.1", int port = 0,
                      FakeRouter* router = nullptr);
  // Stops the server before the state its handlers use goes.
  ~FakePortal() { server_.stop(); }

  // The portal login URL, path /webradius.
  std::string loginUrl() const { return server_.url() + "/webradius"; }
  LocalHttpServer& server() { return server_; }

  // Logins get no answer until release() or the end.
  void hang(bool on);
  void release() { server_.release(); }

  std::vector<RecordedRequest> logins() const { return server_.requests(); }

 private:
  LocalHttpServer server_;
  FakeRouter* const router_;
  std::mutex mu_;
  bool hang_ = false;  // guarded by mu_
};

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_FAKE_PORTAL_H_
