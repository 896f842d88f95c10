#include "testing/tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "testing/sockets.h"

namespace authsync::testing {
namespace {

bool isLoopback(const std::string& host) {
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 &&
         (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

TcpPeer::TcpPeer(std::string host, int port)
    : host_(std::move(host)), loop_(host_, port) {}

void TcpPeer::shutdownAll() { loop_.shutdownAll(); }

void TcpPeer::start() {
  loop_.start([this](int fd) { serve(fd); });
}

void TcpPeer::stop() { loop_.stop(); }

int TcpPeer::connectTo(const std::string& host, int port) {
  if (!isLoopback(host) || port <= 0 || port > 65535) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address),
              sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return loop_.keep(fd) ? fd : -1;
}

void TcpPeer::closeFd(int fd) { loop_.closeFd(fd); }

void TcpPeer::relay(int a, int b,
                    const std::function<void(std::string_view)>& seen) {
  char buffer[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t n = read(p[i].fd, buffer, sizeof buffer);
      if (n <= 0) return;
      if (i == 0 && seen) seen(std::string_view(buffer, n));
      if (!writeAll(p[1 - i].fd, std::string_view(buffer, n))) return;
    }
  }
}

}  // namespace authsync::testing
