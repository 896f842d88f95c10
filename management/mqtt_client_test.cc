#include "management/mqtt_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/broker.h"
#include "testing/local_server.h"
#include "testing/mqtt_peers.h"
#include "testing/proxies.h"

// libmosquitto (2.0.11) does not free, when a client is destroyed, the proxy
// host that mosquitto_socks5_set() copied. The service makes one client for
// its whole life; the tests here make several.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:mosquitto_socks5_set\n";
}

namespace authsync {
namespace {

using namespace std::chrono_literals;
using testing::ConnectPacket;
using testing::FakeMqttBroker;
using testing::SocksPeer;

// What a client's handlers saw.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  int connected = 0;
  std::vector<std::string> lost;
  std::vector<bool> early;  // of each loss

  MqttClient::Handlers handlers() {
    return {.connected =
                [this](bool) {
                  std::lock_guard lock(mu);
                  ++connected;
                  cv.notify_all();
                },
            .lost =
                [this](std::string_view error, bool was_early) {
                  std::lock_guard lock(mu);
                  lost.emplace_back(error);
                  early.push_back(was_early);
                  cv.notify_all();
                },
            .message = nullptr,
            .subscribed = nullptr};
  }
  bool awaitConnected(int count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return connected >= count; });
  }
  bool awaitLost(size_t count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return lost.size() >= count; });
  }
};

MqttSettings settingsFor(const FakeMqttBroker& broker) {
  MqttSettings s;
  s.host = broker.host();
  s.port = broker.port();
  s.client_id = "nas-1";
  s.username = "nas-1";
  s.password = "key-1";
  return s;
}

TEST(MqttClient, ConnectCarriesTheSettings) {
  FakeMqttBroker broker([](const ConnectPacket&) { return 0; });
  struct Case {
    std::string id, user, password;
    uint8_t flags;
    std::optional<std::string> want_user, want_password;
  };
  const Case cases[] = {
      {"nas-1", "nas-1", "key-1", 0xC2, "nas-1", "key-1"},
      {"nas-1", "nas-1", "", 0x82, "nas-1", std::nullopt},
      {"", "", "key-1", 0x02, std::nullopt, std::nullopt},
  };
  RealClock clock;
  for (const auto& c : cases) {
    MqttSettings s = settingsFor(broker);
    s.client_id = c.id;
    s.username = c.user;
    s.password = c.password;
    Seen seen;
    MqttClient client(s, seen.handlers(), clock);
    ASSERT_TRUE(client.connectFirst().ok());
    const ConnectPacket p = broker.connects().back();
    EXPECT_EQ(p.protocol_name, "MQTT");
    EXPECT_EQ(p.level, 4);
    EXPECT_EQ(p.flags, c.flags) << c.id << "/" << c.user << "/" << c.password;
    EXPECT_EQ(p.keepalive, 30);
    EXPECT_EQ(p.client_id, c.id);
    EXPECT_EQ(p.username, c.want_user);
    EXPECT_EQ(p.password, c.want_password);
    EXPECT_EQ(seen.connected, 1);
  }
}

TEST(MqttClient, RefusedOrBrokenHandshakeTriesMqtt31Once) {
  struct Case {
    std::optional<int> level4;  // CONNACK code, or the connection closed
    std::optional<int> level3;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {1, 0, std::nullopt},
      {std::nullopt, 0, std::nullopt},
      {1, 1, "unacceptable protocol version"},
      {2, 2, "identifier rejected"},
      {3, 3, "server Unavailable"},
      {4, 4, "bad user name or password"},
      {5, 5, "not Authorized"},
      {5, 4, "bad user name or password"},
  };
  RealClock clock;
  for (const auto& c : cases) {
    FakeMqttBroker broker([&](const ConnectPacket& p) {
      return p.level == 4 ? c.level4 : c.level3;
    });
    Seen seen;
    MqttClient client(settingsFor(broker), seen.handlers(), clock);
    const Status status = client.connectFirst();
    EXPECT_EQ(status, c.want ? Status::error(*c.want) : Status());
    const auto connects = broker.connects();
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[1].protocol_name, "MQIsdp");
    EXPECT_EQ(connects[1].level, 3);
    EXPECT_EQ(connects[1].client_id, "nas-1");
    if (!c.want) {
      EXPECT_EQ(client.protocolLevel(), 3);
    }
  }
}

TEST(MqttClient, RefusalOfTheOnlyLevelIsNotRetried) {
  FakeMqttBroker broker([](const ConnectPacket&) { return 4; });
  RealClock clock;
  Seen seen;
  MqttClient client(settingsFor(broker), seen.handlers(), clock);
  EXPECT_EQ(client.connectFirst(), Status::error("bad user name or password"));
  EXPECT_EQ(broker.connects().size(), 2u);  // level 4, then level 3 once
}

TEST(MqttClient, NothingListeningIsANetworkErrorWithoutFallback) {
  MqttSettings s;
  s.host = "127.0.0.1";
  s.port = testing::unusedPort();
  RealClock clock;
  Seen seen;
  MqttClient client(s, seen.handlers(), clock);
  EXPECT_EQ(client.connectFirst(),
            Status::error("network Error : Connection refused"));
}

// A proxy that cannot be reached, or cannot reach the broker, is a failure to
// connect: no MQTT handshake took place, so MQTT 3.1 is not tried, and the
// text names the proxy.
TEST(MqttClient, ProxyThatFailsIsANetworkErrorTriedOnce) {
  struct Case {
    std::optional<SocksPeer::Mode> mode;  // none: nothing listening
    const char* want;                     // after "socks5 proxy <host:port>"
  };
  const Case cases[] = {
      {SocksPeer::Mode::kRefuse, " did not connect to the broker"},
      {SocksPeer::Mode::kClose, " did not connect to the broker"},
      {std::nullopt, ": Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FakeMqttBroker broker([](const ConnectPacket&) { return 0; });
    std::optional<SocksPeer> proxy;
    if (c.mode) proxy.emplace(*c.mode);
    const SocksProxy via{.host = "127.0.0.1",
                         .port = proxy ? proxy->port() : testing::unusedPort()};
    MqttSettings s = settingsFor(broker);
    s.proxy = via;
    RealClock clock;
    Seen seen;
    MqttClient client(s, seen.handlers(), clock);
    EXPECT_EQ(client.connectFirst().message(),
              "network Error : socks5 proxy 127.0.0.1:" +
                  std::to_string(via.port) + c.want);
    if (proxy) {
      EXPECT_EQ(proxy->connections(), 1);
    }
    EXPECT_EQ(broker.connects().size(), 0u);
  }
}

// Through a proxy that reaches the broker, a refused MQTT 3.1.1 handshake is
// tried once more with MQTT 3.1, as on a direct connection.
TEST(MqttClient, ThroughAProxyARefusalTriesMqtt31Once) {
  FakeMqttBroker broker(
      [](const ConnectPacket& p) { return p.level == 4 ? 1 : 0; });
  SocksPeer proxy(SocksPeer::Mode::kConnect);
  MqttSettings s = settingsFor(broker);
  s.proxy = SocksProxy{.host = proxy.host(), .port = proxy.port()};
  RealClock clock;
  Seen seen;
  MqttClient client(s, seen.handlers(), clock);
  EXPECT_TRUE(client.connectFirst().ok());
  EXPECT_EQ(client.protocolLevel(), 3);
  const std::string target =
      broker.host() + ":" + std::to_string(broker.port());
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{target, target}));
  EXPECT_EQ(broker.connects().size(), 2u);
}

TEST(MqttClient, ReconnectsWithTheLevelThatWorked) {
  std::atomic<int> connects{0};
  FakeMqttBroker broker([&](const ConnectPacket& p) -> std::optional<int> {
    ++connects;
    if (p.level == 4) return 1;
    return 0;
  });
  MqttSettings s = settingsFor(broker);
  s.keepalive = 5s;  // libmosquitto's least
  s.ping_timeout = 1s;
  broker.answerPings(false);  // each connection is lost to the ping time-out
  RealClock clock;
  Seen seen;
  MqttClient client(s, seen.handlers(), clock);
  ASSERT_TRUE(client.connectFirst().ok());
  client.start();
  ASSERT_TRUE(seen.awaitLost(1));
  ASSERT_TRUE(seen.awaitConnected(2));
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.lost[0], "pingresp not received, disconnecting");
  }
  const auto packets = broker.connects();
  ASSERT_GE(packets.size(), 3u);
  EXPECT_EQ(packets[2].level, 3);
  EXPECT_GE(broker.pings(), 1);
}

TEST(MqttClient, ReconnectsAtOnceThenBacksOffDoubling) {
  // The first connection is accepted, every later one broken off.
  std::atomic<int> connects{0};
  FakeMqttBroker broker([&](const ConnectPacket&) -> std::optional<int> {
    if (connects++ == 0) return 0;
    return std::nullopt;
  });
  ManualClock clock(Time{} + 1000h);
  Seen seen;
  MqttClient client(settingsFor(broker), seen.handlers(), clock);
  ASSERT_TRUE(client.connectFirst().ok());
  client.start();
  // Lost after its first keep-alive period.
  clock.advance(31s);
  broker.dropClients();
  ASSERT_TRUE(seen.awaitLost(1));
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.early, std::vector<bool>{false});
  }
  // At once, then 1 s, 2 s, 4 s... between attempts.
  int attempts = 2;  // the first connection and the one made at once
  for (const auto wait :
       {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 600s, 600s}) {
    ASSERT_TRUE(clock.awaitSleepers(1, 10s));
    ASSERT_EQ(connects, attempts);
    EXPECT_EQ(*clock.nextDeadline() - clock.now(), wait);
    clock.advance(wait);
    ++attempts;
  }
  ASSERT_TRUE(clock.awaitSleepers(1, 10s));
  EXPECT_EQ(connects, attempts);
}

// A connection taken away within its first keep-alive period counts as a
// failed try: another client with the same identifier makes the two wait
// longer each time, instead of taking the connection from each other in a
// storm. One that lasted longer is made again at once.
TEST(MqttClient, ConnectionsLostEarlyBackOff) {
  FakeMqttBroker broker([](const ConnectPacket&) { return 0; });
  ManualClock clock(Time{} + 1000h);
  Seen seen;
  MqttClient client(settingsFor(broker), seen.handlers(), clock);
  ASSERT_TRUE(client.connectFirst().ok());
  client.start();
  int connections = 1;
  for (const auto wait : {1s, 2s, 4s, 8s}) {
    clock.advance(5s);  // within the keep-alive period
    broker.dropClients();
    ASSERT_TRUE(seen.awaitLost(static_cast<size_t>(connections)));
    ASSERT_TRUE(clock.awaitSleepers(1, 10s));
    EXPECT_EQ(*clock.nextDeadline() - clock.now(), wait);
    clock.advance(wait);
    ASSERT_TRUE(seen.awaitConnected(++connections));
  }
  // The waits are on the steady clock: the wall clock set back an hour
  // lengthens none.
  clock.advance(5s);
  broker.dropClients();
  ASSERT_TRUE(seen.awaitLost(5));
  ASSERT_TRUE(clock.awaitSleepers(1, 10s));
  clock.set(clock.now() - 1h);
  clock.advance(16s);
  ASSERT_TRUE(seen.awaitConnected(++connections));
  clock.advance(31s);
  broker.dropClients();
  ASSERT_TRUE(seen.awaitConnected(++connections));  // at once
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.early,
            (std::vector<bool>{true, true, true, true, true, false}));
}

TEST(MqttClient, ReconnectDelays) {
  const std::chrono::seconds want[] = {0s,  1s,   2s,   4s,   8s,   16s,  32s,
                                       64s, 128s, 256s, 512s, 600s, 600s, 600s};
  for (int failures = 0; failures < 14; ++failures) {
    EXPECT_EQ(reconnectDelay(failures), want[failures]) << failures;
  }
  EXPECT_EQ(reconnectDelay(1000), 600s);
}

TEST(MqttClient, ProxyFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> want;  // "user:password@host:port"
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"ALL_PROXY", "socks5://p:1"}}, std::nullopt},
      {{{"all_proxy", ""}, {"ALL_PROXY", "socks5://p:1"}}, std::nullopt},
      {{{"all_proxy", "socks5://proxy.lan"}}, ":@proxy.lan:1080"},
      {{{"all_proxy", "socks5://x"},
        {"ALL_PROXY", "socks5h://u:p%40ss@up:9050/"}},
       "u:p@ss@up:9050"},
      {{{"all_proxy", "SOCKS5://[::1]:1081"}}, ":@::1:1081"},
      {{{"all_proxy", "http://proxy:3128"}}, std::nullopt},
      {{{"all_proxy", "socks5://proxy:port"}}, std::nullopt},
      {{{"all_proxy", "proxy:1080"}}, std::nullopt},
      {{{"all_proxy", "socks5://p"}, {"NO_PROXY", "broker.example.com"}},
       std::nullopt},
      {{{"all_proxy", "socks5://p"}, {"no_proxy", ".example.com"}},
       std::nullopt},
      {{{"all_proxy", "socks5://p"}, {"NO_PROXY", "*"}}, std::nullopt},
      {{{"all_proxy", "socks5://p"}, {"NO_PROXY", "other.com, example.org"}},
       ":@p:1080"},
      {{{"all_proxy", "socks5://p"}, {"NO_PROXY", "ample.com"}}, ":@p:1080"},
  };
  for (const auto& c : cases) {
    const auto env = [&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    const auto proxy = proxyFromEnvironment(env, "broker.example.com");
    std::optional<std::string> got;
    if (proxy) {
      got = proxy->username + ":" + proxy->password + "@" + proxy->host + ":" +
            std::to_string(proxy->port);
    }
    std::string trace;
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    EXPECT_EQ(got, c.want) << trace;
  }
  const auto env = [](const char* name) -> const char* {
    return std::string_view(name) == "all_proxy"  ? "socks5://p"
           : std::string_view(name) == "NO_PROXY" ? "10.0.0.0/8"
                                                  : nullptr;
  };
  EXPECT_FALSE(proxyFromEnvironment(env, "10.1.2.3"));
  EXPECT_TRUE(proxyFromEnvironment(env, "11.1.2.3"));
}

// A client subscribed at a real broker, whose message handler hands off a
// job for each message. Each job notes its message, and whether it ran on
// the thread that read the message; the job of message "hold" waits until
// released, and the job of message "until-stop" until its stop is asked.
class OffNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    MqttSettings s;
    s.host = broker_.host();
    s.port = broker_.port();
    s.client_id = "nas-1";
    MqttClient::Handlers handlers{
        .connected = nullptr,
        .lost = nullptr,
        .message = [this](std::string_view payload) { onMessage(payload); },
        .subscribed =
            [this](bool granted) {
              std::lock_guard lock(mu_);
              subscribed_ = true;
              granted_ = granted;
              cv_.notify_all();
            }};
    client_ = std::make_unique<MqttClient>(s, handlers, clock_);
    ASSERT_TRUE(client_->connectFirst().ok());
    client_->subscribe("jobs", 1);
    client_->start();
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [this] { return subscribed_; }));
    // A refused subscription would leave every test waiting for messages.
    ASSERT_TRUE(granted_);
  }

  void onMessage(std::string_view payload) {
    const std::thread::id reader = std::this_thread::get_id();
    {
      std::lock_guard lock(mu_);
      received_.emplace_back(payload);
    }
    cv_.notify_all();
    client_->runOffNetwork(
        [this, message = std::string(payload), reader](std::stop_token stop) {
          std::unique_lock lock(mu_);
          most_running_ = std::max(most_running_, ++running_);
          cv_.notify_all();  // a test may wait for the job to run
          if (message == "hold") cv_.wait(lock, [this] { return released_; });
          if (message == "until-stop") {
            std::condition_variable_any stopped;
            stopped.wait(lock, stop, [] { return false; });
          }
          done_.push_back(message);
          if (std::this_thread::get_id() == reader) ++on_reading_thread_;
          --running_;
          cv_.notify_all();
        });
  }

  // Waits until `pred` holds, at most 20 s.
  template <class Pred>
  bool await(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, pred);
  }

  testing::MosquittoBroker broker_;
  RealClock clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool subscribed_ = false;             // guarded by mu_
  bool granted_ = false;                // guarded by mu_
  std::vector<std::string> received_;   // guarded by mu_; by the handler
  std::vector<std::string> done_;       // guarded by mu_; as jobs end
  int running_ = 0;                     // guarded by mu_
  int most_running_ = 0;                // guarded by mu_
  int on_reading_thread_ = 0;           // guarded by mu_
  bool released_ = false;               // guarded by mu_
  std::unique_ptr<MqttClient> client_;  // last: its threads stop first
};

TEST_F(OffNetwork, JobsRunOneAtATimeInOrderWhileMessagesKeepArriving) {
  testing::MqttPeer publisher(broker_.host(), broker_.port(), "publisher");
  const std::vector<std::string> messages = {"hold", "2", "3", "4", "5"};
  for (const std::string& m : messages) publisher.publish("jobs", m);
  // The first job holds its thread; the connection is read all the same.
  ASSERT_TRUE(await([&] { return received_.size() == messages.size(); }));
  {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(done_.empty());
    released_ = true;
  }
  cv_.notify_all();
  ASSERT_TRUE(await([&] { return done_.size() == messages.size(); }));
  std::lock_guard lock(mu_);
  EXPECT_EQ(done_, messages);
  EXPECT_EQ(most_running_, 1);
}

TEST_F(OffNetwork, AJobFindingTheOtherThreadIdleRunsOnTheThreadThatReadIt) {
  // One message at a time, each once the job before has ended: the other
  // thread is then idle (but for a moment after a job), and takes over the
  // connection while the reading thread runs the job without waiting for a
  // thread to wake.
  testing::MqttPeer publisher(broker_.host(), broker_.port(), "publisher");
  constexpr size_t kMessages = 20;
  for (size_t i = 1; i <= kMessages; ++i) {
    publisher.publish("jobs", std::to_string(i));
    ASSERT_TRUE(await([&] { return done_.size() == i; }));
  }
  std::lock_guard lock(mu_);
  EXPECT_GT(on_reading_thread_, 0);
}

TEST_F(OffNetwork, DestroyingTheClientStopsTheJobInProgress) {
  testing::MqttPeer publisher(broker_.host(), broker_.port(), "publisher");
  publisher.publish("jobs", "until-stop");
  ASSERT_TRUE(await([&] { return running_ == 1; }));
  client_.reset();  // asks the job to stop, and waits for it
  std::lock_guard lock(mu_);
  EXPECT_EQ(done_, std::vector<std::string>{"until-stop"});
}

}  // namespace
}  // namespace authsync
