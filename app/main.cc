// authsync: keeps the captive-portal authorizations of one router in step
// with the device list of the management service. Configured by environment
// variables; logs to standard error. With an argument it is a tool for its
// operator instead (see cli/command_line.h).
#include <unistd.h>

#include <cstdlib>

#include "app/time_limits.h"
#include "cli/command_line.h"
#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "frame/service.h"

int main(int argc, char** argv) {
  using namespace authsync;
  const CommandLine line = parseCommandLine(argc, argv);
  if (line.command == CommandLine::Command::kWrong) {
    std::fprintf(stderr, "authsync: %s\n", line.error.c_str());
    printUsage(stderr);
    return kExitUsage;
  }
  // Before anything reads the environment, the time zone included.
  if (!applyEnvFiles(line.env_files)) return kExitNoInput;
  const auto env = [](const char* name) -> const char* {
    return std::getenv(name);
  };
  RealClock clock;
  const HostZone zone;  // reads TZ, before any other thread exists
  // Into the journal, with each line's priority.
  const Logger log(clock, &zone, STDERR_FILENO,
                   isJournalStream(env("JOURNAL_STREAM"), STDERR_FILENO));
  const Config config =
      readConfig(env, {.managementApiBase = AUTHSYNC_MANAGEMENT_API_BASE,
                       .mqttBrokerHost = AUTHSYNC_MQTT_BROKER_HOST,
                       .portalLoginUrl = AUTHSYNC_PORTAL_LOGIN_URL,
                       .landingPageUrl = AUTHSYNC_LANDING_PAGE_URL,
                       .limits = builtInTimeLimits()});
  if (line.command != CommandLine::Command::kService) {
    return runCommand(line, config, env, clock, log);
  }
  runService(config, env, clock, zone, log);
}
