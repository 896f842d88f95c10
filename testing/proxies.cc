#include "testing/proxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "testing/sockets.h"

namespace authsync::testing {
namespace {

// Splits "host:port" (or "[v6]:port"); false when it has no port.
bool splitHostPort(std::string_view text, std::string* host, int* port) {
  // The last colon divides, so "[::1]:80" gives "[::1]" and 80; the brackets then go, leaving
  // "::1".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = text.substr(0, colon);
  if (name.starts_with("[") && name.ends_with("]")) {
    name = name.substr(1, name.size() - 2);
  }
  *host = std::string(name);
  *port = std::atoi(std::string(text.substr(colon + 1)).c_str());
  // atoi gives 0 for an empty or non-numeric port, which counts as no port here.
  return *port > 0;
}

}  // namespace

ForwardProxy::ForwardProxy(std::string host) : TcpPeer(std::move(host)) {
  start();
}

ForwardProxy::~ForwardProxy() { stop(); }

std::string ForwardProxy::url() const {
  return "http://" + host() + ":" + std::to_string(port());
}

std::vector<std::string> ForwardProxy::requestLines() const {
  std::lock_guard lock(lines_mu_);
  return lines_;
}

void ForwardProxy::clear() {
  std::lock_guard lock(lines_mu_);
  lines_.clear();
}

void ForwardProxy::serve(int fd) {
  std::string data;
  const size_t head_length = readHead(fd, &data);
  if (head_length == 0) return;
  const std::string line = data.substr(0, data.find("\r\n"));
  {
    std::lock_guard lock(lines_mu_);
    lines_.push_back(line);
  }
  const size_t space1 = line.find(' ');
  const size_t space2 = line.rfind(' ');
  // A line with fewer than two spaces has no separate target: with just one, both searches return
  // the same position.
  if (space1 == std::string::npos || space2 <= space1) return;
  const std::string method = line.substr(0, space1);
  const std::string target = line.substr(space1 + 1, space2 - space1 - 1);

  std::string host;
  int port = 0;
  std::string forwarded;
  if (method == "CONNECT") {
    if (!splitHostPort(target, &host, &port)) return;
  } else {
    constexpr std::string_view kScheme = "http://";
    if (!target.starts_with(kScheme)) {
      writeAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const size_t path = target.find('/', kScheme.size());
    const std::string authority =
        target.substr(kScheme.size(), path - kScheme.size());
    if (!splitHostPort(authority, &host, &port)) {
      host = authority;
      port = 80;
    }
    // The head in origin form, without the hop's own connection headers.
    forwarded = method + " " +
                (path == std::string::npos ? "/" : target.substr(path)) +
                line.substr(space2) + "\r\n";
    size_t at = line.size() + 2;
    while (at < head_length - 2) {
      const size_t end = data.find("\r\n", at);
      const std::string header = data.substr(at, end - at);
      at = end + 2;
      std::string name = header.substr(0, header.find(':'));
      for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      if (name == "connection" || name == "proxy-connection" ||
          name == "keep-alive") {
        continue;
      }
      forwarded += header + "\r\n";
    }
    // Body bytes that arrived with the head have already left the socket, so they are sent from
    // data; relay() carries the rest.
    forwarded += "Connection: close\r\n\r\n" + data.substr(head_length);
  }

  const int upstream = connectTo(host, port);
  if (upstream < 0) {
    writeAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const bool ok =
      method == "CONNECT"
          ? writeAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n") &&
                writeAll(upstream, data.substr(head_length))
          : writeAll(upstream, forwarded);
  if (ok) relay(fd, upstream);
  closeFd(upstream);
}

SocksPeer::SocksPeer(Mode mode, std::string host)
    : TcpPeer(std::move(host)), mode_(mode) {
  start();
}

SocksPeer::~SocksPeer() { stop(); }

std::string SocksPeer::url() const {
  return "socks5h://" + host() + ":" + std::to_string(port());
}

std::vector<std::string> SocksPeer::targets() const {
  std::lock_guard lock(targets_mu_);
  return targets_;
}

void SocksPeer::serve(int fd) {
  // Greeting: version 5, the methods offered; "no authentication" chosen.
  std::string data;
  // The second byte counts the methods, so 05 01 00 needs 3 bytes. The cast keeps counts above 127
  // from turning negative where char is signed.
  if (!readAtLeast(fd, &data, 2) ||
      !readAtLeast(fd, &data, 2 + static_cast<uint8_t>(data[1])) ||
      data[0] != 5 || !writeAll(fd, std::string("\x05\x00", 2))) {
    return;
  }
  // Request: version, command, reserved, address type, address, port.
  data.clear();
  // Five bytes are enough to see the address type and, for a host name, its length.
  if (!readAtLeast(fd, &data, 5)) return;
  size_t address_end = 0;
  std::string host;
  switch (data[3]) {
    case 1: {
      address_end = 4 + 4;
      if (!readAtLeast(fd, &data, address_end + 2)) return;
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, data.data() + 4, text, sizeof text);
      host = text;
      break;
    }
    case 3:
      // For "localhost" the length is 9, so the name ends at 14 and 16 bytes are needed with the
      // port.
      address_end = 5 + static_cast<uint8_t>(data[4]);
      if (!readAtLeast(fd, &data, address_end + 2)) return;
      host = data.substr(5, address_end - 5);
      break;
    default:
      return;
  }
  // High byte first: 0x1F and 0x90 give 31 * 256 + 144 = 8080.
  const int port = static_cast<uint8_t>(data[address_end]) * 256 +
                   static_cast<uint8_t>(data[address_end + 1]);
  {
    std::lock_guard lock(targets_mu_);
    targets_.push_back(host + ":" + std::to_string(port));
  }
  // The length is given because the reply holds zero bytes, at which a plain C string would end.
  const std::string refused("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  switch (mode_) {
    case Mode::kClose:
      return;
    case Mode::kRefuse:
      writeAll(fd, refused);
      return;
    case Mode::kConnect:
      break;
  }
  const int upstream = connectTo(host, port);
  if (upstream < 0) {
    writeAll(fd, refused);
    return;
  }
  if (writeAll(fd,
               std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10))) {
    relay(fd, upstream);
  }
  closeFd(upstream);
}

Relay::Relay(std::string host, int port, std::string target_host,
             int target_port)
    : TcpPeer(std::move(host), port),
      target_host_(std::move(target_host)),
      target_port_(target_port) {
  start();
}

Relay::~Relay() { stop(); }

void Relay::cut() {
  // Set before the shutdown, so that a connection whose serve() starts in between finds the flag
  // and ends; in the reverse order it could relay on.
  cut_ = true;
  shutdownAll();
}

void Relay::restore() { cut_ = false; }

void Relay::serve(int fd) {
  if (cut_) return;
  const int target = connectTo(target_host_, target_port_);
  if (target < 0) return;
  relay(fd, target, [this](std::string_view bytes) {
    std::lock_guard lock(seen_mu_);
    from_clients_ += bytes;
  });
  closeFd(target);
}

std::string Relay::fromClients() const {
  std::lock_guard lock(seen_mu_);
  return from_clients_;
}

}  // namespace authsync::testing
