// How long a device event takes from its publication to the first request
// at the router, beside the two hops that path is made of, each measured
// bare in the same run. Prints p50 and p99 of each:
//
// - the event: from its publication until the fake router has read the
//   head of the run's first call; and, apart, until that call reaches the
//   fake router's call handler (which adds the fake router's own routing
//   and bookkeeping);
// - the first hop, the broker's own publish-to-receive time;
// - the second hop, a bare libcurl request to the same fake router: one
//   handle that keeps its connection, posting a call as the service does,
//   timed from just before it is sent until the router has read its head
//   (the same stamp as the event's).
//
// The sum of the two hops' p50 is the floor of an event's path: what the
// event takes above it is the service's own work (handing the message to
// its handling thread, reading and logging it, looking the account up in
// the registry, starting the run and sending its first call through the
// service's HTTP client). The ratios set the event against the broker
// alone (p50 and p99, at the head and at the call handler), and the
// event's p50 against that sum.
//
// All are measured with the service idle: each event is published once the
// handling of the one before has ended, and both hops are measured after
// that too. Otherwise an event would wait behind the end of the one before
// (the router's answer to the last listing, which the fake router
// compresses on the same cores), and the hops would share the cores with
// that work.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bare_router_call.h"
#include "management/event_test_fixture.h"
#include "testing/broker.h"
#include "testing/mqtt_peers.h"

namespace authsync {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kEvents = 500;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

double millis(Steady::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The run's first router call, as the service makes it.
constexpr std::string_view kFirstCall =
    R"({"action":"show","func_name":"monitor_lanip","param":{"ORDER":"",)"
    R"("ORDER_BY":"ip_addr_int","TYPE":"data,total","limit":"0,100000",)"
    R"("orderType":"IP"}})";

int run() {
  WiredParts parts(TestClock::kReal);  // a real broker
  for (int i = 0; i < 100; ++i)
    parts.add("m" + std::to_string(i), "u" + std::to_string(i));
  testing::MosquittoBroker broker;
  auto channel = parts.channel(broker.port());
  if (!channel->connect().ok()) return 1;
  if (!channel->sub()) {
    std::printf(
        "event_latency_bench: the broker did not answer the "
        "subscription\n");
    return 1;
  }

  // The main thread blocks while a time is taken: waking to poll, it
  // would take a core from the threads on the path measured.
  std::mutex mu;
  std::condition_variable stamped;
  // A run makes two calls: the first of each pair is the event's. It is
  // timed when the router has read its header block, and again when it
  // reaches the call's handler, after the fake router's own routing and
  // bookkeeping.
  Steady::time_point first_arrival{};  // guarded by mu
  Steady::time_point first_call{};     // guarded by mu
  int arrivals = 0;                    // guarded by mu
  int calls = 0;                       // guarded by mu
  // While `bare` is set the service is idle, and the router's only call is
  // the bare handle's: its arrival is stamped apart, and it counts in
  // neither pair.
  bool bare = false;                  // guarded by mu
  int bare_arrivals = 0;              // guarded by mu
  Steady::time_point bare_arrival{};  // guarded by mu
  parts.router_.setArrivalHook([&](const std::string& path) {
    if (path != "/Action/call") return;
    const auto now = Steady::now();
    std::lock_guard lock(mu);
    if (bare) {
      ++bare_arrivals;
      bare_arrival = now;
      return;
    }
    if (arrivals++ % 2 == 0) first_arrival = now;
  });
  parts.router_.setCallHook([&](int, const std::string&, httplib::Response&) {
    const auto now = Steady::now();
    {
      std::lock_guard lock(mu);
      if (bare) return false;
      if (calls++ % 2 == 0) first_call = now;
    }
    stamped.notify_all();
    return false;
  });
  testing::MqttPeer publisher("127.0.0.1", broker.port(), "publisher");
  testing::MqttPeer listener("127.0.0.1", broker.port(), "listener");
  int heard = 0;                  // guarded by mu
  Steady::time_point heard_at{};  // guarded by mu
  listener.onReceive([&](const std::string&) {
    const auto now = Steady::now();
    {
      std::lock_guard lock(mu);
      heard_at = now;
      ++heard;
    }
    stamped.notify_all();
  });
  listener.subscribe("probe");
  bench::BareRouterCall bare_call(parts.router_.endpoint(), kFirstCall);
  // Makes the bare call with the service's session key; false when it
  // failed, or when the router saw another call meanwhile.
  const auto bareCall = [&](bool first, Steady::duration* took) {
    const std::string key = parts.router_.currentKey();
    {
      std::lock_guard lock(mu);
      bare = true;
      bare_arrivals = 0;
    }
    const auto sent = Steady::now();
    const bool answered = bare_call.send(key, first);
    // The arrival was stamped before the router answered.
    std::lock_guard lock(mu);
    bare = false;
    *took = bare_arrival - sent;
    return answered && bare_arrivals == 1;
  };
  std::this_thread::sleep_for(200ms);

  std::vector<double> arrival_ms, handler_ms, broker_ms, bare_ms;
  for (int i = 0; i < kEvents; ++i) {
    const std::string account = std::to_string(i % 100);
    const int before = [&] {
      std::lock_guard lock(mu);
      return calls;
    }();
    const auto sent = Steady::now();
    publisher.publish(
        "zlk_nas_events/nas-9",
        R"({"name":"u)" + account + R"(","mac":["m)" + account + R"("]})");
    {
      std::unique_lock lock(mu);
      stamped.wait(lock, [&] { return calls > before; });
      arrival_ms.push_back(millis(first_arrival - sent));
      handler_ms.push_back(millis(first_call - sent));
    }
    // The event's handling ends with its reconciliation run.
    while (parts.stats_.snapshot().ticker(Ticker::kReconciliationsCompleted) <
           static_cast<uint64_t>(i + 1)) {
      std::this_thread::sleep_for(50us);
    }
    std::unique_lock lock(mu);
    const int heard_before = heard;
    lock.unlock();
    const auto probe_sent = Steady::now();
    publisher.publish("probe", "x");
    lock.lock();
    stamped.wait(lock, [&] { return heard > heard_before; });
    broker_ms.push_back(millis(heard_at - probe_sent));
    lock.unlock();

    // The first bare call opens the connection the others keep; it is not
    // timed. It waits for the first event, whose run has the service's
    // session key.
    Steady::duration took{};
    if ((i == 0 && !bareCall(true, &took)) || !bareCall(false, &took)) {
      std::fprintf(stderr,
                   "the bare call failed, opened a new connection or met "
                   "another call at the router\n");
      return 1;
    }
    bare_ms.push_back(millis(took));
  }
  {
    // Each run made its two calls, and the bare calls counted in no pair.
    std::lock_guard lock(mu);
    if (arrivals != 2 * kEvents || calls != 2 * kEvents) {
      std::fprintf(stderr, "%d arrivals and %d calls for %d events\n", arrivals,
                   calls, kEvents);
      return 1;
    }
  }
  const double a50 = percentile(arrival_ms, 0.5),
               a99 = percentile(arrival_ms, 0.99);
  const double h50 = percentile(handler_ms, 0.5),
               h99 = percentile(handler_ms, 0.99);
  const double b50 = percentile(broker_ms, 0.5),
               b99 = percentile(broker_ms, 0.99);
  const double r50 = percentile(bare_ms, 0.5), r99 = percentile(bare_ms, 0.99);
  const double floor50 = b50 + r50;
  std::printf("%d events, 100 registered devices\n", kEvents);
  std::printf("%-46s p50 %7.3f ms   p99 %7.3f ms\n",
              "event published -> first router request", a50, a99);
  std::printf("%-46s p50 %7.3f ms   p99 %7.3f ms\n",
              "  ... -> the fake router's call handler", h50, h99);
  std::printf("%-46s p50 %7.3f ms   p99 %7.3f ms\n",
              "floor: broker publish -> receive", b50, b99);
  std::printf("%-46s p50 %7.2fx   p99 %7.2fx\n", "ratio", a50 / b50, a99 / b99);
  std::printf("%-46s p50 %7.2fx   p99 %7.2fx\n", "  ratio at the call handler",
              h50 / b50, h99 / b99);
  std::printf("%-46s p50 %7.3f ms   p99 %7.3f ms\n",
              "bare libcurl keep-alive call -> router", r50, r99);
  std::printf("%-46s p50 %7.3f ms\n", "path floor: broker p50 + bare call p50",
              floor50);
  std::printf("%-46s p50 %7.2fx\n", "ratio to the path floor", a50 / floor50);
  return 0;
}

}  // namespace
}  // namespace authsync

int main() { return authsync::run(); }
