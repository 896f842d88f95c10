// --check [--connect]: the configuration as the service reads it, and, with
// --connect, whether each peer takes it. Nothing is changed at any peer: no
// registry is filled, no portal login or kick is made, and the broker
// subscription is made under an identifier of the check's own, with a clean
// session, so that it never takes over the running service's session.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "common/http_client.h"
#include "common/json_read.h"
#include "common/log.h"
#include "common/stats.h"
#include "frame/service.h"
#include "frame/settings.h"
#include "management/event_channel.h"
#include "management/pull.h"
#include "router/router_client.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;

// "1,204".
std::string grouped(size_t n) {
  // Commas go in from the right, so an insertion never shifts the places still to come: 1234567
  // gets one at 4, giving 1234,567, then one at 1, giving 1,234,567. With three digits or fewer
  // the first place is 0 or below and the loop does not run.
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<size_t>(at), ",");
  }
  return digits;
}

// The device list pull, read but applied nowhere.
bool checkManagement(const Config& config, HttpClient& http) {
  const HttpRequest request = deviceListRequest(config);
  const HttpOutcome got = http.send(request);
  if (!got.ok()) {
    std::printf("management service: no answer: %s\n", got.description.c_str());
    return false;
  }
  const json::Value doc = json::Value::parse(got.response.body);
  const ListReading list = readDeviceList(doc);
  const std::string code = escapeForLog(list.code.text());
  switch (list.code.integer()) {
    case kListCodeOk:
      if (got.response.truncated || !doc.complete()) {
        std::printf("management service: 200, but the list was cut short\n");
        return false;
      }
      std::printf("management service: 200, %s devices\n",
                  grouped(list.devices).c_str());
      return true;
    case kListCodeRefused:
      std::printf(
          "management service: 42207, refused ZLK_NAS_IDENTIFIER and "
          "ZLK_NAS_ACCESS_KEY\n");
      return false;
    default:
      std::printf("management service: HTTP %ld, code %s: no list\n",
                  got.response.status, code.empty() ? "none" : code.c_str());
      return false;
  }
}

// The router's admin login with the real credentials.
bool checkRouter(const Config& config, HttpClient& http, const Clock& clock,
                 const Logger& log) {
  // The router client needs counters to write to. These are local and end with the check.
  Stats stats(clock);
  const RouterClient router(config, http, log, stats);
  const RouterLogin login = router.login();
  std::printf("router login at %s: ", login.url.c_str());
  switch (login.result) {
    case RouterLogin::Result::kAccepted:
      std::printf("accepted\n");
      return true;
    case RouterLogin::Result::kRefused:
      std::printf("refused (wrong password: result %s)\n",
                  escapeForLog(login.code).c_str());
      return false;
    // The login went through, yet this counts as not well, because no session key came back with
    // it.
    case RouterLogin::Result::kNoKey:
      std::printf(
          "accepted without a session key: is NAS_HTTP_ENDPOINT the "
          "router's web management?\n");
      return false;
    case RouterLogin::Result::kFailed:
      std::printf("failed: %s\n", login.error.c_str());
      return false;
  }
  // A result that matches none of the cases counts as not well.
  return false;
}

// A subscription to the event topic, under the check's own identifier.
bool checkBroker(const Config& config, EnvLookup env, const Clock& clock) {
  MqttSettings settings =
      mqttSettingsFor(config, env, brokerPort(config).value_or(kBrokerPort));
  settings.client_id = (config.nas_identifier.empty() ? std::string("authsync")
                                                      : config.nas_identifier) +
                       "-check-" + std::to_string(getpid());
  settings.clean_session = true;
  const std::string where = "broker " + brokerAddress(settings);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> granted;  // guarded by mu
  MqttClient client(settings,
                    {.connected = nullptr,
                     .lost = nullptr,
                     .message = nullptr,
                     .subscribed =
                         [&](bool answer) {
                           std::lock_guard lock(mu);
                           granted = answer;
                           cv.notify_all();
                         }},
                    clock);
  if (const Status status = client.connectFirst(); !status.ok()) {
    std::printf("%s: connection failed: %s\n", where.c_str(),
                status.message().c_str());
    return false;
  }
  const std::string topic = eventTopic(config);
  client.subscribe(topic, 1);
  client.start();
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, 10s, [&] { return granted.has_value(); })) {
    std::printf("%s: connected as %s, no answer to the subscription to %s\n",
                where.c_str(), settings.client_id.c_str(), topic.c_str());
    return false;
  }
  if (!*granted) {
    std::printf("%s: connected as %s, the subscription to %s refused\n",
                where.c_str(), settings.client_id.c_str(), topic.c_str());
    return false;
  }
  std::printf("%s: subscribed to %s as %s\n", where.c_str(), topic.c_str(),
              settings.client_id.c_str());
  return true;
}

}  // namespace

int runCheck(const Config& config, EnvLookup env, bool connect,
             const Clock& clock, const Logger& log) {
  bool well = true;
  for (const SettingReading& reading : readSettings(config, env)) {
    const char* verdict = "ok";
    if (reading.level == SettingReading::Level::kWarning) verdict = "warning";
    if (reading.level == SettingReading::Level::kError) verdict = "error";
    // A warning counts against the result just as an error does, so a single one makes the exit
    // status 78. The loop still goes on, and each setting gets its line.
    well = well && reading.level == SettingReading::Level::kFine;
    std::printf("%-8s %s\n", verdict, reading.checkLine().c_str());
  }
  if (connect) {
    // Output to a pipe or file is held in a buffer. Flushing before each peer lets the lines so
    // far appear while that peer is being waited for.
    std::fflush(stdout);
    HttpClient http(httpSettingsFor(config, env));
    // The call stands to the left of && so that it runs even when something before it was not
    // well; the other order would skip the remaining peers after the first failure.
    well = checkManagement(config, http) && well;
    std::fflush(stdout);
    well = checkRouter(config, http, clock, log) && well;
    std::fflush(stdout);
    well = checkBroker(config, env, clock) && well;
  }
  return well ? 0 : kExitConfig;
}

}  // namespace authsync
