/*
 * Reads one request, plays the scripted writes and pauses, then holds the connection open until
 * the client closes it or sends more. serve() overrides a TcpPeer hook and reads only members
 * fixed at construction, so it takes no lock of its own. A client that closes or speaks during a
 * pause cuts the script short.
 */
#include "testing/paced_server.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>

namespace authsync::testing {
namespace {

// Waits `pause`; returns early, false, when the connection ends (or the
// client sends anything, which the script does not expect).
bool quietFor(int fd, std::chrono::milliseconds pause) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(pause.count())) == 0;
}

}  // namespace

PacedServer::PacedServer(std::vector<Step> script,
                         std::chrono::milliseconds read_pause, std::string host)
    : TcpPeer(std::move(host)),
      script_(std::move(script)),
      read_pause_(read_pause) {
  start();
}

// Stopped here because script_ and this class's serve() are gone once the base destructor runs.
PacedServer::~PacedServer() { stop(); }

std::string PacedServer::url() const {
  return "http://" + host() + ":" + std::to_string(port());
}

void PacedServer::serve(int fd) {
  std::string data;
  const size_t head_length = readHead(fd, &data);
  if (head_length == 0) return;
  size_t body_length = 0;
  for (const char* name : {"Content-Length:", "content-length:"}) {
    // A failed find gives npos, which is not below head_length, so one test rules out both a
    // missing header and a match inside the body.
    if (const size_t at = data.find(name); at < head_length) {
      body_length = std::strtoul(data.c_str() + at + 15, nullptr, 10);
    }
  }
  const size_t end = head_length + body_length;
  if (read_pause_.count() > 0) {
    char buffer[65536];
    while (data.size() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return;
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      data.append(buffer, static_cast<size_t>(n));
      pollfd none{fd, 0, 0};  // only a hang-up ends the pause early
      poll(&none, 1, static_cast<int>(read_pause_.count()));
      if (none.revents != 0) return;
    }
  } else if (!readAtLeast(fd, &data, end)) {
    return;
  }
  for (const Step& step : script_) {
    if (!writeAll(fd, step.bytes)) return;
    if (step.pause_after.count() > 0 && !quietFor(fd, step.pause_after)) {
      return;
    }
  }
  // Each quiet second starts another wait; a close makes the socket readable and so ends the loop.
  while (quietFor(fd, std::chrono::seconds(1))) {
  }
}

}  // namespace authsync::testing
