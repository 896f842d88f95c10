/*
 * Splits the text at its last colon, then checks the port before the host, so a text with both
 * wrong is refused for its port. Each error quotes the whole text.
 */
#include "status/listen_address.h"

#include <arpa/inet.h>

#include <charconv>

namespace authsync {
StatusOr<ListenAddress> parseListenAddress(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  // The last colon, since an IPv6 host has its own: "[::1]:9464" splits into "[::1]" and "9464".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Status::error("no port in " + quoted);
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);

  int port = 0;
  const auto [end, ec] = std::from_chars(
      port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that does not fit, so "94x" parses as 94 and only the
  // end check refuses it.
  if (port_text.empty() || ec != std::errc() ||
      end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
    return Status::error("the port in " + quoted + " is not 1 to 65535");
  }

  ListenAddress address;
  address.port = port;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    address.host = std::string(host.substr(1, host.size() - 2));
    in6_addr ip6;
    if (inet_pton(AF_INET6, address.host.c_str(), &ip6) != 1) {
      return Status::error("not an IPv6 address in brackets: " + quoted);
    }
    return address;
  }
  address.host = std::string(host);
  in_addr ip4;
  if (inet_pton(AF_INET, address.host.c_str(), &ip4) != 1) {
    return Status::error(
        "the host in " + quoted +
        " is not an IPv4 address or an IPv6 address in brackets");
  }
  return address;
}

}  // namespace authsync
