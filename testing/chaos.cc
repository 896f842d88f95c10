// The chaos run: the real executable, a real mosquitto broker and the fake
// management service, router and portal, for a given time, while accounts
// drop, gain and move devices and faults come at random from a printed seed:
// broker restarts and crashes (with and without persistence), the service
// killed and started again on its state folder, a slow or failing router or
// portal, failed pulls, syncs asked for. Once every fault has healed and one
// sync has run, it checks that no kick was lost, that every registered device
// online is logged in, that no run logged a device in twice, and that the
// service never ended by itself and kept its memory bounded.
//
//   authsync_chaos --executable build/test/app/authsync_loopback
//                  --host 127.0.18.1 [--seconds 90] [--seed 7] [--keep]
//
// Exits 0 when every check passed, 1 when one failed (the logs of the run
// are kept in a folder it names), 2 on a wrong command line or a setup that
// could not be made. One thread drives everything; the peers answer on
// threads of their own.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/broker.h"
#include "testing/broker_log.h"
#include "testing/eventually.h"
#include "testing/fake_management.h"
#include "testing/fake_portal.h"
#include "testing/fake_router.h"
#include "testing/mqtt_peers.h"
#include "testing/service_process.h"

namespace authsync::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The peers' ports on the host the executable was built with; the router's
// is any free one.
constexpr int kManagementPort = 18080;
constexpr int kPortalPort = 18082;
constexpr int kBrokerPort = 1883;
constexpr int kStatusPort = 18083;
constexpr const char* kIdentifier = "chaos-nas";
constexpr const char* kTopic = "zlk_nas_events/chaos-nas";
constexpr const char* kExpiry = "2099-01-01 00:00:00";

// The world: accounts, the devices they may list, and how often things
// happen in it.
constexpr size_t kAccounts = 8;
constexpr size_t kMacs = 48;
constexpr double kWithheldShare = 0.2;  // events only the list carries
// A resident set above this is a leak, not a busy moment: the service holds
// about 13 MB.
constexpr long kRssLimitKb = 64 * 1024;
// The service judges a broker connection lost within 3 s as a failed try,
// and waits longer before each next one: broker faults wait until the
// latest connection has lasted this long.
constexpr milliseconds kSettledConnection{3500};

// Faults, in the order their counts are printed.
enum Fault : size_t {
  kBrokerStop,       // SIGTERM: a persistent broker saves its sessions
  kBrokerKill,       // SIGKILL: connections cut, what was not saved is lost
  kBrokerFresh,      // a new broker, persistent or not: every session lost
  kServiceKill,      // SIGKILL, started again later on its state folder
  kSighup,           // a sync now
  kRouterSlow,       // calls answered after up to 1.5 s
  kRouterFailing,    // calls answered 500
  kPortalSlow,       // logins answered after up to 0.5 s
  kPortalFailing,    // logins answered 503, no session made
  kManagementHang,   // the list is not answered until the fault heals
  kManagementError,  // the list is answered 500
  kFaultCount,
};
constexpr std::array<const char*, kFaultCount> kFaultNames = {
    "broker-stop",    "broker-kill",     "broker-fresh",    "service-kill",
    "sighup",         "router-slow",     "router-failing",  "portal-slow",
    "portal-failing", "management-hang", "management-error"};

constexpr std::array<const char*, 4> kCheckNames = {
    "no session survives for a MAC its account no longer lists",
    "every registered device online has a session",
    "no device was logged in twice in one run",
    "the service never ended by itself, and its memory stayed bounded"};

bool isBrokerFault(size_t f) {
  return f == kBrokerStop || f == kBrokerKill || f == kBrokerFresh;
}

struct Options {
  std::string executable;
  std::string host;
  int seconds = 90;
  uint64_t seed = 0;
  std::string logs;  // empty: a fresh folder under /tmp
  bool keep = false;
  std::array<bool, kFaultCount> faults{};
};

void usage() {
  std::fprintf(
      stderr,
      "usage: authsync_chaos --executable PATH --host ADDRESS [--seconds N]\n"
      "                      [--seed S] [--logs DIR] [--keep] [--faults A,B]\n"
      "faults:");
  for (const char* name : kFaultNames) std::fprintf(stderr, " %s", name);
  std::fprintf(stderr, "\n");
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  o.faults.fill(true);
  o.seed = std::random_device{}();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--keep") {
      o.keep = true;
    } else if (!has_value) {
      return std::nullopt;
    } else if (arg == "--executable") {
      o.executable = argv[++i];
    } else if (arg == "--host") {
      o.host = argv[++i];
    } else if (arg == "--seconds") {
      o.seconds = std::atoi(argv[++i]);
    } else if (arg == "--seed") {
      o.seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--logs") {
      o.logs = argv[++i];
    } else if (arg == "--faults") {
      o.faults.fill(false);
      std::stringstream list(argv[++i]);
      for (std::string name; std::getline(list, name, ',');) {
        const auto at = std::find(kFaultNames.begin(), kFaultNames.end(), name);
        if (at == kFaultNames.end()) return std::nullopt;
        o.faults[static_cast<size_t>(at - kFaultNames.begin())] = true;
      }
    } else {
      return std::nullopt;
    }
  }
  // Peers on loopback only.
  if (o.executable.empty() || !o.host.starts_with("127.") || o.seconds < 10) {
    return std::nullopt;
  }
  return o;
}

// The text after `key` up to `end` (or the line's end) in `line`; empty when
// `key` is not there.
std::string field(std::string_view line, std::string_view key,
                  std::string_view end) {
  const size_t at = line.find(key);
  if (at == std::string_view::npos) return "";
  const size_t from = at + key.size();
  const size_t to = end.empty() ? std::string_view::npos : line.find(end, from);
  return std::string(line.substr(
      from, to == std::string_view::npos ? std::string_view::npos : to - from));
}

// VmRSS of `pid` in kB; 0 when it cannot be read.
long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

class Chaos {
 public:
  explicit Chaos(Options options);
  ~Chaos();
  // Runs the chaos, the final sync and the checks; returns the exit status.
  int run();

 private:
  using TimePoint = SteadyClock::time_point;

  // ---- the world ----
  std::vector<Account> list() const;
  void publishList();
  // One account change: a MAC dropped, added or moved, published as events
  // (some withheld) and in the list.
  void change();
  void publishEvent(const std::string& account, const std::string& mac);
  void toggleOnline();
  void setOnlineHosts();
  void note(const std::string& mac, const std::string& what);

  // ---- faults ----
  bool mayStart(size_t fault);
  void startFault(size_t fault);
  void healFault(size_t fault);
  // Heals the timed faults whose time has come (all of them with `all`),
  // brings the broker and the service back when due.
  void healDue(bool all);
  void startBroker(bool fresh, bool persistence);

  // ---- the service ----
  std::vector<std::string> environment();
  void startService();
  // Ends the current life: SIGKILL (by us), or it has ended already.
  void endLife(bool ended_by_itself);
  void analyseLife(const std::vector<std::string>& lines);
  void watchService();
  std::map<std::string, double> scrape();
  bool finalSync();

  // ---- reporting ----
  void log(const std::string& text);
  void violation(const std::string& text);
  double elapsed() const {
    return std::chrono::duration<double>(SteadyClock::now() - started_).count();
  }
  int uniform(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  void pause(milliseconds low, milliseconds high) {
    std::this_thread::sleep_for(milliseconds(uniform(
        static_cast<int>(low.count()), static_cast<int>(high.count()))));
  }
  // Checks the router's sessions against the final list; the failures of
  // each check, in the order of kCheckNames.
  std::array<int, 4> check();
  std::string historyOf(const std::string& mac);

  const Options options_;
  std::mt19937_64 rng_;
  const TimePoint started_ = SteadyClock::now();
  std::string folder_;
  std::string state_;
  std::ofstream driver_log_;

  // Peers. The router outlives the portal, which tells it of logins.
  FakeRouter router_;
  FakePortal portal_;
  FakeManagement management_;
  BrokerLog broker_log_;
  std::unique_ptr<MosquittoBroker> broker_;
  bool broker_persistent_ = true;
  std::unique_ptr<MqttPeer> publisher_;
  std::unique_ptr<ServiceProcess> service_;
  // Read on the router's threads.
  std::atomic<int> router_slow_ms_{0};

  // The truth: each account's MACs, and what the router lists online.
  std::vector<std::string> names_;
  std::vector<std::string> macs_;
  std::map<std::string, std::set<std::string>> accounts_;
  std::set<std::string> online_;
  std::map<std::string, std::vector<std::string>> history_;  // by MAC

  // Faults: when each active one heals.
  std::array<std::optional<TimePoint>, kFaultCount> until_{};
  std::array<int, kFaultCount> fault_counts_{};
  std::optional<TimePoint> broker_down_until_;
  size_t broker_down_kind_ = kBrokerKill;
  std::optional<TimePoint> service_down_until_;

  // The current life of the service.
  int lives_ = 0;
  TimePoint life_started_{};
  size_t connects_seen_ = 0;
  TimePoint connected_at_{};
  // Connections seen when the broker last came back: a later one is the
  // service's connection to this broker.
  size_t connects_at_broker_start_ = 0;
  bool connect_overdue_reported_ = false;

  // Counts.
  int changes_drop_ = 0, changes_add_ = 0, changes_move_ = 0;
  int events_published_ = 0, events_withheld_ = 0, events_broker_down_ = 0;
  int events_unacknowledged_ = 0;
  int seq_ = 0;
  int online_toggles_ = 0;
  long max_rss_kb_ = 0;
  struct LifeTotals {
    size_t kick_lines = 0, auth_lines = 0, auth_errors = 0, events = 0,
           runs = 0, pulls_synced = 0, pulls_failed = 0, withheld = 0;
  } totals_;
  std::map<std::string, double> metric_totals_;
  std::vector<std::string> violations_;
  int login_violations_ = 0, service_violations_ = 0;
  // Surviving sessions whose kick the service logged after their last
  // login, and those it never logged a kick for.
  int survived_kick_ = 0, never_kicked_ = 0;
};

Chaos::Chaos(Options options)
    : options_(std::move(options)),
      rng_(options_.seed),
      router_(options_.host, 0),
      portal_(options_.host, kPortalPort, &router_),
      management_(options_.host, kManagementPort) {
  if (options_.logs.empty()) {
    char folder[] = "/tmp/authsync-chaos-XXXXXX";
    if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp");
    folder_ = folder;
  } else {
    folder_ = options_.logs;
    std::filesystem::create_directories(folder_);
  }
  state_ = folder_ + "/state";
  std::filesystem::create_directories(state_);
  driver_log_.open(folder_ + "/driver.log");
  // Long runs: the peers count requests but keep none.
  router_.server().keepRequests(false);
  portal_.server().keepRequests(false);
  management_.server().keepRequests(false);
  router_.setCallHook([this](int, const std::string&, httplib::Response&) {
    // A slow router: the pause is what this fault is.
    if (const int most = router_slow_ms_.load(); most > 0) {
      thread_local std::minstd_rand pace(static_cast<unsigned>(
          std::hash<std::thread::id>{}(std::this_thread::get_id())));
      std::this_thread::sleep_for(
          milliseconds(std::uniform_int_distribution<int>(50, most)(pace)));
    }
    return false;
  });

  for (size_t i = 0; i < kAccounts; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "acct%02zu", i);
    names_.push_back(name);
    accounts_[name];
  }
  for (size_t i = 0; i < kMacs; ++i) {
    char mac[24];
    std::snprintf(mac, sizeof mac, "02:00:00:00:0a:%02zx", i);
    macs_.push_back(mac);
    // Three in four are registered, three in five online.
    if (chance(0.75)) {
      const std::string& name = names_[static_cast<size_t>(
          uniform(0, static_cast<int>(kAccounts) - 1))];
      accounts_[name].insert(mac);
      note(mac, "listed by " + name + " at the start");
    }
    if (chance(0.6)) online_.insert(mac);
  }
  publishList();
  setOnlineHosts();
  startBroker(/*fresh=*/true, /*persistence=*/true);
}

Chaos::~Chaos() {
  service_.reset();
  publisher_.reset();
  broker_.reset();
}

// ---- the world ----

std::vector<Account> Chaos::list() const {
  std::vector<Account> out;
  for (const auto& [name, macs] : accounts_) {
    out.push_back({name, "pw-" + name, kExpiry, {macs.begin(), macs.end()}});
  }
  return out;
}

void Chaos::publishList() {
  // A failing management service answers its error until it heals.
  if (!until_[kManagementError]) management_.answerList(list());
}

void Chaos::note(const std::string& mac, const std::string& what) {
  // As the service's lines begin (TZ= gives it UTC), to the millisecond.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char at[48];
  const size_t n = std::strftime(at, sizeof at, "%Y/%m/%d %H:%M:%S", &utc);
  std::snprintf(at + n, sizeof at - n, ".%03d driver: ",
                static_cast<int>(std::chrono::duration_cast<milliseconds>(
                                     now.time_since_epoch())
                                     .count() %
                                 1000));
  history_[mac].push_back(at + what);
}

void Chaos::change() {
  std::vector<std::string> listed;
  for (const auto& [name, macs] : accounts_) {
    for (const std::string& mac : macs) listed.push_back(mac);
  }
  std::vector<std::string> free;
  for (const std::string& mac : macs_) {
    if (std::find(listed.begin(), listed.end(), mac) == listed.end())
      free.push_back(mac);
  }
  const auto owner = [&](const std::string& mac) {
    for (const auto& [name, macs] : accounts_) {
      if (macs.contains(mac)) return name;
    }
    return std::string();
  };
  const auto anyName = [&] {
    return names_[static_cast<size_t>(
        uniform(0, static_cast<int>(names_.size()) - 1))];
  };
  const int kind = free.empty() ? uniform(0, 1) * 2 : uniform(0, 2);
  std::vector<std::string> touched;
  std::string mac;
  if (kind == 1 || listed.empty()) {  // add
    mac = free[static_cast<size_t>(
        uniform(0, static_cast<int>(free.size()) - 1))];
    const std::string name = anyName();
    accounts_[name].insert(mac);
    touched = {name};
    ++changes_add_;
    note(mac, "added to " + name);
    log("change: " + mac + " added to " + name);
  } else {
    mac = listed[static_cast<size_t>(
        uniform(0, static_cast<int>(listed.size()) - 1))];
    const std::string from = owner(mac);
    accounts_[from].erase(mac);
    touched = {from};
    if (kind == 0) {  // drop
      ++changes_drop_;
      note(mac, "dropped by " + from);
      log("change: " + mac + " dropped by " + from);
    } else {  // move
      std::string to = anyName();
      while (to == from) to = anyName();
      accounts_[to].insert(mac);
      touched.push_back(to);
      ++changes_move_;
      note(mac, "moved from " + from + " to " + to);
      log("change: " + mac + " moved from " + from + " to " + to);
    }
  }
  publishList();
  // The management service tells of each account it changed, in no set
  // order.
  std::shuffle(touched.begin(), touched.end(), rng_);
  for (const std::string& name : touched) publishEvent(name, mac);
}

void Chaos::publishEvent(const std::string& account, const std::string& mac) {
  const int seq = ++seq_;
  std::string what;
  if (broker_down_until_) {
    ++events_broker_down_;
    what = "event " + std::to_string(seq) + " for " + account +
           " lost: the broker is down";
  } else if (chance(kWithheldShare)) {
    ++events_withheld_;
    what = "event " + std::to_string(seq) + " for " + account + " withheld";
  } else {
    Account a{account,
              "pw-" + account,
              kExpiry,
              {accounts_[account].begin(), accounts_[account].end()}};
    std::string payload = accountJson(a);
    payload.insert(payload.size() - 1,
                   ",\"seq\":\"c" + std::to_string(seq) + "\"");
    publisher_->publish(kTopic, payload);
    if (!publisher_->awaitPublished(5s)) ++events_unacknowledged_;
    ++events_published_;
    what = "event " + std::to_string(seq) + " for " + account + " published";
  }
  std::string macs;
  for (const std::string& m : accounts_[account]) macs += " " + m;
  log(what + ": [" + macs + " ]");
  note(mac, what);
}

void Chaos::toggleOnline() {
  const int flips = uniform(1, 3);
  for (int i = 0; i < flips; ++i) {
    const std::string& mac = macs_[static_cast<size_t>(
        uniform(0, static_cast<int>(macs_.size()) - 1))];
    if (online_.erase(mac) == 0) online_.insert(mac);
  }
  ++online_toggles_;
  setOnlineHosts();
}

void Chaos::setOnlineHosts() {
  std::vector<LanHost> hosts;
  for (size_t i = 0; i < macs_.size(); ++i) {
    if (online_.contains(macs_[i]))
      hosts.push_back({macs_[i], "192.168.10." + std::to_string(10 + i)});
  }
  router_.setOnlineHosts(std::move(hosts));
}

// ---- faults ----

bool Chaos::mayStart(size_t fault) {
  if (!options_.faults[fault] || until_[fault]) return false;
  const bool service_up = service_ && !service_down_until_;
  // Connected to the broker as it is now, for long enough that losing the
  // connection is no failed try.
  const bool settled = service_up &&
                       connects_seen_ > connects_at_broker_start_ &&
                       SteadyClock::now() - connected_at_ >= kSettledConnection;
  if (isBrokerFault(fault)) {
    // A first connection that fails ends the service: none while it starts.
    return !broker_down_until_ && (!service_up || settled);
  }
  if (fault == kServiceKill) return service_up;
  // Before its signal handling is set up, a SIGHUP would end it.
  if (fault == kSighup) return service_up && connects_seen_ > 0;
  return true;
}

void Chaos::startFault(size_t fault) {
  ++fault_counts_[fault];
  const auto now = SteadyClock::now();
  const milliseconds length(uniform(1000, 6000));
  std::string detail;
  switch (fault) {
    case kBrokerStop:
    case kBrokerKill:
    case kBrokerFresh: {
      const milliseconds down(uniform(200, 3000));
      broker_down_until_ = now + down;
      broker_down_kind_ = fault;
      publisher_.reset();
      if (fault == kBrokerStop) {
        broker_->stop();
      } else {
        broker_->kill();
      }
      detail = "down for " + std::to_string(down.count()) + " ms" +
               (broker_persistent_ ? " (persistent)" : " (not persistent)");
      break;
    }
    case kServiceKill: {
      const milliseconds down(uniform(0, 4000));
      endLife(/*ended_by_itself=*/false);
      service_down_until_ = now + down;
      detail = "down for " + std::to_string(down.count()) + " ms";
      break;
    }
    case kSighup:
      service_->kill(SIGHUP);
      break;
    case kRouterSlow:
      router_slow_ms_ = 1500;
      break;
    case kRouterFailing:
      router_.setCallAnswer(
          std::make_pair(500, std::string("<html>router busy</html>")));
      break;
    case kPortalSlow:
      portal_.answerAfter(milliseconds(uniform(100, 500)));
      break;
    case kPortalFailing:
      portal_.refuse(true);
      break;
    case kManagementHang:
      management_.hang(true);
      break;
    case kManagementError:
      management_.answer(500, "<html>internal error</html>", "text/html");
      break;
    default:
      break;
  }
  if (fault >= kRouterSlow) {
    until_[fault] = now + length;
    detail = "for " + std::to_string(length.count()) + " ms";
  }
  log(std::string("fault: ") + kFaultNames[fault] + " " + detail);
}

void Chaos::healFault(size_t fault) {
  until_[fault].reset();
  switch (fault) {
    case kRouterSlow:
      router_slow_ms_ = 0;
      break;
    case kRouterFailing:
      router_.setCallAnswer(std::nullopt);
      break;
    case kPortalSlow:
      portal_.answerAfter(0ms);
      break;
    case kPortalFailing:
      portal_.refuse(false);
      break;
    case kManagementHang:
      management_.hang(false);
      management_.release();
      break;
    case kManagementError:
      publishList();
      break;
    default:
      break;
  }
  log(std::string("healed: ") + kFaultNames[fault]);
}

void Chaos::startBroker(bool fresh, bool persistence) {
  if (fresh) {
    broker_.reset();
    broker_persistent_ = persistence;
    broker_ = std::make_unique<MosquittoBroker>(
        MosquittoBroker::Options{.host = options_.host,
                                 .port = kBrokerPort,
                                 .persistence = persistence,
                                 .log_file = broker_log_.path()});
  } else {
    broker_->start();
  }
  publisher_ = std::make_unique<MqttPeer>(options_.host, kBrokerPort,
                                          "chaos-management");
  connects_at_broker_start_ = connects_seen_;
}

void Chaos::healDue(bool all) {
  const auto now = SteadyClock::now();
  for (size_t f = 0; f < kFaultCount; ++f) {
    if (until_[f] && (all || now >= *until_[f])) healFault(f);
  }
  if (broker_down_until_ && (all || now >= *broker_down_until_)) {
    const bool fresh = broker_down_kind_ == kBrokerFresh;
    const bool persistence = fresh ? chance(0.5) : broker_persistent_;
    startBroker(fresh, persistence);
    broker_down_until_.reset();
    log(std::string("healed: broker up again") +
        (fresh ? (persistence ? ", a fresh persistent one"
                              : ", a fresh one without persistence")
               : ""));
  }
  // A service started while the broker is down would end at once.
  if (service_down_until_ && !broker_down_until_ &&
      (all || now >= *service_down_until_)) {
    service_down_until_.reset();
    startService();
  }
}

// ---- the service ----

std::vector<std::string> Chaos::environment() {
  return {
      "ZLK_NAS_IDENTIFIER=" + std::string(kIdentifier),
      "ZLK_NAS_ACCESS_KEY=chaos-key",
      "NAS_HTTP_ENDPOINT=" + router_.endpoint(),
      "NAS_HTTP_USERNAME=admin",
      "NAS_HTTP_PASSWORD=chaos-router-pw",
      "EXECUTE_INTERVAL_MIN=",
      "AUTHSYNC_RECONCILE_INTERVAL=5s",
      "AUTHSYNC_STATE_DIRECTORY=" + state_,
      "AUTHSYNC_PULL_KICK_LIMIT=100000",
      "AUTHSYNC_STATUS_LISTEN=" + options_.host + ":" +
          std::to_string(kStatusPort),
      "AUTHSYNC_PORTAL_LOGINS_IN_FLIGHT=" + std::to_string(chance(0.5) ? 1 : 4),
      "TZ="};
}

void Chaos::startService() {
  ++lives_;
  const std::vector<std::string> env = environment();
  service_ = std::make_unique<ServiceProcess>(options_.executable, env);
  life_started_ = SteadyClock::now();
  connects_seen_ = 0;
  connects_at_broker_start_ = 0;
  connect_overdue_reported_ = false;
  log("service: life " + std::to_string(lives_) + " started (pid " +
      std::to_string(service_->pid()) + ", " + env[10] + ")");
}

std::map<std::string, double> Chaos::scrape() {
  std::map<std::string, double> out;
  httplib::Client client(options_.host, kStatusPort);
  client.set_connection_timeout(1s);
  client.set_read_timeout(2s);
  const auto got = client.Get("/metrics");
  if (!got || got->status != 200) return out;
  std::istringstream text(got->body);
  for (std::string line; std::getline(text, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = std::atof(line.c_str() + space + 1);
  }
  return out;
}

void Chaos::endLife(bool ended_by_itself) {
  if (!service_) return;
  if (!ended_by_itself) {
    // The counters of this life, as near its end as can be.
    for (const auto& [name, value] : scrape()) {
      if (name.starts_with("authsync_kicks_total") ||
          name.starts_with("authsync_events_total") ||
          name.starts_with("authsync_portal_logins_total") ||
          name.starts_with("authsync_pulls_total")) {
        metric_totals_[name] += value;
      }
    }
    service_->kill(SIGKILL);
  }
  const std::optional<int> status = service_->awaitExit(10s);
  const std::vector<std::string> lines = service_->lines();
  {
    std::ofstream out(folder_ + "/service-" + std::to_string(lives_) + ".log");
    out << service_->output();
  }
  analyseLife(lines);
  if (ended_by_itself) {
    ++service_violations_;
    violation("life " + std::to_string(lives_) + " ended by itself (" +
              (status ? "exit status " + std::to_string(*status)
                      : std::string("a signal")) +
              "); its last line: " + (lines.empty() ? "" : lines.back()));
  }
  log("service: life " + std::to_string(lives_) +
      (ended_by_itself ? " ended by itself" : " killed (SIGKILL)"));
  service_.reset();
}

void Chaos::analyseLife(const std::vector<std::string>& lines) {
  // Logins per MAC within one run: a run ends with its Complete line, and
  // runs go one at a time.
  std::map<std::string, std::vector<std::string>> run;
  size_t runs = 0;
  for (const std::string& line : lines) {
    if (line.find("[local][200]Complete Check Auth Status") !=
        std::string::npos) {
      ++runs;
      run.clear();
      continue;
    }
    std::string mac;
    if (line.find("[local][200]Auth User: ") != std::string::npos) {
      ++totals_.auth_lines;
      mac = field(line, ", Mac: ", ", IP: ");
    } else if (line.find("[local][500]Auth Request Error, User: ") !=
               std::string::npos) {
      ++totals_.auth_errors;
      mac = field(line, ", Mac: ", ", IP: ");
    } else if (line.find("[local][200]Kick User: ") != std::string::npos) {
      ++totals_.kick_lines;
      history_[field(line, ", Mac: ", "")].push_back(
          line + "  (life " + std::to_string(lives_) + ")");
    } else if (line.find("[mqtt][200]received msg: ") != std::string::npos) {
      ++totals_.events;
    } else if (line.find("[local][200]Sync Mac To DB") != std::string::npos) {
      ++totals_.pulls_synced;
    } else if (line.find("Fetch Users Error") != std::string::npos ||
               line.find("[zelkora][500]Fetch Users") != std::string::npos) {
      ++totals_.pulls_failed;
    } else if (line.find("Pull Kicks Withheld") != std::string::npos) {
      ++totals_.withheld;
    }
    if (mac.empty()) continue;
    history_[mac].push_back(line + "  (life " + std::to_string(lives_) + ")");
    std::vector<std::string>& seen = run[mac];
    seen.push_back(line);
    if (seen.size() == 2) {
      ++login_violations_;
      violation("life " + std::to_string(lives_) + ", run " +
                std::to_string(runs + 1) + ": " + mac +
                " logged in twice in one run:\n    " + seen[0] + "\n    " +
                seen[1]);
    }
  }
  totals_.runs += runs;
}

void Chaos::watchService() {
  if (!service_) return;
  if (!service_->running()) {
    endLife(/*ended_by_itself=*/true);
    // Started again, as its service manager would, once the broker is up.
    service_down_until_ = SteadyClock::now();
    return;
  }
  const long rss = residentKb(service_->pid());
  max_rss_kb_ = std::max(max_rss_kb_, rss);
  const size_t connects = service_->countLines("[mqtt][200]Connected");
  if (connects > connects_seen_) {
    connects_seen_ = connects;
    connected_at_ = SteadyClock::now();
  }
  if (connects_seen_ == 0 && !connect_overdue_reported_ &&
      SteadyClock::now() - life_started_ > 60s) {
    connect_overdue_reported_ = true;
    ++service_violations_;
    violation("life " + std::to_string(lives_) +
              " has not connected to the broker within 60 s");
  }
}

bool Chaos::finalSync() {
  // Events the broker still holds for the service come before a marker
  // published now: once the service has handled a marker, it has handled
  // them. A marker published while the service is not connected to a
  // broker that kept no session is lost, so markers go until one arrives.
  bool marked = false;
  for (int i = 0; i < 30 && !marked; ++i) {
    watchService();
    if (!service_) healDue(/*all=*/true);
    const std::string seq = "marker-" + std::to_string(i);
    publisher_->publish(
        kTopic, R"({"name":"chaos-marker","mac":[],"seq":")" + seq + "\"}");
    (void)publisher_->awaitPublished(5s);
    marked = service_->awaitLine(seq, 2s);
  }
  if (!marked) {
    violation("the service handled no marker event within 60 s of the heal");
    return false;
  }
  log("final: the service has handled every event the broker held");

  for (int attempt = 0; attempt < 3; ++attempt) {
    const size_t from = service_->lines().size();
    service_->kill(SIGHUP);
    log("final: SIGHUP");
    // The sync's pull: a "Sync Mac To DB" after the sync's own line.
    const auto synced = [&] {
      const std::vector<std::string> lines = service_->lines();
      bool asked = false;
      for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find("Sync Asked For (SIGHUP)") != std::string::npos)
          asked = true;
        if (asked &&
            lines[i].find("[local][200]Sync Mac To DB") != std::string::npos)
          return true;
      }
      return false;
    };
    bool pulled = false;
    for (int i = 0; i < 200 && !(pulled = synced()); ++i) {
      (void)service_->awaitLines(
          "Sync Mac To DB", service_->countLines("Sync Mac To DB") + 1, 100ms);
    }
    if (!pulled) continue;
    // The pull's kicks are done when no pull is in progress; the run in
    // progress then ends, and the one after it started after the pull.
    (void)testing::eventually(
        [&] {
          const auto metrics = scrape();
          const auto at = metrics.find("authsync_pulls_in_progress");
          return at != metrics.end() && at->second == 0;
        },
        10s);
    const size_t runs = service_->countLines("Complete Check Auth Status");
    if (service_->awaitLines("Complete Check Auth Status", runs + 2, 30s)) {
      log("final: the sync's pull and the run after it are done");
      return true;
    }
  }
  violation("the final sync did not complete (a pull, then a run)");
  return false;
}

// ---- reporting ----

void Chaos::log(const std::string& text) {
  char at[32];
  std::snprintf(at, sizeof at, "%9.3f ", elapsed());
  driver_log_ << at << text << '\n';
  driver_log_.flush();
}

void Chaos::violation(const std::string& text) {
  violations_.push_back(text);
  log("VIOLATION: " + text);
}

int Chaos::run() {
  std::printf("chaos: seed %llu, %d s, logs in %s\n",
              static_cast<unsigned long long>(options_.seed), options_.seconds,
              folder_.c_str());
  std::fflush(stdout);
  startService();

  const auto deadline = started_ + std::chrono::seconds(options_.seconds);
  // Bounded by time, and by count as well.
  const long max_steps = options_.seconds * 50L;
  for (long step = 0; step < max_steps && SteadyClock::now() < deadline;
       ++step) {
    healDue(/*all=*/false);
    watchService();
    const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (r < 0.45) {
      change();
    } else if (r < 0.60) {
      toggleOnline();
    } else if (r < 0.67) {
      const size_t fault = static_cast<size_t>(uniform(0, kFaultCount - 1));
      if (mayStart(fault)) startFault(fault);
    }
    // The time between changes and faults.
    pause(50ms, 350ms);
  }

  log("heal: every fault ends");
  healDue(/*all=*/true);
  if (!service_) startService();
  // A service started just now: its broker connection first.
  if (!service_->awaitLine("[mqtt][200]Connected", 30s)) {
    violation("the service did not connect to the broker after the heal");
  }
  const bool synced = finalSync();
  watchService();
  for (const auto& [name, value] : scrape()) {
    if (name.starts_with("authsync_kicks_total") ||
        name.starts_with("authsync_events_total") ||
        name.starts_with("authsync_portal_logins_total") ||
        name.starts_with("authsync_pulls_total")) {
      metric_totals_[name] += value;
    }
  }
  // Ended here, so that its lines are looked at with the others and the
  // router's sessions stay as the sync left them.
  endLife(/*ended_by_itself=*/false);
  std::array<int, 4> failures{};
  if (synced) failures = check();
  failures[3] += service_violations_;
  failures[2] += login_violations_;
  std::error_code ignored;
  std::filesystem::copy_file(broker_log_.path(), folder_ + "/broker.log",
                             std::filesystem::copy_options::overwrite_existing,
                             ignored);

  // ---- counts ----
  std::printf("chaos: %.0f s, %d service lives\n", elapsed(), lives_);
  std::printf(
      "  changes: %d (%d dropped, %d added, %d moved); online changes: %d\n",
      changes_drop_ + changes_add_ + changes_move_, changes_drop_, changes_add_,
      changes_move_, online_toggles_);
  std::printf(
      "  events: %d published, %d withheld, %d lost with the broker down"
      "%s; %zu received (markers included)\n",
      events_published_, events_withheld_, events_broker_down_,
      events_unacknowledged_ > 0
          ? (", " + std::to_string(events_unacknowledged_) + " unacknowledged")
                .c_str()
          : "",
      totals_.events);
  std::printf("  faults:");
  for (size_t f = 0; f < kFaultCount; ++f) {
    std::printf(" %s %d%s", kFaultNames[f], fault_counts_[f],
                f + 1 < kFaultCount ? "," : "\n");
  }
  const auto metric = [&](const std::string& name) {
    const auto at = metric_totals_.find(name);
    return at == metric_totals_.end() ? 0.0 : at->second;
  };
  std::printf(
      "  kicks: %zu Kick User lines; kick requests (from /metrics, the "
      "lives' last scrapes) by cause: event %.0f, pull %.0f; sessions the "
      "router ended: %zu\n",
      totals_.kick_lines, metric(R"(authsync_kicks_total{cause="event"})"),
      metric(R"(authsync_kicks_total{cause="pull"})"), router_.kicked().size());
  std::printf(
      "  pulls: %zu synced, %zu failed, %zu kicks withheld; runs: %zu; "
      "portal logins: %zu lines answered, %zu failed, %zu at the portal\n",
      totals_.pulls_synced, totals_.pulls_failed, totals_.withheld,
      totals_.runs, totals_.auth_lines, totals_.auth_errors,
      portal_.server().requestCount());
  std::printf("  most resident memory: %.1f MB (limit %.0f MB)\n",
              static_cast<double>(max_rss_kb_) / 1024,
              static_cast<double>(kRssLimitKb) / 1024);
  std::printf("  violations: %zu\n", violations_.size());
  for (const std::string& v : violations_) std::printf("  - %s\n", v.c_str());
  if (!synced) {
    std::printf("chaos: the final sync did not complete: nothing checked\n");
  }
  int passed = 0;
  for (size_t i = 0; i < failures.size(); ++i) {
    const bool ok = synced && failures[i] == 0;
    std::printf("chaos: %s: %s (%d violations)\n", ok ? "PASS" : "FAIL",
                kCheckNames[i], failures[i]);
    if (ok) ++passed;
  }
  if (survived_kick_ + never_kicked_ > 0) {
    std::printf(
        "chaos:   surviving sessions: %d outlived a kick the service logged, "
        "%d had no kick logged after their login\n",
        survived_kick_, never_kicked_);
  }

  const bool all_passed = violations_.empty() && synced;
  if (!all_passed || options_.keep) {
    std::printf("chaos: logs kept in %s (seed %llu)\n", folder_.c_str(),
                static_cast<unsigned long long>(options_.seed));
  } else {
    driver_log_.close();
    std::filesystem::remove_all(folder_, ignored);
  }
  std::printf("chaos: %d passed, %zu failed\n", passed,
              failures.size() - static_cast<size_t>(passed));
  return all_passed ? 0 : 1;
}

std::string Chaos::historyOf(const std::string& mac) {
  std::vector<std::string> h = history_[mac];
  // By time: the first 19 characters of each are its date and second.
  std::stable_sort(h.begin(), h.end(),
                   [](const std::string& a, const std::string& b) {
                     return a.compare(0, 19, b, 0, 19) < 0;
                   });
  std::string out;
  // The latest entries tell the story.
  for (size_t i = h.size() > 25 ? h.size() - 25 : 0; i < h.size(); ++i) {
    out += "\n      " + h[i];
  }
  return out;
}

std::array<int, 4> Chaos::check() {
  std::array<int, 4> failures{};
  const std::vector<PortalSession> sessions = router_.sessions();
  std::set<std::string> authenticated;
  for (const PortalSession& s : sessions) {
    authenticated.insert(s.mac);
    const auto account = accounts_.find(s.username);
    if (account == accounts_.end()) {
      ++failures[0];
      violation("session " + std::to_string(s.id) + " of " + s.mac +
                " is under " + s.username + ", no account of the list");
    } else if (!account->second.contains(s.mac)) {
      ++failures[0];
      // Whether the service meant to kick it: a Kick User line for this
      // account and MAC after the session's last login under it.
      bool kicked_after_login = false;
      for (const std::string& line : history_[s.mac]) {
        if (line.find("Auth User: " + s.username + ", Mac: " + s.mac) !=
            std::string::npos) {
          kicked_after_login = false;
        } else if (line.find("Kick User: " + s.username + ", Mac: " + s.mac) !=
                   std::string::npos) {
          kicked_after_login = true;
        }
      }
      ++(kicked_after_login ? survived_kick_ : never_kicked_);
      violation("session " + std::to_string(s.id) + " of " + s.mac + " under " +
                s.username + " survives: " + s.username +
                " no longer lists it; " +
                (kicked_after_login
                     ? "the service logged its kick after its last login"
                     : "no kick was logged after its last login") +
                historyOf(s.mac));
    }
  }
  for (const auto& [name, macs] : accounts_) {
    for (const std::string& mac : macs) {
      if (online_.contains(mac) && !authenticated.contains(mac)) {
        ++failures[1];
        violation(mac + " of " + name +
                  " is online and registered, but has no session" +
                  historyOf(mac));
      }
    }
  }
  if (max_rss_kb_ > kRssLimitKb) {
    ++failures[3];
    violation("resident memory reached " + std::to_string(max_rss_kb_) + " kB");
  }
  return failures;
}

}  // namespace
}  // namespace authsync::testing

int main(int argc, char** argv) {
  const auto options = authsync::testing::parseOptions(argc, argv);
  if (!options) {
    authsync::testing::usage();
    return 2;
  }
  // The peers write to closed connections now and then.
  signal(SIGPIPE, SIG_IGN);
  try {
    authsync::testing::Chaos chaos(*options);
    return chaos.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "chaos: %s\n", e.what());
    return 2;
  }
}
