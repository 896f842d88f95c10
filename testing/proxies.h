// Proxies on loopback for tests: an HTTP forward proxy and a SOCKS5 peer,
// each recording what passes through it. They reach only loopback targets
// (127.0.0.0/8); any other target is refused. Safe for concurrent use.
//
//   ForwardProxy proxy;
//   setenv("HTTP_PROXY", proxy.url().c_str(), 1);
//   ... make requests ...
//   proxy.requestLines();  // {"GET http://127.0.0.1:8080/a HTTP/1.1", ...}
#ifndef AUTHSYNC_TESTING_PROXIES_H_
#define AUTHSYNC_TESTING_PROXIES_H_

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "testing/tcp_peer.h"

namespace authsync::testing {

// An HTTP forward proxy: a request in absolute form ("GET http://h:p/x") is
// sent on to its server in origin form, with "Connection: close", and the
// answer relayed back (one request per connection); a CONNECT opens a
// tunnel.
class ForwardProxy : public TcpPeer {
 public:
  explicit ForwardProxy(std::string host = "127.0.0.1");
  ~ForwardProxy() override;

  std::string url() const;
  // The request line of every request received, in order of arrival.
  std::vector<std::string> requestLines() const;
  void clear();

 private:
  void serve(int fd) override;

  mutable std::mutex lines_mu_;
  std::vector<std::string> lines_;  // guarded by lines_mu_
};

// A SOCKS5 proxy (no authentication) that answers each connection request as
// its mode says.
class SocksPeer : public TcpPeer {
 public:
  enum class Mode {
    kConnect,  // connects to the target and relays
    kRefuse,   // answers with reply code 5, "connection refused"
    kClose,    // closes the connection after reading the request
  };
  explicit SocksPeer(Mode mode, std::string host = "127.0.0.1");
  ~SocksPeer() override;

  std::string url() const;
  // "host:port" of every connection request received.
  std::vector<std::string> targets() const;

 private:
  void serve(int fd) override;

  const Mode mode_;
  mutable std::mutex targets_mu_;
  std::vector<std::string> targets_;  // guarded by targets_mu_
};

// A TCP relay from `host`:`port` to one loopback target, which a test cuts
// and restores: a connection lost in the network, and a network that comes
// back.
class Relay : public TcpPeer {
 public:
  Relay(std::string host, int port, std::string target_host, int target_port);
  ~Relay() override;

  // Closes every connection relayed now; those that come meanwhile are
  // closed as soon as accepted.
  void cut();
  // Relays new connections again.
  void restore();
  // Every byte that clients have sent through the relay so far.
  std::string fromClients() const;

 private:
  void serve(int fd) override;

  const std::string target_host_;
  const int target_port_;
  std::atomic<bool> cut_{false};
  mutable std::mutex seen_mu_;
  std::string from_clients_;  // guarded by seen_mu_
};

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_PROXIES_H_
