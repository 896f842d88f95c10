// The address of the status endpoint, as AUTHSYNC_STATUS_LISTEN gives it.
// Free functions with no shared state.
#ifndef AUTHSYNC_STATUS_LISTEN_ADDRESS_H_
#define AUTHSYNC_STATUS_LISTEN_ADDRESS_H_

#include <string>
#include <string_view>

#include "common/status.h"

namespace authsync {

struct ListenAddress {
  std::string host;  // an IPv4 address, or an IPv6 address without brackets
  int port = 0;
};

// Reads "host:port": an IPv4 address ("127.0.0.1:9464") or an IPv6 address
// in brackets ("[::1]:9464"), and a port from 1 to 65535. Names are not
// resolved. Returns an error with the cause for anything else.
StatusOr<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace authsync

#endif  // AUTHSYNC_STATUS_LISTEN_ADDRESS_H_
