// A TCP peer on loopback for tests: accepts connections on a thread of its
// own and serves each on another, by a subclass's serve(). Safe for
// concurrent use.
#ifndef AUTHSYNC_TESTING_TCP_PEER_H_
#define AUTHSYNC_TESTING_TCP_PEER_H_

#include <functional>
#include <string>
#include <string_view>

#include "testing/sockets.h"  // writeAll(), readAtLeast(), readHead()

namespace authsync::testing {

// Accepts connections on a thread of its own and serves each on another;
// the destructor closes every connection and joins every thread.
class TcpPeer {
 public:
  virtual ~TcpPeer() = default;
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return loop_.port(); }
  int connections() const { return loop_.connections(); }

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
  const std::string host_;
  AcceptLoop loop_;
};

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_TCP_PEER_H_
