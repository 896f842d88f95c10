// authsync_sim: plays the management service (its HTTP API and, through a
// broker, its device events), the router and the portal on loopback, with
// a scenario for the demo.
//
//   authsync_sim --host 127.0.19.1 --management-port 18080
//       --router-port 18081 --portal-port 18082 --broker-port 1883
//       --identifier demo-router --accounts 50
//
// The scenario, from the simulator's start:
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
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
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

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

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
  std::string kicked;
  for (const int64_t id : router.kicked()) kicked += " " + std::to_string(id);
  say("  router sessions kicked:" +
      (kicked.empty() ? std::string(" none") : kicked) + " (the session of " +
      dropped + ")");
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
