// TCP on loopback for the test peers: listening, probing, free ports.
#ifndef AUTHSYNC_TESTING_SOCKETS_H_
#define AUTHSYNC_TESTING_SOCKETS_H_

#include <string>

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

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_SOCKETS_H_
