// A TCP peer on loopback for tests: accepts connections on a thread of its
// own and serves each on another, by a subclass's serve(). Safe for
// concurrent use.
#ifndef AUTHSYNC_TESTING_TCP_PEER_H_
#define AUTHSYNC_TESTING_TCP_PEER_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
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
  // Listens on `host`, any free port, or `port`.
  explicit TcpPeer(std::string host, int port = 0);
  // Starts accepting. REQUIRES: called by the subclass's constructor, last.
  void start();
  // Closes everything. REQUIRES: called by the subclass's destructor, first.
  void stop();
  // Serves one accepted connection; `fd` is closed when it returns.
  virtual void serve(int fd) = 0;

  // Copies bytes both ways between `a` and `b` until either side closes,
  // showing `seen`, when set, each piece that `a` sent.
  void relay(int a, int b,
             const std::function<void(std::string_view)>& seen = {});
  // A connection to a loopback `host`:`port`, or -1. stop() shuts it down
  // as well, so a relay never outlives the peer.
  int connectTo(const std::string& host, int port);
  // Closes a descriptor from connectTo().
  void closeFd(int fd);
  // Shuts down every connection open now, both the accepted ones and those
  // from connectTo(); their serve() calls end.
  void shutdownAll();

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

// Writes all of `data`; false when the connection fails first.
bool writeAll(int fd, std::string_view data);
// Appends what arrives to `*data` until it holds `size` bytes; false when the
// connection ends, or stays silent for 5 s, first.
bool readAtLeast(int fd, std::string* data, size_t size);
// Reads up to the end of a request head; `*data` gets the head and whatever
// followed it. Returns the head's length, or 0.
size_t readHead(int fd, std::string* data);

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_TCP_PEER_H_
