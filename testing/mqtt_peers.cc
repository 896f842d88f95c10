#include "testing/mqtt_peers.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "testing/sockets.h"

namespace authsync::testing {

// ---- MqttPeer ----

MqttPeer::MqttPeer(const std::string& host, int port,
                   const std::string& client_id, const std::string& username,
                   const std::string& password, const std::string& ca_file) {
  mosquitto_lib_init();
  mosq_ = mosquitto_new(client_id.c_str(), true, this);
  if (!username.empty()) {
    mosquitto_username_pw_set(mosq_, username.c_str(), password.c_str());
  }
  if (!ca_file.empty()) {
    mosquitto_tls_set(mosq_, ca_file.c_str(), nullptr, nullptr, nullptr,
                      nullptr);
  }
  mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int) {
    auto* peer = static_cast<MqttPeer*>(self);
    {
      std::lock_guard lock(peer->mu_);
      --peer->unacknowledged_;
    }
    peer->cv_.notify_all();
  });
  mosquitto_message_callback_set(
      mosq_, [](mosquitto*, void* self, const mosquitto_message* message) {
        auto* peer = static_cast<MqttPeer*>(self);
        const std::string payload(static_cast<const char*>(message->payload),
                                  static_cast<size_t>(message->payloadlen));
        std::function<void(const std::string&)> callback;
        {
          std::lock_guard lock(peer->mu_);
          peer->received_.push_back(payload);
          callback = peer->on_receive_;
        }
        if (callback) callback(payload);
        peer->cv_.notify_all();
      });
  int max_inflight = 0;  // no limit: a burst goes out at once
  mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, max_inflight);
  if (mosquitto_connect(mosq_, host.c_str(), port, 30) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(mosq_);
    throw std::runtime_error("peer cannot connect to " + host);
  }
  mosquitto_loop_start(mosq_);
}

MqttPeer::~MqttPeer() {
  // The order matters: without force, loop_stop() waits for the network thread, which ends only
  // after a disconnect, and the client may be destroyed only when no callback can run.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void MqttPeer::publish(const std::string& topic, const std::string& payload,
                       int qos, bool retain) {
  {
    std::lock_guard lock(mu_);
    ++unacknowledged_;
  }
  mosquitto_publish(mosq_, nullptr, topic.c_str(),
                    static_cast<int>(payload.size()), payload.data(), qos,
                    retain);
}

bool MqttPeer::awaitPublished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return unacknowledged_ <= 0; });
}

void MqttPeer::subscribe(const std::string& topic) {
  // Returns once the request is queued or sent, without waiting for the broker to grant it.
  mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
}

std::vector<std::string> MqttPeer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void MqttPeer::onReceive(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(mu_);
  on_receive_ = std::move(callback);
}

// ---- FakeMqttBroker ----

namespace {

bool readFully(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    // A read may bring only part of the data, hence the loop; end of stream and errors both give
    // false.
    const ssize_t n = read(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads one packet: its first byte and body.
bool readPacket(int fd, uint8_t* type, std::vector<uint8_t>* body) {
  if (!readFully(fd, type, 1)) return false;
  size_t length = 0;
  // The length comes in up to four bytes, seven bits each, lowest first, with the top bit set
  // while more follow. For example, 0xC1 0x02 gives 0x41 + (2 << 7) = 65 + 256 = 321.
  for (int shift = 0; shift < 28; shift += 7) {
    uint8_t byte;
    if (!readFully(fd, &byte, 1)) return false;
    length |= static_cast<size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  body->resize(length);
  return length == 0 || readFully(fd, body->data(), length);
}

// Reads fields one after another from a packet body. A read past the end gives 0 or empty text
// instead of touching memory outside. It refers to the data without copying, so the body must
// outlive it.
class Cursor {
 public:
  explicit Cursor(const std::vector<uint8_t>& data) : data_(data) {}
  int u16() {
    if (at_ + 2 > data_.size()) return 0;
    // High byte first: 0x01 0x2C gives 256 + 44 = 300.
    const int v = data_[at_] << 8 | data_[at_ + 1];
    at_ += 2;
    return v;
  }
  uint8_t u8() { return at_ < data_.size() ? data_[at_++] : 0; }
  std::string text() {
    const size_t n = static_cast<size_t>(u16());
    if (at_ + n > data_.size()) return {};
    std::string s(data_.begin() + static_cast<long>(at_),
                  data_.begin() + static_cast<long>(at_ + n));
    at_ += n;
    return s;
  }

 private:
  const std::vector<uint8_t>& data_;
  size_t at_ = 0;
};

// Fields have no names, only a fixed order, so each must be read even if unused, as with the will,
// or those after it would be misread. Flags 0xC2, for example, mean a user name and password
// follow the client id, with no will.
ConnectPacket parseConnect(const std::vector<uint8_t>& body) {
  Cursor c(body);
  ConnectPacket p;
  p.protocol_name = c.text();
  p.level = c.u8();
  p.flags = c.u8();
  p.keepalive = c.u16();
  p.client_id = c.text();
  if (p.flags & 0x04) {  // a will: topic and message
    c.text();
    c.text();
  }
  if (p.flags & 0x80) p.username = c.text();
  if (p.flags & 0x40) p.password = c.text();
  return p;
}

void sendBytes(int fd, const std::vector<uint8_t>& bytes) {
  (void)send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

}  // namespace

FakeMqttBroker::FakeMqttBroker(Answer answer, std::string host, int port)
    : answer_(std::move(answer)), host_(std::move(host)), loop_(host_, port) {
  loop_.start([this](int fd) { serve(fd); });
}

FakeMqttBroker::~FakeMqttBroker() = default;

void FakeMqttBroker::dropClients() { loop_.shutdownAll(); }

std::vector<ConnectPacket> FakeMqttBroker::connects() const {
  std::lock_guard lock(mu_);
  return connects_;
}

void FakeMqttBroker::serve(int fd) {
  uint8_t type = 0;
  std::vector<uint8_t> body;
  while (!loop_.stopping() && readPacket(fd, &type, &body)) {
    switch (type & 0xF0) {
      case 0x10: {  // CONNECT
        const ConnectPacket packet = parseConnect(body);
        {
          std::lock_guard lock(mu_);
          connects_.push_back(packet);
        }
        const std::optional<int> code = answer_(packet);
        if (!code) return;
        sendBytes(fd, {0x20, 0x02, 0x00, static_cast<uint8_t>(*code)});
        if (*code != 0) return;
        break;
      }
      case 0x80:  // SUBSCRIBE: granted QoS 1
        ++subscriptions_;
        sendBytes(fd, {0x90, 0x03, body.size() > 1 ? body[0] : uint8_t{0},
                       body.size() > 1 ? body[1] : uint8_t{1},
                       refuse_subscriptions_ ? uint8_t{0x80} : uint8_t{0x01}});
        break;
      case 0xC0:  // PINGREQ
        ++pings_;
        if (answer_pings_) sendBytes(fd, {0xD0, 0x00});
        break;
      case 0xE0:  // DISCONNECT
        return;
      default:
        break;
    }
  }
}

}  // namespace authsync::testing
