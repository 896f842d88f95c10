#include "testing/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

constexpr int kReadWaitMs = 5000;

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

AcceptLoop::AcceptLoop(const std::string& host, int port) {
  listen_fd_ = listenTcp(host, port, &port_);
}

AcceptLoop::~AcceptLoop() { stop(); }

void AcceptLoop::start(Serve serve, Serving serving) {
  serve_ = std::move(serve);
  serving_ = serving;
  acceptor_ = std::thread([this] { acceptConnections(); });
}

void AcceptLoop::stop() {
  if (stopping_.exchange(true)) return;
  shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  close(listen_fd_);
  std::vector<std::thread> servers;
  {
    MutexLock lock(&mu_);
    for (const int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    servers.swap(servers_);
  }
  for (auto& t : servers) t.join();
}

void AcceptLoop::shutdownAll() {
  MutexLock lock(&mu_);
  for (const int fd : open_fds_) shutdown(fd, SHUT_RDWR);
}

bool AcceptLoop::keep(int fd) {
  MutexLock lock(&mu_);
  if (stopping_) {
    close(fd);
    return false;
  }
  open_fds_.insert(fd);
  return true;
}

void AcceptLoop::closeFd(int fd) {
  {
    MutexLock lock(&mu_);
    open_fds_.erase(fd);
  }
  close(fd);
}

void AcceptLoop::acceptConnections() {
  while (!stopping_) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    if (serving_ == Serving::kOneByOne) {
      {
        MutexLock lock(&mu_);
        open_fds_.insert(fd);
      }
      serve_(fd);
      closeFd(fd);
      continue;
    }
    MutexLock lock(&mu_);
    open_fds_.insert(fd);
    servers_.emplace_back([this, fd] {
      serve_(fd);
      closeFd(fd);
    });
  }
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
