// soak_peers: the soak's peers in a process of their own, so that what the
// soak reads of its own process is the service's alone. Plays the management
// service (its device list, and its device events through a real broker it
// starts), the router and the portal on loopback, counts the lines of the
// service's log it reads from a file descriptor, and answers the soak on a
// small control server:
//
//   GET  /progress?events=N&runs=M&covered=C  the events and runs handled so
//                                   far, and the events a run ended after, once
//                                   at least that many are (or a second on)
//   POST /publish                   publishes the next device event
//   POST /forget                    the router forgets a hundred sessions
//   GET  /report                    the counts the soak checks, as JSON
//
// Prints "ready <management> <router> <portal login> <broker port> <control>"
// once all of them listen, and ends when the log ends.
//
//   soak_peers --host 127.0.0.1 --devices 100000 --log-fd 3
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_data.h"
#include "common/json_write.h"
#include "testing/broker.h"
#include "testing/fake_management.h"
#include "testing/fake_portal.h"
#include "testing/fake_router.h"
#include "testing/local_server.h"
#include "testing/mqtt_peers.h"

namespace authsync {
namespace {

using bench::ipOf;
using bench::macOf;

using namespace std::chrono_literals;

struct Options {
  std::string host = "127.0.0.1";
  int devices = 100'000;
  int log_fd = -1;
};

// Counts the service's log lines by kind; the text itself is dropped.
class LogCounter {
 public:
  // Reads lines from `fd` until it ends, then closes it.
  void readUntilEnd(int fd) {
    std::string pending;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t end; (end = pending.find('\n', start)) != std::string::npos;
           start = end + 1) {
        count(std::string_view(pending).substr(start, end - start));
      }
      pending.erase(0, start);
    }
    close(fd);
  }

  // Notes that the router's state for `mac` changed so that the device needs
  // a portal login again.
  void changed(const std::string& mac) {
    std::lock_guard lock(mu);
    ++changes_by_mac[mac];
  }

  // Waits until at least `events` events and `runs` runs are handled and a
  // run has ended after at least `covered` events, or `timeout` has passed.
  void await(long want_events, long want_runs, long want_covered,
             std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    progressed_.wait_for(lock, timeout, [&] {
      return events >= want_events && runs >= want_runs &&
             covered >= want_covered;
    });
  }

  std::atomic<long> events{0};
  std::atomic<long> runs{0};
  // The events received before the latest run ended: events applied while
  // a run goes share the run that follows, so runs and events are not one
  // to one.
  std::atomic<long> covered{0};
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
    bool progress = false;
    if (line.find("received msg:") != std::string_view::npos) {
      ++events;
      progress = true;
    }
    if (line.find("Complete Check Auth Status") != std::string_view::npos) {
      ++runs;
      covered = events.load();
      progress = true;
    }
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
    if (progress) {
      // Taken so that a waiter between its check and its wait is not missed.
      { std::lock_guard lock(mu); }
      progressed_.notify_all();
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

  std::condition_variable progressed_;
};

long param(const httplib::Request& request, const char* name) {
  return std::atol(request.get_param_value(name).c_str());
}

int peers(const Options& o) {
  // Every device online; all but one in a hundred authenticated. Their
  // session ids lie above those the router hands out to portal logins, so
  // that a kick ends one device's session only.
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
  testing::FakeManagement management(o.host);
  management.server().keepRequests(false);
  management.answerList(accounts);
  testing::FakeRouter router(o.host);
  router.server().keepRequests(false);
  router.compressListings(false);
  router.setOnlineHosts(hosts);
  router.setSessions(sessions);
  testing::FakePortal portal(o.host, 0, &router);
  portal.server().keepRequests(false);
  testing::MosquittoBroker broker({.host = o.host});
  testing::MqttPeer publisher(o.host, broker.port(), "management-service");

  // Device events: three in ten move an account to a new MAC (a kick and a
  // new device), and back later.
  std::mutex events_mu;
  std::mt19937 events_random(7);  // guarded by events_mu
  std::vector<bool> moved(static_cast<size_t>(o.devices),
                          false);  // guarded by events_mu
  // Sessions the router forgets before each of the soak's runs.
  std::mutex forget_mu;
  std::mt19937 forget_random(11);  // guarded by forget_mu

  testing::LocalHttpServer control(o.host);
  control.keepRequests(false);
  control.get("/progress", [&](const httplib::Request& request,
                               httplib::Response& response) {
    counter.await(param(request, "events"), param(request, "runs"),
                  param(request, "covered"), 1s);
    std::string out;
    json::Writer w(out);
    w.beginObject();
    w.key("events");
    w.integer(counter.events);
    w.key("runs");
    w.integer(counter.runs);
    w.key("covered");
    w.integer(counter.covered);
    w.endObject();
    response.set_content(out, "application/json");
  });
  control.post(
      "/publish", [&](const httplib::Request&, httplib::Response& response) {
        std::lock_guard lock(events_mu);
        const size_t i = events_random() % accounts.size();
        testing::Account a = accounts[i];
        if (events_random() % 10 < 3) {
          moved[i] = !moved[i];
          if (moved[i]) a.macs = {macOf(static_cast<int>(i)) + ":b"};
        } else if (moved[i]) {
          a.macs = {macOf(static_cast<int>(i)) + ":b"};
        }
        publisher.publish("zlk_nas_events/soak", testing::accountJson(a));
        response.set_content("ok", "text/plain");
      });
  control.post(
      "/forget", [&](const httplib::Request&, httplib::Response& response) {
        std::lock_guard lock(forget_mu);
        auto kept = router.sessions();
        for (int k = 0; k < 100 && !kept.empty(); ++k) {
          const auto gone =
              kept.begin() + static_cast<long>(forget_random() % kept.size());
          counter.changed(gone->mac);
          kept.erase(gone);
        }
        router.setSessions(std::move(kept));
        response.set_content("ok", "text/plain");
      });
  control.get(
      "/report", [&](const httplib::Request&, httplib::Response& response) {
        // Each change of a device's state at the router calls for one portal
        // login at most; the portal tells the router, so one is enough.
        double most_per_change = 0;
        long beyond = 0;
        std::string first_failure;
        {
          std::lock_guard lock(counter.mu);
          for (const auto& [mac, logins] : counter.logins_by_mac) {
            const auto it = counter.changes_by_mac.find(mac);
            const long changes =
                it == counter.changes_by_mac.end() ? 0 : it->second;
            most_per_change =
                std::max(most_per_change,
                         changes == 0 ? std::numeric_limits<double>::infinity()
                                      : static_cast<double>(logins) /
                                            static_cast<double>(changes));
            beyond += std::max(0L, logins - changes);
          }
          first_failure = counter.first_failure;
        }
        char most[32];
        std::snprintf(most, sizeof most, "%.2f", most_per_change);
        std::string out;
        json::Writer w(out);
        w.beginObject();
        w.key("events");
        w.integer(counter.events);
        w.key("runs");
        w.integer(counter.runs);
        w.key("logins");
        w.integer(counter.logins);
        w.key("portal_logins");
        w.integer(static_cast<int64_t>(portal.server().requestCount()));
        w.key("kicks");
        w.integer(counter.kicks);
        w.key("most_per_change");
        w.string(most);
        w.key("beyond");
        w.integer(beyond);
        w.key("failures");
        w.integer(counter.failures);
        w.key("first_failure");
        w.string(first_failure);
        w.endObject();
        response.set_content(out, "application/json");
      });
  control.start();

  std::printf("ready %s %s %s %d %s\n", management.baseUrl().c_str(),
              router.endpoint().c_str(), portal.loginUrl().c_str(),
              broker.port(), control.url().c_str());
  std::fflush(stdout);
  counter.readUntilEnd(o.log_fd);
  control.stop();
  return 0;
}

}  // namespace
}  // namespace authsync

int main(int argc, char** argv) {
  authsync::Options o;
  const option options[] = {{"host", required_argument, nullptr, 'h'},
                            {"devices", required_argument, nullptr, 'd'},
                            {"log-fd", required_argument, nullptr, 'l'},
                            {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
    switch (c) {
      case 'h':
        o.host = optarg;
        break;
      case 'd':
        o.devices = std::atoi(optarg);
        break;
      case 'l':
        o.log_fd = std::atoi(optarg);
        break;
      default:
        return 2;
    }
  }
  if (o.log_fd < 0 || o.devices <= 0) {
    std::fprintf(stderr, "soak_peers: --log-fd and --devices are needed\n");
    return 2;
  }
  // Not handed on to the broker.
  fcntl(o.log_fd, F_SETFD, FD_CLOEXEC);
  return authsync::peers(o);
}
