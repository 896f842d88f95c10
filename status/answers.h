// The bodies of the status endpoint's answers, made from the service's
// figures: the Prometheus text exposition, the health answer and one
// device explained. Free functions with no shared state.
//
//   const StatsSnapshot figures = stats.snapshot();
//   std::string text = metricsText(figures, readProcessFigures(now));
//   Answer health = healthAnswer(figures, now);
#ifndef AUTHSYNC_STATUS_ANSWERS_H_
#define AUTHSYNC_STATUS_ANSWERS_H_

#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/stats.h"
#include "registry/device.h"
#include "status/process_figures.h"

namespace authsync {

// The Content-Type of metricsText().
inline constexpr const char* kMetricsContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// Returns the Prometheus text exposition (format 0.0.4) of `figures` and
// `process`: one HELP and one TYPE line per family, no device, account or
// MAC in any label. `identifier` (the router's) labels the build info, so
// that a fleet's series say which router they are.
std::string metricsText(const StatsSnapshot& figures,
                        const ProcessFigures& process,
                        std::string_view identifier);

struct Answer {
  int status = 200;
  std::string body;
};

// 200 when the broker is connected and has granted the subscription, the
// last pull that synced the registry is at most tunables::kHealthySyncAge
// old, and fewer than tunables::kUnhealthyRouterRuns runs in a row failed
// at the router; else 503. The body says so, and each peer's state:
//
//   {"broker":"connected","last_sync_age_seconds":42,"subscribed":true,
//    "peers":{"management":{"up":true,"last_pull":"synced",
//                           "last_pull_age_seconds":42},
//             "router":{"up":false,"failed_runs":3,"last_failure":
//                       {"time":"2026-12-16T10:00:00Z","age_seconds":20,
//                        "error":"Post \"http://...\": ..."}},
//             "portal":{"up":true},"broker":{"up":true}}}
//
// (last_sync_age_seconds null when no pull has synced yet).
Answer healthAnswer(const StatsSnapshot& figures);

// Returns the JSON of one device: mac, name, expired_at, online, auth, ip
// and, when it had a portal login, last_login with its time (UTC, RFC 3339)
// and result ("answered" or "failed"). Never its password.
std::string deviceJson(const Device& device,
                       const std::optional<LastLogin>& last_login);

}  // namespace authsync

#endif  // AUTHSYNC_STATUS_ANSWERS_H_
