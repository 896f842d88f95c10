// MQTT peers for tests: a publisher and subscriber on libmosquitto, and a
// scripted broker that shows every CONNECT byte for byte and answers as a
// test says (a real broker cannot refuse MQTT 3.1.1 or ignore pings).
#ifndef AUTHSYNC_TESTING_MQTT_PEERS_H_
#define AUTHSYNC_TESTING_MQTT_PEERS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/sockets.h"

struct mosquitto;

namespace authsync::testing {

// A client that publishes, and records what it receives on its
// subscriptions. Safe for concurrent use.
class MqttPeer {
 public:
  // With `ca_file`, over TLS to a broker with a certificate from it.
  MqttPeer(const std::string& host, int port,
           const std::string& client_id = "peer",
           const std::string& username = "", const std::string& password = "",
           const std::string& ca_file = "");
  ~MqttPeer();
  MqttPeer(const MqttPeer&) = delete;
  MqttPeer& operator=(const MqttPeer&) = delete;

  // `retain`: the broker keeps the message as the topic's retained one.
  void publish(const std::string& topic, const std::string& payload,
               int qos = 1, bool retain = false);
  // Waits until every message published so far is acknowledged.
  bool awaitPublished(std::chrono::milliseconds timeout);
  void subscribe(const std::string& topic);
  std::vector<std::string> received() const;
  // Called for each message received, on libmosquitto's thread.
  void onReceive(std::function<void(const std::string&)> callback);

 private:
  mosquitto* mosq_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int unacknowledged_ = 0;                              // guarded by mu_
  std::vector<std::string> received_;                   // guarded by mu_
  std::function<void(const std::string&)> on_receive_;  // guarded by mu_
};

// What a client sent in its CONNECT.
struct ConnectPacket {
  std::string protocol_name;
  int level = 0;
  uint8_t flags = 0;
  int keepalive = 0;
  std::string client_id;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

class FakeMqttBroker {
 public:
  // Answers a CONNECT with a CONNACK code, or with nothing (the connection
  // is closed).
  using Answer = std::function<std::optional<int>(const ConnectPacket&)>;

  explicit FakeMqttBroker(Answer answer, std::string host = "127.0.0.1",
                          int port = 0);
  ~FakeMqttBroker();
  FakeMqttBroker(const FakeMqttBroker&) = delete;
  FakeMqttBroker& operator=(const FakeMqttBroker&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return loop_.port(); }
  std::vector<ConnectPacket> connects() const;
  int subscriptions() const { return subscriptions_; }
  int pings() const { return pings_; }
  // false: PINGREQ goes unanswered.
  void answerPings(bool on) { answer_pings_ = on; }
  // true: every SUBSCRIBE is answered with the failure code 0x80, as a
  // broker whose access list keeps the client from the topic.
  void refuseSubscriptions(bool on) { refuse_subscriptions_ = on; }
  // Closes every client connection, as a broker going down would.
  void dropClients();

 private:
  void serve(int fd);

  const Answer answer_;
  const std::string host_;
  std::atomic<bool> answer_pings_{true};
  std::atomic<bool> refuse_subscriptions_{false};
  std::atomic<int> subscriptions_{0};
  std::atomic<int> pings_{0};
  mutable std::mutex mu_;
  std::vector<ConnectPacket> connects_;  // guarded by mu_
  AcceptLoop loop_;  // last: it stops before the state serve() uses goes
};

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_MQTT_PEERS_H_
