// authsync_sim: plays the management service on loopback for the demo.
//
//   authsync_sim --host 127.0.19.1 --management-port 18080 --accounts 50
//
// Runs until SIGINT or SIGTERM.
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/fake_management.h"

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
  int accounts = 50;
  const option options[] = {
      {"host", required_argument, nullptr, 'h'},
      {"management-port", required_argument, nullptr, 'm'},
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

  authsync::testing::FakeManagement management(host, management_port);
  management.answerList(demoAccounts(accounts));
  std::printf("simulator: management service at %s with %d accounts\n",
              management.baseUrl().c_str(), accounts);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&signals, &signal);
  std::printf("simulator: %zu device list requests served\n",
              management.requests().size());
  return 0;
}
