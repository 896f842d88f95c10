// The status endpoint: the service's metrics, its health and one device
// explained, over HTTP on an address the operator chooses
// (AUTHSYNC_STATUS_LISTEN).
//
//   GET /metrics        Prometheus text exposition (format 0.0.4)
//   GET /healthz        200 or 503, with a small JSON body
//   GET /devices/<MAC>  200 with the device's JSON, 404 when not registered,
//                       503 when the registry is not had within 2 s
//
// /metrics and /healthz read only the Stats, never the registry. The server
// bounds every client, whatever it sends (the limits are in
// common/tunables.h): a fixed pool of threads watches all connections, so a
// silent or slow one holds no thread; connections are capped in all and per
// client address; a request head is capped in size and must arrive whole in
// time; no request body is ever read. A slow or hostile client can hold up
// these answers, never the service: nothing here is shared with the
// service's own threads but the Stats and, for at most 2 s per answer, the
// registry.
//
// Thread safety: the object is created and destroyed on one thread; the
// answers are made on its own threads.
#ifndef AUTHSYNC_STATUS_STATUS_SERVER_H_
#define AUTHSYNC_STATUS_STATUS_SERVER_H_

#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/log.h"
#include "common/stats.h"
#include "registry/registry.h"
#include "status/listen_address.h"

namespace authsync {

class StatusServer {
 public:
  // What the answers are made of; all must outlive the server.
  struct Sources {
    const Stats& stats;
    DeviceRegistry& db;
    const Clock& clock;
    // The router's identifier, a label of the build info.
    std::string_view identifier{};
  };

  // Listens on `address` (port 0: a free port) and serves on threads of its
  // own. Returns null, with the cause in `*error`, when it cannot listen.
  static std::unique_ptr<StatusServer> listen(const ListenAddress& address,
                                              Sources sources,
                                              std::string* error);
  // Stops listening, lets the connections being served finish and joins
  // every thread.
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  int port() const;

 private:
  struct Impl;  // the HTTP server and its threads
  explicit StatusServer(std::unique_ptr<Impl> impl);

  const std::unique_ptr<Impl> impl_;
};

// Starts the status endpoint on `setting` (AUTHSYNC_STATUS_LISTEN, not
// empty). When the setting or the address is unusable, logs the one line
// "[local][500]Status Listen Error: <cause>", puts the cause in `*cause`
// and returns null: the service runs on without it.
std::unique_ptr<StatusServer> startStatusServer(std::string_view setting,
                                                StatusServer::Sources sources,
                                                const Logger& log,
                                                std::string* cause);

}  // namespace authsync

#endif  // AUTHSYNC_STATUS_STATUS_SERVER_H_
