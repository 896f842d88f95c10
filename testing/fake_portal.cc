/*
 * Answers each login with a fixed page, but first passes the user name, MAC and IP from the query
 * to the attached router, so the session exists before the client gets its answer.
 */
#include "testing/fake_portal.h"

namespace authsync::testing {

FakePortal::FakePortal(std::string host, int port, FakeRouter* router)
    : server_(std::move(host), port), router_(router) {
  server_.get("/webradius", [this](const httplib::Request& request,
                                   httplib::Response& response) {
    bool hang;
    {
      std::lock_guard lock(mu_);
      hang = hang_;
    }
    // hold() blocks, so mu_ is released before it; a login still held when the server stops
    // creates no session.
    if (hang && !server_.hold()) return;
    if (router_ != nullptr) {
      router_->authenticate(request.get_param_value("usrname"),
                            request.get_param_value("usrmac"),
                            request.get_param_value("usrip"));
    }
    response.set_content("<html><body>Logged in</body></html>", "text/html");
  });
  server_.start();
}

void FakePortal::hang(bool on) {
  std::lock_guard lock(mu_);
  hang_ = on;
}

}  // namespace authsync::testing
