// Soak: the service's parts under a long, mixed load. Device events through
// a real broker (each ending with a whole reconciliation run), the soak's own
// runs between them against a router listing every device, pulls now and
// then, and the expiry sweep. The peers (management service, broker, router,
// portal) run in a process of their own, soak_peers beside this program,
// which also reads the service's log; so this process holds the service's
// parts and the soak's few threads that drive them, and its memory figures
// are the service's.
//
// Prints resident memory and heap in use after warm-up (a tenth of the
// events) and at the end, resident memory at each tenth between, the
// peak of resident memory beside the registry's own bytes, the longest
// registry lock hold, the most threads seen, and the most portal logins a
// device got per change of its state at the router. The allocator is the one
// the program is linked with (glibc's, jemalloc or mimalloc); --trim hands
// glibc's free memory back with malloc_trim(0) after each pull and each run.
//
//   soak                                              # 100,000 devices,
//                                                     # 20 runs, 10,000 events
//   soak --devices 2000 --runs 3 --events 300         # the short version
//   soak --host 127.0.21.1 --trim                     # peers' address; trim
#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.h"
#include "common/json_read.h"
#include "management/event_channel.h"
#include "management/pull.h"
#include "testing/spawn.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct Options {
  int devices = 100'000;
  int runs = 20;
  int events = 10'000;
  std::string host = "127.0.0.1";
  bool trim = false;
};

long procStatus(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field))
      return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// The allocator that serves malloc in this process, and what it tells of
// the bytes handed out and not yet freed.
class Allocator {
 public:
  Allocator() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    name_ = "the sanitizer's";
    key_ = "sanitizer";
#else
    mallctl_ = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
    const auto mi_version =
        reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "mi_version"));
    const auto mi_in_heap = reinterpret_cast<bool (*)(const void*)>(
        dlsym(RTLD_DEFAULT, "mi_is_in_heap_region"));
    if (mallctl_ != nullptr) {
      const char* version = "?";
      size_t size = sizeof version;
      mallctl_("version", &version, &size, nullptr, 0);
      // "5.3.0-0-g<commit>": the release is enough.
      key_ = "jemalloc";
      name_ = "jemalloc " +
              std::string(version).substr(0, std::strcspn(version, "-"));
      // Linked but not serving malloc: the figures would be glibc's.
      const long before = heapInUse();
      void* volatile probe = std::malloc(1 << 20);
      serves_malloc_ = heapInUse() - before >= 512;
      std::free(probe);
    } else if (mi_version != nullptr && mi_in_heap != nullptr) {
      const int v = mi_version();
      key_ = "mimalloc";
      name_ = "mimalloc " + std::to_string(v / 100) + "." +
              std::to_string(v % 100 / 10) + "." + std::to_string(v % 10);
      void* const probe = std::malloc(64);
      serves_malloc_ = mi_in_heap(probe);
      std::free(probe);
      mi_default_heap_ = reinterpret_cast<void* (*)()>(
          dlsym(RTLD_DEFAULT, "mi_heap_get_default"));
      mi_visit_ = reinterpret_cast<MiVisit>(
          dlsym(RTLD_DEFAULT, "mi_heap_visit_blocks"));
    }
#endif
  }

  // With its version, as printed.
  const std::string& name() const { return name_; }
  // "glibc", "jemalloc", "mimalloc" or "sanitizer".
  const std::string& key() const { return key_; }
  bool glibc() const { return key_ == "glibc"; }
  // Whether heapForRegistry() sees only the calling thread's share.
  bool threadHeapOnly() const { return mi_visit_ != nullptr; }
  bool servesMalloc() const { return serves_malloc_; }

  // In kB, the bytes whose freeing shows the registry's own size: the heap
  // in use; with mimalloc, which does not tell that, the calling thread's
  // heap, which holds what the thread's pulls put in the registry (so the
  // registry's size comes out low). -1 when not known.
  long heapForRegistry() const {
    if (mi_default_heap_ == nullptr || mi_visit_ == nullptr) return heapInUse();
    // An area's blocks are all of one size.
    struct Area {
      void* blocks;
      size_t reserved;
      size_t committed;
      size_t used;
      size_t block_size;
      size_t full_block_size;
    };
    size_t bytes = 0;
    mi_visit_(
        mi_default_heap_(), false,
        [](const void*, const void* area, void*, size_t, void* sum) {
          const Area& a = *static_cast<const Area*>(area);
          *static_cast<size_t*>(sum) += a.used * a.block_size;
          return true;
        },
        &bytes);
    return static_cast<long>(bytes / 1024);
  }

  // In kB; -1 when the allocator does not tell (mimalloc; a sanitizer's
  // allocator, whose heap glibc does not see).
  long heapInUse() const {
    if (mallctl_ != nullptr) {
      uint64_t epoch = 1;
      size_t size = sizeof epoch;
      mallctl_("epoch", &epoch, &size, &epoch, size);
      mallctl_("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
      size_t allocated = 0;
      size = sizeof allocated;
      if (mallctl_("stats.allocated", &allocated, &size, nullptr, 0) != 0)
        return -1;
      return static_cast<long>(allocated / 1024);
    }
    if (!glibc()) return -1;
    const struct mallinfo2 info = mallinfo2();
    const long in_use = static_cast<long>((info.uordblks + info.hblkhd) / 1024);
    return in_use > 0 ? in_use : -1;
  }

 private:
  using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);

  using MiVisit = bool (*)(const void* heap, bool all_blocks,
                           bool (*visitor)(const void* heap, const void* area,
                                           void* block, size_t size, void* arg),
                           void* arg);

  Mallctl mallctl_ = nullptr;
  void* (*mi_default_heap_)() = nullptr;
  MiVisit mi_visit_ = nullptr;
  std::string name_ = "glibc";
  std::string key_ = "glibc";
  bool serves_malloc_ = true;
};

// The peers' process: soak_peers, started beside this program with the
// read end of the service's log. Its first line of output gives the peers'
// addresses; the rest is passed on to standard output. Safe for concurrent
// use once constructed.
class Peers {
 public:
  Peers(const std::string& host, int devices) {
    int log[2];
    int output[2];
    if (pipe2(log, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
      fail("cannot make pipes");
    }
    log_fd_ = log[1];
    // Only the log's read end is handed on.
    fcntl(log[0], F_SETFD, 0);
    const std::string program =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() /
         "soak_peers")
            .string();
    pid_ = testing::spawnChild(
        {program, "--host", host, "--devices", std::to_string(devices),
         "--log-fd", std::to_string(log[0])},
        {.output_fd = output[1]});
    close(log[0]);
    close(output[1]);
    reader_ = std::thread([this, fd = output[0]] { forward(fd); });
    std::unique_lock lock(mu_);
    ready_cv_.wait(lock, [&] { return ready_ || ended_; });
    if (!ready_) fail("the peers ended before they were ready");
  }

  ~Peers() {
    if (log_fd_ >= 0) finish();
  }

  int logFd() const { return log_fd_; }
  const std::string& managementUrl() const { return management_url_; }
  const std::string& routerEndpoint() const { return router_endpoint_; }
  const std::string& portalLoginUrl() const { return portal_login_url_; }
  int brokerPort() const { return broker_port_; }

  struct Progress {
    long events = 0;
    long runs = 0;
    long covered = 0;  // events received before the latest run ended
  };
  // Returns once at least `events` events and `runs` runs are handled and a
  // run has ended after `covered` events, or after a second.
  Progress progress(long events = 0, long runs = 0, long covered = 0) {
    const std::string body =
        call("GET", "/progress?events=" + std::to_string(events) +
                        "&runs=" + std::to_string(runs) +
                        "&covered=" + std::to_string(covered));
    const json::Value got = json::Value::parse(body);
    return {got.get("events").integer(), got.get("runs").integer(),
            got.get("covered").integer()};
  }
  // Returns once as progress() says, without a limit.
  Progress awaitProgress(long events, long runs, long covered = 0) {
    for (;;) {
      const Progress p = progress(events, runs, covered);
      if (p.events >= events && p.runs >= runs && p.covered >= covered) {
        return p;
      }
    }
  }
  // Publishes the next device event.
  void publish() { call("POST", "/publish"); }
  // The router forgets a hundred sessions.
  void forget() { call("POST", "/forget"); }
  // The counts the soak checks, as JSON.
  std::string report() { return call("GET", "/report"); }

  // Ends the log, so that the peers end; returns their exit status.
  int finish() {
    close(log_fd_);
    log_fd_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  [[noreturn]] static void fail(const std::string& why) {
    std::printf("soak: %s\n", why.c_str());
    std::fflush(stdout);
    std::_Exit(1);
  }

  std::string call(const std::string& method, const std::string& path) {
    const HttpOutcome got = http_.send(
        {.method = method, .url = control_url_ + path, .timeout = 30s});
    if (!got.ok() || got.response.status != 200) {
      fail("the peers did not answer: " + got.description);
    }
    return got.response.body;
  }

  void forward(int fd) {
    std::string pending;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        line(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
    if (!pending.empty()) line(pending);
    close(fd);
    std::lock_guard lock(mu_);
    ended_ = true;
    ready_cv_.notify_all();
  }

  void line(const std::string& text) {
    std::lock_guard lock(mu_);
    char management[256], router[256], portal[256], control[256];
    if (!ready_ &&
        std::sscanf(text.c_str(), "ready %255s %255s %255s %d %255s",
                    management, router, portal, &broker_port_, control) == 5) {
      management_url_ = management;
      router_endpoint_ = router;
      portal_login_url_ = portal;
      control_url_ = control;
      ready_ = true;
      ready_cv_.notify_all();
      return;
    }
    std::printf("soak: peers: %s\n", text.c_str());
    std::fflush(stdout);
  }

  HttpClient http_;
  pid_t pid_ = -1;
  int log_fd_ = -1;
  std::thread reader_;

  // Set once, under mu_, before the constructor returns; constant after.
  std::string management_url_;
  std::string router_endpoint_;
  std::string portal_login_url_;
  int broker_port_ = 0;
  std::string control_url_;

  std::mutex mu_;
  std::condition_variable ready_cv_;
  bool ready_ = false;  // guarded by mu_
  bool ended_ = false;  // guarded by mu_
};

// The figures the soak prints, besides its checks.
struct Figures {
  long rss_warm = 0;
  long rss_end = 0;
  long rss_peak = 0;
  long heap_warm = -1;
  // At the first nine tenths of the events.
  std::vector<long> rss_tenths;
  long heap_end = -1;
  long registry = -1;
};

// Runs the service's parts against `peers`; returns the exit status.
int drive(const Options& o, const Allocator& allocator, Peers& peers) {
  const auto started = Steady::now();

  // The service's parts, wired as start-up wires them. The threads counted
  // are theirs and the soak's own: the main one and the peers' reader are
  // left out.
  const long other_threads = procStatus("Threads:");
  RealClock clock;
  const Logger log(clock, nullptr, peers.logFd());
  Config config;
  config.nas_identifier = "soak";
  config.managementApiBase = peers.managementUrl();
  config.nas_http_endpoint = peers.routerEndpoint();
  config.portalLoginUrl = peers.portalLoginUrl();
  config.landingPageUrl = "https://landing.test/";
  config.mqttBrokerHost = o.host;
  HttpClient http;
  Stats service_stats(clock);
  DeviceRegistry db(clock, {.start_sweeper = true, .stats = &service_stats});
  createServiceIndexes(db);
  RouterClient router_client(config, http, log, service_stats);
  Portal portal_client(config, http, log, service_stats);
  Reconciler reconciler(config, db, router_client, portal_client, log,
                        service_stats);
  DeviceListPull pull(config, http, db, log, service_stats,
                      &reconciler.deviceKicks());
  (void)pull.syncNasClients();
  const auto no_env = [](const char*) -> const char* { return nullptr; };
  EventChannel channel(
      config, mqttSettingsFor(config, no_env, peers.brokerPort()), db,
      reconciler, [&pull] { (void)pull.syncNasClients(); }, log, clock,
      service_stats);
  if (!channel.connect().ok()) {
    std::printf("soak: no broker connection\n");
    return 1;
  }
  if (!channel.sub()) {
    std::printf("soak: the broker did not answer the subscription\n");
    return 1;
  }

  Figures figures;
  std::atomic<bool> done{false};
  std::atomic<long> max_threads{0};
  std::thread monitor([&] {
    while (!done) {
      max_threads =
          std::max(max_threads.load(), procStatus("Threads:") - other_threads);
      std::this_thread::sleep_for(100ms);
    }
  });
  // With --trim, glibc's free memory goes back to the system after each run,
  // as soon as its line is logged (the soak's pulls trim where they end).
  std::thread trimmer;
  if (o.trim) {
    trimmer = std::thread([&] {
      for (long seen = 0; !done;) {
        const long runs = peers.progress(0, seen + 1).runs;
        if (runs > seen && !done) {
          malloc_trim(0);
          seen = runs;
        }
      }
    });
  }

  // The soak's own runs go back to back with the runs of the events: while
  // one is due, no event is published. (A run asked for during another
  // waits for it and may share the next with an event's; kept apart, every
  // run writes the line the soak counts.)
  std::mutex gate;
  std::condition_variable gate_opened;
  bool paused = false;  // guarded by gate
  long published = 0;   // guarded by gate

  // Device events, paced so that at most a few wait.
  std::thread publisher([&] {
    for (int e = 0; e < o.events; ++e) {
      peers.awaitProgress(e - 4, 0);
      std::unique_lock lock(gate);
      gate_opened.wait(lock, [&] { return !paused; });
      peers.publish();
      ++published;
    }
  });

  // Holds events back once `at` are handled, and waits until a run has
  // ended after those published (events applied while a run goes share the
  // next): then nothing runs, the soak's own runs being made on this
  // thread. resume() lets them go on.
  const auto hold = [&](long at) {
    peers.awaitProgress(at, 0);
    long handled;
    {
      std::lock_guard lock(gate);
      paused = true;
      handled = published;
    }
    peers.awaitProgress(handled, 0, handled);
  };
  const auto resume = [&] {
    {
      std::lock_guard lock(gate);
      paused = false;
    }
    gate_opened.notify_all();
  };
  // Resident memory is read at each tenth of the events, while nothing runs,
  // as at the end. The first reading is the one the end is held against:
  // by then every cache and pool has reached its size.
  const auto tenth = [&](int k) {
    return std::max(1L, static_cast<long>(k) * o.events / 10);
  };
  int next_tenth = 1;
  const auto readTenth = [&] {
    figures.rss_tenths.push_back(procStatus("VmRSS:"));
    if (next_tenth++ == 1) {
      figures.rss_warm = figures.rss_tenths.back();
      figures.heap_warm = allocator.heapInUse();
      db.resetLockStats();
    }
  };

  // Runs spread over the events, each right after the one before once its
  // share of events is handled; a pull every fifth; the router forgets a
  // hundred sessions before each, so that every run logs devices in.
  for (int run = 1; run <= o.runs; ++run) {
    const long at = static_cast<long>(run - 1) * o.events / o.runs;
    for (; next_tenth < 10 && tenth(next_tenth) < at; resume()) {
      hold(tenth(next_tenth));
      readTenth();
    }
    hold(at);
    if (next_tenth < 10 && tenth(next_tenth) == at) readTenth();
    peers.forget();
    (void)reconciler.checkDeviceAuthStatus();
    if (run % 5 == 0) {
      (void)pull.syncNasClients();
      if (o.trim) malloc_trim(0);
    }
    resume();
  }
  for (; next_tenth < 10; resume()) {
    hold(tenth(next_tenth));
    readTenth();
  }
  publisher.join();
  peers.awaitProgress(o.events, 0, o.events);
  figures.rss_end = procStatus("VmRSS:");
  figures.rss_peak = procStatus("VmHWM:");
  figures.heap_end = allocator.heapInUse();
  done = true;
  monitor.join();
  if (trimmer.joinable()) trimmer.join();
  const LockStats stats = db.lockStats();

  // The registry's own bytes: what clearing it hands back to the allocator.
  if (const long before = allocator.heapForRegistry(); before >= 0) {
    if (db.updateRegistry([](RegistryTx& tx) { return tx.clearDevices(); }) ==
        RegistryStatus::kOk) {
      figures.registry = before - allocator.heapForRegistry();
    }
  }

  const std::string report_text = peers.report();
  const json::Value report = json::Value::parse(report_text);
  const long runs = report.get("runs").integer();
  const long events = report.get("events").integer();
  const long logins = report.get("logins").integer();
  const long portal_logins = report.get("portal_logins").integer();
  const long failures = report.get("failures").integer();
  const long beyond = report.get("beyond").integer();

  const double growth =
      100.0 * static_cast<double>(figures.rss_end - figures.rss_warm) /
      static_cast<double>(figures.rss_warm);
  const double seconds =
      std::chrono::duration<double>(Steady::now() - started).count();
  std::printf(
      "soak: %.0f s; %ld runs, %ld events, %ld portal logins, %lld kicks\n",
      seconds, runs, events, logins,
      static_cast<long long>(report.get("kicks").integer()));
  std::printf(
      "soak: resident memory after warm-up %ld kB, at the end %ld kB: %+.1f%% "
      "(%s)\n",
      figures.rss_warm, figures.rss_end, growth,
      growth <= 5.0 ? "within 5%" : "MISSED 5%");
  std::string tenths;
  figures.rss_tenths.push_back(figures.rss_end);
  for (const long kb : figures.rss_tenths) {
    char mb[32];
    std::snprintf(mb, sizeof mb, "%s%.1f", tenths.empty() ? "" : ",",
                  static_cast<double>(kb) / 1024);
    tenths += mb;
  }
  std::printf("soak: resident memory at each tenth of the events: %s MB\n",
              tenths.c_str());
  if (figures.registry >= 0) {
    std::printf(
        "soak: peak resident memory %ld kB; the registry's own %s%ld kB\n",
        figures.rss_peak, allocator.threadHeapOnly() ? "at least " : "",
        figures.registry);
  } else {
    std::printf(
        "soak: peak resident memory %ld kB; the registry's own: the allocator "
        "does not tell\n",
        figures.rss_peak);
  }
  // What the allocator hands out, apart from what it keeps of freed memory.
  if (figures.heap_warm >= 0 && figures.heap_end >= 0) {
    std::printf("soak: heap in use after warm-up %ld kB, at the end %ld kB\n",
                figures.heap_warm, figures.heap_end);
  }
  std::printf(
      "soak: longest registry lock hold %.1f ms over %llu transactions\n",
      std::chrono::duration<double, std::milli>(stats.longest_hold).count(),
      static_cast<unsigned long long>(stats.transactions));
  // Besides the service's own threads, the soak's two (monitor, events), and
  // the trimmer with --trim.
  std::printf("soak: threads at most %ld (the service's and the soak's own)\n",
              max_threads.load());
  std::printf(
      "soak: portal logins per device per state change at most %s, %ld "
      "beyond one per change (%s)\n",
      report.get("most_per_change").text().c_str(), beyond,
      beyond == 0 ? "at most 1" : "MISSED 1");
  // One line for scripts that compare runs; -1: not known.
  std::printf(
      "soak: figures allocator=%s%s warm_kb=%ld end_kb=%ld growth=%+.1f "
      "peak_kb=%ld registry_kb=%ld heap_warm_kb=%ld heap_end_kb=%ld "
      "seconds=%.0f tenths_mb=%s\n",
      allocator.key().c_str(), o.trim ? "+trim" : "", figures.rss_warm,
      figures.rss_end, growth, figures.rss_peak, figures.registry,
      figures.heap_warm, figures.heap_end, seconds, tenths.c_str());
  std::fflush(stdout);
  if (portal_logins != logins) {
    std::printf("soak: the portal saw %ld logins, the log %ld\n", portal_logins,
                logins);
    return 1;
  }
  if (failures > 0) {
    std::printf("soak: %ld failure lines, the first: %s\n", failures,
                report.get("first_failure").text().c_str());
    return 1;
  }
  return events == o.events && beyond == 0 ? 0 : 1;
}

int soak(const Options& o) {
  const Allocator allocator;
  std::printf("soak: %d devices, %d runs, %d events; allocator %s%s\n",
              o.devices, o.runs, o.events, allocator.name().c_str(),
              o.trim ? ", malloc_trim(0) after each pull and each run" : "");
  std::fflush(stdout);
  if (!allocator.servesMalloc()) {
    std::printf("soak: %s is linked in but does not serve malloc\n",
                allocator.name().c_str());
    return 1;
  }
  if (o.trim && !allocator.glibc()) {
    std::printf("soak: --trim is glibc's\n");
    return 2;
  }
  Peers peers(o.host, o.devices);
  const int status = drive(o, allocator, peers);
  if (const int peers_status = peers.finish(); peers_status != 0) {
    std::printf("soak: the peers ended with status %d\n", peers_status);
    return 1;
  }
  return status;
}

}  // namespace
}  // namespace authsync

int main(int argc, char** argv) {
  authsync::Options o;
  const option options[] = {{"devices", required_argument, nullptr, 'd'},
                            {"runs", required_argument, nullptr, 'r'},
                            {"events", required_argument, nullptr, 'e'},
                            {"host", required_argument, nullptr, 'h'},
                            {"trim", no_argument, nullptr, 't'},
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
      case 'h':
        o.host = optarg;
        break;
      case 't':
        o.trim = true;
        break;
      default:
        return 2;
    }
  }
  return authsync::soak(o);
}
