// Every time limit and bound the service chooses for itself, in one place.
#ifndef AUTHSYNC_COMMON_TUNABLES_H_
#define AUTHSYNC_COMMON_TUNABLES_H_

#include <chrono>
#include <cstddef>

namespace authsync::tunables {

using std::chrono::milliseconds;
using std::chrono::seconds;

// HTTP: opening a connection (the TLS handshake included).
inline constexpr milliseconds kConnectTimeout = seconds(30);
// HTTP: a whole request of each kind, from connecting to the last body byte.
// Router kicks and portal logins are made while the registry is held, so
// theirs are the shortest.
inline constexpr milliseconds kDeviceListTimeout = seconds(120);
inline constexpr milliseconds kRouterListingTimeout = seconds(60);
inline constexpr milliseconds kRouterLoginTimeout = seconds(30);
inline constexpr milliseconds kKickTimeout = seconds(10);
inline constexpr milliseconds kPortalLoginTimeout = seconds(10);
// HTTP: a redirect chain holds at most this many requests.
inline constexpr long kMaxRequestsPerChain = 10;
// HTTP: an answer body is cut short beyond this size.
inline constexpr size_t kMaxBodyBytes = size_t{64} << 20;
// HTTP: idle easy handles (each with its connection cache) kept for reuse.
inline constexpr size_t kIdleHttpHandles = 8;

// Scheduler: a run that falls due while this many runs of the same job are
// still in progress is skipped.
inline constexpr int kMaxRunsInProgress = 4;

// Device events: events waiting for the dispatch thread beyond this many
// bytes are dropped (and a device list pull is queued instead). Each counts
// its payload and its place in the queue (EventChannel::queuedCost()).
inline constexpr size_t kMaxQueuedEventBytes = size_t{64} << 20;

}  // namespace authsync::tunables

#endif  // AUTHSYNC_COMMON_TUNABLES_H_
