#include "testing/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "testing/sockets.h"

namespace authsync::testing {
namespace {

// Reads one request: its head and a body of its Content-Length.
std::string readRequest(int fd) {
  std::string data;
  char buffer[4096];
  size_t head_end = std::string::npos;
  size_t body_length = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Five seconds of silence end the read as an early close does, and what came so far is still
    // recorded.
    if (poll(&p, 1, 5000) <= 0) return data;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return data;
    data.append(buffer, static_cast<size_t>(n));
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      head_end += 4;
      for (const char* name : {"Content-Length:", "content-length:"}) {
        const size_t at = data.find(name);
        if (at != std::string::npos && at < head_end) {
          body_length = std::strtoul(data.c_str() + at + 15, nullptr, 10);
        }
      }
    }
    if (data.size() >= head_end + body_length) return data;
  }
}

}  // namespace

RawServer::RawServer(std::string reply, std::string host, int port)
    : host_(std::move(host)), reply_(std::move(reply)), loop_(host_, port) {
  loop_.start([this](int fd) { serve(fd); }, AcceptLoop::Serving::kOneByOne);
}

RawServer::~RawServer() = default;

std::string RawServer::url() const {
  return "http://" + host_ + ":" + std::to_string(port());
}

void RawServer::setReply(std::string reply) {
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
}

std::vector<std::string> RawServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RawServer::serve(int fd) {
  std::string request = readRequest(fd);
  std::string reply;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
    reply = reply_;
  }
  writeAll(fd, reply);
}

}  // namespace authsync::testing
