// Portal logins over HTTPS, as production makes them: 1,000 logins through
// the service's portal login and HTTP client against a local HTTPS portal,
// and the same GETs from a bare libcurl handle over its kept-alive TLS
// connection, made in turns within the same rounds; the bare handle's time
// is the floor.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "bench/ratio_reporter.h"
#include "reconcile/portal.h"
#include "testing/certificates.h"
#include "testing/local_server.h"

namespace authsync {
namespace {

using bench::ipOf;
using bench::macOf;

constexpr int kLogins = 1000;
constexpr size_t kRounds = 10;

// The portal, with a certificate of a throwaway authority that both clients
// trust. Its answer is one that is never compressed, so that the figures
// are the clients'.
struct Peers {
  Peers()
      : ca("authsync bench root"),
        roots(folder.write("roots.pem", ca.certificatePem())),
        portal("127.0.0.1", 0, ca.issue({.ip_addresses = {"127.0.0.1"}})) {
    portal.keepRequests(false);
    portal.get("/webradius", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("ok", "application/octet-stream");
    });
    portal.start();
  }
  std::string loginUrl() const { return portal.url() + "/webradius"; }

  testing::TemporaryFolder folder;
  testing::CertificateAuthority ca;
  const std::string roots;
  testing::LocalHttpServer portal;
};

// Ends with the program, which removes the certificates' folder.
Peers& peers() {
  static Peers p;
  return p;
}

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The two sides, each with its connection made (in the order given): the
// service's portal login with its HTTP client, and a bare libcurl handle
// that trusts the same root and keeps its connection.
struct Clients {
  explicit Clients(bool service_first)
      : null_fd(open("/dev/null", O_WRONLY)),
        log(clock, nullptr, null_fd),
        stats(clock),
        http(HttpSettings{.ca_file = peers().roots}),
        portal(config, http, log, stats),
        curl(curl_easy_init()) {
    config.portalLoginUrl = peers().loginUrl();
    config.landingPageUrl = "https://landing.test/";
    curl_easy_setopt(curl, CURLOPT_CAINFO, peers().roots.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    for (const bool service : {service_first, !service_first}) {
      service ? serviceLogin(0) : bareLogin(0);
    }
  }
  ~Clients() {
    curl_easy_cleanup(curl);
    close(null_fd);
  }
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  void serviceLogin(int i) {
    (void)portal.auth("guest" + std::to_string(i), "pw", ipOf(i), macOf(i));
  }
  // The same request.
  void bareLogin(int i) {
    const std::string url =
        peers().loginUrl() +
        "?fail=https%3A%2F%2Flanding.test%2F&passwd=pw&success=https%3A%2F%2F"
        "landing.test%2F&usrip=" +
        ipOf(i) + "&usrmac=" + macOf(i) + "&usrname=guest" + std::to_string(i);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_perform(curl);
  }

  const int null_fd;
  RealClock clock;
  Logger log;
  Config config;
  Stats stats;
  HttpClient http;
  Portal portal;
  CURL* const curl;
};

// The bare handle's time of each round of BM_HttpsPortalLogins.
std::vector<double>& bareRounds() {
  static auto* rounds = new std::vector<double>;
  return *rounds;
}

// Each round makes 1,000 logins through the service and the same 1,000
// requests from the bare handle, in turns (which side goes first
// alternates), and times each side: on a shared machine both meet the same
// load. Each round connects both afresh, untimed, so that neither keeps a
// luckier placement of its connection's threads for the whole run. The
// service's side is this benchmark's figure, the bare handle's the floor's.
// The CPU column counts both sides and the connecting. "handshakes" counts
// the TLS handshakes the portal completed during the timed part (0: every
// request reused its connection).
void BM_HttpsPortalLogins(benchmark::State& state) {
  bareRounds().clear();
  size_t handshakes = 0;
  for (auto _ : state) {
    Clients c(bareRounds().size() % 2 == 0);
    const size_t handshakes_before = peers().portal.handshakesDone();
    std::chrono::steady_clock::duration service_time{};
    std::chrono::steady_clock::duration bare_time{};
    for (int i = 0; i < kLogins; ++i) {
      for (const bool service : {i % 2 == 0, i % 2 != 0}) {
        const auto started = std::chrono::steady_clock::now();
        service ? c.serviceLogin(i) : c.bareLogin(i);
        (service ? service_time : bare_time) +=
            std::chrono::steady_clock::now() - started;
      }
    }
    handshakes += peers().portal.handshakesDone() - handshakes_before;
    state.SetIterationTime(std::chrono::duration<double>(service_time).count());
    bareRounds().push_back(std::chrono::duration<double>(bare_time).count());
  }
  state.counters["handshakes"] = static_cast<double>(handshakes);
}
BENCHMARK(BM_HttpsPortalLogins)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);

// The floor: the bare handle's side of the same rounds.
void BM_FloorCurlHttps(benchmark::State& state) {
  if (bareRounds().size() != kRounds) {
    state.SkipWithError("measured by BM_HttpsPortalLogins, which did not run");
    return;
  }
  size_t round = 0;
  for (auto _ : state) state.SetIterationTime(bareRounds()[round++]);
}
BENCHMARK(BM_FloorCurlHttps)
    ->UseManualTime()
    ->Iterations(kRounds)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace authsync

int main(int argc, char** argv) {
  // Time per 1,000 logins at most 1.25 times the floor's: at least 0.8 times
  // its speed.
  return authsync::bench::runWithRatios(
      argc, argv,
      {{"BM_HttpsPortalLogins/iterations:10/manual_time",
        "BM_FloorCurlHttps/iterations:10/manual_time", 1.25}});
}
