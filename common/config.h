// The service's configuration: six values from the environment, read once at
// start, and four addresses fixed when the program is built; beside them the
// settings of capabilities beyond the core job, each off when unset. Written
// before any other thread exists and only read afterwards.
#ifndef AUTHSYNC_COMMON_CONFIG_H_
#define AUTHSYNC_COMMON_CONFIG_H_

#include <string>
#include <string_view>

#include "common/function_ref.h"
#include "common/tunables.h"

namespace authsync {

// The limit on each kind of HTTP request, from connecting to the last body
// byte, and the stall limit on every request (nothing received for that
// long), with the watchdog's margin. Fixed at build time.
struct TimeLimits {
  std::chrono::milliseconds device_list = tunables::kDeviceListTimeout;
  std::chrono::milliseconds router_listing = tunables::kRouterListingTimeout;
  std::chrono::milliseconds router_login = tunables::kRouterLoginTimeout;
  std::chrono::milliseconds kick = tunables::kKickTimeout;
  std::chrono::milliseconds portal_login = tunables::kPortalLoginTimeout;
  std::chrono::milliseconds stall = tunables::kStallTimeout;
  // For the watchdog: how far past its own limit a step may go.
  std::chrono::milliseconds progress_margin = tunables::kProgressMargin;
  // The least time between the starts of a pull and a catch-up pull.
  std::chrono::milliseconds catch_up_pull_gap = tunables::kCatchUpPullGap;
  // A broker connection lost within this of its making counts as a failed
  // try (its first keep-alive period).
  std::chrono::milliseconds short_connection = tunables::kShortConnection;
  // false: the HTTP limits are not handed to libcurl
  // (HttpSettings::enforce_time_limits), only in the executable that tests
  // the watchdog.
  bool enforced = true;
};

struct Config {
  // From the environment. None is validated.
  std::string nas_identifier{};        // ZLK_NAS_IDENTIFIER
  std::string nas_access_key{};        // ZLK_NAS_ACCESS_KEY (secret)
  std::string nas_http_endpoint{};     // NAS_HTTP_ENDPOINT
  std::string nas_http_username{};     // NAS_HTTP_USERNAME
  std::string nas_http_password{};     // NAS_HTTP_PASSWORD (secret)
  std::string execute_interval_min{};  // EXECUTE_INTERVAL_MIN, "1" when unset
  // AUTHSYNC_STATUS_LISTEN: host:port of the status endpoint; empty (unset
  // or set empty) when there is none.
  std::string status_listen{};
  // AUTHSYNC_STATUS_WEB_CONFIG: the status endpoint's web configuration file
  // (TLS, a login); empty (unset or set empty) for plain HTTP.
  std::string status_web_config{};
  // AUTHSYNC_PORTAL_LOGINS_IN_FLIGHT: how many portal logins a run makes at
  // once; empty (unset or set empty) for one at a time.
  std::string portal_logins_in_flight{};
  // AUTHSYNC_RECONCILE_INTERVAL: a duration ("15s", "2m") between
  // reconciliation runs that replaces EXECUTE_INTERVAL_MIN's schedule;
  // empty (unset or set empty) when there is none.
  std::string reconcile_interval{};
  // AUTHSYNC_PULL_KICK_LIMIT: the most devices one device list pull may
  // kick; empty (unset or set empty) for the default.
  std::string pull_kick_limit{};
  // The broker connection: AUTHSYNC_MQTT_TLS ("1": TLS), AUTHSYNC_MQTT_PORT
  // (empty: kBrokerPort, or kTlsBrokerPort with TLS), and with TLS the
  // roots and the client certificate (AUTHSYNC_MQTT_CA_FILE,
  // AUTHSYNC_MQTT_CERT_FILE, AUTHSYNC_MQTT_KEY_FILE). Unset reads as empty.
  std::string mqtt_tls{};
  std::string mqtt_port{};
  std::string mqtt_ca_file{};
  std::string mqtt_cert_file{};
  std::string mqtt_key_file{};

  // Fixed at build time.
  std::string managementApiBase{};  // base URL of the management service's API
  std::string mqttBrokerHost{};     // host of the management service's broker,
                                    // at kBrokerPort
  std::string portalLoginUrl{};     // the portal's web login, path /webradius
  std::string landingPageUrl{};     // page shown after a portal login
  TimeLimits limits{};
};

// The management service's broker listens here; with TLS, at the second.
inline constexpr int kBrokerPort = 1883;
inline constexpr int kTlsBrokerPort = 8883;

// Looks up an environment variable: its value, or null when it is not set.
using EnvLookup = FunctionRef<const char*(const char* name)>;

// Returns the variable's value whenever it exists, even when empty, and
// `fallback` only when it does not exist.
std::string getEnv(EnvLookup lookup, const char* name,
                   std::string_view fallback);

// Reads the six variables and the AUTHSYNC_ settings above; an unset variable
// reads as empty text, except EXECUTE_INTERVAL_MIN, read with getEnv() and
// the fallback "1". The built-in settings and limits are copied from
// `built_in`.
Config readConfig(EnvLookup lookup, const Config& built_in);

}  // namespace authsync

#endif  // AUTHSYNC_COMMON_CONFIG_H_
