// A real mosquitto broker on loopback for tests, benchmarks and the demo:
// started with its own configuration in a private folder, stopped (killed)
// and started again on the same address at will.
#ifndef AUTHSYNC_TESTING_BROKER_H_
#define AUTHSYNC_TESTING_BROKER_H_

#include <sys/types.h>

#include <string>

namespace authsync::testing {

class MosquittoBroker {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port
    // When set, only this user with this password may connect.
    std::string username{};
    std::string password{};
    // Keeps persistent sessions, with their subscriptions and the QoS 1
    // messages they wait for, across a stop() and start().
    bool persistence = false;
    // When set, the access list (mosquitto's acl_file format).
    std::string acl{};
    // QoS 1 messages the broker holds for one client beyond those in
    // flight; past it, it drops them. 0: no limit (mosquitto's default is
    // 1000).
    int max_queued_messages = 1000;
    // When set, the broker's log goes to this file (every type).
    std::string log_file{};
    // When `tls_certificate_pem` is set, the listener speaks TLS (1.2 at
    // least) with that certificate and key; with `client_ca_pem` too, a
    // client must show a certificate from that authority.
    std::string tls_certificate_pem{};
    std::string tls_key_pem{};
    std::string client_ca_pem{};
  };

  explicit MosquittoBroker(Options options);
  MosquittoBroker() : MosquittoBroker(Options{}) {}
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  const std::string& host() const { return options_.host; }
  int port() const { return options_.port; }

  // Kills the broker at once, as a crash would.
  void kill();
  // Stops the broker as its service manager would, letting it save what
  // it keeps.
  void stop();
  // Starts it again on the same address; returns once it accepts
  // connections.
  void start();

 private:
  void writeConfig() const;
  // Starts mosquitto once; true when it, and no other process, accepts
  // connections on the address.
  bool startOnce();

  Options options_;
  std::string folder_;
  pid_t pid_ = -1;
};

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_BROKER_H_
