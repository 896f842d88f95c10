#include "testing/distant_peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

namespace authsync::testing {
namespace {

// Connections that may wait to be accepted, beyond the 5 cpp-httplib asks
// for: a client that opens many at once (the service's portal logins, up
// to 32) finds room for all, as at a real server, instead of having a SYN
// dropped and sent again a second later.
constexpr int kBacklog = 64;

// Asks again for the server's listening socket, with room for kBacklog
// connections (listen() on a listening socket changes only its backlog).
// The socket is the one of this process listening at the server's address.
void widenBacklog(const LocalHttpServer& server) {
  DIR* const folder = opendir("/proc/self/fd");
  if (folder == nullptr) return;
  while (const dirent* entry = readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(folder)) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
        listening == 0) {
      continue;
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET ||
        ntohs(address.sin_port) != server.port()) {
      continue;
    }
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    if (server.host() == host) ::listen(fd, kBacklog);
  }
  closedir(folder);
}

}  // namespace

DistantManagement::DistantManagement(std::string host, int port,
                                     const TlsIdentity& identity,
                                     std::chrono::milliseconds answer_after,
                                     std::string list,
                                     std::chrono::seconds keep_alive)
    : server_(std::move(host), port, identity),
      answer_after_(answer_after),
      list_(std::move(list)) {
  widenBacklog(server_);
  server_.setKeepAliveTimeout(keep_alive);
  server_.get("/callback/client",
              [this](const httplib::Request&, httplib::Response& response) {
                // The distance is what this peer is for.
                std::this_thread::sleep_for(answer_after_);
                response.set_content(list_, "application/json");
              });
  server_.start();
}

DistantPortal::DistantPortal(std::string host, int port,
                             const TlsIdentity& identity,
                             std::chrono::milliseconds answer_after,
                             FakeRouter* router,
                             std::chrono::seconds keep_alive)
    : server_(std::move(host), port, identity),
      answer_after_(answer_after),
      router_(router) {
  widenBacklog(server_);
  server_.setKeepAliveTimeout(keep_alive);
  server_.get("/webradius", [this](const httplib::Request& request,
                                   httplib::Response& response) {
    const auto arrived = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      most_in_flight_ = std::max(most_in_flight_, ++in_flight_);
    }
    // The distance is what this peer is for; the time to read and record
    // the request counts in it.
    std::this_thread::sleep_until(arrived + answer_after_);
    if (router_ != nullptr) {
      router_->authenticate(request.get_param_value("usrname"),
                            request.get_param_value("usrmac"),
                            request.get_param_value("usrip"));
    }
    std::shared_ptr<const AnswerHook> hook;
    {
      std::lock_guard lock(mu_);
      --in_flight_;
      ++answered_;
      hook = hook_;
    }
    if (hook) (*hook)(request);
    response.set_content("<html><body>Logged in</body></html>", "text/html");
  });
  server_.start();
}

void DistantPortal::onAnswer(AnswerHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::make_shared<const AnswerHook>(std::move(hook));
}

size_t DistantPortal::mostInFlight() const {
  std::lock_guard lock(mu_);
  return most_in_flight_;
}

size_t DistantPortal::answered() const {
  std::lock_guard lock(mu_);
  return answered_;
}

}  // namespace authsync::testing
