#include "management/mqtt_client.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/text.h"

namespace authsync {
namespace {

// errno must still be that of the failed call, so nothing may run in between. This is the GNU
// strerror_r, which returns the text and may leave the buffer unused.
std::string causeOf(int rc) {
  if (rc == MOSQ_ERR_ERRNO) {
    char buffer[128];
    return strerror_r(errno, buffer, sizeof buffer);
  }
  return mosquitto_strerror(rc);
}

// The codes are those of an MQTT 3.1.1 CONNACK; others are shown by number, as in "connection
// refused, code 6".
std::string connackText(int code) {
  switch (code) {
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "identifier rejected";
    case 3:
      return "server Unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not Authorized";
    default:
      return "connection refused, code " + std::to_string(code);
  }
}

// Whether libmosquitto's socket is one whose connection could not be opened
// (refused, say): it is not connected, and polling it says it is hung up.
bool connectFailed(mosquitto* mosq) {
  const int fd = mosquitto_socket(mosq);
  if (fd < 0) return false;
  pollfd p = {fd, POLLOUT, 0};
  if (poll(&p, 1, 0) != 1) return false;
  return (p.revents & (POLLERR | POLLHUP)) != 0;
}

// Whether libmosquitto's socket has an open TCP connection.
bool tcpOpen(mosquitto* mosq) {
  const int fd = mosquitto_socket(mosq);
  if (fd < 0) return false;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  // Fails while the connect is still in progress, when the socket exists but has no peer yet.
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

// Turns p%40w into p@w. A % without two hex digits after it, as in %zz, is copied as it stands.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(
          std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool inNetwork(std::string_view host, std::string_view cidr) {
  const size_t slash = cidr.find('/');
  const std::string network(cidr.substr(0, slash));
  const int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  in_addr a{}, n{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &a) != 1 ||
      inet_pton(AF_INET, network.c_str(), &n) != 1 || bits < 0 || bits > 32) {
    return false;
  }
  // Shifting a 32-bit value by 32 is undefined, hence the separate case for /0.
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (ntohl(a.s_addr) & mask) == (ntohl(n.s_addr) & mask);
}

// Whether NO_PROXY's comma list names `host`: "*", the host itself, a
// domain it lies in (".example.com", "*.example.com" or "example.com"), or
// an IPv4 network in CIDR form.
bool bypassed(std::string_view no_proxy, std::string_view host) {
  const std::string name = asciiLower(host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    const size_t comma = std::min(no_proxy.find(',', start), no_proxy.size());
    std::string entry =
        asciiLower(trimBlanks(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (inNetwork(name, entry)) return true;
      continue;
    }
    // A single colon sets off a port; several mean an IPv6 address, which is kept whole.
    if (const size_t colon = entry.rfind(':');
        colon != std::string::npos && entry.find(':') == colon) {
      entry.erase(colon);  // a port
    }
    if (entry.starts_with("*")) entry.erase(0, 1);
    if (entry.starts_with(".")) entry.erase(0, 1);
    // The added dot keeps matches on label borders: example.com covers api.example.com but not
    // badexample.com.
    if (name == entry ||
        (name.size() > entry.size() && name.ends_with("." + entry))) {
      return true;
    }
  }
  return false;
}

// The cause of a failure to reach the broker through `proxy`: `cause` when
// the proxy itself could not be reached; once connected to it, libmosquitto's
// texts ("Proxy error.", "The client is not currently connected.") tell
// nothing more than that the proxy gave no connection to the broker.
std::string proxyCause(const SocksProxy& proxy, bool proxy_reached,
                       std::string_view cause) {
  const std::string where =
      "socks5 proxy " +
      (proxy.host.find(':') == std::string::npos ? proxy.host
                                                 : "[" + proxy.host + "]") +
      ":" + std::to_string(proxy.port);
  if (proxy_reached) return where + " did not connect to the broker";
  return where + ": " + std::string(cause);
}

}  // namespace

// Returns nothing, meaning a direct connection, when no proxy is set, the URL cannot be used or
// the host is exempt. Lowercase all_proxy must be set for a proxy to be used at all; if ALL_PROXY
// is set too, its value is the one read.
std::optional<SocksProxy> proxyFromEnvironment(EnvLookup env,
                                               std::string_view host) {
  const char* all_proxy = env("all_proxy");
  if (all_proxy == nullptr || *all_proxy == '\0') return std::nullopt;
  const char* upper = env("ALL_PROXY");
  std::string_view url = upper != nullptr && *upper != '\0' ? upper : all_proxy;

  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string scheme = asciiLower(url.substr(0, scheme_end));
  if (scheme != "socks5" && scheme != "socks5h") return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));

  SocksProxy proxy;
  // The last @ ends the user part, so a password may hold one unescaped. Splitting at the first
  // colon comes before decoding, so a %3A in the user name does not split it.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    const size_t colon = userinfo.find(':');
    proxy.username = percentDecoded(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      proxy.password = percentDecoded(userinfo.substr(colon + 1));
    }
    rest = rest.substr(at + 1);
  }
  std::string_view port;
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    proxy.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (rest.starts_with(":"))
      port = rest.substr(1);
    else if (!rest.empty())
      return std::nullopt;
  } else {
    const size_t colon = rest.find(':');
    proxy.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (proxy.host.empty()) return std::nullopt;
  if (!port.empty()) {
    // Five digits at most keep atoi in range; 65536 to 99999 are then turned away below.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      return std::nullopt;
    }
    proxy.port = std::atoi(std::string(port).c_str());
    if (proxy.port == 0 || proxy.port > 65535) return std::nullopt;
  }

  const char* no_proxy = env("NO_PROXY");
  if (no_proxy == nullptr || *no_proxy == '\0') no_proxy = env("no_proxy");
  if (no_proxy != nullptr && bypassed(no_proxy, host)) return std::nullopt;
  return proxy;
}

// Gives 1, 2 and 4 s for the first three failures, 512 s for the tenth and 600 s from the eleventh
// on. The check against 10 also keeps the shift small.
std::chrono::seconds reconnectDelay(int failures) {
  constexpr std::chrono::seconds kLongest = std::chrono::minutes(10);
  if (failures <= 0) return std::chrono::seconds(0);
  if (failures > 10) return kLongest;
  return std::min<std::chrono::seconds>(
      std::chrono::seconds(int64_t{1} << (failures - 1)), kLongest);
}

MqttClient::MqttClient(MqttSettings settings, Handlers handlers,
                       const Clock& clock)
    : settings_(std::move(settings)),
      handlers_(std::move(handlers)),
      clock_(clock) {
  static std::once_flag library;
  std::call_once(library, [] { mosquitto_lib_init(); });
  // A null identifier makes libmosquitto send an empty one.
  mosq_ = mosquitto_new(
      settings_.client_id.empty() ? nullptr : settings_.client_id.c_str(),
      settings_.clean_session || settings_.client_id.empty(), this);
  if (mosq_ == nullptr) return;
  const bool has_user = !settings_.username.empty();
  const bool has_password = has_user && !settings_.password.empty();
  mosquitto_username_pw_set(
      mosq_, has_user ? settings_.username.c_str() : nullptr,
      has_password ? settings_.password.c_str() : nullptr);
  if (settings_.tls) {
    TlsProblem problem;
    tls_ = BrokerTls::make(*settings_.tls, settings_.host, &problem);
    if (tls_) {
      // Only the service's own settings: libmosquitto adds none of its own.
      mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
      mosquitto_opts_set(mosq_, MOSQ_OPT_SSL_CTX, tls_->context());
    } else {
      tls_problem_ =
          problem.variable + " \"" + problem.file + "\" is " + problem.why;
    }
  }
  if (settings_.proxy) {
    const SocksProxy& p = *settings_.proxy;
    mosquitto_socks5_set(mosq_, p.host.c_str(), p.port,
                         p.username.empty() ? nullptr : p.username.c_str(),
                         p.username.empty() ? nullptr : p.password.c_str());
  }
  mosquitto_connect_with_flags_callback_set(mosq_, &MqttClient::onConnect);
  mosquitto_disconnect_callback_set(mosq_, &MqttClient::onDisconnect);
  mosquitto_message_callback_set(mosq_, &MqttClient::onMessage);
  mosquitto_subscribe_callback_set(mosq_, &MqttClient::onSubscribe);
  mosquitto_log_callback_set(mosq_, &MqttClient::onLog);
}

MqttClient::~MqttClient() {
  // Both are asked first: one may wait for the other's turn.
  for (std::jthread& thread : threads_) thread.request_stop();
  // The threads must end before the handle is destroyed, since the driver uses it. A client that
  // was not started has nothing to join.
  for (std::jthread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  if (mosq_ != nullptr) {
    mosquitto_disconnect(mosq_);
    mosquitto_destroy(mosq_);
  }
}

MqttClient::Attempt MqttClient::attempt(bool first_call) {
  connack_.reset();
  ping_sent_.reset();
  connect_sent_ = false;
  if (tls_problem_) return {Attempt::Outcome::kNoConnection, 0, *tls_problem_};
  if (tls_) tls_->clearRejection();
  tls_log_error_.clear();
  // A TLS failure is one to open the connection: no MQTT 3.1 retry.
  const auto tlsFailure = [this](int rc) -> std::optional<Attempt> {
    if (!tls_) return std::nullopt;
    if (const auto& why = tls_->rejection()) {
      return Attempt{Attempt::Outcome::kNoConnection, 0, "TLS: " + *why, *why};
    }
    if (rc == MOSQ_ERR_TLS) {
      // libmosquitto has taken OpenSSL's words off its queue, into its log.
      return Attempt{
          Attempt::Outcome::kNoConnection, 0,
          "TLS handshake failed: " +
              (tls_log_error_.empty() ? causeOf(rc) : tls_log_error_)};
    }
    return std::nullopt;
  };
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                       level_ == 4 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V31);
  errno = 0;
  const int started = first_call
                          ? mosquitto_connect_async(
                                mosq_, settings_.host.c_str(), settings_.port,
                                static_cast<int>(settings_.keepalive.count()))
                          : mosquitto_reconnect_async(mosq_);
  if (started != MOSQ_ERR_SUCCESS) {
    if (auto failure = tlsFailure(started)) return *failure;
    std::string cause = causeOf(started);
    if (settings_.proxy) cause = proxyCause(*settings_.proxy, false, cause);
    return {Attempt::Outcome::kNoConnection, 0, cause};
  }
  const SteadyTime deadline = clock_.steadyNow() + settings_.connect_timeout;
  bool tcp_open = false;  // to the broker, or to the proxy
  bool open = false;      // to the broker
  for (;;) {
    errno = 0;
    const int rc = mosquitto_loop(mosq_, 100, 1);
    tcp_open = tcp_open || tcpOpen(mosq_);
    // Through a proxy the connection to the broker exists only once the
    // proxy has made it, which libmosquitto follows with the CONNECT; with
    // TLS, once the handshake is done (the CONNECT is queued before it).
    if (tls_) {
      SSL* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_));
      open = open || (ssl != nullptr && SSL_is_init_finished(ssl) == 1);
    } else {
      open = open || (settings_.proxy ? connect_sent_ : tcp_open);
    }
    if (connack_) {
      if (*connack_ == 0) return {Attempt::Outcome::kConnected, 0, {}};
      return {Attempt::Outcome::kRefused, *connack_, connackText(*connack_)};
    }
    const auto failed =
        open ? Attempt::Outcome::kBrokeOff : Attempt::Outcome::kNoConnection;
    // With TLS, libmosquitto does not see a connection that could not be
    // opened (refused by a broker that is restarting): it would spin,
    // waiting for the handshake, until the connect limit.
    if (tls_ && !tcp_open && connectFailed(mosq_)) {
      return {Attempt::Outcome::kNoConnection, 0,
              "the connection could not be opened"};
    }
    // A rejected certificate ends the attempt at once.
    if (tls_ && tls_->rejection()) {
      shutdown(mosquitto_socket(mosq_), SHUT_RDWR);
      mosquitto_loop(mosq_, 0, 1);
      return *tlsFailure(rc);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      if (auto failure = tlsFailure(rc)) return *failure;
      std::string cause = causeOf(rc);
      if (settings_.proxy && !open) {
        cause = proxyCause(*settings_.proxy, tcp_open, cause);
      }
      return {failed, 0, cause};
    }
    if (!settings_.proxy && clock_.steadyNow() >= deadline) {
      return {failed, 0, "i/o timeout"};
    }
  }
}

Status MqttClient::connectFirst() {
  if (mosq_ == nullptr) {
    return Status::error(
        "network Error : the client identifier is not valid UTF-8");
  }
  level_ = 4;
  Attempt a = attempt(/*first_call=*/true);
  if (a.outcome == Attempt::Outcome::kRefused ||
      a.outcome == Attempt::Outcome::kBrokeOff) {
    // Once, on a new connection: the broker may speak only MQTT 3.1.
    level_ = 3;
    a = attempt(/*first_call=*/false);
    if (a.outcome != Attempt::Outcome::kConnected) level_ = 4;
  }
  switch (a.outcome) {
    case Attempt::Outcome::kConnected:
      connected_at_ = clock_.steadyNow();
      if (handlers_.connected) handlers_.connected(session_present_);
      return Status();
    case Attempt::Outcome::kRefused:
      return Status::error(a.cause);
    default:
      return Status::error("network Error : " + a.cause);
  }
}

void MqttClient::start() {
  for (int i = 0; i < 2; ++i) {
    threads_[i] =
        std::jthread([this, i](std::stop_token stop) { work(i, stop); });
  }
}

void MqttClient::subscribe(const std::string& topic, int qos) {
  mosquitto_subscribe(mosq_, nullptr, topic.c_str(), qos);
}

// Holds one request, so a second call replaces the first. runConnected() sends it after a loop
// turn, up to about 250 ms late, and a lost connection cancels it. It takes no lock, so it belongs
// on the driving thread.
void MqttClient::subscribeAfter(const std::string& topic, int qos,
                                std::chrono::nanoseconds delay) {
  pending_subscription_ = Pending{topic, qos, clock_.steadyNow() + delay};
}

void MqttClient::runOffNetwork(Job job) {
  {
    MutexLock lock(&duty_mu_);
    jobs_.push_back(std::move(job));
  }
  // The idle thread is not woken here: handOff() gives it the turn instead,
  // or the busy one finds the job when its own ends.
  job_posted_ = true;
}

Status MqttClient::runConnected(std::stop_token stop) {
  constexpr const char* kPingLost = "pingresp not received, disconnecting";
  while (!stop.stop_requested() && !job_posted_) {
    errno = 0;
    const int rc = mosquitto_loop(mosq_, 250, 1);
    if (rc == MOSQ_ERR_KEEPALIVE) return Status::error(kPingLost);
    if (rc != MOSQ_ERR_SUCCESS) return Status::error(causeOf(rc));
    if (pending_subscription_ &&
        clock_.steadyNow() >= pending_subscription_->at) {
      const Pending pending = std::move(*pending_subscription_);
      pending_subscription_.reset();
      subscribe(pending.topic, pending.qos);
    }
    if (ping_sent_ &&
        clock_.steadyNow() - *ping_sent_ >= settings_.ping_timeout) {
      // Closed without a DISCONNECT: the broker is not answering anyway.
      shutdown(mosquitto_socket(mosq_), SHUT_RDWR);
      mosquitto_loop(mosq_, 0, 1);
      return Status::error(kPingLost);
    }
  }
  return Status();
}

void MqttClient::work(int self, std::stop_token stop) {
  for (;;) {
    Job job;
    {
      MutexLock lock(&duty_mu_);
      idle_[self] = true;
      (void)duty_cv_.wait(&duty_mu_, stop, [&] {
        duty_mu_.assertHeld();
        return driver_ == self || !jobs_.empty();
      });
      idle_[self] = false;
      if (stop.stop_requested()) return;
      if (driver_ != self) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    if (!job) job = drive(stop);
    if (job) job(stop);
  }
}

MqttClient::Job MqttClient::drive(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (Job job = handOff()) return job;
    if (connected_) {
      const Status lost = runConnected(stop);
      if (lost.ok()) continue;  // stopped, or a job handed off
      // A connection taken away as soon as it was made counts as a failed
      // try: the next one waits, longer each time.
      const bool early =
          clock_.steadyNow() - connected_at_ < settings_.short_connection;
      failures_ = early ? failures_ + 1 : 0;
      connected_ = false;
      pending_subscription_.reset();
      if (handlers_.lost) handlers_.lost(lost.message(), early);
      continue;
    }
    // On the steady clock: setting the wall clock never lengthens it.
    if (failures_ > 0 && !clock_.sleepFor(reconnectDelay(failures_), stop)) {
      return {};
    }
    const Attempt a = attempt(/*first_call=*/false);
    if (a.outcome == Attempt::Outcome::kConnected) {
      connected_ = true;
      connected_at_ = clock_.steadyNow();
      if (handlers_.connected) handlers_.connected(session_present_);
    } else {
      ++failures_;
      if (a.rejection && handlers_.rejected) handlers_.rejected(*a.rejection);
    }
  }
  return {};
}

MqttClient::Job MqttClient::handOff() {
  if (!job_posted_) return {};
  job_posted_ = false;
  MutexLock lock(&duty_mu_);
  const int self = driver_;
  const int other = 1 - self;
  // A busy thread takes the job itself once its own ends.
  if (!idle_[other] || jobs_.empty()) return {};
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  driver_ = other;
  duty_cv_.signalAll();
  return job;
}

// Runs inside mosquitto_loop(), after which attempt() reads the code. Bit 0 of the flags is MQTT's
// session present.
void MqttClient::onConnect(mosquitto*, void* self, int rc, int flags) {
  auto* client = static_cast<MqttClient*>(self);
  client->connack_ = rc;
  client->session_present_ = (flags & 1) != 0;
}

void MqttClient::onDisconnect(mosquitto*, void*, int) {
  // Losses are reported by the loop, which knows their cause.
}

void MqttClient::onMessage(mosquitto*, void* self,
                           const mosquitto_message* message) {
  auto* client = static_cast<MqttClient*>(self);
  if (!client->handlers_.message) return;
  // The view is valid only during the call, since libmosquitto then frees the message; the handler
  // must copy what it keeps.
  client->handlers_.message(
      std::string_view(static_cast<const char*>(message->payload),
                       static_cast<size_t>(message->payloadlen)));
}

void MqttClient::onSubscribe(mosquitto*, void* self, int, int count,
                             const int* granted_qos) {
  auto* client = static_cast<MqttClient*>(self);
  // 0x80 is the broker's refusal; 0 to 2 the QoS it granted.
  const bool granted = count >= 1 && granted_qos[0] >= 0 && granted_qos[0] <= 2;
  if (client->handlers_.subscribed) client->handlers_.subscribed(granted);
}

void MqttClient::onLog(mosquitto*, void* self, int, const char* text) {
  // libmosquitto tells of its pings only here.
  auto* client = static_cast<MqttClient*>(self);
  const std::string_view line(text);
  if (line.starts_with("OpenSSL Error")) {
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify
    // failed": the words after the last colon.
    const size_t colon = line.rfind(':');
    client->tls_log_error_ = std::string(
        colon == std::string_view::npos ? line : line.substr(colon + 1));
  } else if (line.ends_with("sending CONNECT")) {
    client->connect_sent_ = true;
  } else if (line.ends_with("sending PINGREQ")) {
    client->ping_sent_ = client->clock_.steadyNow();
  } else if (line.ends_with("received PINGRESP")) {
    client->ping_sent_.reset();
  }
}

}  // namespace authsync
