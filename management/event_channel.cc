#include "management/event_channel.h"

#include <algorithm>
#include <vector>

#include "common/json_read.h"
#include "common/text.h"
#include "management/account.h"

namespace authsync {

std::string eventTopic(const Config& config) {
  return "zlk_nas_events/" + config.nas_identifier;
}

std::optional<bool> mqttTlsOn(const Config& config) {
  if (config.mqtt_tls.empty() || config.mqtt_tls == "0") return false;
  if (config.mqtt_tls == "1") return true;
  return std::nullopt;
}

std::optional<int> brokerPort(const Config& config) {
  const std::string& text = config.mqtt_port;
  if (text.empty()) {
    return mqttTlsOn(config).value_or(false) ? kTlsBrokerPort : kBrokerPort;
  }
  if (text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return std::nullopt;
  }
  const int port = std::stoi(text);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::string brokerAddress(const MqttSettings& settings) {
  const bool v6 = settings.host.find(':') != std::string::npos;
  return std::string(settings.tls ? "mqtts://" : "tcp://") +
         (v6 ? "[" + settings.host + "]" : settings.host) + ":" +
         std::to_string(settings.port);
}

MqttSettings mqttSettingsFor(const Config& config, EnvLookup env, int port) {
  MqttSettings settings;
  settings.host = config.mqttBrokerHost;
  settings.port = port;
  settings.client_id = config.nas_identifier;
  settings.username = config.nas_identifier;
  settings.password = config.nas_access_key;
  settings.clean_session = config.nas_identifier.empty();
  settings.short_connection = config.limits.short_connection;
  settings.proxy = proxyFromEnvironment(env, config.mqttBrokerHost);
  if (mqttTlsOn(config).value_or(false)) {
    settings.tls = BrokerTlsFiles{.ca_file = config.mqtt_ca_file,
                                  .cert_file = config.mqtt_cert_file,
                                  .key_file = config.mqtt_key_file};
  }
  return settings;
}

EventChannel::EventChannel(const Config& config, MqttSettings settings,
                           DeviceRegistry& db, Reconciler& reconciler,
                           std::function<void()> start_pull, const Logger& log,
                           const Clock& clock, Stats& stats,
                           size_t max_queued_bytes,
                           std::function<void()> accounts_changed,
                           std::function<void(const Status&)> fatal)
    : db_(db),
      reconciler_(reconciler),
      start_pull_(std::move(start_pull)),
      accounts_changed_(std::move(accounts_changed)),
      fatal_(std::move(fatal)),
      log_(log),
      clock_(clock),
      stats_(stats),
      identifier_(config.nas_identifier),
      topic_(eventTopic(config)),
      max_queued_bytes_(max_queued_bytes),
      client_(
          std::move(settings),
          {.connected =
               [this](bool session_present) {
                 connectHandler(session_present);
               },
           .lost = [this](std::string_view error,
                          bool early) { connectLostHandler(error, early); },
           .message =
               [this](std::string_view payload) {
                 enqueue({.payload = std::string(payload), .pull = false});
               },
           .subscribed = [this](bool granted) { subscribedHandler(granted); },
           .rejected =
               [this](std::string_view reason) { rejectedHandler(reason); }},
          clock) {
  runner_ = std::jthread([this](std::stop_token stop) { makeRuns(stop); });
}

EventChannel::~EventChannel() {
  // The client goes first (declared last): it ends the drain in progress
  // after its current event; events still queued are dropped.
}

Status EventChannel::connect() {
  if (Status status = client_.connectFirst(); !status.ok()) return status;
  client_.start();
  return Status();
}

bool EventChannel::sub(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&mu_);
  while (!subscribed_) {
    if (!subscribed_cv_.waitUntil(&mu_, deadline)) return subscribed_;
  }
  return true;
}

void EventChannel::connectHandler(bool session_present) {
  stats_.add(Ticker::kBrokerConnects);
  stats_.set(Gauge::kBrokerConnected, 1);
  last_rejection_.clear();
  log_.log("[mqtt][200]Connected");
  // A session the broker kept holds the subscription: subscribing again
  // would have the broker send the topic's retained event once more, to be
  // handled twice. Subscribed when it kept none, and until the broker has
  // granted one in this process's life (the first connection, a refusal).
  if (!session_present || !subscription_granted_) {
    client_.subscribe(topic_, 1);
  } else {
    stats_.set(Gauge::kBrokerSubscribed, 1);
    stats_.peerAnswered(Peer::kBroker);
  }
  bool again;
  {
    MutexLock lock(&mu_);
    again = connections_++ > 0;
  }
  // A session the broker kept holds the events of the gap: they come now,
  // in order. Without one they are lost, and a pull catches up.
  if (again && !session_present) enqueue({.payload = {}, .pull = true});
}

void EventChannel::rejectedHandler(std::string_view reason) {
  stats_.peerFailed(Peer::kBroker, reason);
  // Said once while the reason stays the same, not at every try.
  if (reason == last_rejection_) return;
  last_rejection_ = std::string(reason);
  log_.logValue("[mqtt][500]Broker Certificate Rejected:", reason);
}

void EventChannel::connectLostHandler(std::string_view error, bool early) {
  stats_.set(Gauge::kBrokerConnected, 0);
  stats_.set(Gauge::kBrokerSubscribed, 0);
  stats_.peerFailed(Peer::kBroker, error);
  constexpr auto kMinute = std::chrono::minutes(1);
  const SteadyTime now = clock_.steadyNow();
  if (!early) {
    early_losses_.clear();
    log_.logValue("[mqtt][500]Connect lost: ", error);
    return;
  }
  while (!early_losses_.empty() && now - early_losses_.front() >= kMinute) {
    early_losses_.pop_front();
  }
  early_losses_.push_back(now);
  if (early_losses_.size() == 1) {
    log_.logValue("[mqtt][500]Connect lost: ", error);
  } else if (!last_summary_ || now - *last_summary_ >= kMinute) {
    // A connection taken away again and again as soon as it is made.
    last_summary_ = now;
    log_.logf(
        "[mqtt][500]Connect lost %s times in the last minute; another "
        "client may be using identifier %s\n",
        {std::to_string(early_losses_.size()), identifier_});
  }
}

void EventChannel::subscribedHandler(bool granted) {
  subscription_granted_ = granted;
  if (granted) {
    refusals_ = 0;
    stats_.set(Gauge::kBrokerSubscribed, 1);
    stats_.peerAnswered(Peer::kBroker);
  } else {
    ++refusals_;
    stats_.set(Gauge::kBrokerSubscribed, 0);
    const std::chrono::seconds retry = reconnectDelay(refusals_);
    const std::string error = "subscription to " + topic_ +
                              " refused by the broker (not allowed to read "
                              "it?); asked again in " +
                              std::to_string(retry.count()) + " s";
    stats_.peerFailed(Peer::kBroker, error);
    log_.logValue("[mqtt][500]Subscribe Error:", error);
    client_.subscribeAfter(topic_, 1, retry);
  }
  {
    MutexLock lock(&mu_);
    subscribed_ = true;
  }
  subscribed_cv_.signalAll();
}

size_t EventChannel::queuedCost(const std::string& payload) {
  // The deque keeps its entries in blocks, with one pointer per block in its
  // map: a pointer per entry covers that. A payload too long to be held
  // inside the string has a heap block of its own, with the terminating NUL
  // and the allocator's header.
  static const size_t kInline = std::string().capacity();
  size_t cost = sizeof(Work) + sizeof(void*);
  if (payload.capacity() > kInline) {
    cost += payload.capacity() + 1 + 2 * sizeof(void*);
  }
  return cost;
}

EventChannel::QueueLoad EventChannel::TEST_queueLoad() {
  MutexLock lock(&mu_);
  return {.events = queue_.size() - queued_pulls_,
          .pulls = queued_pulls_,
          .bytes = queued_bytes_};
}

void EventChannel::pushLocked(Work work) {
  queued_bytes_ += queuedCost(work.payload);
  if (work.pull) ++queued_pulls_;
  if (!work.pull) stats_.addTo(Gauge::kQueuedEvents, 1);
  queue_.push_back(std::move(work));
}

void EventChannel::enqueue(Work work) {
  bool start_drain = false;
  {
    MutexLock lock(&mu_);
    if (!work.pull) stats_.add(Ticker::kEvents);
    if (!work.pull &&
        queued_bytes_ + queuedCost(work.payload) > max_queued_bytes_) {
      stats_.add(Ticker::kEventsDropped);
      log_.log("[mqtt][500]Event queue full, msg dropped");
      // A pull started once the events before it are handled brings the
      // registry back in step; started earlier, it could be undone by those
      // older events. It is queued beyond the bound: one per run of drops.
      if (queue_.empty() || !queue_.back().pull) pushLocked({{}, true});
    } else {
      pushLocked(std::move(work));
    }
    start_drain = !draining_;
    draining_ = true;
  }
  if (start_drain) {
    client_.runOffNetwork([this](std::stop_token stop) { drain(stop); });
  }
}

void EventChannel::drain(std::stop_token stop) {
  for (;;) {
    Work work;
    bool later_pull = false;
    {
      MutexLock lock(&mu_);
      if (queue_.empty() || stop.stop_requested() || ended_) {
        draining_ = false;
        return;
      }
      queued_bytes_ -= queuedCost(queue_.front().payload);
      work = std::move(queue_.front());
      queue_.pop_front();
      if (work.pull) later_pull = --queued_pulls_ > 0;
      if (!work.pull) stats_.addTo(Gauge::kQueuedEvents, -1);
    }
    if (!work.pull) {
      if (const Status applied = applyEvent(work.payload); !applied.ok()) {
        endWith(applied);
        continue;  // and stop
      }
      askForRun();
    } else if (!later_pull) {
      // Started, not waited for: the events behind it are handled
      // meanwhile. A pull still waiting further on does this one's work
      // later, and better.
      start_pull_();
    }
  }
}

void EventChannel::askForRun() {
  MutexLock lock(&run_mu_);
  ++runs_asked_;
  run_asked_.signal();
}

void EventChannel::makeRuns(std::stop_token stop) {
  const std::stop_callback wake(stop, [this] {
    MutexLock lock(&run_mu_);
    run_asked_.signalAll();
  });
  for (;;) {
    uint64_t asked;
    {
      MutexLock lock(&run_mu_);
      while (runs_answered_ == runs_asked_ && !stop.stop_requested()) {
        run_asked_.wait(&run_mu_);
      }
      if (stop.stop_requested() || ended_) return;
      asked = runs_asked_;
    }
    if (const Status ran = reconciler_.checkDeviceAuthStatus(); !ran.ok()) {
      endWith(ran);
      return;
    }
    MutexLock lock(&run_mu_);
    runs_answered_ = asked;
  }
}

void EventChannel::endWith(const Status& status) {
  ended_ = true;
  if (fatal_) fatal_(status);
}

Status EventChannel::messagePubHandler(std::string_view payload) {
  if (Status applied = applyEvent(payload); !applied.ok()) return applied;
  return reconciler_.checkDeviceAuthStatus();
}

Status EventChannel::applyEvent(std::string_view payload) {
  const json::Value event = json::Value::parse(payload);
  log_.logValue("[mqtt][200]received msg: ",
                json::maskMemberValues(event.text(), "password", R"("***")"));
  const std::string name = event.get("name").text();
  const json::Value macs = event.get("mac");

  DeviceKicks& kicks = reconciler_.deviceKicks();
  const bool puts = event.get("expired_at").present();
  std::vector<std::string> delkeys;
  // Listed MACs that another account holds: their sessions are that
  // account's, kicked before the MAC is put under this one.
  std::vector<AccountMac> moved;
  (void)db_.updateRegistry([&](RegistryTx& tx) {
    tx.visitDevicesByName(name, [&](std::string_view key, const Device&) {
      bool macMatched = false;
      std::string buffer;
      macs.forEach([&](json::Value mac) {
        if (mac.textView(buffer) == key) macMatched = true;
      });
      if (macMatched) return Visit::kContinue;
      delkeys.emplace_back(key);
      // No run logs it in from here on; one in flight ends before its kick.
      kicks.hold(name, key);
      return Visit::kContinue;
    });
    if (puts) {
      const std::string account = asciiLower(name);
      std::string buffer;
      macs.forEach([&](json::Value mac) {
        const std::string_view key = mac.textView(buffer);
        const std::optional<Device> held = tx.getDevice(key);
        if (!held || asciiLower(held->Name) == account) return;
        if (std::any_of(moved.begin(), moved.end(),
                        [&](const AccountMac& m) { return m.mac == key; })) {
          return;
        }
        moved.push_back({held->Name, std::string(key)});
        kicks.hold(held->Name, key);
      });
    }
    // Deletions wait until the visit has ended: the registry refuses them
    // while a visit runs.
    for (const std::string& key : delkeys) {
      const RegistryStatus status = tx.deleteDevice(key);
      // kNotFound: the record expired a moment ago, and is gone all the same.
      if (status != RegistryStatus::kOk &&
          status != RegistryStatus::kNotFound) {
        return status;
      }
    }
    return RegistryStatus::kOk;
  });
  // Every device decided on is kicked, also when its deletion was undone.
  for (const std::string& key : delkeys) {
    if (Status kicked = kicks.kick(name, key, KickCause::kEvent);
        !kicked.ok()) {
      return kicked;
    }
  }
  for (const AccountMac& device : moved) {
    if (Status kicked = kicks.kick(device.name, device.mac, KickCause::kEvent);
        !kicked.ok()) {
      return kicked;
    }
  }

  if (puts) {
    macs.forEach([&](json::Value mac) {
      const Device device = deviceFromAccount(event, mac);
      if (db_.updateRegistry([&](RegistryTx& tx) {
            return tx.putDevice(device);
          }) == RegistryStatus::kBadExpiry) {
        logBadExpiry(log_, device);
      }
    });
  }
  if (accounts_changed_) accounts_changed_();
  return Status();
}

}  // namespace authsync
