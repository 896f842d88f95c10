// A TCP server on loopback that answers every connection with bytes a test
// scripts: for answers no HTTP library would send (a body cut short, bytes
// that are not HTTP), and to see requests byte for byte (an HTTP library
// drops headers with empty values). Safe for concurrent use.
#ifndef AUTHSYNC_TESTING_RAW_SERVER_H_
#define AUTHSYNC_TESTING_RAW_SERVER_H_

#include <mutex>
#include <string>
#include <vector>

#include "testing/sockets.h"

namespace authsync::testing {

class RawServer {
 public:
  // Listens on `host`:`port` (0: any free port). Each connection: the request
  // head is read (up to the blank line, and a body of its Content-Length), then
  // `reply` is written and the connection closed.
  explicit RawServer(std::string reply, std::string host = "127.0.0.1",
                     int port = 0);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return loop_.port(); }
  std::string url() const;
  int connections() const { return loop_.connections(); }
  void setReply(std::string reply);
  // Each request received, its head and body exactly as sent.
  std::vector<std::string> requests() const;

 private:
  void serve(int fd);

  const std::string host_;
  mutable std::mutex mu_;
  std::string reply_;                  // guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
  AcceptLoop loop_;  // last: it stops before the state serve() uses goes
};

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_RAW_SERVER_H_
