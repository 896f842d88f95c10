// The captive portal's web login, submitted on a device's behalf. Safe for
// concurrent use (it keeps no state), though the service makes every call
// while it holds the registry.
#ifndef AUTHSYNC_RECONCILE_PORTAL_H_
#define AUTHSYNC_RECONCILE_PORTAL_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/http_client.h"
#include "common/log.h"
#include "common/stats.h"
#include "common/status.h"

namespace authsync {

// The standard form encoding of `query`: keys in ascending byte order, each
// key's values in the order added, pairs "key=value" joined by "&"; ASCII
// letters, digits and "-_.~" as they are, a space as "+", every other byte
// as "%XX" with upper-case hex digits.
std::string formEncode(
    const std::map<std::string, std::vector<std::string>>& query);

class Portal {
 public:
  // All arguments must outlive the portal.
  Portal(const Config& config, HttpClient& http, const Logger& log,
         Stats& stats);

  // GETs the portal's login with the account's user name and password and
  // the device's MAC and LAN address, then logs the outcome: a 200 line when
  // a whole answer arrived (whatever it says), a 500 line when none did, or
  // only part of one, or the request could not be formed from these values;
  // returns ok after each of them. Returns a fatal status (exit status 1,
  // the message "[local][500]Init Request Error") without a request when
  // the built-in portal address itself is unusable.
  Status auth(std::string_view username, std::string_view password,
              std::string_view ip, std::string_view mac);

 private:
  const Config& config_;
  HttpClient& http_;
  const Logger& log_;
  Stats& stats_;
};

}  // namespace authsync

#endif  // AUTHSYNC_RECONCILE_PORTAL_H_
