/*
 * Builds the OpenSSL client context for the broker connection and words its failures for an
 * operator. make() checks the settings in order (CA file, client certificate, its key, expected
 * host) and stops at the first that fails, reporting the variable, the file and the reason. The
 * finished context points back to its BrokerTls through its app data; that is how the static
 * callback verify(), which OpenSSL runs during a handshake, finds the object whose rejection_ it
 * fills. The helpers in the unnamed namespace turn OpenSSL errors, times and certificate names
 * into text for both paths.
 */
#include "management/broker_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/status.h"

namespace authsync {
namespace {

// The last OpenSSL error's reason, for a file OpenSSL could not use.
std::string openSslReason() {
  // The newest queue entry is read before the whole queue is emptied, so nothing stale stays for
  // the thread's next OpenSSL call. The reason string is null when the queue was empty or the code
  // has no text.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = ERR_reason_error_string(code);
  return reason == nullptr ? "not usable" : reason;
}

// Ok when `path` can be opened for reading; an error saying why otherwise.
Status readable(const std::string& path) {
  // Opened only to learn errno, so that a missing file or a denied permission is reported in the
  // system's words before OpenSSL tries the file.
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return Status::error(std::string("unreadable (") + std::strerror(errno) +
                         ")");
  }
  std::fclose(file);
  return Status();
}

std::string timeText(const ASN1_TIME* time) {
  // A null or unparsable time gives "?", so callers can put the result into a sentence unchecked.
  // The text is in UTC, 23 characters and a NUL, as in "2031-02-03 04:05:06 UTC".
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// The common name of `name`, or its whole text when it has none.
std::string commonName(const X509_NAME* name) {
  if (name == nullptr) return "?";
  char text[256];
  // The result is negative when there is no common name; a longer one is cut to fit the buffer.
  if (X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), NID_commonName,
                                text, sizeof text) > 0) {
    return text;
  }
  X509_NAME_oneline(name, text, sizeof text);
  return text;
}

// "DNS:a.example, IP:10.0.0.1": the names a certificate is for; its common
// name when it lists none.
std::string namesOf(X509* cert) {
  std::string out;
  // The decoded list belongs to this function and is null when the certificate has no such
  // extension. The loop then does not run, and GENERAL_NAMES_free accepts null.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    std::string one;
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      // The length comes from the ASN.1 string, as its data need not be read as NUL-terminated.
      one = "DNS:" + std::string(reinterpret_cast<const char*>(dns->data),
                                 static_cast<size_t>(dns->length));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = "?";
      // The byte count tells the family: 4 bytes are IPv4, 16 are IPv6. With another length the
      // text stays "?".
      if (ip->length == 4) inet_ntop(AF_INET, ip->data, text, sizeof text);
      if (ip->length == 16) inet_ntop(AF_INET6, ip->data, text, sizeof text);
      one = std::string("IP:") + text;
    } else {
      // Other kinds, such as e-mail addresses, are left out; a certificate listing only those
      // falls back to its common name below.
      continue;
    }
    if (!out.empty()) out += ", ";
    out += one;
  }
  GENERAL_NAMES_free(names);
  if (out.empty()) out = "CN=" + commonName(X509_get_subject_name(cert));
  return out;
}

bool isAddress(std::string_view host) {
  unsigned char buffer[16];
  // inet_pton needs a terminated string, which a string_view does not promise. The buffer has room
  // for the larger, IPv6 form.
  const std::string text(host);
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

}  // namespace

std::unique_ptr<BrokerTls> BrokerTls::make(const BrokerTlsFiles& files,
                                           std::string_view host,
                                           TlsProblem* problem) {
  const auto fail = [&](const char* variable, const std::string& file,
                        std::string why) -> std::unique_ptr<BrokerTls> {
    *problem = {variable, file, std::move(why)};
    return nullptr;
  };
  // The variable named is the one that is set: a key alone blames the key's variable and says the
  // certificate is lacking.
  if (files.cert_file.empty() != files.key_file.empty()) {
    return files.cert_file.empty()
               ? fail("AUTHSYNC_MQTT_KEY_FILE", files.key_file,
                      "set without AUTHSYNC_MQTT_CERT_FILE, its certificate")
               : fail("AUTHSYNC_MQTT_CERT_FILE", files.cert_file,
                      "set without AUTHSYNC_MQTT_KEY_FILE, its key");
  }
  // Errors left by earlier OpenSSL work on this thread would otherwise be taken for the reason of
  // a failure here.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    return fail("AUTHSYNC_MQTT_TLS", "", "no TLS context: " + openSslReason());
  }
  // From here on tls owns ctx, so every later return through fail() frees it. The constructor is
  // private, which rules out std::make_unique.
  std::unique_ptr<BrokerTls> tls(
      new BrokerTls(ctx, std::string(host),
                    files.ca_file.empty() ? "the system's root certificates"
                                          : files.ca_file));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);

  if (files.ca_file.empty()) {
    // As the HTTPS client: SSL_CERT_FILE and SSL_CERT_DIR, else the
    // system's bundle.
    SSL_CTX_set_default_verify_paths(ctx);
  } else if (const Status read = readable(files.ca_file); !read.ok()) {
    return fail("AUTHSYNC_MQTT_CA_FILE", files.ca_file, read.message());
  } else if (SSL_CTX_load_verify_locations(ctx, files.ca_file.c_str(),
                                           nullptr) != 1) {
    return fail("AUTHSYNC_MQTT_CA_FILE", files.ca_file,
                "a file with no PEM certificate (" + openSslReason() + ")");
  }

  if (!files.cert_file.empty()) {
    if (const Status read = readable(files.cert_file); !read.ok()) {
      return fail("AUTHSYNC_MQTT_CERT_FILE", files.cert_file, read.message());
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, files.cert_file.c_str()) != 1) {
      return fail("AUTHSYNC_MQTT_CERT_FILE", files.cert_file,
                  "a file with no PEM certificate (" + openSslReason() + ")");
    }
    if (const Status read = readable(files.key_file); !read.ok()) {
      return fail("AUTHSYNC_MQTT_KEY_FILE", files.key_file, read.message());
    }
    FILE* file = std::fopen(files.key_file.c_str(), "rb");
    EVP_PKEY* key = file == nullptr
                        ? nullptr
                        : PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    if (file != nullptr) std::fclose(file);
    if (key == nullptr) {
      ERR_clear_error();
      return fail("AUTHSYNC_MQTT_KEY_FILE", files.key_file,
                  "a file with no PEM private key (or one with a passphrase)");
    }
    // The certificate must already be loaded, since the check compares the key with it. The
    // context takes its own reference to the key, so ours is released whatever the outcome.
    const bool used = SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                      SSL_CTX_check_private_key(ctx) == 1;
    EVP_PKEY_free(key);
    if (!used) {
      ERR_clear_error();
      return fail("AUTHSYNC_MQTT_KEY_FILE", files.key_file,
                  "not the key of the certificate in AUTHSYNC_MQTT_CERT_FILE");
    }
  }

  // The broker's name, or its address, must be one the certificate lists.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  const std::string name(host);
  if (isAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    // A wildcard must fill its whole label: *.example.net can match mqtt.example.net, but
    // mq*.example.net cannot.
    X509_VERIFY_PARAM_set_hostflags(param,
                                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &BrokerTls::verify);
  // This is a bare pointer, so the BrokerTls must outlive any handshake made with its context.
  SSL_CTX_set_app_data(ctx, tls.get());
  return tls;
}

BrokerTls::BrokerTls(SSL_CTX* ctx, std::string host, std::string roots)
    : ctx_(ctx), host_(std::move(host)), roots_(std::move(roots)) {}

// Drops this object's reference only; an SSL made from the context holds another.
BrokerTls::~BrokerTls() { SSL_CTX_free(ctx_); }

int BrokerTls::verify(int preverified, X509_STORE_CTX* store) {
  // OpenSSL also calls this for checks that passed; returning 1 lets verification go on.
  if (preverified == 1) return 1;
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self =
      ssl == nullptr
          ? nullptr
          : static_cast<BrokerTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  // Without an owner, or with a reason already stored, the handshake is still refused but nothing
  // is recorded. A later handshake's reason is therefore kept only if clearRejection() was called
  // before it.
  if (self == nullptr || self->rejection_) return 0;
  const int error = X509_STORE_CTX_get_error(store);
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  std::string why;
  switch (error) {
    // These codes all mean that no chain to a trusted root was found. The issuer shown is that of
    // the certificate where checking stopped, which may be an intermediate one.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      why = "the broker's certificate is not from an authority in " +
            self->roots_ + " (issued by " +
            (cert == nullptr ? std::string("?")
                             : commonName(X509_get_issuer_name(cert))) +
            ")";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      why = "the broker's certificate is for " +
            (cert == nullptr ? std::string("?") : namesOf(cert)) +
            ", not for " + self->host_;
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      why = "the broker's certificate expired on " +
            (cert == nullptr ? std::string("?")
                             : timeText(X509_get0_notAfter(cert)));
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      why = "the broker's certificate is not valid before " +
            (cert == nullptr ? std::string("?")
                             : timeText(X509_get0_notBefore(cert)));
      break;
    default:
      why = std::string("the broker's certificate was refused: ") +
            X509_verify_cert_error_string(error);
  }
  self->rejection_ = std::move(why);
  return 0;
}

}  // namespace authsync
