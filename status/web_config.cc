/*
 * Turns the YAML text of a web configuration into a WebConfig, or into an error that names the
 * member at fault. readWebConfig() loads the file and passes its text and folder to
 * parseWebConfig(), which runs a Reader over the YAML tree. The Reader stops at the first fault
 * and leaves the wording in a string that parseWebConfig() owns. In the TLS section the members
 * are collected first, then checked against one another, and only then are the PEM files read and
 * tried with GnuTLS. The name tables serve both directions: text to enum when reading, enum to
 * text in messages and in the summary.
 */
#include "status/web_config.h"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace authsync {
namespace {

constexpr std::array<std::pair<std::string_view, ClientAuth>, 5> kClientAuths{{
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
}};

constexpr std::array<std::pair<std::string_view, TlsVersion>, 4> kVersions{{
    {"TLS10", TlsVersion::kTls10},
    {"TLS11", TlsVersion::kTls11},
    {"TLS12", TlsVersion::kTls12},
    {"TLS13", TlsVersion::kTls13},
}};

// Members of the format this service does not support.
constexpr std::string_view kUnsupportedTop[] = {"http_server_config",
                                                "rate_limit"};
// tls() looks here before it looks at a member's value, so these names get a cause of their own
// whatever is written after them.
constexpr std::string_view kUnsupportedTls[] = {"cert",
                                                "key",
                                                "client_ca",
                                                "client_allowed_sans",
                                                "cipher_suites",
                                                "curve_preferences",
                                                "prefer_server_cipher_suites"};

std::string quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// The whole of the file `path`, or an error with the system's cause.
StatusOr<std::string> readFile(const std::string& path) {
  // A directory also opens read-only without an error; the first read then fails with EISDIR.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text;
  // n carries the outcome: below 0 for a failed open or read, 0 at the end of the file. Starting
  // at -1 after a failed open lets one check below cover both.
  ssize_t n = fd < 0 ? -1 : 0;
  if (fd >= 0) {
    char buffer[8192];
    // A read interrupted by a signal gives -1 with EINTR and is tried again; any other error ends
    // the loop.
    while ((n = read(fd, buffer, sizeof buffer)) > 0 ||
           (n < 0 && errno == EINTR)) {
      if (n > 0) text.append(buffer, static_cast<size_t>(n));
    }
  }
  // Taken before close(), which may set errno itself and so replace the cause.
  const int error = errno;
  if (fd >= 0) close(fd);
  if (n < 0) return Status::error(std::generic_category().message(error));
  return text;
}

// Joins a table's names in table order for an error message: kVersions gives "TLS10, TLS11, TLS12,
// TLS13".
template <typename T, size_t N>
std::string choices(const std::array<std::pair<std::string_view, T>, N>& of) {
  std::string out;
  for (const auto& [name, value] : of) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

template <typename Range>
bool listed(const Range& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// The reading of one configuration: the first fault found ends it.
class Reader {
 public:
  Reader(const std::string& folder, std::string* cause)
      : folder_(folder), cause_(cause) {}

  // Returns nothing as soon as one member fails, with the cause already set. A key that is not a
  // scalar makes as<std::string>() throw instead, and parseWebConfig() catches that.
  std::optional<WebConfig> read(const YAML::Node& root) {
    WebConfig config;
    // An empty text, or one of comments alone, loads as a null node and is valid: plain HTTP, no
    // login.
    if (root.IsNull()) return config;
    if (!root.IsMap()) return fail("", "not a mapping of members");
    for (const auto& member : root) {
      const std::string name = member.first.as<std::string>();
      if (name == "tls_server_config") {
        if (member.second.IsNull()) continue;
        config.tls = tls(member.second);
        if (!config.tls) return std::nullopt;
      } else if (name == "basic_auth_users") {
        if (!users(member.second, &config.users)) return std::nullopt;
      } else if (listed(kUnsupportedTop, name)) {
        return fail(name, "not supported by this service");
      } else {
        return fail(name, "not a member of the web configuration");
      }
    }
    return config;
  }

 private:
  // Sets the cause and returns nullopt, so a function returning an optional can fail in one
  // statement; those returning bool call it and then return false. An empty member leaves out the
  // "name: " part, as for a root that is not a mapping.
  std::nullopt_t fail(std::string_view member, std::string_view why) {
    *cause_ = member.empty() ? std::string(why)
                             : std::string(member) + ": " + std::string(why);
    return std::nullopt;
  }

  // A scalar member's text, or nothing (with the cause) for another node.
  std::optional<std::string> scalar(const std::string& member,
                                    const YAML::Node& node) {
    // A null value fails here too, so a cert_file with nothing after the colon is told as "not a
    // text", not as "missing". A number is a scalar and passes as its text.
    if (!node.IsScalar()) return fail(member, "not a text");
    return node.as<std::string>();
  }

  // The contents of the file a member names, relative to the folder.
  std::optional<std::string> file(const std::string& member,
                                  const std::string& name) {
    if (name.empty()) return fail(member, "empty");
    const std::string path =
        name.front() == '/' || folder_.empty() ? name : folder_ + "/" + name;
    StatusOr<std::string> text = readFile(path);
    if (!text.ok()) {
      return fail(member, "cannot read " + quoted(path) + ": " +
                              text.status().message());
    }
    return std::move(*text);
  }

  // Checks all that the YAML alone can show before opening any file, so a fault in the text is
  // told ahead of an unreadable file. The result holds the files' contents, not their names.
  std::optional<WebConfig::Tls> tls(const YAML::Node& node) {
    constexpr std::string_view kTop = "tls_server_config";
    if (!node.IsMap()) return fail(kTop, "not a mapping of members");
    WebConfig::Tls tls;
    std::string cert_file, key_file, client_ca_file;
    // Tells a written NoClientCert from the default one, which tls.client_auth alone cannot do.
    bool client_auth_given = false;
    for (const auto& member : node) {
      const std::string key = member.first.as<std::string>();
      const std::string name = std::string(kTop) + "." + key;
      std::optional<std::string> value;
      if (listed(kUnsupportedTls, key)) {
        return fail(name, "not supported by this service");
      }
      // This list and the chain below must agree: a name added only here would reach the last
      // branch and be read as max_version.
      if (key != "cert_file" && key != "key_file" && key != "client_ca_file" &&
          key != "client_auth_type" && key != "min_version" &&
          key != "max_version") {
        return fail(name, "not a member of tls_server_config");
      }
      if (!(value = scalar(name, member.second))) return std::nullopt;
      if (key == "cert_file") {
        cert_file = *value;
      } else if (key == "key_file") {
        key_file = *value;
      } else if (key == "client_ca_file") {
        client_ca_file = *value;
      } else if (key == "client_auth_type") {
        if (!pick(kClientAuths, name, *value, &tls.client_auth)) {
          return std::nullopt;
        }
        client_auth_given = true;
      } else if (!pick(kVersions, name, *value,
                       key == "min_version" ? &tls.min_version
                                            : &tls.max_version)) {
        return std::nullopt;
      }
    }
    if (cert_file.empty())
      return fail(std::string(kTop) + ".cert_file", "missing");
    if (key_file.empty())
      return fail(std::string(kTop) + ".key_file", "missing");
    // Done after the loop, so the two members may come in either order and the defaults count.
    // With max_version: TLS11 alone, min_version is still TLS12 and the pair is refused.
    if (tls.min_version > tls.max_version) {
      return fail(std::string(kTop) + ".min_version", "above max_version");
    }
    const bool verifies =
        tls.client_auth == ClientAuth::kVerifyClientCertIfGiven ||
        tls.client_auth == ClientAuth::kRequireAndVerifyClientCert;
    if (verifies && client_ca_file.empty()) {
      return fail(std::string(kTop) + ".client_ca_file",
                  "missing: " + std::string(clientAuthName(tls.client_auth)) +
                      " checks client certificates against it");
    }
    // Without a stated mode the default NoClientCert would apply and the CA would have no effect,
    // so the mode must be written. An explicit NoClientCert beside a CA is accepted.
    if (!client_auth_given && !client_ca_file.empty()) {
      return fail(std::string(kTop) + ".client_auth_type",
                  "missing: client_ca_file is given without saying whether "
                  "clients must show a certificate");
    }
    const auto cert = file(std::string(kTop) + ".cert_file", cert_file);
    if (!cert) return std::nullopt;
    const auto key = file(std::string(kTop) + ".key_file", key_file);
    if (!key) return std::nullopt;
    tls.cert_pem = *cert;
    tls.key_pem = *key;
    if (!client_ca_file.empty()) {
      const auto ca =
          file(std::string(kTop) + ".client_ca_file", client_ca_file);
      if (!ca) return std::nullopt;
      tls.client_ca_pem = *ca;
    }
    if (!usableByGnuTls(tls)) return std::nullopt;
    return tls;
  }

  // Looks value up in a table and stores its meaning through out, which is left as it was when
  // nothing matches. The cause quotes the value, so this suits only members whose text may be
  // shown.
  template <typename T, size_t N>
  bool pick(const std::array<std::pair<std::string_view, T>, N>& of,
            const std::string& member, const std::string& value, T* out) {
    for (const auto& [name, meaning] : of) {
      if (name == value) {
        *out = meaning;
        return true;
      }
    }
    fail(member, quoted(value) + " is not one of " + choices(of));
    return false;
  }

  // Whether GnuTLS takes the certificate with its key, and the client CA.
  bool usableByGnuTls(const WebConfig::Tls& tls) {
    gnutls_certificate_credentials_t raw = nullptr;
    if (gnutls_certificate_allocate_credentials(&raw) < 0) {
      fail("tls_server_config", "out of memory");
      return false;
    }
    // Owns raw from here on, so every return below frees it. The credentials exist for this trial
    // only; the caller gets just a yes or no.
    const std::unique_ptr<gnutls_certificate_credentials_st,
                          decltype(&gnutls_certificate_free_credentials)>
        credentials(raw, &gnutls_certificate_free_credentials);
    // The datum's pointer is not const, hence the cast. It borrows the bytes, so the strings in
    // tls must stay alive and unchanged while it is used.
    const auto datum = [](const std::string& pem) {
      return gnutls_datum_t{.data = reinterpret_cast<unsigned char*>(
                                const_cast<char*>(pem.data())),
                            .size = static_cast<unsigned>(pem.size())};
    };
    const gnutls_datum_t cert = datum(tls.cert_pem);
    const gnutls_datum_t key = datum(tls.key_pem);
    // GnuTLS also checks here that the key belongs to the certificate, so a well-formed key of
    // another certificate fails too.
    if (const int rc = gnutls_certificate_set_x509_key_mem2(
            raw, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
        rc < 0) {
      // Which of the two: a certificate that reads alone is a key at fault.
      gnutls_x509_crt_t crt = nullptr;
      // Room for one is enough: without flags GnuTLS imports what fits instead of failing on a
      // longer chain.
      unsigned count = 1;
      const bool cert_reads =
          gnutls_x509_crt_list_import(&crt, &count, &cert, GNUTLS_X509_FMT_PEM,
                                      0) >= 0;
      if (cert_reads) gnutls_x509_crt_deinit(crt);
      fail(cert_reads ? "tls_server_config.key_file"
                      : "tls_server_config.cert_file",
           std::string("not usable: ") + gnutls_strerror(rc));
      return false;
    }
    if (!tls.client_ca_pem.empty()) {
      const gnutls_datum_t ca = datum(tls.client_ca_pem);
      const int count =
          gnutls_certificate_set_x509_trust_mem(raw, &ca, GNUTLS_X509_FMT_PEM);
      // The result is the number of certificates taken in. Zero is not a GnuTLS error code, so it
      // gets its own wording.
      if (count <= 0) {
        fail("tls_server_config.client_ca_file",
             count < 0 ? std::string("not usable: ") + gnutls_strerror(count)
                       : std::string("holds no certificate"));
        return false;
      }
    }
    return true;
  }

  // Stops at the first bad entry. The map may then hold the users before it, but read() drops the
  // whole configuration.
  bool users(const YAML::Node& node, std::map<std::string, std::string>* out) {
    constexpr std::string_view kTop = "basic_auth_users";
    if (node.IsNull()) return true;
    if (!node.IsMap()) {
      fail(kTop, "not a mapping of user names to bcrypt hashes");
      return false;
    }
    for (const auto& member : node) {
      const std::string user = member.first.as<std::string>();
      const std::string name = std::string(kTop) + "." + user;
      // Basic authentication sends name and password joined by a colon and splits at the first
      // one, so a name with a colon could not be recovered.
      if (user.empty() || user.find(':') != std::string::npos) {
        fail(name, "not a user name (empty, or with a colon)");
        return false;
      }
      const std::optional<std::string> hash = scalar(name, member.second);
      if (!hash) return false;
      if (!isBcryptHash(*hash)) {
        // The hash is not shown: a password typed in its place would be.
        fail(name,
             "not a bcrypt hash ($2a$, $2b$ or $2y$, as htpasswd -nBC 10 "
             "makes)");
        return false;
      }
      (*out)[user] = *hash;
    }
    return true;
  }

  // "$2?$NN$" and 53 characters of bcrypt's base 64.
  static bool isBcryptHash(std::string_view hash) {
    // The length comes first because the fixed positions below are indexed without further checks:
    // 7 characters of prefix and 53 after it make 60.
    if (hash.size() != 60 || !hash.starts_with("$2") || hash[3] != '$' ||
        hash[6] != '$') {
      return false;
    }
    if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!digit(hash[4]) || !digit(hash[5])) return false;
    // In "$2y$04$" the digits stand at positions 4 and 5, giving 0 * 10 + 4 = 4, the lowest cost
    // accepted. "99" is two digits as well, but falls outside the range.
    const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31) return false;
    for (const char c : hash.substr(7)) {
      const bool base64 = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          digit(c) || c == '.' || c == '/';
      if (!base64) return false;
    }
    return true;
  }

  const std::string& folder_;
  std::string* const cause_;
};

// The reverse of pick(). The view points at a string literal, so it stays valid after the call; a
// value outside the table gives an empty one.
template <typename T, size_t N>
std::string_view nameOf(const std::array<std::pair<std::string_view, T>, N>& of,
                        T value) {
  for (const auto& [name, meaning] : of) {
    if (meaning == value) return name;
  }
  return {};
}

}  // namespace

std::string_view clientAuthName(ClientAuth auth) {
  return nameOf(kClientAuths, auth);
}

// Both ends are included: from kTls12 (2) to kTls13 (3) the loop runs twice. With min above max it
// adds nothing and the string enables no version; tls() refuses such a pair.
std::string tlsPriorities(TlsVersion min, TlsVersion max) {
  // Indexed by the enum's number, so the order must follow the declaration of TlsVersion.
  static constexpr const char* kGnuTls[] = {"VERS-TLS1.0", "VERS-TLS1.1",
                                            "VERS-TLS1.2", "VERS-TLS1.3"};
  // NORMAL brings its own versions; -VERS-ALL clears them so that only those added below remain.
  std::string out = "NORMAL:-VERS-ALL";
  for (int v = static_cast<int>(min); v <= static_cast<int>(max); ++v) {
    out += ":+";
    out += kGnuTls[v];
  }
  return out;
}

std::string WebConfig::summary() const {
  std::string out;
  if (tls) {
    out = "TLS (" + std::string(nameOf(kVersions, tls->min_version)) + " to " +
          std::string(nameOf(kVersions, tls->max_version)) +
          ", client certificates: " +
          std::string(clientAuthName(tls->client_auth)) + ")";
  } else {
    out = "plain HTTP";
  }
  if (users.empty()) return out + ", no login";
  return out + ", basic auth (" + std::to_string(users.size()) +
         (users.size() == 1 ? " user)" : " users)");
}

StatusOr<WebConfig> parseWebConfig(std::string_view text,
                                   const std::string& folder) {
  // Declared outside the try because the second one walks it. Only a failure to load is told as
  // "not YAML".
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Status::error("not YAML: line " + std::to_string(e.mark.line + 1) +
                         ": " + e.msg);
  }
  std::string cause;
  try {
    std::optional<WebConfig> config = Reader(folder, &cause).read(root);
    if (!config) return Status::error(std::move(cause));
    return std::move(*config);
  } catch (const YAML::Exception& e) {
    return Status::error("line " + std::to_string(e.mark.line + 1) + ": " +
                         e.msg);
  }
}

StatusOr<WebConfig> readWebConfig(const std::string& path) {
  const StatusOr<std::string> text = readFile(path);
  if (!text.ok()) {
    return Status::error(path + ": cannot be read: " + text.status().message());
  }
  const size_t slash = path.rfind('/');
  // For /etc/web/web.yml this is /etc/web; file() adds the slash. A bare file name gives an empty
  // folder, which leaves relative names to the working directory.
  const std::string folder =
      slash == std::string::npos ? std::string() : path.substr(0, slash);
  StatusOr<WebConfig> config = parseWebConfig(*text, folder);
  if (!config.ok()) {
    return Status::error(path + ": " + config.status().message());
  }
  return config;
}

}  // namespace authsync
