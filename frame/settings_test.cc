#include "frame/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/certificates.h"

namespace authsync {
namespace {

// The reading of `name` when the environment holds `env`, with the broker
// at `broker_host`.
SettingReading readingOf(const std::map<std::string, std::string>& env,
                         const std::string& name,
                         const std::string& broker_host = "127.0.0.1") {
  const auto lookup = [&](const char* variable) -> const char* {
    const auto at = env.find(variable);
    return at == env.end() ? nullptr : at->second.c_str();
  };
  Config built_in;
  built_in.mqttBrokerHost = broker_host;
  const Config config = readConfig(lookup, built_in);
  for (const SettingReading& r : readSettings(config, lookup)) {
    if (r.name == name) return r;
  }
  ADD_FAILURE() << "no reading of " << name;
  return {};
}

TEST(Settings, ReconcileInterval) {
  using Level = SettingReading::Level;
  struct Case {
    const char* value;  // null: unset
    Level level;
    const char* interval_meaning;
    // What becomes of EXECUTE_INTERVAL_MIN (set to "5").
    const char* minutes_meaning;
  };
  const Case cases[] = {
      {nullptr, Level::kFine, "none: EXECUTE_INTERVAL_MIN gives the schedule",
       "a reconciliation every 5 minutes"},
      {"", Level::kFine, "none: EXECUTE_INTERVAL_MIN gives the schedule",
       "a reconciliation every 5 minutes"},
      {"15s", Level::kFine,
       "a reconciliation every 15 s, in place of EXECUTE_INTERVAL_MIN's "
       "schedule",
       "not used: AUTHSYNC_RECONCILE_INTERVAL gives the schedule"},
      {"1m30s", Level::kFine,
       "a reconciliation every 1 min 30 s, in place of EXECUTE_INTERVAL_MIN's "
       "schedule",
       "not used: AUTHSYNC_RECONCILE_INTERVAL gives the schedule"},
      {"3s", Level::kError,
       "not a duration from 5 s to 24 h (such as 15s, 2m, 90s, 1m30s); "
       "EXECUTE_INTERVAL_MIN gives the schedule",
       "a reconciliation every 5 minutes"},
      {"15", Level::kError,
       "not a duration from 5 s to 24 h (such as 15s, 2m, 90s, 1m30s); "
       "EXECUTE_INTERVAL_MIN gives the schedule",
       "a reconciliation every 5 minutes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    std::map<std::string, std::string> env = {{"EXECUTE_INTERVAL_MIN", "5"}};
    if (c.value != nullptr) env["AUTHSYNC_RECONCILE_INTERVAL"] = c.value;
    const SettingReading r = readingOf(env, "AUTHSYNC_RECONCILE_INTERVAL");
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.meaning, c.interval_meaning);
    // Only an unusable value is named at start.
    EXPECT_EQ(r.switches_off, c.level == Level::kError);
    EXPECT_EQ(readingOf(env, "EXECUTE_INTERVAL_MIN").meaning,
              c.minutes_meaning);
  }
  // An interval that replaces EXECUTE_INTERVAL_MIN: an empty one says
  // nothing at start.
  EXPECT_FALSE(readingOf({{"EXECUTE_INTERVAL_MIN", ""},
                          {"AUTHSYNC_RECONCILE_INTERVAL", "20s"}},
                         "EXECUTE_INTERVAL_MIN")
                   .switches_off);
}

TEST(Settings, PortalLoginsInFlight) {
  using Level = SettingReading::Level;
  constexpr const char* kError =
      "not a whole number from 1 to 32; one portal login at a time";
  struct Case {
    const char* value;  // null: unset
    Level level;
    const char* meaning;
  };
  const Case cases[] = {
      {nullptr, Level::kFine,
       "one portal login at a time, in the order of the MACs"},
      {"", Level::kFine,
       "one portal login at a time, in the order of the MACs"},
      {"1", Level::kFine,
       "one portal login at a time, in the order of the MACs"},
      {"8", Level::kFine, "up to 8 portal logins at once"},
      {"32", Level::kFine, "up to 32 portal logins at once"},
      {"08", Level::kFine, "up to 8 portal logins at once"},
      {"0", Level::kError, kError},
      {"33", Level::kError, kError},
      {"-1", Level::kError, kError},
      {"4 ", Level::kError, kError},
      {"four", Level::kError, kError},
      {"100000000000000000000", Level::kError, kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    std::map<std::string, std::string> env;
    if (c.value != nullptr) env["AUTHSYNC_PORTAL_LOGINS_IN_FLIGHT"] = c.value;
    const SettingReading r = readingOf(env, "AUTHSYNC_PORTAL_LOGINS_IN_FLIGHT");
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.meaning, c.meaning);
    EXPECT_EQ(r.switches_off, c.level == Level::kError);
  }
}

TEST(Settings, PullKickLimit) {
  using Level = SettingReading::Level;
  struct Case {
    const char* value;  // null: unset
    Level level;
    const char* meaning;
  };
  const Case cases[] = {
      {nullptr, Level::kFine,
       "a pull kicks the devices dropped from accounts it still names, "
       "unless they are more than 10 or a tenth of the registry"},
      {"", Level::kFine,
       "a pull kicks the devices dropped from accounts it still names, "
       "unless they are more than 10 or a tenth of the registry"},
      {"0", Level::kFine, "pulls kick nothing: only device events do"},
      {"250", Level::kFine,
       "a pull kicks the devices dropped from accounts it still names, "
       "unless they are more than 250"},
      {"ten", Level::kError,
       "not a whole number; a pull kicks the devices dropped from accounts "
       "it still names, unless they are more than 10 or a tenth of the "
       "registry"},
      {"-5", Level::kError,
       "not a whole number; a pull kicks the devices dropped from accounts "
       "it still names, unless they are more than 10 or a tenth of the "
       "registry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    std::map<std::string, std::string> env;
    if (c.value != nullptr) env["AUTHSYNC_PULL_KICK_LIMIT"] = c.value;
    const SettingReading r = readingOf(env, "AUTHSYNC_PULL_KICK_LIMIT");
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.meaning, c.meaning);
    EXPECT_EQ(r.switches_off, c.level == Level::kError);
  }
}

TEST(Settings, TheEventLinksTransport) {
  using Level = SettingReading::Level;
  struct Case {
    std::map<std::string, std::string> env;
    const char* host;
    Level level;
    std::string meaning;
    bool fatal;
  };
  const Case cases[] = {
      {{},
       "127.0.0.1",
       Level::kFine,
       "the event link is tcp://127.0.0.1:1883, plain TCP",
       false},
      {{{"AUTHSYNC_MQTT_TLS", "0"}, {"AUTHSYNC_MQTT_PORT", "11883"}},
       "mqtt.example.net",
       Level::kWarning,
       "the event link is tcp://mqtt.example.net:11883, plain TCP: the "
       "access key crosses the network unencrypted (anyone on the path can "
       "read it, pull the device list with it and inject events); "
       "AUTHSYNC_MQTT_TLS=1 turns TLS on for a broker that offers it",
       false},
      {{{"AUTHSYNC_MQTT_TLS", "1"}},
       "mqtt.example.net",
       Level::kFine,
       "the event link is mqtts://mqtt.example.net:8883, the broker verified "
       "against the system's roots",
       false},
      {{{"AUTHSYNC_MQTT_TLS", "yes"}},
       "mqtt.example.net",
       Level::kError,
       "not 0 or 1; the service does not start",
       true},
      {{{"AUTHSYNC_MQTT_TLS", ""}},
       "::1",
       Level::kFine,
       "the event link is tcp://[::1]:1883, plain TCP",
       false},
  };
  for (const Case& c : cases) {
    const SettingReading r = readingOf(c.env, "AUTHSYNC_MQTT_TLS", c.host);
    EXPECT_EQ(r.level, c.level) << c.meaning;
    EXPECT_EQ(r.meaning, c.meaning);
    EXPECT_EQ(r.fatal, c.fatal) << c.meaning;
  }
  // A port that is not one stops the start too.
  EXPECT_TRUE(
      readingOf({{"AUTHSYNC_MQTT_PORT", "65536"}}, "AUTHSYNC_MQTT_PORT").fatal);
  EXPECT_EQ(
      readingOf({{"AUTHSYNC_MQTT_PORT", "8884"}}, "AUTHSYNC_MQTT_PORT").meaning,
      "the broker's port");
}

// The web configuration is read as the endpoint reads it; its faults are
// errors (no endpoint), never fatal: the service runs on without it.
TEST(Settings, StatusWebConfig) {
  using Level = SettingReading::Level;
  testing::TemporaryFolder folder;
  testing::CertificateAuthority ca("settings root");
  const testing::TlsIdentity server = ca.issue({.ip_addresses = {"127.0.0.1"}});
  folder.write("s.crt", server.certificate_pem);
  folder.write("s.key", server.key_pem);
  const std::string users =
      "basic_auth_users:\n  p: "
      "$2y$04$./4AzY25oArYwWEECtn07urOpEBA1AaDbf8V1xqfKmfMFGm6CuHWC\n";
  const std::string tls = folder.write(
      "tls.yml",
      "tls_server_config:\n  cert_file: s.crt\n  key_file: s.key\n" + users);
  const std::string plain = folder.write("plain.yml", users);
  const std::string wrong = folder.write("wrong.yml", "rate_limit: {}\n");
  const std::string listen = "127.0.0.1:9464";
  const struct {
    std::map<std::string, std::string> env;
    Level level;
    std::string meaning;
  } cases[] = {
      {{}, Level::kFine, "none"},
      {{{"AUTHSYNC_STATUS_LISTEN", listen}},
       Level::kFine,
       "none: the status endpoint is plain HTTP, without login"},
      {{{"AUTHSYNC_STATUS_LISTEN", listen},
        {"AUTHSYNC_STATUS_WEB_CONFIG", tls}},
       Level::kFine,
       "TLS (TLS12 to TLS13, client certificates: NoClientCert), basic auth "
       "(1 user)"},
      {{{"AUTHSYNC_STATUS_LISTEN", listen},
        {"AUTHSYNC_STATUS_WEB_CONFIG", plain}},
       Level::kWarning,
       "plain HTTP, basic auth (1 user): passwords cross the network in the "
       "clear (add tls_server_config)"},
      {{{"AUTHSYNC_STATUS_LISTEN", listen},
        {"AUTHSYNC_STATUS_WEB_CONFIG", wrong}},
       Level::kError,
       wrong + ": rate_limit: not supported by this service; no status "
               "endpoint"},
      {{{"AUTHSYNC_STATUS_WEB_CONFIG", tls}},
       Level::kWarning,
       "not used: AUTHSYNC_STATUS_LISTEN is unset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meaning);
    const SettingReading r = readingOf(c.env, "AUTHSYNC_STATUS_WEB_CONFIG");
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.meaning, c.meaning);
    EXPECT_FALSE(r.fatal);
  }
}

}  // namespace
}  // namespace authsync
