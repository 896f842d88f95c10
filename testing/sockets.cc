/*
 * Opens and probes IPv4 TCP sockets. addressOf builds the address that the other functions bind or
 * connect to, and unusedPort gets its number from listenTcp with port 0. Descriptors returned by
 * listenTcp and connectFrom are the caller's to close, while accepts, unusedPort and
 * IdleConnection close their own.
 */
#include "testing/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace authsync::testing {
namespace {

sockaddr_in addressOf(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  return address;
}

}  // namespace

int listenTcp(const std::string& host, int port, int* bound_port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = addressOf(host, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 64) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on " + host + ":" +
                             std::to_string(port));
  }
  // With port 0 the kernel picks the port at bind, so the number is read back from the socket; a
  // nonzero port comes back unchanged.
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *bound_port = ntohs(address.sin_port);
  return fd;
}

bool accepts(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = addressOf(host, port);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address),
                          sizeof address) == 0;
  close(fd);
  return ok;
}

int unusedPort(const std::string& host) {
  int port = 0;
  close(listenTcp(host, 0, &port));
  return port;
}

int connectFrom(const std::string& source, const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 leaves the source port to the kernel, so only the source address is fixed.
  const sockaddr_in local = addressOf(source, 0);
  const sockaddr_in remote = addressOf(host, port);
  if (fd < 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) !=
          0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

bool peerClosed(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // 0 is an end of stream, and EAGAIN means open but quiet. A waiting byte gives 1 and counts as
  // open, even if the peer closed after sending it.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

IdleConnection::IdleConnection(const std::string& host, int port)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
  // The socket is non-blocking, so connect does not wait for the handshake.
  const sockaddr_in address = addressOf(host, port);
  (void)connect(fd_, reinterpret_cast<const sockaddr*>(&address),
                sizeof address);
}

IdleConnection::~IdleConnection() { close(fd_); }

}  // namespace authsync::testing
