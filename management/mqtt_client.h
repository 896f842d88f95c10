// The connection to the management service's MQTT broker, on libmosquitto,
// with the service's own upkeep: the first connection (MQTT 3.1.1, once
// more as MQTT 3.1 when that handshake is refused or breaks off), then a
// network loop on threads of its own that reconnects after every loss,
// at once and then after 1 s, 2 s, 4 s... up to 10 minutes between tries.
// A connection lost within its first keep-alive period counts as a failed
// try: a connection that keeps being taken away (another client with the
// same identifier) settles at the longest wait instead of a storm.
//
// Thread safety: connectFirst() is called once, before start(). After
// start() two threads of the client take turns: one at a time drives
// libmosquitto (the handlers run on it), while the other runs the jobs that
// handlers hand off with runOffNetwork(), one at a time and in order. The
// destructor stops both.
#ifndef AUTHSYNC_MANAGEMENT_MQTT_CLIENT_H_
#define AUTHSYNC_MANAGEMENT_MQTT_CLIENT_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/config.h"
#include "common/mutex.h"
#include "common/status.h"
#include "management/broker_tls.h"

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
  // false: a persistent session, which the broker keeps across connections
  // (its subscriptions, and QoS 1 messages for it while it is away). An
  // empty identifier always starts clean.
  bool clean_session = true;
  std::chrono::seconds keepalive{30};
  // A connection lost within this of its making counts as a failed try.
  std::chrono::milliseconds short_connection = keepalive;
  // No ping response this long after a ping request: the connection is lost.
  std::chrono::seconds ping_timeout{10};
  // Opening the connection up to its CONNACK (direct connections only).
  std::chrono::seconds connect_timeout{30};
  std::optional<SocksProxy> proxy;
  // When set: TLS to the broker, always verified (see broker_tls.h).
  std::optional<BrokerTlsFiles> tls;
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
    // After every accepted connection; `session_present`: the broker kept
    // the session of the connection before (its CONNACK flag).
    std::function<void(bool session_present)> connected;
    // After every loss of the connection, with its error text; `early`: the
    // connection lasted less than its keep-alive period.
    std::function<void(std::string_view error, bool early)> lost;
    // Each message received. Must be quick: pings wait meanwhile.
    std::function<void(std::string_view payload)> message;
    // The broker answered a subscription: granted, or refused.
    std::function<void(bool granted)> subscribed;
    // A reconnection failed because the broker's certificate was rejected,
    // with why (BrokerTls::rejection()).
    std::function<void(std::string_view reason)> rejected{};
  };

  // `clock` must outlive the client; it times the waits between attempts.
  MqttClient(MqttSettings settings, Handlers handlers, const Clock& clock);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Makes the first connection on the calling thread. Returns an error
  // when it failed, its message one of "unacceptable protocol version",
  // "identifier rejected", "server Unavailable", "bad user name or password",
  // "not Authorized" for a refusal, "network Error : <cause>" when no
  // connection could be opened. Through a proxy, a proxy that cannot be reached
  // or does not connect to the broker is such a failure (no MQTT 3.1 retry),
  // its cause starting "socks5 proxy <host>:<port>"; with TLS, so is a
  // broker whose certificate is rejected ("TLS: <why>") or a failed
  // handshake ("TLS handshake failed: <why>"). A TLS failure is never
  // retried without TLS.
  Status connectFirst();
  // Starts the network loop thread. REQUIRES: connectFirst() succeeded.
  void start();
  // Subscribes to `topic`. Call from a handler, or before start().
  void subscribe(const std::string& topic, int qos);
  // Subscribes to `topic` once `delay` has passed, if the connection is
  // still up then; a loss forgets it. Call from a handler.
  void subscribeAfter(const std::string& topic, int qos,
                      std::chrono::nanoseconds delay);

  // Work handed off the network: `stop` is asked to stop when the client is
  // destroyed, which waits for the job to return.
  using Job = std::function<void(std::stop_token stop)>;
  // Runs `job` on the thread that is not driving the connection, after the
  // jobs handed off before it. When that thread is idle, the roles change
  // hands instead: once the handler and the network step it ran in have
  // returned, the thread that read the message runs the job itself, at
  // once, and the idle thread drives on; the job waits for no thread to
  // wake. Call from a handler, or before start().
  void runOffNetwork(Job job) EXCLUDES(duty_mu_);
  // The protocol level in use: 4 (MQTT 3.1.1) or 3 (MQTT 3.1).
  int protocolLevel() const { return level_; }

 private:
  struct Attempt {
    enum class Outcome { kConnected, kRefused, kBrokeOff, kNoConnection };
    Outcome outcome;
    int connack = 0;
    std::string cause;
    // The broker's certificate was rejected: why.
    std::optional<std::string> rejection{};
  };
  Attempt attempt(bool first_call);
  // Runs the connection until it is lost, and returns an error with why;
  // or, returning ok, until `stop` or until a handler has handed off a job.
  Status runConnected(std::stop_token stop);
  // What each of the two threads does: drives the connection while it has
  // the turn, otherwise runs the jobs handed off.
  void work(int self, std::stop_token stop) EXCLUDES(duty_mu_);
  // Drives the connection (reconnecting after each loss) until `stop`, or
  // until the roles change hands: then returns the job to run.
  Job drive(std::stop_token stop);
  // After a handler has handed off a job: gives the turn to the other thread
  // when it is idle, and returns the job for this one. REQUIRES: the caller
  // drives the connection.
  Job handOff() EXCLUDES(duty_mu_);

  static void onConnect(mosquitto*, void* self, int rc, int flags);
  static void onDisconnect(mosquitto*, void* self, int rc);
  static void onMessage(mosquitto*, void* self,
                        const mosquitto_message* message);
  static void onSubscribe(mosquitto*, void* self, int, int, const int*);
  static void onLog(mosquitto*, void* self, int level, const char* text);

  const MqttSettings settings_;
  const Handlers handlers_;
  const Clock& clock_;
  // With TLS: the context libmosquitto uses, or why there is none.
  std::unique_ptr<BrokerTls> tls_;
  std::optional<std::string> tls_problem_;
  mosquitto* mosq_;
  int level_ = 4;

  // Touched only by the thread driving libmosquitto (the caller of
  // connectFirst(), then the thread that has the turn, which changes hands
  // under duty_mu_), in libmosquitto's callbacks and the handlers.
  std::optional<int> connack_;
  bool session_present_ = false;  // of the latest CONNACK
  std::optional<SteadyTime> ping_sent_;
  // When the current connection was made.
  SteadyTime connected_at_{};
  // A subscription waiting for its moment (subscribeAfter()).
  struct Pending {
    std::string topic;
    int qos;
    SteadyTime at;
  };
  std::optional<Pending> pending_subscription_;
  // The attempt got as far as sending its CONNECT.
  bool connect_sent_ = false;
  // What OpenSSL said of the attempt's failed handshake.
  std::string tls_log_error_;
  // The state of the reconnecting loop, carried over when the turn changes
  // hands.
  bool connected_ = true;
  int failures_ = 0;
  // A handler has handed off a job since the last handOff().
  bool job_posted_ = false;

  Mutex duty_mu_;
  CondVar duty_cv_;
  int driver_ GUARDED_BY(duty_mu_) = 0;  // the turn: 0 or 1
  // Waiting for either.
  bool idle_[2] GUARDED_BY(duty_mu_) = {false, false};
  std::deque<Job> jobs_ GUARDED_BY(duty_mu_);

  // Last: stopped first.
  std::jthread threads_[2];
};

}  // namespace authsync

#endif  // AUTHSYNC_MANAGEMENT_MQTT_CLIENT_H_
