// Every time limit and bound the service chooses for itself, in one place.
#ifndef AUTHSYNC_COMMON_TUNABLES_H_
#define AUTHSYNC_COMMON_TUNABLES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace authsync::tunables {

using std::chrono::milliseconds;
using std::chrono::seconds;

// HTTP: opening a connection (the TLS handshake included).
inline constexpr milliseconds kConnectTimeout = seconds(30);
// HTTP: a request on which nothing has arrived for this long is ended, from
// the moment its connection is ready to the last body byte; bytes sent do
// not count. A peer that goes silent is noticed this soon, whatever the
// total limit of its request.
inline constexpr milliseconds kStallTimeout = seconds(30);
// HTTP: a whole request of each kind, from connecting to the last body byte.
// A silent peer is caught by the stall limit, so a total limit only cuts an
// answer still arriving, too slowly.
//
// The device list can be long (up to the 64 MiB body limit, about 9 minutes
// at 1 Mbit/s) and is read without holding the registry; its limit leaves
// room for a slow link while staying well under the half-hour between pulls.
inline constexpr milliseconds kDeviceListTimeout = seconds(600);
// A router's listings come over the LAN and are applied row by row; at most
// four reconciliation runs (one a minute by default) are in progress, so a
// listing that takes longer than a minute is ended.
inline constexpr milliseconds kRouterListingTimeout = seconds(60);
// Router logins, kicks and portal logins are small requests, and a kick
// waits for a portal login of its own device in flight, so theirs are the
// shortest: well under the stall limit, which never comes into play for them.
inline constexpr milliseconds kRouterLoginTimeout = seconds(10);
inline constexpr milliseconds kKickTimeout = seconds(10);
inline constexpr milliseconds kPortalLoginTimeout = seconds(10);
// HTTP: a redirect chain holds at most this many requests.
inline constexpr long kMaxRequestsPerChain = 10;
// HTTP: an answer body is cut short beyond this size.
inline constexpr size_t kMaxBodyBytes = size_t{64} << 20;
// Portal logins a reconciliation run may have in flight at once
// (AUTHSYNC_PORTAL_LOGINS_IN_FLIGHT).
inline constexpr int kMaxPortalLoginsInFlight = 32;
// HTTP: idle easy handles (each with its connection cache) kept for reuse:
// one for each portal login in flight, and room for the router's and the
// management service's requests beside them.
inline constexpr size_t kIdleHttpHandles = kMaxPortalLoginsInFlight + 8;

// Registry: a transaction holds the lock this long at most; none makes a
// network request. The longest seen, a pull of 100,000 devices, takes a
// fraction of a second.
inline constexpr milliseconds kRegistryTransactionLimit = seconds(60);

// Watchdog: how far past its own limit a step may go, on a busy host,
// before the service is taken for stuck.
inline constexpr milliseconds kProgressMargin = seconds(30);

// Scheduler: a run that falls due while this many runs of the same job are
// still in progress is skipped.
inline constexpr int kMaxRunsInProgress = 4;
// Broker: a connection lost within its first keep-alive period counts as a
// failed try, so that the next one waits (longer each time).
inline constexpr milliseconds kShortConnection = seconds(30);
// Device list pulls that catch up on events (after a reconnection the
// broker kept no session for, after dropped events): none starts while a
// pull runs or within this long of the last one's start; one waits.
inline constexpr seconds kCatchUpPullGap = seconds(60);

// Device events: events waiting to be handled beyond this many
// bytes are dropped (and a device list pull is queued instead). Each counts
// its payload and its place in the queue (EventChannel::queuedCost()).
inline constexpr size_t kMaxQueuedEventBytes = size_t{64} << 20;

// Status endpoint: /healthz answers 503 when the last device list pull that
// synced the registry is older than this (the pull runs every 30 minutes,
// so two in a row have failed).
inline constexpr seconds kHealthySyncAge = std::chrono::minutes(65);
// Status endpoint: /healthz answers 503 when this many reconciliation runs
// in a row got no answer to their router listings.
inline constexpr uint64_t kUnhealthyRouterRuns = 3;
// Status endpoint: a device's answer waits at most this long for the
// registry, then answers 503.
inline constexpr milliseconds kDeviceAnswerLockWait = seconds(2);
// Status endpoint: threads serving its connections, each watching many
// (a silent or slow client holds none of them).
inline constexpr size_t kStatusThreads = 4;
// Status endpoint: connections open at once, in all and from one client
// address; a connection beyond either is closed as soon as it is accepted.
inline constexpr size_t kStatusConnections = 64;
inline constexpr size_t kStatusConnectionsPerAddress = 8;
// Status endpoint: the memory one connection may use, which bounds its
// request head (a larger one is answered 431 and the connection closed).
// The endpoints take no request body: one is never read, the request is
// answered as if it had none and the connection closed.
inline constexpr size_t kStatusConnectionMemory = 16 * 1024;
// Status endpoint: a request head must arrive whole within this, counted
// from the connection's start or the end of the answer before it, however
// slowly its bytes come; a connection silent this long, while it sends its
// request or takes its answer, is closed too.
inline constexpr seconds kStatusHeadTimeout = seconds(5);
inline constexpr seconds kStatusIdleTimeout = seconds(5);
// Status endpoint: a listing of the devices, or the lookup of a MAC written
// another way, takes one short registry transaction per page: it looks at
// this many records at most, and keeps this many devices (a page of the
// answer, which is sent before the next is read).
inline constexpr size_t kStatusRecordsPerPage = 4096;
inline constexpr size_t kStatusDevicesPerPage = 256;
// Status endpoint: the keys a MAC written another way matches, at most.
inline constexpr size_t kStatusLooseMatches = 16;
// Status endpoint: requests one connection may make; the last answer closes
// it.
inline constexpr size_t kStatusRequestsPerConnection = 10;

}  // namespace authsync::tunables

#endif  // AUTHSYNC_COMMON_TUNABLES_H_
