// authsync_sim: plays the management service (its HTTP API and, through a
// broker, its device events), the router and the portal on loopback, with
// a scenario for the demo, or many routers at once for the fleet bench.
//
//   authsync_sim --host 127.0.19.1 --management-port 18080
//       --router-port 18081 --portal-port 18082 --broker-port 1883
//       --identifier demo-router --accounts 50
//
// With --routers N it plays a fleet instead (see runFleet): N routers on
// the ports from --router-port upward, with the identifiers
// <identifier>-001 to <identifier>-N, the access keys <identifier>-001-key
// and so on, and --devices devices each (200 by default); the management
// service answers each identifier with its own list, and the portal tells
// the router whose device logged in. It runs until SIGINT or SIGTERM.
//
// The demo's scenario, from the simulator's start:
//   - every other account has its first device online at the router, a few
//     of them already authenticated; the portal tells the router about each
//     login, so later runs leave those devices alone;
//   - after 15 s a device event drops one online, authenticated MAC from an
//     account and adds a new one that is online;
//   - one account expires 30 s in; the portal ends its session then, and
//     since its device has left the registry, no run logs it in again.
// It ends after the first reconciliation that follows the expiry (or on
// SIGINT or SIGTERM) and prints what happened.
#include <date/date.h>
#include <date/tz.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json_read.h"
#include "testing/fake_management.h"
#include "testing/fake_portal.h"
#include "testing/fake_router.h"
#include "testing/mqtt_peers.h"

namespace {

using authsync::testing::Account;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string macOf(int account, int device) {
  char mac[32];
  std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", account, device);
  return mac;
}

// "YYYY-MM-DD hh:mm:ss" in Asia/Shanghai, as the management service sends.
std::string shanghaiTime(std::chrono::system_clock::time_point t) {
  const auto zone = date::locate_zone("Asia/Shanghai");
  return date::format(
      "%F %T", date::make_zoned(zone, date::floor<std::chrono::seconds>(t)));
}

std::vector<Account> demoAccounts(int count) {
  std::vector<Account> accounts;
  for (int i = 1; i <= count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "guest%02d", i);
    Account a{name,
              "pw-" + std::to_string(i * 7919 % 10000),
              "2099-12-31 23:59:59",
              {}};
    for (int d = 0; d <= i % 3; ++d) a.macs.push_back(macOf(i, d));
    accounts.push_back(std::move(a));
  }
  return accounts;
}

struct Options {
  std::string host = "127.0.0.1";
  int management_port = 18080;
  int router_port = 18081;
  int portal_port = 18082;
  int broker_port = 1883;
  std::string identifier = "demo-router";
  int accounts = 50;
  // Fleet: the number of routers (0: the demo's one router) and the devices
  // each holds.
  int routers = 0;
  int devices = 200;
};

Options parse(int argc, char** argv) {
  Options o;
  const option options[] = {
      {"host", required_argument, nullptr, 'h'},
      {"management-port", required_argument, nullptr, 'm'},
      {"router-port", required_argument, nullptr, 'r'},
      {"portal-port", required_argument, nullptr, 'p'},
      {"broker-port", required_argument, nullptr, 'b'},
      {"identifier", required_argument, nullptr, 'i'},
      {"accounts", required_argument, nullptr, 'a'},
      {"routers", required_argument, nullptr, 'n'},
      {"devices", required_argument, nullptr, 'd'},
      {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
    switch (c) {
      case 'h':
        o.host = optarg;
        break;
      case 'm':
        o.management_port = std::atoi(optarg);
        break;
      case 'r':
        o.router_port = std::atoi(optarg);
        break;
      case 'p':
        o.portal_port = std::atoi(optarg);
        break;
      case 'b':
        o.broker_port = std::atoi(optarg);
        break;
      case 'i':
        o.identifier = optarg;
        break;
      case 'a':
        o.accounts = std::atoi(optarg);
        break;
      case 'n':
        o.routers = std::atoi(optarg);
        break;
      case 'd':
        o.devices = std::atoi(optarg);
        break;
      default:
        std::exit(2);
    }
  }
  return o;
}

void say(const std::string& text) {
  std::printf("simulator: %s\n", text.c_str());
  std::fflush(stdout);
}

// The demo's scenario: one router, as the header tells.
int runDemo(const Options& o, sigset_t& signals) {
  const auto started = Steady::now();
  const auto expires_at = std::chrono::system_clock::now() + 30s;
  std::vector<Account> list = demoAccounts(o.accounts);
  Account& expiring = list.at(3);  // guest04, online from the start
  expiring.expired_at = shanghaiTime(expires_at);
  Account& changing = list.at(2);  // guest03: online and authenticated

  authsync::testing::FakeManagement management(o.host, o.management_port);
  authsync::testing::FakeRouter router(o.host, o.router_port);
  authsync::testing::FakePortal portal(o.host, o.portal_port, &router);

  // Every other account has its first device online; a few of those are
  // already authenticated. guest03 and guest04 are online too.
  std::vector<authsync::testing::LanHost> online;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i % 2 == 1 && i != 3) continue;
    const std::string ip = "192.168.10." + std::to_string(10 + i);
    online.push_back({list[i].macs[0], ip});
    if (i % 10 == 0 || i == 2)
      router.authenticate(list[i].name, list[i].macs[0], ip);
  }
  const std::string dropped = changing.macs[0];
  const std::string added = macOf(3, 9);
  online.push_back({added, "192.168.10.250"});
  router.setOnlineHosts(online);
  management.answerList(list);

  // Listing calls made after the account expired, to know when a run has
  // followed it.
  std::atomic<int> calls_after_expiry{0};
  router.setCallHook([&](int, const std::string& body, httplib::Response&) {
    if (std::chrono::system_clock::now() > expires_at + 1s &&
        body.find("monitor_lanip") != std::string::npos) {
      ++calls_after_expiry;
    }
    return false;
  });
  say("management service " + management.baseUrl() + " with " +
      std::to_string(list.size()) + " accounts; router " + router.endpoint() +
      " with " + std::to_string(online.size()) + " hosts online, " +
      std::to_string(router.sessions().size()) + " authenticated; portal " +
      portal.loginUrl());
  say(expiring.name + " expires at " + expiring.expired_at +
      " (Asia/Shanghai)");

  std::atomic<bool> stop{false};
  std::thread scenario([&] {
    std::this_thread::sleep_until(started + 15s);
    if (stop) return;
    Account event = changing;
    event.macs = {changing.macs.begin() + 1, changing.macs.end()};
    event.macs.push_back(added);
    changing.macs = event.macs;
    management.answerList(list);
    try {
      authsync::testing::MqttPeer publisher(o.host, o.broker_port,
                                            "management-service");
      say("device event: " + event.name + " drops " + dropped + " and adds " +
          added);
      publisher.publish("zlk_nas_events/" + o.identifier,
                        authsync::testing::accountJson(event));
      publisher.awaitPublished(5s);
    } catch (const std::exception& e) {
      say(std::string("cannot publish the device event: ") + e.what());
    }
    std::this_thread::sleep_until(started + 31s);
    // The portal ends the sessions of an account that has expired.
    std::vector<authsync::testing::PortalSession> kept;
    for (const auto& s : router.sessions()) {
      if (s.username != expiring.name) kept.push_back(s);
    }
    router.setSessions(kept);
    say(expiring.name + " has expired; the portal ended its session");
    // The scenario is over once a run has followed the expiry.
    while (!stop && calls_after_expiry == 0) std::this_thread::sleep_for(100ms);
    std::this_thread::sleep_for(2s);
    kill(getpid(), SIGTERM);
  });

  int signal = 0;
  sigwait(&signals, &signal);
  stop = true;
  scenario.join();

  // What happened.
  std::map<std::string, int> logins;
  std::map<std::string, int> logins_after_expiry;
  for (const auto& r : portal.logins()) {
    const size_t at = r.target.find("usrmac=");
    std::string mac = r.target.substr(at + 7, r.target.find('&', at) - at - 7);
    for (size_t p; (p = mac.find("%3A")) != std::string::npos;)
      mac.replace(p, 3, ":");
    ++logins[mac];
  }
  say("summary:");
  say("  device list pulls: " + std::to_string(management.requests().size()));
  say("  portal logins: " + std::to_string(portal.logins().size()) + " for " +
      std::to_string(logins.size()) + " devices, each once: " +
      (std::all_of(logins.begin(), logins.end(),
                   [](const auto& l) { return l.second == 1; })
           ? "yes"
           : "no"));
  const size_t kicked = router.kicked().size();
  say("  router sessions kicked: " + std::to_string(kicked) +
      (kicked == 1 ? " (the session of " + dropped + ")"
                   : " (one was due: the session of " + dropped + ")"));
  say("  " + added + " (added by the event) logged in: " +
      (logins.count(added) ? "yes" : "no"));
  say("  " + expiring.name + " (expired) logged in again after its expiry: " +
      (logins[expiring.macs[0]] > 1 ? "yes" : "no"));
  say("  the router holds " + std::to_string(router.sessions().size()) +
      " authenticated sessions, " + std::to_string(router.calls().size()) +
      " router calls and " + std::to_string(router.logins().size()) +
      " admin logins made");
  return 0;
}

// ---- The fleet ----

// An HTTP server that every router's instance talks to (the management
// service, the portal). An instance keeps its connection open, and the
// connection holds a worker while it is open, so there are enough workers
// for every instance at once.
class FleetServer {
 public:
  FleetServer(const std::string& host, int port, size_t workers) {
    server_.new_task_queue = [workers] {
      return new httplib::ThreadPool(workers);
    };
    server_.set_socket_options([](socket_t fd) {
      const int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    });
    server_.set_keep_alive_max_count(100000);
    if (!server_.bind_to_port(host, port)) {
      throw std::runtime_error("cannot bind " + host + ":" +
                               std::to_string(port));
    }
    url_ = "http://" + host + ":" + std::to_string(port);
  }
  // Stops the server before the state its handlers use goes.
  ~FleetServer() { stop(); }
  FleetServer(const FleetServer&) = delete;
  FleetServer& operator=(const FleetServer&) = delete;

  httplib::Server& http() { return server_; }
  const std::string& url() const { return url_; }
  void start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

 private:
  httplib::Server server_;
  std::string url_;
  std::thread thread_;
};

// The MAC of an account's device at a router: the router's number in the
// second and third byte, so the portal knows whose device it is.
std::string fleetMac(int router, int account, int device) {
  char mac[32];
  std::snprintf(mac, sizeof mac, "02:%02x:%02x:%02x:%02x:%02x",
                (router >> 8) & 0xff, router & 0xff, (account >> 8) & 0xff,
                account & 0xff, device & 0xff);
  return mac;
}

// The router's number in a MAC of fleetMac(), or -1.
int routerOfMac(const std::string& mac) {
  unsigned high = 0;
  unsigned low = 0;
  if (std::sscanf(mac.c_str(), "02:%2x:%2x:", &high, &low) != 2) return -1;
  return static_cast<int>(high << 8 | low);
}

// One router of the fleet, and what the management service holds for it.
struct FleetRouter {
  FleetRouter(const Options& o, int number)
      : index(number),
        identifier([&] {
          char suffix[16];
          std::snprintf(suffix, sizeof suffix, "-%03d", number + 1);
          return o.identifier + suffix;
        }()),
        access_key(identifier + "-key"),
        router(o.host, o.router_port + number) {}

  const int index;
  const std::string identifier;
  const std::string access_key;
  authsync::testing::FakeRouter router;
  std::atomic<int> pulls{0};
  // Online-host listings asked for: one per reconciliation run.
  std::atomic<int> runs{0};

  // Guarded by the fleet's mutex.
  std::vector<Account> accounts;
  // Per account: its one device online at the router.
  std::vector<authsync::testing::LanHost> hosts;
  // Per account: the number of its next new device.
  std::vector<int> next_device;
  std::string list_body;  // the answer to its device list pull
  std::optional<Steady::time_point> next_event;  // set by its first pull
  int events = 0;
};

// Fills a router's accounts, `devices` devices in all (one to three an
// account), with each account's first device online and every tenth
// account's already authenticated.
void fillRouter(FleetRouter& r, int devices) {
  for (int a = 0, left = devices; left > 0; ++a) {
    char name[32];
    std::snprintf(name, sizeof name, "guest%03d", a + 1);
    Account account{name,
                    "pw-" + std::to_string((r.index * 1000 + a) * 7919 % 10000),
                    "2099-12-31 23:59:59",
                    {}};
    const int count = std::min(left, 1 + (a + 1) % 3);
    for (int d = 0; d < count; ++d)
      account.macs.push_back(fleetMac(r.index, a, d));
    left -= count;
    const std::string ip =
        "10.0." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 2);
    r.hosts.push_back({account.macs[0], ip});
    if (a % 10 == 0) r.router.authenticate(account.name, account.macs[0], ip);
    r.next_device.push_back(3);
    r.accounts.push_back(std::move(account));
  }
  r.router.setOnlineHosts(r.hosts);
  r.list_body = authsync::testing::deviceListJson(r.accounts);
}

// The fleet's scenario: many routers, each with its own identifier, device
// list, router and device events, one management service, one broker, one
// portal. Each router's device event comes once a minute, the first 10 to
// 40 s after its first pull (the routers' events spread over the minute):
// an account's online device leaves (it is kicked) and a new one, online,
// takes its place (it is logged in). Runs until SIGINT or SIGTERM, then
// prints what happened.
int runFleet(const Options& o, sigset_t& signals) {
  using authsync::testing::deviceListJson;
  std::mutex mu;
  std::vector<std::unique_ptr<FleetRouter>> fleet;
  std::map<std::string, FleetRouter*> by_identifier;
  std::map<std::string, int> logins;  // per MAC; guarded by mu
  std::vector<std::string> added;     // by events; guarded by mu
  std::atomic<int> refused{0};
  std::atomic<int> strangers{0};  // portal logins for no router's MAC
  for (int i = 0; i < o.routers; ++i) {
    fleet.push_back(std::make_unique<FleetRouter>(o, i));
    FleetRouter& r = *fleet.back();
    r.router.server().keepRequests(false);
    r.router.setCallHook(
        [&r](int, const std::string& body, httplib::Response&) {
          if (body.find("monitor_lanip") != std::string::npos) ++r.runs;
          return false;
        });
    fillRouter(r, o.devices);
    by_identifier[r.identifier] = &r;
  }

  const size_t workers = 2 * static_cast<size_t>(o.routers) + 8;
  FleetServer management(o.host, o.management_port, workers);
  management.http().Get("/callback/client", [&](const httplib::Request& q,
                                                httplib::Response& answer) {
    const auto it = by_identifier.find(q.get_header_value("Identifier"));
    if (it == by_identifier.end() ||
        q.get_header_value("Access-Key") != it->second->access_key) {
      ++refused;
      answer.set_content(R"({"code":42207,"msg":"unknown router","data":[]})",
                         "application/json");
      return;
    }
    FleetRouter& r = *it->second;
    ++r.pulls;
    std::lock_guard lock(mu);
    if (!r.next_event) {
      r.next_event = Steady::now() + 10s + r.index * 30000ms / o.routers;
    }
    answer.set_content(r.list_body, "application/json");
  });
  FleetServer portal(o.host, o.portal_port, workers);
  portal.http().Get(
      "/webradius", [&](const httplib::Request& q, httplib::Response& answer) {
        const std::string mac = q.get_param_value("usrmac");
        const int index = routerOfMac(mac);
        if (index < 0 || index >= o.routers) {
          ++strangers;
        } else {
          // As a real portal does, it tells the device's router.
          fleet[static_cast<size_t>(index)]->router.authenticate(
              q.get_param_value("usrname"), mac, q.get_param_value("usrip"));
          std::lock_guard lock(mu);
          ++logins[mac];
        }
        answer.set_content("<html><body>Logged in</body></html>", "text/html");
      });
  management.start();
  portal.start();
  say("fleet of " + std::to_string(o.routers) + " routers, " +
      std::to_string(o.devices) + " devices each: identifiers " +
      fleet.front()->identifier + " to " + fleet.back()->identifier +
      " (access key: the identifier followed by -key), routers at " +
      fleet.front()->router.endpoint() + " to " +
      fleet.back()->router.endpoint() + "; management service " +
      management.url() + "; portal " + portal.url() + "/webradius");

  std::atomic<bool> stop{false};
  std::atomic<int> published{0};
  std::atomic<int> unpublished{0};
  std::thread events([&] {
    std::unique_ptr<authsync::testing::MqttPeer> publisher;
    try {
      publisher = std::make_unique<authsync::testing::MqttPeer>(
          o.host, o.broker_port, "management-service");
    } catch (const std::exception& e) {
      say(std::string("cannot publish device events: ") + e.what());
    }
    while (!stop) {
      std::this_thread::sleep_for(100ms);
      for (auto& fr : fleet) {
        FleetRouter& r = *fr;
        std::string payload;
        {
          std::lock_guard lock(mu);
          if (!r.next_event || Steady::now() < *r.next_event) continue;
          *r.next_event += 60s;
          const size_t a = static_cast<size_t>(r.events++) % r.accounts.size();
          Account& account = r.accounts[a];
          std::erase(account.macs, r.hosts[a].mac);
          r.hosts[a].mac =
              fleetMac(r.index, static_cast<int>(a), r.next_device[a]++);
          account.macs.push_back(r.hosts[a].mac);
          added.push_back(r.hosts[a].mac);
          r.router.setOnlineHosts(r.hosts);
          r.list_body = deviceListJson(r.accounts);
          payload = authsync::testing::accountJson(account);
        }
        if (!publisher) {
          ++unpublished;
          continue;
        }
        publisher->publish("zlk_nas_events/" + r.identifier, payload);
        ++published;
      }
      if (publisher && !publisher->awaitPublished(5s)) {
        say("a device event was not acknowledged by the broker within 5 s");
      }
    }
  });

  int signal = 0;
  sigwait(&signals, &signal);
  stop = true;
  events.join();
  management.stop();
  portal.stop();

  // What happened.
  int pulls = 0;
  int kicked = 0;
  int runs_min = std::numeric_limits<int>::max();
  int runs_max = 0;
  int runs = 0;
  for (const auto& r : fleet) {
    pulls += r->pulls;
    kicked += static_cast<int>(r->router.kicked().size());
    runs += r->runs;
    runs_min = std::min<int>(runs_min, r->runs);
    runs_max = std::max<int>(runs_max, r->runs);
  }
  int login_count = 0;
  int repeated = 0;
  for (const auto& [mac, count] : logins) {
    login_count += count;
    repeated += count > 1;
  }
  const int added_in = static_cast<int>(std::count_if(
      added.begin(), added.end(),
      [&](const std::string& mac) { return logins.count(mac) > 0; }));
  say("summary of the fleet:");
  say("  device list pulls: " + std::to_string(pulls) +
      " (refused: " + std::to_string(refused) + ")");
  say("  device events published: " + std::to_string(published) +
      (unpublished > 0 ? " (not published: " + std::to_string(unpublished) + ")"
                       : std::string()));
  say("  reconciliation runs seen by the routers: " + std::to_string(runs) +
      ", " + std::to_string(runs_min) + " to " + std::to_string(runs_max) +
      " a router");
  say("  router sessions kicked: " + std::to_string(kicked));
  say("  portal logins: " + std::to_string(login_count) + " for " +
      std::to_string(logins.size()) + " devices; devices logged in more " +
      "than once: " + std::to_string(repeated) +
      (strangers > 0 ? "; for no router's device: " + std::to_string(strangers)
                     : std::string()));
  say("  devices added by events and logged in: " + std::to_string(added_in) +
      " of " + std::to_string(added.size()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return o.routers > 0 ? runFleet(o, signals) : runDemo(o, signals);
}
