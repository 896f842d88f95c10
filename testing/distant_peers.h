// The management service's device list and the captive portal's web login
// over HTTPS, as peers far away answer them: each request is answered a
// fixed while after it arrived. For benchmarks that weigh the service's
// waits on its peers; like real servers, they have room for many
// connections opened at once. Safe for concurrent use.
//
//   DistantPortal portal("127.0.21.1", 0, identity, 50ms, &router);
//   portal.onAnswer([&](const httplib::Request& q) { note(q); });
#ifndef AUTHSYNC_TESTING_DISTANT_PEERS_H_
#define AUTHSYNC_TESTING_DISTANT_PEERS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "testing/certificates.h"
#include "testing/fake_router.h"
#include "testing/local_server.h"

namespace authsync::testing {

// GET /callback/client answers with `list` (a device list's JSON),
// `answer_after` after the request arrived.
class DistantManagement {
 public:
  DistantManagement(std::string host, int port, const TlsIdentity& identity,
                    std::chrono::milliseconds answer_after, std::string list,
                    std::chrono::seconds keep_alive = std::chrono::seconds(5));
  // Stops the server before the state its handlers use goes.
  ~DistantManagement() { server_.stop(); }

  std::string baseUrl() const { return server_.url(); }
  LocalHttpServer& server() { return server_; }

 private:
  LocalHttpServer server_;
  const std::chrono::milliseconds answer_after_;
  const std::string list_;
};

// GET /webradius records the login and, `answer_after` after it arrived,
// tells the router to give the device a session (when a router is
// attached), as a real portal does, and answers.
class DistantPortal {
 public:
  // `router` (optional) must outlive the portal.
  DistantPortal(std::string host, int port, const TlsIdentity& identity,
                std::chrono::milliseconds answer_after,
                FakeRouter* router = nullptr,
                std::chrono::seconds keep_alive = std::chrono::seconds(5));
  ~DistantPortal() { server_.stop(); }

  // The portal login URL, path /webradius.
  std::string loginUrl() const { return server_.url() + "/webradius"; }
  LocalHttpServer& server() { return server_; }

  // Sees every login once it is done (the router told, the answer about to
  // go out), on the server's thread that answers it.
  using AnswerHook = std::function<void(const httplib::Request& login)>;
  void onAnswer(AnswerHook hook);

  // The most logins that were in flight at once (arrived, not yet
  // answered), and the logins answered so far.
  size_t mostInFlight() const;
  size_t answered() const;

 private:
  LocalHttpServer server_;
  const std::chrono::milliseconds answer_after_;
  FakeRouter* const router_;
  mutable std::mutex mu_;
  std::shared_ptr<const AnswerHook> hook_;  // guarded by mu_
  size_t in_flight_ = 0;                    // guarded by mu_
  size_t most_in_flight_ = 0;               // guarded by mu_
  size_t answered_ = 0;                     // guarded by mu_
};

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_DISTANT_PEERS_H_
