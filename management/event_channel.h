// The device event channel: the subscription to the router's topic at the
// management service's broker, and the handling of each device event (kick
// and remove the devices an account dropped, register the listed ones, then
// reconcile at once).
//
// Thread safety: events are applied one at a time, in arrival order, off
// the broker connection: the thread that reads them only queues them and
// hands their handling off with MqttClient::runOffNetwork(), to the client's
// other thread, or, when that one is idle, to itself while the other drives
// the connection on, so that an event does not wait for a thread to wake.
// Applying an event holds the registry only for its changes; its kicks come
// after them, each once no portal login of that device is in flight. The
// reconciliation run that follows each event is made on a thread of the
// channel's own: the events behind it are applied (and their devices
// kicked) meanwhile, and events applied while a run waits share the run
// that comes next.
// The connection keeps a persistent session when the router has an
// identifier: the broker keeps the subscription and holds the events that
// come while the service is away, and hands them over on its return. After
// a reconnection the channel subscribes again only when the broker kept no
// session (or has granted none yet): a kept session holds the subscription,
// and subscribing anew would have the topic's retained event sent again.
// Only when the broker kept no session does it, once the events received
// before are handled, ask for one device list pull, so that events missed
// meanwhile are caught up; the events that follow do not wait for it. A
// subscription the broker refuses is logged and asked for again, after 1 s, 2
// s, 4 s... up to 10 minutes.
#ifndef AUTHSYNC_MANAGEMENT_EVENT_CHANNEL_H_
#define AUTHSYNC_MANAGEMENT_EVENT_CHANNEL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/stats.h"
#include "common/status.h"
#include "common/tunables.h"
#include "management/mqtt_client.h"
#include "reconcile/reconcile.h"
#include "registry/registry.h"
#include "router/router_client.h"

namespace authsync {

// "zlk_nas_events/" followed by the router's identifier.
std::string eventTopic(const Config& config);

// Whether `config` asks for TLS to the broker: AUTHSYNC_MQTT_TLS is "1";
// nothing when it is neither that, "0" nor empty.
std::optional<bool> mqttTlsOn(const Config& config);
// The broker's port `config` gives: AUTHSYNC_MQTT_PORT (1 to 65535), else
// kTlsBrokerPort with TLS and kBrokerPort without; nothing for a port that
// is not one.
std::optional<int> brokerPort(const Config& config);
// "tcp://host:1883" or "mqtts://host:8883": where the events come from.
std::string brokerAddress(const MqttSettings& settings);

// The broker connection of `config`: the identifier as client identifier and
// user name, the access key as password, a persistent session unless the
// identifier is empty, the proxy that `env` asks for, TLS with its files
// when asked for.
MqttSettings mqttSettingsFor(const Config& config, EnvLookup env, int port);

class EventChannel {
 public:
  // All references must outlive the channel. `start_pull` asks for a
  // device list pull that runs on its own and returns at once; it must stay
  // callable while the channel lives. Events waiting to be handled are
  // bounded by `max_queued_bytes`, as queuedCost() charges them.
  // `accounts_changed`, when set, is called after each event is applied.
  // `fatal`, when set, is called on the thread that met it with the fatal
  // status an event's kicks or a reconciliation run met (the router's
  // refusal of the login, an unusable portal address); from then on the
  // channel applies no event and makes no run.
  EventChannel(const Config& config, MqttSettings settings, DeviceRegistry& db,
               Reconciler& reconciler, std::function<void()> start_pull,
               const Logger& log, const Clock& clock, Stats& stats,
               size_t max_queued_bytes = tunables::kMaxQueuedEventBytes,
               std::function<void()> accounts_changed = {},
               std::function<void(const Status&)> fatal = {});
  ~EventChannel();
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Opens the first connection and starts the channel. Returns an error,
  // with MqttClient::connectFirst()'s text, when the connection failed.
  Status connect();
  // Waits until the broker has answered the first subscription, at most
  // `timeout`. True when it has answered.
  bool sub(std::chrono::milliseconds timeout = std::chrono::seconds(10))
      EXCLUDES(mu_);

  // Handles one device event: applies it (applyEvent()), then makes a
  // reconciliation run, and returns when that has ended. Returns ok, or the
  // fatal status met, which stops it. Public for tests; the channel itself
  // applies events and leaves their runs to its runner.
  Status messagePubHandler(std::string_view payload);

  // What a waiting event with `payload` counts against the bound: its slot
  // in the queue and the payload's heap block.
  static size_t queuedCost(const std::string& payload);

  struct QueueLoad {
    size_t events = 0;  // events waiting
    size_t pulls = 0;   // pulls waiting to be started
    size_t bytes = 0;   // what they count against the bound
  };
  QueueLoad TEST_queueLoad() EXCLUDES(mu_);

 private:
  // One piece of work to handle.
  struct Work {
    std::string payload;  // a device event
    bool pull = false;    // or the catch-up pull
  };

  void connectHandler(bool session_present);
  void connectLostHandler(std::string_view error, bool early);
  void subscribedHandler(bool granted);
  void rejectedHandler(std::string_view reason);
  // Kicks and removes the registered devices of the event's account that
  // it no longer lists, then registers the listed ones when it carries an
  // expiry. Returns ok, or a kick's fatal status, which stops it.
  Status applyEvent(std::string_view payload);
  // Stops the channel's work for the fatal `status`, and hands it to
  // fatal_.
  void endWith(const Status& status);
  // Asks the runner for a reconciliation run that begins after the call.
  void askForRun() EXCLUDES(run_mu_);
  // The runner: makes a run whenever one was asked for since the last began,
  // until `stop`.
  void makeRuns(std::stop_token stop) EXCLUDES(run_mu_);
  void enqueue(Work work) EXCLUDES(mu_);
  void pushLocked(Work work) REQUIRES(mu_);
  // Handles the queued work in order until none is left, or until `stop`.
  void drain(std::stop_token stop) EXCLUDES(mu_);

  DeviceRegistry& db_;
  Reconciler& reconciler_;
  const std::function<void()> start_pull_;
  const std::function<void()> accounts_changed_;
  const std::function<void(const Status&)> fatal_;
  const Logger& log_;
  const Clock& clock_;
  Stats& stats_;
  const std::string identifier_;
  const std::string topic_;
  const size_t max_queued_bytes_;

  // A fatal status was met: no further event is applied, no run made.
  std::atomic<bool> ended_{false};

  // Touched only by the thread driving the connection (its handlers).
  int refusals_ = 0;  // subscriptions refused in a row
  // The broker's answer to the latest subscription was a grant.
  bool subscription_granted_ = false;
  // Why the broker's certificate was last rejected, until a connection.
  std::string last_rejection_;
  // The losses soon after a connection in the last minute: the first is
  // logged with its cause, the repeats are summed up at most once a minute.
  std::deque<SteadyTime> early_losses_;
  std::optional<SteadyTime> last_summary_;

  Mutex mu_;
  CondVar subscribed_cv_;
  std::deque<Work> queue_ GUARDED_BY(mu_);
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;  // queuedCost() of all in queue_
  size_t queued_pulls_ GUARDED_BY(mu_) = 0;
  int connections_ GUARDED_BY(mu_) = 0;
  bool subscribed_ GUARDED_BY(mu_) = false;
  // A drain() is handed off or running: it takes what is queued meanwhile.
  bool draining_ GUARDED_BY(mu_) = false;

  Mutex run_mu_;
  CondVar run_asked_;
  uint64_t runs_asked_ GUARDED_BY(run_mu_) = 0;
  // The asks that a run beginning after them has answered.
  uint64_t runs_answered_ GUARDED_BY(run_mu_) = 0;
  // After the client, which asks it for runs; before it, stopped after it.
  std::jthread runner_;

  // Last: stopped first (it waits for a drain() in progress).
  MqttClient client_;
};

}  // namespace authsync

#endif  // AUTHSYNC_MANAGEMENT_EVENT_CHANNEL_H_
