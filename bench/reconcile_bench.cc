// A whole reconciliation run at 100,000 registered devices, every one online
// and already authenticated, against the router's two 100,000-row listings
// over loopback; and 1,000 portal logins in a row. Each beside a floor
// measured in the same run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_data.h"
#include "bench/ratio_reporter.h"
#include "reconcile/reconcile.h"
#include "testing/local_server.h"

namespace authsync {
namespace {

using bench::ipOf;
using bench::macOf;

// Sets the service's own classes and bare libcurl loops against the same two loopback servers, so
// that each pair differs only in the client's work. Peers holds the servers and their prepared
// answers, and Service holds a filled registry with the clients and the reconciler wired to those
// servers. Both are built on first use and never destroyed, so set-up stays out of the timed
// loops. The reconciliation is compared with parsing the same listings into a hash map, and the
// logins with the same GETs from one curl handle.
constexpr int kDevices = 100'000;

// Both kinds of listing derive the MAC and address from the same i, as the registry's records do,
// so a device has one row in each. `sessions` picks the shape with a username; otherwise the rows
// carry the numeric address.
std::string listing(bool sessions) {
  // The total is spelled out in the text and must be changed together with kDevices.
  std::string out =
      R"({"Result":30000,"ErrMsg":"","Data":{"total":100000,"data":[)";
  for (int i = 0; i < kDevices; ++i) {
    if (i > 0) out += ',';
    if (sessions) {
      out += R"({"id":)" + std::to_string(i + 1) + R"(,"username":"u)" +
             std::to_string(i) + R"(","name":"u)" + std::to_string(i) +
             R"(","ip_addr":")" + ipOf(i) + R"(","mac":")" + macOf(i) +
             R"(","phone":"","comment":"","auth_time":"2026-12-15 10:00:00"})";
    } else {
      out += R"({"id":)" + std::to_string(i + 1) + R"(,"mac":")" + macOf(i) +
             R"(","ip_addr":")" + ipOf(i) + R"(","ip_addr_int":)" +
             std::to_string(167772160 + i) + R"(,"comment":""})";
    }
  }
  out += "]}}";
  return out;
}

// A router serving prebuilt listings, uncompressed, so that the figures are
// the client's.
struct Peers {
  // The texts are complete before the router starts, and the handlers only read them.
  Peers() : hosts(listing(false)), sessions(listing(true)) {
    router.post(
        "/Action/login", [](const httplib::Request&, httplib::Response& r) {
          r.set_header("Set-Cookie", "sess_key=bench");
          r.set_content(R"({"Result":10000})", "application/octet-stream");
        });
    // The handler captures `this`, so a Peers must stay at its address while the router runs.
    router.post("/Action/call", [this](const httplib::Request& q,
                                       httplib::Response& r) {
      // Any body that does not mention monitor_lanip gets the sessions, which is why the floor can
      // ask for them with a bare "{}".
      r.set_content(
          q.body.find("monitor_lanip") != std::string::npos ? hosts : sessions,
          "application/octet-stream");
    });
    router.start();
    portal.get("/webradius", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("ok", "application/octet-stream");
    });
    portal.start();
  }
  std::string hosts;
  std::string sessions;
  testing::LocalHttpServer router;
  testing::LocalHttpServer portal;
};

Peers& peers() {
  static Peers* p = new Peers;
  return *p;
}

// Members are constructed in the order they are declared, whatever the initializer list says. Keep
// config, http, log and stats above the members that are given them, and db, router and portal
// above reconciler.
struct Service {
  Service()
      : null_fd(open("/dev/null", O_WRONLY)),
        log(clock, nullptr, null_fd),
        stats(clock),
        db(clock, {.start_sweeper = false, .stats = &stats}),
        router(config, http, log, stats),
        portal(config, http, log, stats),
        reconciler(config, db, router, portal, log, stats) {
    // The URLs are filled in after the clients were constructed with config, so this works only
    // while they read config at the time of a call.
    config.nas_http_endpoint = peers().router.url();
    config.portalLoginUrl = peers().portal.url() + "/webradius";
    config.landingPageUrl = "https://landing.test/";
    createServiceIndexes(db);
    for (int i = 0; i < kDevices; ++i) {
      (void)db.updateRegistry([&](RegistryTx& tx) {
        // Name and MAC match row i of the sessions listing, and the expiry date lies far ahead of
        // any run.
        return tx.putDevice({.Name = "u" + std::to_string(i),
                             .Mac = macOf(i),
                             .Password = "pw",
                             .ExpiredAt = "2099-12-31 23:59:59"});
      });
    }
  }
  int null_fd;
  RealClock clock;
  Logger log;
  Config config;
  HttpClient http;
  // The service's figures are kept, as the service keeps them.
  Stats stats;
  DeviceRegistry db;
  RouterClient router;
  Portal portal;
  Reconciler reconciler;
};

void BM_ReconciliationRun(benchmark::State& state) {
  static Service* service = new Service;
  (void)service->reconciler
      .checkDeviceAuthStatus();  // warm: logged in, connected
  service->db.resetLockStats();
  for (auto _ : state) (void)service->reconciler.checkDeviceAuthStatus();
  const LockStats stats = service->db.lockStats();
  state.counters["longest_lock_ms"] =
      std::chrono::duration<double, std::milli>(stats.longest_hold).count();
}
BENCHMARK(BM_ReconciliationRun)->Unit(benchmark::kMillisecond)->Iterations(5);

// libcurl treats a return value other than the number of bytes offered as a write error and ends
// the transfer.
size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string post(CURL* curl, const std::string& url, const std::string& body) {
  std::string out;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer without copying the body, so the body has to live until the
  // transfer ends. The same holds for `out`; the next call replaces both.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  curl_easy_perform(curl);
  return out;
}

// The floor: fetch the same two listings and update a hash map per row.
void BM_FloorListingsIntoHashMap(benchmark::State& state) {
  struct Flags {
    bool auth = false, online = false;
    std::string ip;
  };
  std::unordered_map<std::string, Flags> map;
  // Creates every entry up front, so the timed part finds existing keys and never inserts.
  for (int i = 0; i < kDevices; ++i) map[macOf(i)];
  CURL* curl = curl_easy_init();
  const std::string url = peers().router.url() + "/Action/call";
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    // The first pass fetches the online hosts, the second the authenticated sessions.
    for (const bool online : {true, false}) {
      // `body` must outlive `doc` and the views taken from it, which point into its memory.
      const simdjson::padded_string body(
          post(curl, url, online ? R"({"func_name":"monitor_lanip"})" : "{}"));
      auto doc = parser.iterate(body);
      for (auto row : doc["Data"]["data"].get_array()) {
        std::string_view mac = row["mac"].get_string().value();
        auto it = map.find(std::string(mac));
        if (it == map.end()) continue;
        if (online) {
          it->second.online = true;
          it->second.ip = row["ip_addr"].get_string().value();
        } else {
          it->second.auth = true;
        }
      }
    }
  }
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_FloorListingsIntoHashMap)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// 1,000 portal logins in a row.
void BM_PortalLogins(benchmark::State& state) {
  static Service* service = new Service;
  auto& portal = peers().portal;
  for (auto _ : state) {
    portal.clearRequests();
    for (int i = 0; i < 1000; ++i) {
      (void)service->portal.auth("guest" + std::to_string(i), "pw", ipOf(i),
                                 macOf(i));
    }
  }
  std::set<int> connections;
  for (const auto& r : portal.requests()) connections.insert(r.remote_port);
  state.counters["connections"] = static_cast<double>(connections.size());
}
BENCHMARK(BM_PortalLogins)->Unit(benchmark::kMillisecond);

// The floor: the same 1,000 requests from a bare libcurl loop.
void BM_FloorCurlLoop(benchmark::State& state) {
  // One handle serves every request, so libcurl can reuse its connection between them.
  CURL* curl = curl_easy_init();
  const std::string base = peers().portal.url() + "/webradius?";
  std::string sink;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      // The query is written out already percent-encoded, with the landing page of Service's
      // config as both `fail` and `success`.
      const std::string url =
          base +
          "fail=https%3A%2F%2Flanding.test%2F&passwd=pw&success=https%3A%2F%2F"
          "landing.test%2F&usrip=" +
          ipOf(i) + "&usrmac=" + macOf(i) + "&usrname=guest" +
          std::to_string(i);
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_perform(curl);
      sink.clear();
    }
  }
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_FloorCurlLoop)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace authsync

int main(int argc, char** argv) {
  // The names must equal the reported ones exactly: a pair with a side that did not run, as under
  // a filter, is left out of the ratio table.
  return authsync::bench::runWithRatios(
      argc, argv,
      {{"BM_ReconciliationRun/iterations:5",
        "BM_FloorListingsIntoHashMap/iterations:5", 2.0},
       {"BM_PortalLogins", "BM_FloorCurlLoop", 1.25}});
}
