// TCP on loopback for the test peers: listening, accepting, probing, free
// ports. AcceptLoop is safe for concurrent use.
#ifndef AUTHSYNC_TESTING_SOCKETS_H_
#define AUTHSYNC_TESTING_SOCKETS_H_

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace authsync::testing {

// A listening socket on `host`:`port` (0: any free port), with the port it
// got in `*bound_port`. Throws when it cannot listen.
int listenTcp(const std::string& host, int port, int* bound_port);

// Whether something accepts connections on `host`:`port`.
bool accepts(const std::string& host, int port);

// A port on `host` that nothing listens on (bound, then closed).
int unusedPort(const std::string& host = "127.0.0.1");

// A blocking TCP connection from the local address `source` (any loopback
// address: 127.0.0.2, ...) to `host`:`port`; -1 when none is made.
int connectFrom(const std::string& source, const std::string& host, int port);

// Whether the peer has closed `fd`: an end of stream or an error waits on
// it. Does not block, and leaves any data that waits unread.
bool peerClosed(int fd);

// Writes all of `data`; false when the connection fails first.
bool writeAll(int fd, std::string_view data);
// Appends what arrives to `*data` until it holds `size` bytes; false when the
// connection ends, or stays silent for 5 s, first.
bool readAtLeast(int fd, std::string* data, size_t size);
// Reads up to the end of a request head; `*data` gets the head and whatever
// followed it. Returns the head's length, or 0.
size_t readHead(int fd, std::string* data);

// A TCP connection to `host`:`port` that sends nothing; closed when it
// goes. Not waited for: beyond what the server takes, connections wait in
// the kernel's backlog.
class IdleConnection {
 public:
  IdleConnection(const std::string& host, int port);
  ~IdleConnection();
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;

 private:
  const int fd_;
};

// The accept loop of a test peer: listens on `host`:`port`, accepts on a
// thread of its own and hands each connection to a serve function, which
// the loop closes once that returns. It keeps every connection open now, so
// that shutdownAll() and stop() can end them.
//
//   AcceptLoop loop("127.0.0.1", 0);
//   loop.start([](int fd) { writeAll(fd, "hello"); });
//   connect to loop.port() ...
//   loop.stop();  // or the destructor
class AcceptLoop {
 public:
  using Serve = std::function<void(int fd)>;
  enum class Serving {
    kSideBySide,  // each connection on a thread of its own
    // Each in turn, on the accepting thread; stop() lets the one being
    // served end by itself.
    kOneByOne,
  };

  // Listens on `host`:`port` (0: any free port). Throws when it cannot.
  AcceptLoop(const std::string& host, int port);
  // Stops first.
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_; }
  // Whether stop() has begun.
  bool stopping() const { return stopping_; }

  // Starts accepting. `serve` must stay callable until stop() returns.
  // REQUIRES: called once.
  void start(Serve serve, Serving serving = Serving::kSideBySide);
  // Stops accepting, shuts down every connection kept and waits for every
  // serve call to end. Calls after the first do nothing.
  void stop() EXCLUDES(mu_);
  // Shuts down every connection kept now; their serve calls end.
  void shutdownAll() EXCLUDES(mu_);
  // Keeps `fd` (a connection made by the peer itself) among those that
  // shutdownAll() and stop() end. Returns false, closing `fd`, once stop()
  // has begun.
  bool keep(int fd) EXCLUDES(mu_);
  // Forgets a kept `fd` and closes it.
  void closeFd(int fd) EXCLUDES(mu_);

 private:
  void acceptConnections() EXCLUDES(mu_);

  // Constant after construction.
  int listen_fd_ = -1;
  int port_ = 0;
  // Constant once start() has begun accepting.
  Serve serve_;
  Serving serving_ = Serving::kSideBySide;

  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;  // started by start(), joined by stop()
  Mutex mu_;
  std::set<int> open_fds_ GUARDED_BY(mu_);
  std::vector<std::thread> servers_ GUARDED_BY(mu_);
};

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_SOCKETS_H_
