/*
 * Explains the service's environment in words: for each setting it builds a reading with the value
 * as it may be shown, what that value leads to and how serious it is. readSettings calls one small
 * function per setting, or one for a group of three, and returns the readings in a fixed order.
 * Most functions take the displayed text from the environment and judge the value held in Config,
 * often through the parsers declared in the included headers. The flags then drive the rest:
 * anyFatal looks for a reason not to start, and logSettingsThatSwitchOff prints what is disabled.
 * The functions share no state, so a reading depends only on its arguments and on the files it
 * checks.
 */
#include "frame/settings.h"

#include <unistd.h>

#include <algorithm>

#include "common/http_client.h"
#include "common/log.h"
#include "common/text.h"
#include "frame/accounts_file.h"
#include "frame/cron.h"
#include "management/broker_tls.h"
#include "management/event_channel.h"
#include "management/pull.h"
#include "reconcile/reconcile.h"
#include "status/listen_address.h"
#include "status/web_config.h"

namespace authsync {
namespace {

using Level = SettingReading::Level;

// The quotes also keep values apart from the bare word unset: a variable that holds the text unset
// is shown as "unset" in quotes, so setting() does not take it for a missing one.
std::string quoted(std::string_view value) {
  return "\"" + std::string(value) + "\"";
}

// False for empty text, and for signs and spaces. interval() relies on this before it calls
// std::stoi, which throws on text without a number.
bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// A variable's reading: "unset", or its value quoted.
std::string shownValue(EnvLookup env, const char* name) {
  const char* value = env(name);
  return value == nullptr ? "unset" : quoted(value);
}

// A secret's reading: whether it is set, never its value.
std::string shownSecret(EnvLookup env, const char* name) {
  const char* value = env(name);
  if (value == nullptr) return "unset";
  // An empty secret is told apart from a missing one, because that much helps and gives nothing
  // away.
  return *value == '\0' ? "\"\"" : "set (not shown)";
}

// A setting that should not be empty: a warning when it is.
SettingReading expected(const char* name, std::string shown, bool empty,
                        std::string when_empty, std::string when_set) {
  // An empty value is a warning only and does not set switches_off, so it appears among the
  // readings but not in logSettingsThatSwitchOff's output.
  return {.name = name,
          .shown = std::move(shown),
          .meaning = empty ? std::move(when_empty) : std::move(when_set),
          .level = empty ? Level::kWarning : Level::kFine};
}

// Marks `r` as unusable, with a function switched off by it; `meaning`
// says which.
void switchedOff(SettingReading& r, std::string meaning) {
  // The meaning has to read on after the word "is", because the log joins the two:
  // "NAS_HTTP_ENDPOINT (unset) is empty: no router call can be made".
  r.level = Level::kError;
  r.switches_off = true;
  r.meaning = std::move(meaning);
}

SettingReading identifier(const Config& config, EnvLookup env) {
  // Emptiness is judged on Config's value, so unset and set-but-empty get the same meaning, while
  // the shown text still tells them apart. The topic is in both texts because it exists either
  // way.
  return expected(
      "ZLK_NAS_IDENTIFIER", shownValue(env, "ZLK_NAS_IDENTIFIER"),
      config.nas_identifier.empty(),
      "empty: the pull sends an empty Identifier; the broker connection has "
      "no client identifier, user name or lasting session; the topic is " +
          eventTopic(config),
      "the pull's Identifier, the broker's client identifier and user name, "
      "the topic " +
          eventTopic(config));
}

SettingReading accessKey(const Config& config, EnvLookup env) {
  return expected("ZLK_NAS_ACCESS_KEY", shownSecret(env, "ZLK_NAS_ACCESS_KEY"),
                  config.nas_access_key.empty(),
                  "empty: the pull sends an empty Access-Key, the broker gets "
                  "no password",
                  "the pull's Access-Key and the broker's password");
}

SettingReading endpoint(const Config& config, EnvLookup env) {
  const char* value = env("NAS_HTTP_ENDPOINT");
  // An address can carry a user name and password before its host, so it goes through
  // withoutUserInfo before it is shown.
  SettingReading r{
      .name = "NAS_HTTP_ENDPOINT",
      .shown = value == nullptr ? "unset" : quoted(withoutUserInfo(value))};
  // Without "://" find gives npos and substr returns the whole text. The value "http" alone would
  // thus pass as the scheme http, which is why `web` tests for the separator as well.
  const std::string scheme = asciiLower(
      config.nas_http_endpoint.substr(0, config.nas_http_endpoint.find("://")));
  const bool web = config.nas_http_endpoint.find("://") != std::string::npos &&
                   (scheme == "http" || scheme == "https");
  // Empty is tested first, since it would fail the address test too and get the less helpful
  // message. The address is then tried with a path appended, in the form a router call gives it.
  if (config.nas_http_endpoint.empty()) {
    switchedOff(r, "empty: no router call can be made");
  } else if (!web || !isUsableUrl(config.nas_http_endpoint + "/Action/login")) {
    switchedOff(r,
                "not an http:// or https:// address; no router call can be "
                "made");
  } else {
    r.meaning = "the router's web management";
    if (config.nas_http_endpoint.ends_with('/')) {
      r.meaning += " (the trailing / is left out)";
    }
  }
  return r;
}

SettingReading username(const Config& config, EnvLookup env) {
  return expected("NAS_HTTP_USERNAME", shownValue(env, "NAS_HTTP_USERNAME"),
                  config.nas_http_username.empty(),
                  "empty: the router login names no administrator",
                  "the router's administrator");
}

SettingReading password(const Config& config, EnvLookup env) {
  return expected("NAS_HTTP_PASSWORD", shownSecret(env, "NAS_HTTP_PASSWORD"),
                  config.nas_http_password.empty(),
                  "empty: the router login sends an empty password",
                  "the administrator's password");
}

SettingReading interval(const Config& config, EnvLookup env) {
  const std::string& value = config.execute_interval_min;
  SettingReading r{.name = "EXECUTE_INTERVAL_MIN",
                   .shown = shownValue(env, "EXECUTE_INTERVAL_MIN")};
  // A usable AUTHSYNC_RECONCILE_INTERVAL takes precedence whatever this variable holds. One that
  // does not parse falls through, so this variable then gives the schedule, as reconcileInterval()
  // announces.
  if (IntervalSchedule::parse(config.reconcile_interval)) {
    r.meaning = "not used: AUTHSYNC_RECONCILE_INTERVAL gives the schedule";
  } else if (env("EXECUTE_INTERVAL_MIN") == nullptr) {
    // The environment is asked, not Config, because unset and empty differ here: unset means every
    // minute, empty means no schedule.
    r.meaning = "a reconciliation every minute";
  } else if (value.empty()) {
    // Set directly instead of through switchedOff(), so the level is not an error: the log then
    // reports a choice with status 200, not a Config Error.
    r.switches_off = true;
    r.meaning =
        "no scheduled reconciliation, as asked: runs follow device "
        "events only";
  } else if (!CronSchedule::parse(reconciliationExpression(config))) {
    switchedOff(r, "not a number of minutes; no scheduled reconciliation");
  } else if (!allDigits(value)) {
    // The cron parser accepted the value although it is not a plain number, so the text quotes the
    // minutes field instead of naming a period.
    r.meaning =
        "reconciliation at the minutes \"*/" + value + "\" of each hour";
  } else if (value.size() > 2 || std::stoi(value) >= 60) {
    // The length is tested before std::stoi, which therefore sees two digits at most and cannot
    // overflow. "100" arrives here by its length and "60" by its value; "15" goes on to the next
    // branch.
    r.meaning = "a reconciliation once an hour, at minute 0";
  } else {
    r.meaning = "a reconciliation every " + value + " minutes";
  }
  return r;
}

SettingReading reconcileInterval(const Config& config, EnvLookup env) {
  SettingReading r{.name = "AUTHSYNC_RECONCILE_INTERVAL",
                   .shown = shownValue(env, "AUTHSYNC_RECONCILE_INTERVAL")};
  if (config.reconcile_interval.empty()) {
    r.meaning = "none: EXECUTE_INTERVAL_MIN gives the schedule";
  } else if (const auto every =
                 IntervalSchedule::parse(config.reconcile_interval)) {
    r.meaning = "a reconciliation every " + every->text() +
                ", in place of EXECUTE_INTERVAL_MIN's schedule";
  } else {
    // An unusable value does not stop the schedule, it hands it back to EXECUTE_INTERVAL_MIN.
    // Still, switches_off is set so that the startup log mentions it.
    r.level = Level::kError;
    r.switches_off = true;
    r.meaning =
        "not a duration from 5 s to 24 h (such as 15s, 2m, 90s, 1m30s); "
        "EXECUTE_INTERVAL_MIN gives the schedule";
  }
  return r;
}

SettingReading portalLogins(const Config& config, EnvLookup env) {
  SettingReading r{
      .name = "AUTHSYNC_PORTAL_LOGINS_IN_FLIGHT",
      .shown = shownValue(env, "AUTHSYNC_PORTAL_LOGINS_IN_FLIGHT")};
  // Empty optional means the value cannot be used. The service then falls back to one login at a
  // time, which the message for that case says.
  const std::optional<int> logins =
      portalLoginsInFlight(config.portal_logins_in_flight);
  if (!logins) {
    r.level = Level::kError;
    r.switches_off = true;
    r.meaning = "not a whole number from 1 to " +
                std::to_string(tunables::kMaxPortalLoginsInFlight) +
                "; one portal login at a time";
  } else if (*logins == 1) {
    r.meaning = "one portal login at a time, in the order of the MACs";
  } else {
    r.meaning = "up to " + std::to_string(*logins) + " portal logins at once";
  }
  return r;
}

SettingReading pullKicks(const Config& config, EnvLookup env) {
  SettingReading r{.name = "AUTHSYNC_PULL_KICK_LIMIT",
                   .shown = shownValue(env, "AUTHSYNC_PULL_KICK_LIMIT")};
  // Shared by two cases, the empty value and the one that is no number, since both leave the
  // default limit in force.
  const std::string_view kDefault =
      "a pull kicks the devices dropped from accounts it still names, unless "
      "they are more than 10 or a tenth of the registry";
  if (config.pull_kick_limit.empty()) {
    r.meaning = kDefault;
  } else if (const auto limit = pullKickLimit(config.pull_kick_limit, 0);
             !limit) {
    r.level = Level::kError;
    r.switches_off = true;
    r.meaning = "not a whole number; " + std::string(kDefault);
  } else if (*limit == 0) {
    // Zero is a valid limit that forbids kicks by pulls; it does not mean unlimited. It needs its
    // own branch before the general text, which would hide that.
    r.meaning = "pulls kick nothing: only device events do";
  } else {
    r.meaning =
        "a pull kicks the devices dropped from accounts it still names, "
        "unless they are more than " +
        std::to_string(*limit);
  }
  return r;
}

SettingReading stateDirectory(EnvLookup env) {
  const char* own = env("AUTHSYNC_STATE_DIRECTORY");
  // An empty AUTHSYNC_STATE_DIRECTORY counts as unset, so the reading then carries the name and
  // value of STATE_DIRECTORY.
  const bool mine = own != nullptr && *own != '\0';
  SettingReading r{
      .name = mine ? "AUTHSYNC_STATE_DIRECTORY" : "STATE_DIRECTORY",
      .shown = shownValue(
          env, mine ? "AUTHSYNC_STATE_DIRECTORY" : "STATE_DIRECTORY")};
  // The path in the messages comes from stateFolder(), not from the text shown above.
  const std::string folder = stateFolder(env);
  if (folder.empty()) {
    r.meaning =
        "none: nothing is kept across restarts, and a restart cannot kick "
        "what accounts dropped meanwhile";
  } else if (access(folder.c_str(), W_OK | X_OK) != 0) {
    // Creating a file in a folder takes both write and search permission, so both are asked for. A
    // folder that does not exist fails the same test. The service goes on without the file, so
    // this is an error but not fatal.
    r.level = Level::kError;
    r.meaning = "cannot be written: the accounts file " + folder +
                "/accounts will not be kept";
  } else {
    r.meaning = "the accounts file " + folder +
                "/accounts: a restart kicks what accounts dropped meanwhile";
  }
  return r;
}

// Compares the text only and resolves nothing: a host name that leads to this machine is not
// recognised, except localhost.
bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" ||
         host.starts_with("127.");
}

// Marks `r` as a reason not to start.
void fatal(SettingReading& r, std::string meaning) {
  // The extra flag is what anyFatal() looks for. switches_off is set as well, because without it
  // the log would not print the reason.
  r.level = Level::kError;
  r.switches_off = true;
  r.fatal = true;
  r.meaning = std::move(meaning) + "; the service does not start";
}

SettingReading mqttTls(const Config& config, EnvLookup env) {
  SettingReading r{.name = "AUTHSYNC_MQTT_TLS",
                   .shown = shownValue(env, "AUTHSYNC_MQTT_TLS")};
  // Three outcomes: no value for text that is neither 0 nor 1, otherwise on or off. So `!on` asks
  // whether it could be read, and `*on` whether TLS is wanted.
  const std::optional<bool> on = mqttTlsOn(config);
  if (!on) {
    fatal(r, "not 0 or 1");
    return r;
  }
  const std::optional<int> port = brokerPort(config);
  // An unusable port is mqttPort()'s to report. Here the default stands in for it, so that the
  // address can still be put into words.
  MqttSettings settings =
      mqttSettingsFor(config, env, port.value_or(kBrokerPort));
  if (*on) {
    r.meaning = "the event link is " + brokerAddress(settings) +
                ", the broker verified against " +
                (config.mqtt_ca_file.empty() ? std::string("the system's roots")
                                             : config.mqtt_ca_file);
    if (!config.mqtt_cert_file.empty()) {
      r.meaning += ", with the client certificate " + config.mqtt_cert_file;
    }
    return r;
  }
  r.meaning = "the event link is " + brokerAddress(settings) + ", plain TCP";
  // Plain TCP to another host is allowed and only warned about. For localhost the traffic stays on
  // the machine, so the reading keeps its level.
  if (!isLoopback(config.mqttBrokerHost)) {
    r.level = Level::kWarning;
    r.meaning +=
        ": the access key crosses the network unencrypted (anyone on the "
        "path can read it, pull the device list with it and inject events); "
        "AUTHSYNC_MQTT_TLS=1 turns TLS on for a broker that offers it";
  }
  return r;
}

SettingReading mqttPort(const Config& config, EnvLookup env) {
  SettingReading r{.name = "AUTHSYNC_MQTT_PORT",
                   .shown = shownValue(env, "AUTHSYNC_MQTT_PORT")};
  if (const std::optional<int> port = brokerPort(config); !port) {
    fatal(r, "not a port from 1 to 65535");
  } else if (config.mqtt_port.empty()) {
    // The number is spelled out only when the variable is empty, as a given port already stands in
    // the shown value.
    r.meaning = "the broker's port: " + std::to_string(*port);
  } else {
    r.meaning = "the broker's port";
  }
  return r;
}

// AUTHSYNC_MQTT_CA_FILE, AUTHSYNC_MQTT_CERT_FILE and AUTHSYNC_MQTT_KEY_FILE,
// checked as the connection will use them.
std::vector<SettingReading> mqttTlsFiles(const Config& config, EnvLookup env) {
  std::vector<SettingReading> readings;
  // A TLS switch that cannot be read counts as off here. mqttTls() has already made it fatal, so
  // the files need no second complaint.
  const bool on = mqttTlsOn(config).value_or(false);
  TlsProblem problem;
  // With TLS off, `!on` ends the test before make() is called, so the files are not looked at.
  // With TLS on, the result is used only to see whether it can be built and is then dropped;
  // `problem` names the variable at fault.
  const bool usable =
      !on || BrokerTls::make({.ca_file = config.mqtt_ca_file,
                              .cert_file = config.mqtt_cert_file,
                              .key_file = config.mqtt_key_file},
                             config.mqttBrokerHost, &problem) != nullptr;
  // The values are references into `config`, so the table is valid only during this call.
  const struct {
    const char* name;
    const std::string& value;
    const char* what;
  } kFiles[] = {
      {"AUTHSYNC_MQTT_CA_FILE", config.mqtt_ca_file,
       "the roots the broker is verified against"},
      {"AUTHSYNC_MQTT_CERT_FILE", config.mqtt_cert_file,
       "the client certificate shown to the broker"},
      {"AUTHSYNC_MQTT_KEY_FILE", config.mqtt_key_file,
       "the client certificate's key"},
  };
  for (const auto& file : kFiles) {
    SettingReading r{.name = file.name, .shown = shownValue(env, file.name)};
    // Only the variable that `problem` names becomes fatal; the other two keep their usual
    // readings. This comes before the test for empty, so a variable left empty can be the fatal
    // one too.
    if (!usable && problem.variable == file.name) {
      fatal(r, problem.why);
    } else if (file.value.empty()) {
      // Only the CA file has something to fall back on, and only when TLS is on, so the note about
      // the system's roots is added in that case alone.
      r.meaning = std::string("none") +
                  (std::string_view(file.name) == "AUTHSYNC_MQTT_CA_FILE" && on
                       ? ": the system's roots"
                       : "");
    } else if (!on) {
      r.level = Level::kWarning;
      r.meaning = "not used: AUTHSYNC_MQTT_TLS is off";
    } else {
      r.meaning = file.what;
    }
    readings.push_back(std::move(r));
  }
  return readings;
}

SettingReading statusListen(const Config& config, EnvLookup env) {
  SettingReading r{.name = "AUTHSYNC_STATUS_LISTEN",
                   .shown = shownValue(env, "AUTHSYNC_STATUS_LISTEN")};
  if (config.status_listen.empty()) {
    r.meaning = "no status endpoint";
  } else if (const StatusOr<ListenAddress> address =
                 parseListenAddress(config.status_listen);
             !address.ok()) {
    // A bad address costs the status endpoint, not the start of the service, so it is an error
    // without the fatal flag. The parser's own message gives the reason.
    r.level = Level::kError;
    r.meaning = address.status().message() + "; no status endpoint";
  } else {
    r.meaning = "the status endpoint's address";
  }
  return r;
}

SettingReading statusWebConfig(const Config& config, EnvLookup env) {
  SettingReading r{.name = "AUTHSYNC_STATUS_WEB_CONFIG",
                   .shown = shownValue(env, "AUTHSYNC_STATUS_WEB_CONFIG")};
  // Returning here keeps readWebConfig() from being called with an empty path.
  if (config.status_web_config.empty()) {
    r.meaning = config.status_listen.empty()
                    ? "none"
                    : "none: the status endpoint is plain HTTP, without login";
    return r;
  }
  // The file is read even when no status address is set. A broken file is thus reported as an
  // error before the question of whether it is used.
  const StatusOr<WebConfig> web = readWebConfig(config.status_web_config);
  if (!web.ok()) {
    r.level = Level::kError;
    r.meaning = escapeForLog(web.status().message()) + "; no status endpoint";
  } else if (config.status_listen.empty()) {
    r.level = Level::kWarning;
    r.meaning = "not used: AUTHSYNC_STATUS_LISTEN is unset";
  } else if (!web->tls && !web->users.empty()) {
    // Users without TLS log in over plain HTTP, where the password can be read on the way. Users
    // with TLS, or no users at all, go to the last branch.
    r.level = Level::kWarning;
    r.meaning = web->summary() +
                ": passwords cross the network in the clear (add "
                "tls_server_config)";
  } else {
    r.meaning = web->summary();
  }
  return r;
}

// HTTP_PROXY or HTTPS_PROXY, read as the HTTP client reads them: the
// upper-case name, else the lower-case one.
SettingReading httpProxy(EnvLookup env, const char* upper, const char* lower,
                         const char* scheme) {
  // The name comes back together with the value, so the reading names the variable that was really
  // consulted, in upper or lower case.
  const auto [name, value] = proxyVariable(env, upper, lower);
  SettingReading r{.name = name};
  if (value == nullptr || *value == '\0') {
    r.shown = value == nullptr ? "unset" : "\"\"";
    r.meaning = std::string("none: requests to ") + scheme +
                "addresses go "
                "directly";
    return r;
  }
  r.shown = quoted(withoutUserInfo(value));
  const std::string_view text(value);
  const size_t colon = text.find("://");
  const std::string proxy_scheme = colon == std::string_view::npos
                                       ? "http"
                                       : asciiLower(text.substr(0, colon));
  if (proxy_scheme != "http" && proxy_scheme != "https" &&
      proxy_scheme != "socks5" && proxy_scheme != "socks5h") {
    r.level = Level::kError;
    r.meaning = std::string(
                    "not a proxy the service speaks; every request "
                    "to ") +
                scheme + "addresses fails";
  } else {
    r.meaning = std::string("the proxy of requests to ") + scheme + "addresses";
  }
  return r;
}

SettingReading noProxy(EnvLookup env) {
  const auto [name, value] = proxyVariable(env, "NO_PROXY", "no_proxy");
  SettingReading r{.name = name,
                   .shown = value == nullptr ? "unset" : quoted(value)};
  // Unset and empty have the same effect; only the shown value differs.
  r.meaning = value == nullptr || *value == '\0'
                  ? "none: every request and the broker take their proxy"
                  : "hosts reached directly, whatever the proxies";
  return r;
}

// all_proxy (and ALL_PROXY): the broker's SOCKS5 proxy.
SettingReading brokerProxy(const Config& config, EnvLookup env) {
  const char* all = env("all_proxy");
  const char* upper = env("ALL_PROXY");
  // all_proxy alone decides whether a proxy is used, but a non-empty ALL_PROXY supplies the URL.
  // With ALL_PROXY only, it is ignored; with both, ALL_PROXY is shown; with all_proxy only, that
  // one is.
  const bool on = all != nullptr && *all != '\0';
  const char* url = upper != nullptr && *upper != '\0' ? upper : all;
  SettingReading r{.name = upper != nullptr && *upper != '\0' ? "ALL_PROXY"
                                                              : "all_proxy"};
  r.shown = url == nullptr ? "unset" : quoted(withoutUserInfo(url));
  if (!on) {
    if (upper != nullptr && *upper != '\0') {
      switchedOff(r,
                  "ignored without all_proxy set too; the broker is reached "
                  "directly");
    } else {
      r.meaning = "none: the broker is reached directly";
    }
    return r;
  }
  // Read without NO_PROXY first, to tell a URL that is no SOCKS5 proxy from
  // a broker that NO_PROXY lists.
  const auto without_no_proxy = [&](const char* name) -> const char* {
    // Hides both spellings of NO_PROXY and passes every other name on. Comparing as string_view
    // compares the text, not the pointers.
    const std::string_view n(name);
    return n == "NO_PROXY" || n == "no_proxy" ? nullptr : env(name);
  };
  const auto proxy =
      proxyFromEnvironment(without_no_proxy, config.mqttBrokerHost);
  if (!proxy) {
    switchedOff(r,
                "not a socks5:// or socks5h:// URL; the broker is reached "
                "directly");
  } else if (!proxyFromEnvironment(env, config.mqttBrokerHost)) {
    // The URL has already passed the first lookup, so when the full environment gives no proxy,
    // the NO_PROXY list is the difference.
    r.meaning = "NO_PROXY lists the broker: it is reached directly";
  } else {
    r.meaning = "the broker is reached through the SOCKS5 proxy " +
                proxy->host + ":" + std::to_string(proxy->port);
  }
  return r;
}

// `mode` differs by kind: a file needs read permission, a directory also search permission to open
// what is in it. Only access is tested; the certificates themselves are not parsed.
SettingReading rootFile(EnvLookup env, const char* name, int mode) {
  const char* value = env(name);
  SettingReading r{.name = name,
                   .shown = value == nullptr ? "unset" : quoted(value)};
  if (value == nullptr || *value == '\0') {
    r.meaning = "the system's root certificates";
  } else if (access(value, mode) != 0) {
    r.level = Level::kError;
    r.meaning = "cannot be read: no HTTPS peer can be verified";
  } else {
    r.meaning = "the root certificates HTTPS peers are checked against";
  }
  return r;
}

}  // namespace

std::string reconciliationExpression(const Config& config) {
  return "0 */" + config.execute_interval_min + " * * * ?";
}

std::string SettingReading::setting() const {
  // Gives NAS_HTTP_ENDPOINT (unset) for a missing variable and NAME="value" for a set one. A
  // secret reads NAME=set (not shown).
  return shown == "unset" ? name + " (unset)" : name + "=" + shown;
}

std::string SettingReading::checkLine() const {
  return setting() + ": " + meaning;
}

std::vector<SettingReading> readSettings(const Config& config, EnvLookup env) {
  // The order here is the order in which the readings are listed and logged. The three TLS files
  // follow at the end, because one check covers them together.
  std::vector<SettingReading> readings = {
      identifier(config, env),
      accessKey(config, env),
      endpoint(config, env),
      username(config, env),
      password(config, env),
      interval(config, env),
      reconcileInterval(config, env),
      portalLogins(config, env),
      pullKicks(config, env),
      stateDirectory(env),
      statusListen(config, env),
      statusWebConfig(config, env),
      httpProxy(env, "HTTP_PROXY", "http_proxy", "http://"),
      httpProxy(env, "HTTPS_PROXY", "https_proxy", "https://"),
      noProxy(env),
      brokerProxy(config, env),
      rootFile(env, "SSL_CERT_FILE", R_OK),
      rootFile(env, "SSL_CERT_DIR", R_OK | X_OK),
      mqttTls(config, env),
      mqttPort(config, env)};
  // The returned vector lives until the loop ends and is not used again, so its elements can be
  // moved out.
  for (SettingReading& r : mqttTlsFiles(config, env)) {
    readings.push_back(std::move(r));
  }
  return readings;
}

bool anyFatal(const std::vector<SettingReading>& readings) {
  // False for an empty list. Errors without the fatal flag, such as a state folder that cannot be
  // written, do not count.
  return std::any_of(readings.begin(), readings.end(),
                     [](const SettingReading& r) { return r.fatal; });
}

void logSettingsThatSwitchOff(const std::vector<SettingReading>& readings,
                              const Logger& log) {
  for (const SettingReading& r : readings) {
    // Warnings and errors that leave switches_off unset are passed over here; they are still in
    // the list, for callers that print checkLine().
    if (!r.switches_off) continue;
    if (r.level == Level::kError) {
      // Name and meaning are arguments, not part of the format, so a percent sign in a value stays
      // plain text.
      log.logf("[local][500]Config Error: %s is %s\n",
               {r.setting(), r.meaning});
    } else {
      // Reached by a function that was switched off on purpose, such as an empty
      // EXECUTE_INTERVAL_MIN. The meaning is a sentence of its own here, so a colon joins it
      // instead of "is".
      log.logf("[local][200]Config: %s: %s\n", {r.setting(), r.meaning});
    }
  }
}

}  // namespace authsync
