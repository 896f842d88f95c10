#include "common/config.h"

namespace authsync {
namespace {

// A plain read: empty text for a variable that does not exist.
std::string plainRead(EnvLookup lookup, const char* name) {
  const char* value = lookup(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::string getEnv(EnvLookup lookup, const char* name,
                   std::string_view fallback) {
  const char* value = lookup(name);
  return value == nullptr ? std::string(fallback) : std::string(value);
}

Config readConfig(EnvLookup lookup, const Config& built_in) {
  Config config;
  config.nas_identifier = plainRead(lookup, "ZLK_NAS_IDENTIFIER");
  config.nas_access_key = plainRead(lookup, "ZLK_NAS_ACCESS_KEY");
  config.nas_http_endpoint = plainRead(lookup, "NAS_HTTP_ENDPOINT");
  config.nas_http_username = plainRead(lookup, "NAS_HTTP_USERNAME");
  config.nas_http_password = plainRead(lookup, "NAS_HTTP_PASSWORD");
  config.execute_interval_min = getEnv(lookup, "EXECUTE_INTERVAL_MIN", "1");
  config.status_listen = plainRead(lookup, "AUTHSYNC_STATUS_LISTEN");
  config.status_web_config = plainRead(lookup, "AUTHSYNC_STATUS_WEB_CONFIG");
  config.portal_logins_in_flight =
      plainRead(lookup, "AUTHSYNC_PORTAL_LOGINS_IN_FLIGHT");
  config.reconcile_interval = plainRead(lookup, "AUTHSYNC_RECONCILE_INTERVAL");
  config.pull_kick_limit = plainRead(lookup, "AUTHSYNC_PULL_KICK_LIMIT");
  config.mqtt_tls = plainRead(lookup, "AUTHSYNC_MQTT_TLS");
  config.mqtt_port = plainRead(lookup, "AUTHSYNC_MQTT_PORT");
  config.mqtt_ca_file = plainRead(lookup, "AUTHSYNC_MQTT_CA_FILE");
  config.mqtt_cert_file = plainRead(lookup, "AUTHSYNC_MQTT_CERT_FILE");
  config.mqtt_key_file = plainRead(lookup, "AUTHSYNC_MQTT_KEY_FILE");
  config.managementApiBase = built_in.managementApiBase;
  config.mqttBrokerHost = built_in.mqttBrokerHost;
  config.portalLoginUrl = built_in.portalLoginUrl;
  config.landingPageUrl = built_in.landingPageUrl;
  config.limits = built_in.limits;
  return config;
}

}  // namespace authsync
