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
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace authsync::testing {

// Accepts connections on a thread of its own and serves each on another;
// the destructor closes every connection and joins every thread.
class TcpPeer {
 public:
  virtual ~TcpPeer() = default;
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  int connections() const { return connections_; }

 protected:
  // Listens on `host`, any free port.
  explicit TcpPeer(std::string host);
  // Starts accepting. REQUIRES: called by the subclass's constructor, last.
  void start();
  // Closes everything. REQUIRES: called by the subclass's destructor, first.
  void stop();
  // Serves one accepted connection; `fd` is closed when it returns.
  virtual void serve(int fd) = 0;

  // Copies bytes both ways between `a` and `b` until either side closes.
  void relay(int a, int b);
  // A connection to a loopback `host`:`port`, or -1. stop() shuts it down
  // as well, so a relay never outlives the peer.
  int connectTo(const std::string& host, int port);
  // Closes a descriptor from connectTo().
  void closeFd(int fd);

 private:
  void acceptLoop();

  const std::string host_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::set<int> open_fds_;            // guarded by mu_
  std::vector<std::thread> servers_;  // guarded by mu_
  std::thread acceptor_;
};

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

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_PROXIES_H_
