#include "management/event_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json_read.h"
#include "management/event_test_fixture.h"
#include "testing/broker.h"
#include "testing/broker_log.h"
#include "testing/eventually.h"
#include "testing/mqtt_peers.h"

namespace authsync {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(EventTest, DroppedDevicesAreKickedAndListedOnesPut) {
  add("A", "x");
  add("C", "x");
  add("D", "other");
  router_.setSessions({{11, "x", "C", "10.0.0.3"},
                       {12, "x", "C", "10.0.0.4"},
                       {13, "x", "A", "10.0.0.1"}});
  EXPECT_TRUE(
      channel(1)
          ->messagePubHandler(
              R"({"name":"x","password":"new-pw","expired_at":"2099-06-01 00:00:00","mac":["A","B"]})")
          .ok());
  EXPECT_EQ(keys(), (Keys{"A", "B", "D"}));
  EXPECT_THAT(router_.kicked(), ElementsAre(11, 12));
  const auto d = devices();
  EXPECT_EQ(d.at("A").Password, "new-pw");
  EXPECT_EQ(d.at("B").ExpiredAt, "2099-06-01 00:00:00");
  EXPECT_THAT(
      log_.messages(),
      ElementsAre(
          "[mqtt][200]received msg:  {\"name\":\"x\",\"password\":\"***\","
          "\"expired_at\":\"2099-06-01 00:00:00\",\"mac\":[\"A\",\"B\"]}",
          "[local][200]Kick User: x, Mac: C",
          "[local][200]Complete Check Auth Status"));
  // The run came after the kicks: its listings follow them.
  const auto calls = router_.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_THAT(calls[3].body, HasSubstr("monitor_lanip"));
}

TEST_F(EventTest, EventCases) {
  struct Case {
    const char* name;
    const char* payload;
    Keys registered;  // all named "x" except "other:*"
    Keys want;
    std::vector<std::string> kick_lines;
  };
  const Case cases[] = {
      {"no expiry: nothing put",
       R"({"name":"x","mac":["A","B"]})",
       {"A", "C"},
       {"A"},
       {"[local][200]Kick User: x, Mac: C"}},
      {"no mac: all kicked",
       R"({"name":"x","expired_at":"2099-01-01 00:00:00"})",
       {"A", "C"},
       {},
       {"[local][200]Kick User: x, Mac: A",
        "[local][200]Kick User: x, Mac: C"}},
      {"mac as text",
       R"({"name":"x","mac":"C"})",
       {"A", "C"},
       {"C"},
       {"[local][200]Kick User: x, Mac: A"}},
      {"name in other case",
       R"({"name":"X","mac":[]})",
       {"A"},
       {},
       {"[local][200]Kick User: X, Mac: A"}},
      {"letter case of MACs counts",
       R"({"name":"x","mac":["AA:BB"],"expired_at":"2099-01-01 00:00:00"})",
       {"aa:bb"},
       {"AA:BB"},
       {"[local][200]Kick User: x, Mac: aa:bb"}},
      {"MAC with an invalid byte is matched byte for byte",
       "{\"name\":\"x\",\"mac\":[\"aa\xff\"],"
       "\"expired_at\":\"2099-01-01 00:00:00\"}",
       {"aa\xff"},
       {"aa\xff"},
       {}},
      {"other accounts untouched",
       R"({"name":"y","mac":[]})",
       {"A"},
       {"A"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)db_.updateRegistry([](RegistryTx& tx) { return tx.clearDevices(); });
    for (const auto& mac : c.registered) add(mac, "x");
    const size_t before = log_.messages().size();
    EXPECT_TRUE(channel(1)->messagePubHandler(c.payload).ok());
    EXPECT_EQ(keys(), c.want);
    std::vector<std::string> kicks;
    const auto lines = log_.messages();
    for (size_t i = before; i < lines.size(); ++i) {
      if (lines[i].find("Kick User") != std::string::npos)
        kicks.push_back(lines[i]);
    }
    EXPECT_EQ(kicks, c.kick_lines);
  }
}

TEST_F(EventTest, NullExpiryCountsAsPresentAndIsRefused) {
  add("A", "x");
  EXPECT_TRUE(channel(1)
                  ->messagePubHandler(
                      R"({"name":"x","mac":["A","B"],"expired_at":null})")
                  .ok());
  EXPECT_EQ(keys(), Keys{"A"});  // A kept its record; B refused
  EXPECT_THAT(log_.messages(),
              Contains("[local][500]Bad Expiry, Mac: B, ExpiredAt: "));
}

TEST_F(EventTest, ReceivedLineHasTwoSpacesAndNoPassword) {
  auto c = channel(1);
  EXPECT_TRUE(c->messagePubHandler(R"({"name":"x"})").ok());
  EXPECT_TRUE(c->messagePubHandler("not json\nat all").ok());
  EXPECT_TRUE(
      c->messagePubHandler(R"(  {"name":"x","password":"p\nw"} tail)").ok());
  const auto lines = log_.messages();
  EXPECT_EQ(lines[0], "[mqtt][200]received msg:  {\"name\":\"x\"}");
  EXPECT_EQ(lines[2], "[mqtt][200]received msg:  ");
  EXPECT_EQ(
      lines[4],
      "[mqtt][200]received msg:  {\"name\":\"x\",\"password\":\"***\"} tail");
}

TEST_F(EventTest, ExpiredRecordDoesNotUndoTheOtherDeletions) {
  add("A", "x", "2020-01-01 00:00:00");  // expired, not yet swept
  add("C", "x");
  manual_clock_.advance(1s);  // A's expiry is behind it
  EXPECT_TRUE(channel(1)->messagePubHandler(R"({"name":"x","mac":[]})").ok());
  EXPECT_EQ(keys(), Keys{});
}

TEST_F(EventTest, PayloadThatIsNotJsonKicksDevicesWithoutName) {
  add("A", "");
  add("B", "x");
  router_.setSessions({{21, "", "A", "10.0.0.1"}, {22, "x", "B", "10.0.0.2"}});
  EXPECT_TRUE(channel(1)->messagePubHandler("garbage").ok());
  EXPECT_EQ(keys(), Keys{"B"});
  // Such a payload names no account: the devices without a name are kicked.
  EXPECT_THAT(log_.messages(),
              ElementsAre("[mqtt][200]received msg:  ",
                          "[local][200]Kick User: , Mac: A",
                          "[local][200]Complete Check Auth Status"));
  EXPECT_THAT(router_.kicked(), ElementsAre(21));
  // The kick listed the sessions of exactly that MAC.
  std::vector<std::string> listed;
  for (const auto& call : router_.calls()) {
    const json::Value body = json::Value::parse(call.body);
    const std::string keywords = body.get("param.KEYWORDS").text();
    if (body.get("func_name").text() == "ppp_online" && !keywords.empty())
      listed.push_back(keywords);
  }
  EXPECT_THAT(listed, ElementsAre("A"));
}

TEST_F(BrokerEventTest, EventsThroughTheBrokerAndAfterItsRestart) {
  testing::BrokerLog broker_log;
  testing::MosquittoBroker broker({.log_file = broker_log.path()});
  auto c = channel(broker.port());
  ASSERT_TRUE(c->connect().ok());
  ASSERT_TRUE(c->sub());
  testing::MqttPeer publisher("127.0.0.1", broker.port());
  add("A", "x");
  publisher.publish("zlk_nas_events/nas-9", R"({"name":"x","mac":[]})");
  publisher.publish("zlk_nas_events/other", R"({"name":"y","mac":[]})");
  ASSERT_TRUE(publisher.awaitPublished(5s));
  EXPECT_TRUE(testing::eventually([&] { return keys().empty(); }));
  EXPECT_EQ(keys(), Keys{});
  EXPECT_EQ(management_.requests().size(), 0u);

  // The broker dies and comes back: the channel reconnects, subscribes
  // again and pulls once.
  broker.kill();
  broker.start();
  EXPECT_TRUE(
      testing::eventually([&] { return !management_.requests().empty(); }));
  EXPECT_EQ(management_.requests().size(), 1u);
  ASSERT_TRUE(broker_log.awaitSubscriptionsAnswered("nas-9", 2));
  testing::MqttPeer publisher2("127.0.0.1", broker.port(), "peer2");
  add("B", "y");
  publisher2.publish("zlk_nas_events/nas-9", R"({"name":"y","mac":[]})");
  ASSERT_TRUE(publisher2.awaitPublished(5s));
  EXPECT_TRUE(testing::eventually([&] { return keys().empty(); }));
  EXPECT_EQ(keys(), Keys{});
  // Still the one pull: the event was handled after the reconnection.
  EXPECT_EQ(management_.requests().size(), 1u);
  const auto lines = log_.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[mqtt][200]Connected"), 2);
  EXPECT_THAT(lines, Contains(HasSubstr("[mqtt][500]Connect lost:  ")));
}

TEST_F(BrokerEventTest, EventsAreHandledWhileTheCatchUpPullHangs) {
  testing::BrokerLog broker_log;
  testing::MosquittoBroker broker({.log_file = broker_log.path()});
  auto c = channel(broker.port());
  ASSERT_TRUE(c->connect().ok());
  ASSERT_TRUE(c->sub());
  management_.hang(true);
  broker.kill();
  broker.start();
  // The channel is back and has started its pull, which gets no answer.
  ASSERT_TRUE(management_.server().awaitRequests(1, 30s));
  // Its subscription is in place again.
  ASSERT_TRUE(broker_log.awaitSubscriptionsAnswered("nas-9", 2));

  add("A", "x");
  testing::MqttPeer publisher("127.0.0.1", broker.port(), "peer2");
  publisher.publish("zlk_nas_events/nas-9", R"({"name":"x","mac":[]})");
  ASSERT_TRUE(publisher.awaitPublished(5s));
  EXPECT_TRUE(testing::eventually([&] { return keys().empty(); }));
  EXPECT_EQ(keys(), Keys{});
  EXPECT_THAT(log_.messages(), Contains("[local][200]Kick User: x, Mac: A"));
  // The pull still waits for its answer.
  EXPECT_EQ(pulls_started_, 1);
  EXPECT_EQ(management_.requests().size(), 1u);
  EXPECT_THAT(log_.messages(),
              ::testing::Not(Contains(HasSubstr("Fetch Users"))));
}

TEST_F(BrokerEventTest, FloodOfEmptyEventsHitsTheBound) {
  // The bound counts each waiting event's slot, not only its payload.
  constexpr size_t kBound = 16 << 10;
  constexpr int kEvents = 1000;
  testing::MosquittoBroker broker;
  auto c = channel(broker.port(), kBound);
  ASSERT_TRUE(c->connect().ok());
  ASSERT_TRUE(c->sub());

  // The event being handled waits for the registry meanwhile.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
  std::thread holder([&] {
    (void)db_.updateRegistry([&](RegistryTx&) {
      std::unique_lock lock(mu);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return RegistryStatus::kOk;
    });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return held; });
  }
  testing::MqttPeer publisher("127.0.0.1", broker.port());
  for (int i = 0; i < kEvents; ++i)
    publisher.publish("zlk_nas_events/nas-9", "");
  ASSERT_TRUE(publisher.awaitPublished(60s));
  // Each event is waiting, dropped, or being handled.
  const auto count = [&](std::string_view line) {
    const auto lines = log_.messages();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  };
  EventChannel::QueueLoad load;
  EXPECT_TRUE(testing::eventually([&] {
    load = c->TEST_queueLoad();
    return load.events + count("[mqtt][500]Event queue full, msg dropped") +
               count("[mqtt][200]received msg:  ") >=
           kEvents;
  }));
  const size_t dropped = count("[mqtt][500]Event queue full, msg dropped");
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(load.events + dropped + 1, static_cast<size_t>(kEvents));
  // One pull waits behind the events, beyond the bound.
  EXPECT_EQ(load.pulls, 1u);
  EXPECT_EQ(load.bytes, (load.events + load.pulls) *
                            EventChannel::queuedCost(std::string()));
  EXPECT_LE(load.bytes - EventChannel::queuedCost(std::string()), kBound);

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  holder.join();
  // Once the events before it are handled, the pull is started.
  EXPECT_TRUE(testing::eventually([&] { return pulls_started_ > 0; }));
  EXPECT_EQ(pulls_started_, 1);
  EXPECT_EQ(c->TEST_queueLoad().bytes, 0u);
}

TEST_F(BrokerEventTest, BrokerRefusingTheCredentials) {
  // mosquitto answers a wrong password with CONNACK code 5.
  testing::MosquittoBroker broker({.host = "127.0.0.1",
                                   .port = 0,
                                   .username = "nas-9",
                                   .password = "right"});
  EXPECT_EQ(channel(broker.port())->connect(), Status::error("not Authorized"));
  config_.nas_access_key = "right";
  EXPECT_TRUE(channel(broker.port())->connect().ok());
}

}  // namespace
}  // namespace authsync
