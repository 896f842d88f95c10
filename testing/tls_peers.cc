/*
 * Two HTTPS test peers, each registering one GET route on its own server in the constructor and
 * starting that server last, once the members its handler reads are set.
 */
#include "testing/tls_peers.h"

#include <utility>

namespace authsync::testing {

HttpsManagement::HttpsManagement(std::string host, int port,
                                 const TlsIdentity& identity, std::string list,
                                 std::chrono::seconds keep_alive)
    : server_(std::move(host), port, identity), list_(std::move(list)) {
  server_.setKeepAliveTimeout(keep_alive);
  server_.get("/callback/client",
              [this](const httplib::Request&, httplib::Response& response) {
                // list_ is const and initialized before the constructor body runs, so handlers can
                // read it without a lock.
                response.set_content(list_, "application/json");
              });
  server_.start();
}

HttpsPortal::HttpsPortal(std::string host, int port,
                         const TlsIdentity& identity, FakeRouter* router,
                         std::chrono::seconds keep_alive)
    : server_(std::move(host), port, identity), router_(router) {
  server_.setKeepAliveTimeout(keep_alive);
  server_.get("/webradius", [this](const httplib::Request& request,
                                   httplib::Response& response) {
    // The router is told before the page is filled in; with a null router the login still gets the
    // same page.
    if (router_ != nullptr) {
      // A parameter missing from the query arrives here as an empty string.
      router_->authenticate(request.get_param_value("usrname"),
                            request.get_param_value("usrmac"),
                            request.get_param_value("usrip"));
    }
    response.set_content("<html><body>Logged in</body></html>", "text/html");
  });
  server_.start();
}

}  // namespace authsync::testing
