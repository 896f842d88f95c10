// Soak: the service's parts under a long, mixed load. Device events through
// a real broker (each ending with a whole reconciliation run), the soak's own
// runs between them against a router listing every device, pulls now and
// then, and the expiry sweep. Prints resident memory and heap in use after
// warm-up and at the end, the longest registry lock hold, the most threads
// seen, and the most portal logins a device got per change of its state at
// the router.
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
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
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

  // Notes that the router's state for `mac` changed so that the device needs
  // a portal login again.
  void changed(const std::string& mac) {
    std::lock_guard lock(mu);
    ++changes_by_mac[mac];
  }

  std::atomic<long> events{0};
  std::atomic<long> runs{0};
  std::atomic<long> logins{0};
  std::atomic<long> kicks{0};
  std::atomic<long> failures{0};
  std::mutex mu;
  std::string first_failure;  // guarded by mu
  // Per MAC: portal logins (an "Auth User" line follows each request) and
  // the changes of its state at the router that call for one.
  std::unordered_map<std::string, long> logins_by_mac;   // guarded by mu
  std::unordered_map<std::string, long> changes_by_mac;  // guarded by mu

 private:
  void count(std::string_view line) {
    if (line.find("received msg:") != std::string_view::npos) ++events;
    if (line.find("Complete Check Auth Status") != std::string_view::npos)
      ++runs;
    if (line.find("Auth User:") != std::string_view::npos) {
      ++logins;
      const std::string_view mac = between(line, ", Mac: ", ", IP: ");
      std::lock_guard lock(mu);
      ++logins_by_mac[std::string(mac)];
    }
    // A kick ends the device's session at the router.
    if (line.find("Kick User:") != std::string_view::npos) {
      ++kicks;
      changed(std::string(between(line, ", Mac: ", "")));
    }
    if (line.find("[500]") != std::string_view::npos) {
      if (failures++ == 0) {
        std::lock_guard lock(mu);
        first_failure = line;
      }
    }
  }

  // The text between `before` and `after` (or the line's end when `after` is
  // empty).
  static std::string_view between(std::string_view line,
                                  std::string_view before,
                                  std::string_view after) {
    const size_t from = line.find(before);
    if (from == std::string_view::npos) return {};
    line.remove_prefix(from + before.size());
    return after.empty() ? line : line.substr(0, line.find(after));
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
  // Their session ids lie above those the router hands out to portal logins,
  // so that a kick ends one device's session only.
  constexpr int64_t kFirstSessionId = int64_t{1} << 40;
  LogCounter counter;
  std::vector<testing::Account> accounts;
  std::vector<testing::LanHost> hosts;
  std::vector<testing::PortalSession> sessions;
  for (int i = 0; i < o.devices; ++i) {
    const std::string name = "u" + std::to_string(i);
    accounts.push_back(
        {name, "pw" + std::to_string(i), "2099-12-31 23:59:59", {macOf(i)}});
    hosts.push_back({macOf(i), ipOf(i)});
    if (i % 100 != 0) {
      sessions.push_back({kFirstSessionId + i, name, macOf(i), ipOf(i)});
    } else {
      counter.changed(macOf(i));
    }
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
  Stats service_stats(clock);
  DeviceRegistry db(clock, {.start_sweeper = true, .stats = &service_stats});
  createServiceIndexes(db);
  RouterClient router_client(config, http, log, service_stats);
  Portal portal_client(config, http, log, service_stats);
  Reconciler reconciler(config, db, router_client, portal_client, log,
                        service_stats);
  DeviceListPull pull(config, http, db, log, service_stats);
  pull.syncNasClients();
  const auto no_env = [](const char*) -> const char* { return nullptr; };
  EventChannel channel(
      config, mqttSettingsFor(config, no_env, broker.port()), db, router_client,
      reconciler, [&pull] { pull.syncNasClients(); }, log, clock,
      service_stats);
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
  // one is due, no event is published. (A run asked for during another
  // waits for it and may share the next with an event's; kept apart, every
  // run writes the line the soak counts.)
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
      const auto gone =
          kept.begin() + static_cast<long>(random() % kept.size());
      counter.changed(gone->mac);
      kept.erase(gone);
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

  // Each change of a device's state at the router calls for one portal login
  // at most; the portal tells the router, so one is enough.
  double most_per_change = 0;
  long beyond = 0;
  {
    std::lock_guard lock(counter.mu);
    for (const auto& [mac, logins] : counter.logins_by_mac) {
      const auto it = counter.changes_by_mac.find(mac);
      const long changes = it == counter.changes_by_mac.end() ? 0 : it->second;
      most_per_change = std::max(
          most_per_change,
          changes == 0
              ? std::numeric_limits<double>::infinity()
              : static_cast<double>(logins) / static_cast<double>(changes));
      beyond += std::max(0L, logins - changes);
    }
  }
  const long portal_logins = static_cast<long>(portal.server().requestCount());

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
  std::printf(
      "soak: portal logins per device per state change at most %.2f, %ld "
      "beyond one per change (%s)\n",
      most_per_change, beyond, beyond == 0 ? "at most 1" : "MISSED 1");
  if (portal_logins != counter.logins) {
    std::printf("soak: the portal saw %ld logins, the log %ld\n", portal_logins,
                counter.logins.load());
    return 1;
  }
  if (counter.failures > 0) {
    std::lock_guard lock(counter.mu);
    std::printf("soak: %ld failure lines, the first: %s\n",
                counter.failures.load(), counter.first_failure.c_str());
    return 1;
  }
  return counter.events == o.events && beyond == 0 ? 0 : 1;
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
