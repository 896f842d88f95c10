// authsync_sim: plays the management service, the router and the portal on
// loopback for the demo.
//
//   authsync_sim --host 127.0.19.1 --management-port 18080
//       --router-port 18081 --portal-port 18082 --accounts 50
//
// Some of the accounts' devices are online at the router, a few of them
// already authenticated; the portal tells the router about each login, so
// the next reconciliation leaves those devices alone. Runs until SIGINT or
// SIGTERM, then prints what the router holds.
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/fake_management.h"
#include "testing/fake_portal.h"
#include "testing/fake_router.h"

namespace {

using authsync::testing::Account;

std::vector<Account> demoAccounts(int count) {
  std::vector<Account> accounts;
  for (int i = 1; i <= count; ++i) {
    Account a;
    char name[32];
    std::snprintf(name, sizeof name, "guest%02d", i);
    a.name = name;
    a.password = "pw-" + std::to_string(i * 7919 % 10000);
    a.expired_at = "2099-12-31 23:59:59";
    for (int d = 0; d <= i % 3; ++d) {
      char mac[32];
      std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i, d);
      a.macs.push_back(mac);
    }
    accounts.push_back(std::move(a));
  }
  return accounts;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int management_port = 18080;
  int router_port = 18081;
  int portal_port = 18082;
  int accounts = 50;
  const option options[] = {
      {"host", required_argument, nullptr, 'h'},
      {"management-port", required_argument, nullptr, 'm'},
      {"router-port", required_argument, nullptr, 'r'},
      {"portal-port", required_argument, nullptr, 'p'},
      {"accounts", required_argument, nullptr, 'a'},
      {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
    switch (c) {
      case 'h':
        host = optarg;
        break;
      case 'm':
        management_port = std::atoi(optarg);
        break;
      case 'r':
        router_port = std::atoi(optarg);
        break;
      case 'p':
        portal_port = std::atoi(optarg);
        break;
      case 'a':
        accounts = std::atoi(optarg);
        break;
      default:
        return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  const std::vector<Account> list = demoAccounts(accounts);
  authsync::testing::FakeManagement management(host, management_port);
  management.answerList(list);
  authsync::testing::FakeRouter router(host, router_port);
  authsync::testing::FakePortal portal(host, portal_port, &router);

  // Every other account has its first device online; every fifth of those
  // is already authenticated.
  std::vector<authsync::testing::LanHost> online;
  for (size_t i = 0; i < list.size(); i += 2) {
    const std::string ip = "192.168.10." + std::to_string(10 + i);
    online.push_back({list[i].macs[0], ip});
    if (i % 10 == 0) router.authenticate(list[i].name, list[i].macs[0], ip);
  }
  router.setOnlineHosts(online);
  std::printf(
      "simulator: management service %s (%zu accounts), router %s (%zu hosts "
      "online, %zu authenticated), portal %s\n",
      management.baseUrl().c_str(), list.size(), router.endpoint().c_str(),
      online.size(), router.sessions().size(), portal.loginUrl().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&signals, &signal);
  std::printf(
      "simulator: %zu device list pulls, %zu router logins, %zu router calls, "
      "%zu portal logins, %zu kicks; the router holds %zu authenticated "
      "sessions\n",
      management.requests().size(), router.logins().size(),
      router.calls().size(), portal.logins().size(), router.kicked().size(),
      router.sessions().size());
  return 0;
}
