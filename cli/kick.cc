// kick <MAC>: the kick a device event makes for a MAC its account dropped,
// asked for by the operator: the MAC's router sessions are listed and each
// is kicked, with the service's own router client.
#include <cstdio>
#include <string>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "common/http_client.h"
#include "common/process.h"
#include "common/stats.h"
#include "router/router_client.h"

namespace authsync {

int runKick(const Config& config, EnvLookup env, std::string_view mac,
            const Clock& clock, const Logger& log) {
  HttpClient http(httpSettingsFor(config, env));
  Stats stats(clock);
  RouterClient router(config, http, log, stats);
  const StatusOr<KickOutcome> kicked = router.kickMac(mac, KickCause::kCommand);
  // The router refused the login: the service's lines, and its status.
  if (!kicked.ok()) endProcess(kicked.status(), log);
  const KickOutcome& outcome = *kicked;
  if (!outcome.answered) {
    // Why is on standard error already, in the service's words.
    std::fprintf(stderr,
                 "authsync: the router did not answer: no session of "
                 "%.*s was kicked\n",
                 static_cast<int>(mac.size()), mac.data());
    return kExitUnavailable;
  }
  if (outcome.kicked.empty() && outcome.unanswered.empty()) {
    std::printf("no session of %.*s at the router\n",
                static_cast<int>(mac.size()), mac.data());
  }
  for (const int64_t id : outcome.kicked) {
    std::printf("kicked session %lld\n", static_cast<long long>(id));
  }
  for (const int64_t id : outcome.unanswered) {
    std::printf("session %lld: the kick got no answer\n",
                static_cast<long long>(id));
  }
  return outcome.unanswered.empty() ? 0 : kExitUnavailable;
}

}  // namespace authsync
