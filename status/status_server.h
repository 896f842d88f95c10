// The status endpoint: the service's metrics, its health and one device
// explained, over HTTP on an address the operator chooses
// (AUTHSYNC_STATUS_LISTEN); over TLS and behind a login when its web
// configuration says so (AUTHSYNC_STATUS_WEB_CONFIG, status/web_config.h).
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
// time (a TLS handshake included); no request body is ever read. With
// users configured, every path asks for a user's pair (401 otherwise), and
// the checks that cost a bcrypt computation are bounded (status/basic_auth.h:
// 429 once they are spent). A slow or hostile client can hold up
// these answers, never the service: nothing here is shared with the
// service's own threads but the Stats and, for at most 2 s per answer, the
// registry.
//
// Thread safety: the object is created and destroyed on one thread; the
// answers are made on its own threads.
#ifndef AUTHSYNC_STATUS_STATUS_SERVER_H_
#define AUTHSYNC_STATUS_STATUS_SERVER_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/log.h"
#include "common/stats.h"
#include "common/status.h"
#include "registry/registry.h"
#include "status/listen_address.h"
#include "status/web_config.h"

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
  // own, as `web` says (over TLS, with a login). Returns an error with the
  // cause when it cannot listen.
  static StatusOr<std::unique_ptr<StatusServer>> listen(
      const ListenAddress& address, Sources sources,
      const WebConfig& web = WebConfig{});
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

// The status endpoint as the service runs it, from its settings:
// AUTHSYNC_STATUS_LISTEN (`listen`, not empty) and AUTHSYNC_STATUS_WEB_CONFIG
// (`web_config`, the web configuration file; empty for plain HTTP), read at
// start and again at each reload (SIGHUP).
//
// When the file cannot be read or is not right, it logs "[local][500]Status
// Web Config Error: <cause>" (naming the member at fault) and there is no
// endpoint, never a plain one in place of the one asked for; when it is
// read, "[local][200]Status Web Config: <file>: <what it turns on>". When the
// address is unusable, "[local][500]Status Listen Error: <cause>". Either
// way the service runs on without the endpoint.
//
// Thread safety: created, reloaded and destroyed on one thread.
class StatusEndpoint {
 public:
  StatusEndpoint(std::string listen, std::string web_config,
                 StatusServer::Sources sources, const Logger& log);
  StatusEndpoint(const StatusEndpoint&) = delete;
  StatusEndpoint& operator=(const StatusEndpoint&) = delete;

  // Reads the web configuration anew: a changed one (a renewed certificate
  // file included) restarts the endpoint with it, a wrong one stops it, an
  // unchanged one keeps it as it is (with the pairs it remembers).
  void reload();

  // The server, while there is one.
  const StatusServer* server() const { return server_.get(); }
  // Why there is no server, after a failed start.
  const std::string& problem() const { return problem_; }

 private:
  // Reads the web configuration; nothing (the line logged) when it is
  // wrong.
  std::optional<WebConfig> readWeb();
  void start(WebConfig web);

  const std::string listen_;
  const std::string web_config_;
  const StatusServer::Sources sources_;
  const Logger& log_;
  std::optional<WebConfig> web_;  // the configuration in use
  std::unique_ptr<StatusServer> server_;
  std::string problem_;
};

}  // namespace authsync

#endif  // AUTHSYNC_STATUS_STATUS_SERVER_H_
