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

constexpr int kReadWaitMs = 5000;

bool isLoopback(const std::string& host) {
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 &&
         (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends what arrives to `*data` until it holds `size` bytes; false when the
// connection ends or stays silent first.
bool readAtLeast(int fd, std::string* data, size_t size) {
  char buffer[4096];
  while (data->size() < size) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kReadWaitMs) <= 0) return false;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    data->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// Reads up to the end of a request head; `*data` gets the head and whatever
// followed it. Returns the head's length, or 0.
size_t readHead(int fd, std::string* data) {
  for (;;) {
    if (const size_t end = data->find("\r\n\r\n"); end != std::string::npos) {
      return end + 4;
    }
    if (!readAtLeast(fd, data, data->size() + 1)) return 0;
  }
}

TcpPeer::TcpPeer(std::string host, int port) : host_(std::move(host)) {
  listen_fd_ = listenTcp(host_, port, &port_);
}

void TcpPeer::shutdownAll() {
  std::lock_guard lock(mu_);
  for (const int fd : open_fds_) shutdown(fd, SHUT_RDWR);
}

void TcpPeer::start() {
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void TcpPeer::stop() {
  if (stopping_.exchange(true)) return;
  shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  close(listen_fd_);
  std::vector<std::thread> servers;
  {
    std::lock_guard lock(mu_);
    for (const int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    servers.swap(servers_);
  }
  for (auto& t : servers) t.join();
}

void TcpPeer::acceptLoop() {
  while (!stopping_) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    ++connections_;
    std::lock_guard lock(mu_);
    open_fds_.insert(fd);
    servers_.emplace_back([this, fd] {
      serve(fd);
      closeFd(fd);
    });
  }
}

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
  std::lock_guard lock(mu_);
  if (stopping_) {
    close(fd);
    return -1;
  }
  open_fds_.insert(fd);
  return fd;
}

void TcpPeer::closeFd(int fd) {
  {
    std::lock_guard lock(mu_);
    open_fds_.erase(fd);
  }
  close(fd);
}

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
