// The status endpoint's web configuration (AUTHSYNC_STATUS_WEB_CONFIG): a
// YAML file in the format Prometheus exporters share, which turns on TLS and
// a login by user name and password.
//
//   tls_server_config:
//     cert_file: status.crt           # PEM chain; relative to the file's
//     key_file: status.key            # own folder, as are the others
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: clients.pem
//     min_version: TLS12              # TLS10 to TLS13; default TLS12
//     max_version: TLS13              # default TLS13
//   basic_auth_users:
//     prometheus: $2y$10$...          # bcrypt ($2a$, $2b$ or $2y$)
//
// Every member the format knows but the service does not support is refused
// with a cause naming it, never ignored; so is every member it does not know.
// The files named are read (and the key checked against its certificate)
// when the configuration is read, so that a wrong one is told at once.
//
//   StatusOr<WebConfig> web = readWebConfig(path);
//   if (!web.ok()) log(web.status().message());
//   if (!web) log.logValue("[local][500]Status Web Config Error:", cause);
#ifndef AUTHSYNC_STATUS_WEB_CONFIG_H_
#define AUTHSYNC_STATUS_WEB_CONFIG_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace authsync {

// Whether, and how, the endpoint asks a client for its certificate: the
// format's names, with their meaning in TLS.
enum class ClientAuth {
  kNoClientCert,                // not asked for
  kRequestClientCert,           // asked for, neither required nor checked
  kRequireAnyClientCert,        // required, not checked
  kVerifyClientCertIfGiven,     // checked against the CA when one is shown
  kRequireAndVerifyClientCert,  // required and checked against the CA
};

enum class TlsVersion { kTls10, kTls11, kTls12, kTls13 };

struct WebConfig {
  struct Tls {
    // PEM texts of the files named. The key is a secret: it stays in
    // memory and is never shown.
    std::string cert_pem{};
    std::string key_pem{};
    std::string client_ca_pem{};
    ClientAuth client_auth = ClientAuth::kNoClientCert;
    TlsVersion min_version = TlsVersion::kTls12;
    TlsVersion max_version = TlsVersion::kTls13;

    bool operator==(const Tls&) const = default;
  };

  // Absent: plain HTTP.
  std::optional<Tls> tls{};
  // User name to bcrypt hash; empty: no login.
  std::map<std::string, std::string> users{};

  bool operator==(const WebConfig&) const = default;

  // What the configuration turns on, for the log and the check:
  // "TLS (TLS12 to TLS13, client certificates: NoClientCert), basic auth
  // (1 user)", "plain HTTP, basic auth (2 users)", "plain HTTP, no login".
  std::string summary() const;
};

// Reads the configuration in `text`; file names in it are relative to
// `folder`. An error with a cause that names the member ("tls_server_config.
// min_version: ..."), when it is not right.
StatusOr<WebConfig> parseWebConfig(std::string_view text,
                                   const std::string& folder);

// Reads the file `path` (its folder is that of relative names in it).
// An error with the cause (the file's name first), when it cannot be read or
// is not right.
StatusOr<WebConfig> readWebConfig(const std::string& path);

// The GnuTLS priority string of the versions from `min` to `max`.
std::string tlsPriorities(TlsVersion min, TlsVersion max);

std::string_view clientAuthName(ClientAuth auth);

}  // namespace authsync

#endif  // AUTHSYNC_STATUS_WEB_CONFIG_H_
