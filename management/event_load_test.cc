// A burst of device events through a real broker: none lost, handled one at
// a time in the order sent, and nothing left behind in memory. The broker
// keeps every message it holds for the service: with mosquitto's default
// queue of 1000, a publisher that outruns the service on a loaded machine
// makes the broker drop events before the service ever sees them.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "management/event_test_fixture.h"
#include "testing/broker.h"
#include "testing/eventually.h"
#include "testing/mqtt_peers.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kEvents = 2'000;  // the same test, slowed by the sanitizer
#else
constexpr int kEvents = 10'000;
#endif
constexpr int kDevices = 1'000;

TEST_F(BrokerEventTest, BurstOfEventsIsHandledInOrder) {
  for (int i = 0; i < kDevices; ++i)
    add("m" + std::to_string(i), "u" + std::to_string(i));
  router_.server().keepRequests(false);
  testing::MosquittoBroker broker({.max_queued_messages = 0});
  auto c = channel(broker.port());
  ASSERT_TRUE(c->connect().ok());
  ASSERT_TRUE(c->sub());
  testing::MqttPeer publisher("127.0.0.1", broker.port());

  const auto burst = [&](int first) {
    for (int i = first; i < first + kEvents / 2; ++i) {
      const std::string account = std::to_string(i % kDevices);
      publisher.publish("zlk_nas_events/nas-9",
                        R"({"name":"u)" + account + R"(","mac":["m)" + account +
                            R"("],"seq":)" + std::to_string(i) + "}");
    }
    ASSERT_TRUE(publisher.awaitPublished(120s));
  };
  // Handled: every event applied, and a run ended after the last of them
  // (events applied while a run goes share the next).
  const auto awaitHandled = [&](int count) {
    ASSERT_TRUE(testing::eventually(
        [&] {
          const std::vector<std::string> lines = log_.messages();
          int received = 0;
          bool run_after_last = false;
          for (const std::string& line : lines) {
            if (line.starts_with("[mqtt][200]received msg:  ")) {
              ++received;
              run_after_last = false;
            } else if (line == "[local][200]Complete Check Auth Status") {
              run_after_last = true;
            }
          }
          return received == count && run_after_last;
        },
        300s));
  };

  // A first half warms everything up; the second half must leave the heap
  // as it found it.
  burst(0);
  awaitHandled(kEvents / 2);
  const size_t heap_before = mallinfo2().uordblks;
  burst(kEvents / 2);
  awaitHandled(kEvents);
  const size_t heap_after = mallinfo2().uordblks;

  std::vector<int> order;
  for (const std::string& line : log_.messages()) {
    const size_t at = line.find("\"seq\":");
    if (line.starts_with("[mqtt][200]received msg:  ") &&
        at != std::string::npos) {
      order.push_back(std::stoi(line.substr(at + 6)));
    }
  }
  ASSERT_EQ(order.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(keys().size(), static_cast<size_t>(kDevices));
  EXPECT_LT(static_cast<double>(heap_after), heap_before * 1.05 + (1 << 20))
      << "heap before " << heap_before << ", after " << heap_after;
}

}  // namespace
}  // namespace authsync
