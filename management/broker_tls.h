// TLS for the connection to the management service's broker: an OpenSSL
// context that always verifies the broker (its chain against the CA file or
// the system's roots, its name or address against the certificate's subject
// alternative names; TLS 1.2 at least), with an optional client
// certificate, and that keeps why it rejected a broker in words an operator
// can act on.
//
// Thread safety: make() and the accessors are safe from any thread; the
// rejection is written during a handshake and read after it, by the thread
// that drives the connection (one at a time, handing over under a lock).
//
//   TlsProblem problem;
//   auto tls = BrokerTls::make({.ca_file = ca}, "mqtt.example.net", &problem);
//   if (!tls) fail(problem.variable, problem.file, problem.why);
#ifndef AUTHSYNC_MANAGEMENT_BROKER_TLS_H_
#define AUTHSYNC_MANAGEMENT_BROKER_TLS_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ssl_ctx_st;
struct x509_store_ctx_st;

namespace authsync {

struct BrokerTlsFiles {
  // PEM roots the broker's chain must lead to; empty: the system's, as the
  // HTTPS client trusts them (SSL_CERT_FILE and SSL_CERT_DIR included).
  std::string ca_file{};
  // A client certificate (PEM, its chain after it) and its key, both or
  // neither.
  std::string cert_file{};
  std::string key_file{};
};

// Why the TLS settings cannot be used: the variable, the file it names, and
// what is wrong with it.
struct TlsProblem {
  std::string variable;
  std::string file;
  std::string why;
};

class BrokerTls {
 public:
  // A context for connections to `host` (a name, or an IP address, which
  // the certificate must then list as such). Returns null with `problem`
  // set when a file cannot be read or used, or the key does not match the
  // certificate.
  static std::unique_ptr<BrokerTls> make(const BrokerTlsFiles& files,
                                         std::string_view host,
                                         TlsProblem* problem);
  ~BrokerTls();
  BrokerTls(const BrokerTls&) = delete;
  BrokerTls& operator=(const BrokerTls&) = delete;

  ssl_ctx_st* context() const { return ctx_; }

  // Why the latest handshake rejected the broker's certificate, if it did:
  // "the broker's certificate is not from an authority in <roots> (issued
  // by <issuer>)", "the broker's certificate is for <names>, not for
  // <host>", "the broker's certificate expired on <date>", "... is not
  // valid before <date>", or OpenSSL's words for another failure.
  const std::optional<std::string>& rejection() const { return rejection_; }
  void clearRejection() { rejection_.reset(); }

 private:
  BrokerTls(ssl_ctx_st* ctx, std::string host, std::string roots);
  static int verify(int preverified, x509_store_ctx_st* store);

  ssl_ctx_st* const ctx_;
  const std::string host_;
  const std::string roots_;  // as the rejection names them
  std::optional<std::string> rejection_;
};

}  // namespace authsync

#endif  // AUTHSYNC_MANAGEMENT_BROKER_TLS_H_
