// The device event channel: the subscription to the router's topic at the
// management service's broker, and the handling of each device event (kick
// and remove the devices an account dropped, register the listed ones, then
// reconcile at once).
//
// Thread safety: events are handled one at a time, in arrival order, off
// the broker connection: the thread that reads them only queues them and
// hands their handling off with MqttClient::runOffNetwork(), to the client's
// other thread, or, when that one is idle, to itself while the other drives
// the connection on, so that an event does not wait for a thread to wake.
// The connection keeps a persistent session when the router has an
// identifier: the broker keeps the subscription and holds the events that
// come while the service is away, and hands them over on its return. After
// every reconnection the channel subscribes again; only when the broker kept
// no session does it, once the events received before are handled, ask for
// one device list pull, so that events missed meanwhile are caught up; the
// events that follow do not wait for it. A subscription the broker refuses
// is logged and asked for again, after 1 s, 2 s, 4 s... up to 10 minutes.
#ifndef AUTHSYNC_MANAGEMENT_EVENT_CHANNEL_H_
#define AUTHSYNC_MANAGEMENT_EVENT_CHANNEL_H_

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/config.h"
#include "common/log.h"
#include "common/stats.h"
#include "common/tunables.h"
#include "management/mqtt_client.h"
#include "reconcile/reconcile.h"
#include "registry/registry.h"
#include "router/router_client.h"

namespace authsync {

// "zlk_nas_events/" followed by the router's identifier.
std::string eventTopic(const Config& config);

// The broker connection of `config`: the identifier as client identifier and
// user name, the access key as password, a persistent session unless the
// identifier is empty, the proxy that `env` asks for.
MqttSettings mqttSettingsFor(const Config& config, EnvLookup env, int port);

class EventChannel {
 public:
  // All references must outlive the channel. `start_pull` asks for a
  // device list pull that runs on its own and returns at once; it must stay
  // callable while the channel lives. Events waiting to be handled are
  // bounded by `max_queued_bytes`, as queuedCost() charges them.
  EventChannel(const Config& config, MqttSettings settings, DeviceRegistry& db,
               RouterClient& router, Reconciler& reconciler,
               std::function<void()> start_pull, const Logger& log,
               const Clock& clock, Stats& stats,
               size_t max_queued_bytes = tunables::kMaxQueuedEventBytes);
  ~EventChannel();
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Opens the first connection and starts the channel. Returns the error
  // text when the connection failed.
  std::optional<std::string> connect();
  // Waits until the broker has answered the first subscription, at most
  // `timeout`. True when it has answered.
  bool sub(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Applies one device event. Runs off the network; public for tests.
  void messagePubHandler(std::string_view payload);

  // What a waiting event with `payload` counts against the bound: its slot
  // in the queue and the payload's heap block.
  static size_t queuedCost(const std::string& payload);

  struct QueueLoad {
    size_t events = 0;  // events waiting
    size_t pulls = 0;   // pulls waiting to be started
    size_t bytes = 0;   // what they count against the bound
  };
  QueueLoad TEST_queueLoad();

 private:
  // One piece of work to handle.
  struct Work {
    std::string payload;  // a device event
    bool pull = false;    // or the catch-up pull
  };

  void connectHandler(bool session_present);
  void connectLostHandler(std::string_view error, bool early);
  void subscribedHandler(bool granted);
  void enqueue(Work work);
  void pushLocked(Work work);  // REQUIRES: mu_ held
  // Handles the queued work in order until none is left, or until `stop`.
  void drain(std::stop_token stop);

  DeviceRegistry& db_;
  RouterClient& router_;
  Reconciler& reconciler_;
  const std::function<void()> start_pull_;
  const Logger& log_;
  const Clock& clock_;
  Stats& stats_;
  const std::string identifier_;
  const std::string topic_;
  const size_t max_queued_bytes_;

  // Touched only by the thread driving the connection (its handlers).
  int refusals_ = 0;  // subscriptions refused in a row
  // The losses soon after a connection in the last minute: the first is
  // logged with its cause, the repeats are summed up at most once a minute.
  std::deque<SteadyTime> early_losses_;
  std::optional<SteadyTime> last_summary_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Work> queue_;   // guarded by mu_
  size_t queued_bytes_ = 0;  // guarded by mu_; queuedCost() of all in queue_
  size_t queued_pulls_ = 0;  // guarded by mu_
  int connections_ = 0;      // guarded by mu_
  bool subscribed_ = false;  // guarded by mu_
  // A drain() is handed off or running: it takes what is queued meanwhile.
  bool draining_ = false;  // guarded by mu_

  // Last: stopped first (it waits for a drain() in progress).
  MqttClient client_;
};

}  // namespace authsync

#endif  // AUTHSYNC_MANAGEMENT_EVENT_CHANNEL_H_
