// An HTTP peer on loopback for tests that answers by a script of writes and
// pauses: an answer that trickles in, or stops halfway and goes silent, or a
// peer that takes a request body slowly. Safe for concurrent use.
//
//   PacedServer peer({{"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf",
//   0ms}});
//   // the connection then stays open and silent until `peer` is destroyed
#ifndef AUTHSYNC_TESTING_PACED_SERVER_H_
#define AUTHSYNC_TESTING_PACED_SERVER_H_

#include <chrono>
#include <string>
#include <vector>

#include "testing/tcp_peer.h"

namespace authsync::testing {

class PacedServer : public TcpPeer {
 public:
  struct Step {
    std::string bytes;
    std::chrono::milliseconds pause_after{0};
  };

  // Each connection: the request is read (head, and a body of its
  // Content-Length), the script played, and the connection then held open,
  // silent, until the client closes it or the server is destroyed. With a
  // `read_pause`, the body is read 64 KiB at a time with that pause between
  // reads.
  explicit PacedServer(
      std::vector<Step> script,
      std::chrono::milliseconds read_pause = std::chrono::milliseconds(0),
      std::string host = "127.0.0.1");
  ~PacedServer() override;

  std::string url() const;

 private:
  void serve(int fd) override;

  const std::vector<Step> script_;
  const std::chrono::milliseconds read_pause_;
};

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_PACED_SERVER_H_
