// Soak: the service's parts under a long, mixed load. Device events through
// a real broker (each ending with a whole reconciliation run), the soak's own
// runs between them against a router listing every device, pulls now and
// then, and the expiry sweep. Prints resident memory and heap in use after
// warm-up and at the end, the longest registry lock hold, and the most
// threads seen.
//
//   soak                                              # 100,000 devices,
//                                                     # 20 runs, 10,000 events
//   soak --devices 2000 --runs 3 --events 300         # the short version
#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_data.h"
#include "management/event_channel.h"
#include "management/pull.h"
#include "testing/broker.h"
#include "testing/fake_management.h"
#include "testing/fake_portal.h"
#include "testing/fake_router.h"
#include "testing/mqtt_peers.h"

namespace authsync {
namespace {

using bench::ipOf;
using bench::macOf;

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct Options {
  int devices = 100'000;
  int runs = 20;
  int events = 10'000;
};

// Bytes handed out by malloc and not yet freed, in kB.
long heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

long procStatus(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field))
      return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Counts the log's lines by kind; the text itself is dropped.
class LogCounter {
 public:
  LogCounter() {
    if (pipe2(fds_, O_CLOEXEC) != 0) std::abort();
    reader_ = std::thread([this] {
      std::string pending;
      char buffer[65536];
      for (ssize_t n; (n = read(fds_[0], buffer, sizeof buffer)) > 0;) {
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
          count(std::string_view(pending).substr(0, end));
          pending.erase(0, end + 1);
        }
      }
    });
  }
  ~LogCounter() {
    close(fds_[1]);
    reader_.join();
    close(fds_[0]);
  }
  int fd() const { return fds_[1]; }

  std::atomic<long> events{0};
  std::atomic<long> runs{0};
  std::atomic<long> logins{0};
  std::atomic<long> kicks{0};
  std::atomic<long> failures{0};
  std::mutex mu;
  std::string first_failure;  // guarded by mu

 private:
  void count(std::string_view line) {
    if (line.find("received msg:") != std::string_view::npos) ++events;
    if (line.find("Complete Check Auth Status") != std::string_view::npos)
      ++runs;
    if (line.find("Auth User:") != std::string_view::npos) ++logins;
    if (line.find("Kick User:") != std::string_view::npos) ++kicks;
    if (line.find("[500]") != std::string_view::npos) {
      if (failures++ == 0) {
        std::lock_guard lock(mu);
        first_failure = line;
      }
    }
  }

  int fds_[2];
  std::thread reader_;
};

// Waits until `events` events are handled and their runs, with `own` runs
// of the soak's, have ended.
void awaitRuns(const LogCounter& counter, long events, long own) {
  while (counter.events < events || counter.runs < events + own) {
    std::this_thread::sleep_for(1ms);
  }
}

int soak(const Options& o) {
  std::printf("soak: %d devices, %d runs, %d events\n", o.devices, o.runs,
              o.events);
  std::fflush(stdout);
  const auto started = Steady::now();

  // The peers: every device online; all but one in a hundred authenticated.
  std::vector<testing::Account> accounts;
  std::vector<testing::LanHost> hosts;
  std::vector<testing::PortalSession> sessions;
  for (int i = 0; i < o.devices; ++i) {
    const std::string name = "u" + std::to_string(i);
    accounts.push_back(
        {name, "pw" + std::to_string(i), "2099-12-31 23:59:59", {macOf(i)}});
    hosts.push_back({macOf(i), ipOf(i)});
    if (i % 100 != 0) sessions.push_back({i + 1, name, macOf(i), ipOf(i)});
  }
  testing::FakeManagement management;
  management.server().keepRequests(false);
  management.answerList(accounts);
  testing::FakeRouter router;
  router.server().keepRequests(false);
  router.compressListings(false);
  router.setOnlineHosts(hosts);
  router.setSessions(sessions);
  testing::FakePortal portal("127.0.0.1", 0, &router);
  portal.server().keepRequests(false);
  testing::MosquittoBroker broker;

  // The service's parts, wired as start-up wires them. The threads counted
  // are theirs: the peers' own are left out.
  const long peer_threads = procStatus("Threads:");
  LogCounter counter;
  RealClock clock;
  const Logger log(clock, nullptr, counter.fd());
  Config config;
  config.nas_identifier = "soak";
  config.managementApiBase = management.baseUrl();
  config.nas_http_endpoint = router.endpoint();
  config.portalLoginUrl = portal.loginUrl();
  config.landingPageUrl = "https://landing.test/";
  config.mqttBrokerHost = "127.0.0.1";
  HttpClient http;
  DeviceRegistry db(clock);
  createServiceIndexes(db);
  RouterClient router_client(config, http, log);
  Portal portal_client(config, http, log);
  Reconciler reconciler(config, db, router_client, portal_client, log);
  DeviceListPull pull(config, http, db, log);
  pull.syncNasClients();
  const auto no_env = [](const char*) -> const char* { return nullptr; };
  EventChannel channel(
      config, mqttSettingsFor(config, no_env, broker.port()), db, router_client,
      reconciler, [&pull] { pull.syncNasClients(); }, log, clock);
  if (channel.connect()) {
    std::printf("soak: no broker connection\n");
    return 1;
  }
  channel.sub();

  // Resident memory is first read once a tenth of the events are handled,
  // when every cache and pool has reached its size.
  std::atomic<bool> done{false};
  std::atomic<long> max_threads{0};
  std::atomic<long> rss_warm{0};
  std::atomic<long> heap_warm{0};
  std::thread monitor([&] {
    while (!done) {
      max_threads =
          std::max(max_threads.load(), procStatus("Threads:") - peer_threads);
      if (rss_warm == 0 && counter.events >= std::max(1, o.events / 10)) {
        rss_warm = procStatus("VmRSS:");
        heap_warm = heapInUse();
        db.resetLockStats();
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  // The soak's own runs go back to back with the runs of the events: while
  // one is due, no event is published. (Overlapping runs are the scheduler's
  // business, and each overlap logs most devices in again.)
  std::mutex gate;
  std::condition_variable gate_opened;
  bool paused = false;  // guarded by gate
  long published = 0;   // guarded by gate

  // Device events, paced so that at most a few wait: three in ten move an
  // account to a new MAC (a kick and a new device), and back later.
  std::thread events([&] {
    testing::MqttPeer publisher("127.0.0.1", broker.port(),
                                "management-service");
    std::mt19937 random(7);
    std::vector<bool> moved(static_cast<size_t>(o.devices), false);
    for (int e = 0; e < o.events; ++e) {
      while (e - counter.events > 4) std::this_thread::sleep_for(1ms);
      const int i =
          static_cast<int>(random() % static_cast<uint32_t>(o.devices));
      testing::Account a = accounts[static_cast<size_t>(i)];
      if (random() % 10 < 3) {
        moved[static_cast<size_t>(i)] = !moved[static_cast<size_t>(i)];
        if (moved[static_cast<size_t>(i)]) a.macs = {macOf(i) + ":b"};
      } else if (moved[static_cast<size_t>(i)]) {
        a.macs = {macOf(i) + ":b"};
      }
      std::unique_lock lock(gate);
      gate_opened.wait(lock, [&] { return !paused; });
      publisher.publish("zlk_nas_events/soak", testing::accountJson(a));
      ++published;
    }
    publisher.awaitPublished(60s);
  });

  // Runs spread over the events, each right after the one before once its
  // share of events is handled; a pull every fifth; the router forgets a
  // hundred sessions before each, so that every run logs devices in.
  std::mt19937 random(11);
  for (int run = 1; run <= o.runs; ++run) {
    while (counter.events < static_cast<long>(run - 1) * o.events / o.runs) {
      std::this_thread::sleep_for(10ms);
    }
    long handled;
    {
      std::lock_guard lock(gate);
      paused = true;
      handled = published;
    }
    awaitRuns(counter, handled, run - 1);
    auto kept = router.sessions();
    for (int k = 0; k < 100 && !kept.empty(); ++k) {
      kept.erase(kept.begin() + static_cast<long>(random() % kept.size()));
    }
    router.setSessions(std::move(kept));
    reconciler.checkDeviceAuthStatus();
    if (run % 5 == 0) pull.syncNasClients();
    {
      std::lock_guard lock(gate);
      paused = false;
    }
    gate_opened.notify_all();
  }
  events.join();
  awaitRuns(counter, o.events, o.runs);
  const long rss_end = procStatus("VmRSS:");
  const long heap_end = heapInUse();
  done = true;
  monitor.join();

  const LockStats stats = db.lockStats();
  const double growth = 100.0 * static_cast<double>(rss_end - rss_warm) /
                        static_cast<double>(rss_warm.load());
  const double seconds =
      std::chrono::duration<double>(Steady::now() - started).count();
  std::printf(
      "soak: %.0f s; %ld runs, %ld events, %ld portal logins, %ld kicks\n",
      seconds, counter.runs.load(), counter.events.load(),
      counter.logins.load(), counter.kicks.load());
  std::printf(
      "soak: resident memory after warm-up %ld kB, at the end %ld kB: %+.1f%% "
      "(%s)\n",
      rss_warm.load(), rss_end, growth,
      growth <= 5.0 ? "within 5%" : "MISSED 5%");
  // What the allocator hands out, apart from what it keeps of freed memory.
  // A sanitizer's allocator does not tell.
  if (heap_warm > 0) {
    std::printf("soak: heap in use after warm-up %ld kB, at the end %ld kB\n",
                heap_warm.load(), heap_end);
  }
  std::printf(
      "soak: longest registry lock hold %.1f ms over %llu transactions\n",
      std::chrono::duration<double, std::milli>(stats.longest_hold).count(),
      static_cast<unsigned long long>(stats.transactions));
  // Besides the service's own threads, the soak's three (log, monitor,
  // events) and the publisher's.
  std::printf("soak: threads at most %ld (the service's and the soak's own)\n",
              max_threads.load());
  if (counter.failures > 0) {
    std::lock_guard lock(counter.mu);
    std::printf("soak: %ld failure lines, the first: %s\n",
                counter.failures.load(), counter.first_failure.c_str());
    return 1;
  }
  return counter.events == o.events ? 0 : 1;
}

}  // namespace
}  // namespace authsync

int main(int argc, char** argv) {
  authsync::Options o;
  const option options[] = {{"devices", required_argument, nullptr, 'd'},
                            {"runs", required_argument, nullptr, 'r'},
                            {"events", required_argument, nullptr, 'e'},
                            {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
    switch (c) {
      case 'd':
        o.devices = std::atoi(optarg);
        break;
      case 'r':
        o.runs = std::atoi(optarg);
        break;
      case 'e':
        o.events = std::atoi(optarg);
        break;
      default:
        return 2;
    }
  }
  return authsync::soak(o);
}
