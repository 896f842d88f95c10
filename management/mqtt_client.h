// The connection to the management service's MQTT broker, on libmosquitto,
// with the service's own upkeep: the first connection (MQTT 3.1.1, once
// more as MQTT 3.1 when that handshake is refused or breaks off), then a
// network loop on a thread of its own that reconnects after every loss,
// at once and then after 1 s, 2 s, 4 s... up to 10 minutes between tries.
//
// Thread safety: connectFirst() is called once, before start(); after
// start() the loop thread alone drives libmosquitto, and the handlers run on
// it. The destructor stops the thread.
#ifndef AUTHSYNC_MANAGEMENT_MQTT_CLIENT_H_
#define AUTHSYNC_MANAGEMENT_MQTT_CLIENT_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/config.h"

struct mosquitto;
struct mosquitto_message;

namespace authsync {

struct SocksProxy {
  std::string host{};
  int port = 1080;
  std::string username{};  // empty: none
  std::string password{};
};

struct MqttSettings {
  std::string host;
  int port = 1883;
  std::string client_id;  // empty: an empty identifier
  std::string username;   // sent only when not empty
  std::string password;   // sent only with a user name, and when not empty
  std::chrono::seconds keepalive{30};
  // No ping response this long after a ping request: the connection is lost.
  std::chrono::seconds ping_timeout{10};
  // Opening the connection up to its CONNACK (direct connections only).
  std::chrono::seconds connect_timeout{30};
  std::optional<SocksProxy> proxy;
};

// The SOCKS5 proxy the environment asks for `host`: only when "all_proxy" is
// set and not empty, the URL of "ALL_PROXY" (or of "all_proxy" when that is
// empty), of scheme socks5 or socks5h, unless "NO_PROXY" (or "no_proxy")
// lists the host. Anything else means a direct connection.
std::optional<SocksProxy> proxyFromEnvironment(EnvLookup env,
                                               std::string_view host);

// The wait before the next connection attempt after `failures` failed ones
// in a row: none after none, then 1 s, doubling, at most 10 minutes.
std::chrono::seconds reconnectDelay(int failures);

class MqttClient {
 public:
  struct Handlers {
    // After every accepted connection.
    std::function<void()> connected;
    // After every loss of the connection, with its error text.
    std::function<void(std::string_view error)> lost;
    // Each message received. Must be quick: pings wait meanwhile.
    std::function<void(std::string_view payload)> message;
    // The broker answered a subscription.
    std::function<void()> subscribed;
  };

  // `clock` must outlive the client; it times the waits between attempts.
  MqttClient(MqttSettings settings, Handlers handlers, const Clock& clock);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Makes the first connection on the calling thread. Returns its error
  // text when it failed: "unacceptable protocol version", "identifier
  // rejected", "server Unavailable", "bad user name or password", "not
  // Authorized" for a refusal, "network Error : <cause>" when no connection
  // could be opened. Through a proxy, a proxy that cannot be reached or
  // does not connect to the broker is such a failure (no MQTT 3.1 retry),
  // its cause starting "socks5 proxy <host>:<port>".
  std::optional<std::string> connectFirst();
  // Starts the network loop thread. REQUIRES: connectFirst() succeeded.
  void start();
  // Subscribes to `topic`. Call from a handler, or before start().
  void subscribe(const std::string& topic, int qos);
  // The protocol level in use: 4 (MQTT 3.1.1) or 3 (MQTT 3.1).
  int protocolLevel() const { return level_; }

 private:
  struct Attempt {
    enum class Outcome { kConnected, kRefused, kBrokeOff, kNoConnection };
    Outcome outcome;
    int connack = 0;
    std::string cause;
  };
  Attempt attempt(bool first_call);
  // Runs the connection until it is lost; returns the error text.
  std::string runConnected(std::stop_token stop);
  void loop(std::stop_token stop);

  static void onConnect(mosquitto*, void* self, int rc);
  static void onDisconnect(mosquitto*, void* self, int rc);
  static void onMessage(mosquitto*, void* self,
                        const mosquitto_message* message);
  static void onSubscribe(mosquitto*, void* self, int, int, const int*);
  static void onLog(mosquitto*, void* self, int level, const char* text);

  const MqttSettings settings_;
  const Handlers handlers_;
  const Clock& clock_;
  mosquitto* mosq_;
  int level_ = 4;

  // Touched only by the thread driving libmosquitto (the caller of
  // connectFirst(), then the loop thread), in libmosquitto's callbacks.
  std::optional<int> connack_;
  std::optional<std::chrono::steady_clock::time_point> ping_sent_;
  // The attempt got as far as sending its CONNECT.
  bool connect_sent_ = false;

  std::jthread thread_;
};

}  // namespace authsync

#endif  // AUTHSYNC_MANAGEMENT_MQTT_CLIENT_H_
