// authsync: keeps the captive-portal authorizations of one router in step
// with the device list of the management service. Configured by environment
// variables; logs to standard error.
#include <cstdlib>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "frame/service.h"

int main() {
  using namespace authsync;
  RealClock clock;
  const date::time_zone* zone = hostTimeZone();
  const Logger log(clock, zone);
  const auto env = [](const char* name) -> const char* {
    return std::getenv(name);
  };
  const Config config =
      readConfig(env, {.managementApiBase = AUTHSYNC_MANAGEMENT_API_BASE,
                       .mqttBrokerHost = AUTHSYNC_MQTT_BROKER_HOST,
                       .portalLoginUrl = AUTHSYNC_PORTAL_LOGIN_URL,
                       .landingPageUrl = AUTHSYNC_LANDING_PAGE_URL});
  runService(config, env, clock, zone, log);
}
