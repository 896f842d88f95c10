// How long a device event takes from its publication to the first request
// at the router, beside the broker's own publish-to-receive time measured
// in the same run. Prints p50 and p99 of both.
//
// Both are measured with the service idle: each event is published once the
// handling of the one before has ended, and the broker's time is measured
// after that too. Otherwise an event would wait behind the end of the one
// before (the router's answer to the last listing, which the fake router
// compresses on the same cores), and the broker's time would share the
// cores with that work.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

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

int run() {
  WiredParts parts;
  for (int i = 0; i < 100; ++i)
    parts.add("m" + std::to_string(i), "u" + std::to_string(i));
  testing::MosquittoBroker broker;
  auto channel = parts.channel(broker.port());
  if (channel->connect()) return 1;
  channel->sub();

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
  parts.router_.setArrivalHook([&](const std::string& path) {
    if (path != "/Action/call") return;
    const auto now = Steady::now();
    std::lock_guard lock(mu);
    if (arrivals++ % 2 == 0) first_arrival = now;
  });
  parts.router_.setCallHook([&](int, const std::string&, httplib::Response&) {
    const auto now = Steady::now();
    {
      std::lock_guard lock(mu);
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
  std::this_thread::sleep_for(200ms);

  std::vector<double> arrival_ms, handler_ms, broker_ms;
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
      arrival_ms.push_back(
          std::chrono::duration<double, std::milli>(first_arrival - sent)
              .count());
      handler_ms.push_back(
          std::chrono::duration<double, std::milli>(first_call - sent).count());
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
    broker_ms.push_back(
        std::chrono::duration<double, std::milli>(heard_at - probe_sent)
            .count());
  }
  const double a50 = percentile(arrival_ms, 0.5),
               a99 = percentile(arrival_ms, 0.99);
  const double h50 = percentile(handler_ms, 0.5),
               h99 = percentile(handler_ms, 0.99);
  const double b50 = percentile(broker_ms, 0.5),
               b99 = percentile(broker_ms, 0.99);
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
  return 0;
}

}  // namespace
}  // namespace authsync

int main() { return authsync::run(); }
