// The web configuration's reading: every member it supports, and the cause
// it gives, naming the member, for each way of getting it wrong.
#include "status/web_config.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/certificates.h"

namespace authsync {
namespace {

// A bcrypt hash of "secret" at cost 4, as htpasswd -nbBC 4 makes it.
constexpr const char* kHash =
    "$2y$04$./4AzY25oArYwWEECtn07urOpEBA1AaDbf8V1xqfKmfMFGm6CuHWC";

// Gives each test built on it a folder with real PEM files: a server certificate with its key, the
// root that issued it, the key of a second certificate, and a file that is no certificate. The
// YAML texts name these files relative to that folder.
class WebConfigTest : public ::testing::Test {
 protected:
  WebConfigTest() : ca_("web config test root") {
    // One issue() call supplies both the certificate and the key, so GnuTLS accepts them as a
    // pair.
    const testing::TlsIdentity server =
        ca_.issue({.ip_addresses = {"127.0.0.1"}});
    folder_.write("status.crt", server.certificate_pem);
    folder_.write("status.key", server.key_pem);
    folder_.write("clients.pem", ca_.certificatePem());
    // A key that is not the certificate's.
    folder_.write("other.key",
                  ca_.issue({.ip_addresses = {"127.0.0.1"}}).key_pem);
    // Stands in the cases below for a broken cert_file and for a broken client_ca_file.
    folder_.write("garbage.pem", "not a certificate\n");
  }

  // Parses text as if its file lay in the fixture's folder. The cause is written only on failure,
  // so a test can print it beside a failed assertion.
  std::optional<WebConfig> parse(const std::string& text, std::string* cause) {
    StatusOr<WebConfig> web = parseWebConfig(text, folder_.path());
    if (!web.ok()) {
      *cause = web.status().message();
      return std::nullopt;
    }
    return std::move(*web);
  }

  testing::CertificateAuthority ca_;
  testing::TemporaryFolder folder_;
};

TEST_F(WebConfigTest, WhatItTurnsOn) {
  // Defaults fill in what a case leaves out: min_version: TLS13 alone gives "TLS13 to TLS13", and
  // max_version: TLS12 alone gives "TLS12 to TLS12". RequireAnyClientCert passes without a
  // client_ca_file because only the two verifying modes demand one.
  const struct {
    std::string text;
    std::string summary;
  } cases[] = {
      {"", "plain HTTP, no login"},
      {"# nothing but a comment\n", "plain HTTP, no login"},
      {"tls_server_config:\nbasic_auth_users:\n", "plain HTTP, no login"},
      {std::string("basic_auth_users:\n  prometheus: ") + kHash + "\n",
       "plain HTTP, basic auth (1 user)"},
      {"tls_server_config:\n  cert_file: status.crt\n  key_file: status.key\n",
       "TLS (TLS12 to TLS13, client certificates: NoClientCert), no login"},
      {"tls_server_config:\n  cert_file: status.crt\n  key_file: status.key\n"
       "  client_auth_type: RequireAndVerifyClientCert\n"
       "  client_ca_file: clients.pem\n  min_version: TLS13\n"
       "basic_auth_users:\n  a: " +
           std::string(kHash) + "\n  b: " + kHash + "\n",
       "TLS (TLS13 to TLS13, client certificates: RequireAndVerifyClientCert), "
       "basic auth (2 users)"},
      {"tls_server_config:\n  cert_file: status.crt\n  key_file: status.key\n"
       "  client_auth_type: RequireAnyClientCert\n  max_version: TLS12\n",
       "TLS (TLS12 to TLS12, client certificates: RequireAnyClientCert), "
       "no login"},
      // Absolute names are taken as they are.
      {"tls_server_config:\n  cert_file: " + folder_.path() +
           "/status.crt\n  key_file: " + folder_.path() + "/status.key\n",
       "TLS (TLS12 to TLS13, client certificates: NoClientCert), no login"},
  };
  for (const auto& c : cases) {
    // The cases share their assertions, so the YAML text is added to a failure to tell which one
    // it was.
    SCOPED_TRACE(c.text);
    std::string cause;
    const std::optional<WebConfig> web = parse(c.text, &cause);
    // Has to end the test on failure, since the next line dereferences web.
    ASSERT_TRUE(web) << cause;
    EXPECT_EQ(web->summary(), c.summary);
  }
  // The summary carries neither the CA's text nor the hashes, so one more configuration is looked
  // at field by field.
  std::string cause;
  const auto web =
      parse(std::string("tls_server_config:\n  cert_file: status.crt\n"
                        "  key_file: status.key\n"
                        "  client_auth_type: VerifyClientCertIfGiven\n"
                        "  client_ca_file: clients.pem\n"
                        "basic_auth_users:\n  prometheus: ") +
                kHash + "\n",
            &cause);
  ASSERT_TRUE(web) << cause;
  ASSERT_TRUE(web->tls);
  EXPECT_EQ(web->tls->client_auth, ClientAuth::kVerifyClientCertIfGiven);
  // The member holds what the file contains, not the name written in the YAML.
  EXPECT_EQ(web->tls->client_ca_pem, ca_.certificatePem());
  EXPECT_EQ(web->users.at("prometheus"), kHash);
}

TEST_F(WebConfigTest, EachFaultNamesItsMember) {
  // A section that passes by itself. Cases append lines to it, indented by two spaces to stay
  // inside the mapping, so that what they add is what fails.
  const std::string tls =
      "tls_server_config:\n  cert_file: status.crt\n  key_file: status.key\n";
  // Some cases also fix the order of the checks. The lists given to cipher_suites and
  // client_allowed_sans are told as not supported, not as "not a text", so the name is judged
  // before the value. The case with cert has no cert_file either, but missing files are looked for
  // only after the loop. The $2y$99$ hash has the right length, 7 + 53 = 60, and the right
  // characters, and fails on its cost alone.
  const struct {
    std::string text;
    std::string cause;
  } cases[] = {
      {"- a list\n", "not a mapping of members"},
      {"tls_server_config: [\n",
       "not YAML: line 2: end of sequence flow not found"},
      {"web: 1\n", "web: not a member of the web configuration"},
      {"http_server_config:\n  http2: false\n",
       "http_server_config: not supported by this service"},
      {"rate_limit:\n  interval: 1s\n",
       "rate_limit: not supported by this service"},
      {"tls_server_config: yes\n",
       "tls_server_config: not a mapping of members"},
      {"tls_server_config:\n  key_file: status.key\n",
       "tls_server_config.cert_file: missing"},
      {"tls_server_config:\n  cert_file: status.crt\n",
       "tls_server_config.key_file: missing"},
      {"tls_server_config:\n  cert: inline\n",
       "tls_server_config.cert: not supported by this service"},
      {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
       "tls_server_config.cipher_suites: not supported by this service"},
      {tls + "  client_allowed_sans: [a]\n",
       "tls_server_config.client_allowed_sans: not supported by this service"},
      {tls + "  port: 1\n",
       "tls_server_config.port: not a member of tls_server_config"},
      {tls + "  min_version: [TLS12]\n",
       "tls_server_config.min_version: not a text"},
      {tls + "  min_version: TLS14\n",
       "tls_server_config.min_version: \"TLS14\" is not one of TLS10, TLS11, "
       "TLS12, TLS13"},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "tls_server_config.min_version: above max_version"},
      {tls + "  client_auth_type: Always\n",
       "tls_server_config.client_auth_type: \"Always\" is not one of "
       "NoClientCert, RequestClientCert, RequireAnyClientCert, "
       "VerifyClientCertIfGiven, RequireAndVerifyClientCert"},
      {tls + "  client_auth_type: RequireAndVerifyClientCert\n",
       "tls_server_config.client_ca_file: missing: RequireAndVerifyClientCert "
       "checks client certificates against it"},
      {tls + "  client_ca_file: clients.pem\n",
       "tls_server_config.client_auth_type: missing: client_ca_file is given "
       "without saying whether clients must show a certificate"},
      {"tls_server_config:\n  cert_file: nowhere.crt\n  key_file: status.key\n",
       "tls_server_config.cert_file: cannot read \"" + folder_.path() +
           "/nowhere.crt\": No such file or directory"},
      {"tls_server_config:\n  cert_file: status.crt\n  key_file: .\n",
       "tls_server_config.key_file: cannot read \"" + folder_.path() +
           "/.\": Is a directory"},
      {"tls_server_config:\n  cert_file: garbage.pem\n  key_file: status.key\n",
       "tls_server_config.cert_file: not usable: "},
      {"tls_server_config:\n  cert_file: status.crt\n  key_file: other.key\n",
       "tls_server_config.key_file: not usable: "},
      {tls + "  client_auth_type: VerifyClientCertIfGiven\n"
             "  client_ca_file: garbage.pem\n",
       "tls_server_config.client_ca_file: "},
      {"basic_auth_users: [prometheus]\n",
       "basic_auth_users: not a mapping of user names to bcrypt hashes"},
      {"basic_auth_users:\n  prometheus: secret\n",
       "basic_auth_users.prometheus: not a bcrypt hash ($2a$, $2b$ or $2y$, "
       "as htpasswd -nBC 10 makes)"},
      {"basic_auth_users:\n  prometheus: $1$abcdefgh$abcdefghijklmnopqrstuv\n",
       "basic_auth_users.prometheus: not a bcrypt hash"},
      {"basic_auth_users:\n  prometheus: "
       "$2y$99$qvB4cU9RQSxnRoo0zMnoQeIQYhKEQ5gAw1sJy4dIuDtCHm2N3Wisi\n",
       "basic_auth_users.prometheus: not a bcrypt hash"},
      {std::string("basic_auth_users:\n  \"a:b\": ") + kHash + "\n",
       "basic_auth_users.a:b: not a user name (empty, or with a colon)"},
      {"basic_auth_users:\n  prometheus:\n    - x\n",
       "basic_auth_users.prometheus: not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string cause;
    // An EXPECT, so that one wrong case does not keep the later ones from running.
    EXPECT_FALSE(parse(c.text, &cause));
    // Only the start is compared, because GnuTLS words the end of the "not usable" causes. The
    // garbage client CA is compared just up to its member's name, so it passes whether GnuTLS
    // reports an error or counts no certificate.
    EXPECT_TRUE(cause.starts_with(c.cause)) << cause;
  }
}

// A password typed where its hash belongs is never part of the cause.
TEST_F(WebConfigTest, CauseNeverShowsAHashsPlace) {
  std::string cause;
  // With 7 characters the text fails the length check in isBcryptHash(). The cause then names the
  // member only, where pick() would quote the value.
  EXPECT_FALSE(parse("basic_auth_users:\n  prometheus: hunter2\n", &cause));
  EXPECT_EQ(cause.find("hunter2"), std::string::npos) << cause;
}

// Goes through readWebConfig(), which takes the folder from the path itself. The first part passes
// only if the bare names status.crt and status.key are found beside web.yml.
TEST_F(WebConfigTest, FileIsReadWithNamesRelativeToItsFolder) {
  const std::string path = folder_.write(
      "web.yml",
      "tls_server_config:\n  cert_file: status.crt\n  key_file: status.key\n");
  const StatusOr<WebConfig> web = readWebConfig(path);
  ASSERT_TRUE(web.ok()) << web.status().message();
  EXPECT_TRUE(web->tls);
  // Unreadable: no configuration at all, never a plain one.
  EXPECT_EQ(readWebConfig(folder_.path() + "/none.yml").status(),
            Status::error(folder_.path() +
                          "/none.yml: cannot be read: No such file or "
                          "directory"));
  // A directory opens and then fails at the first read, so this covers the read error in
  // readFile(), as none.yml covers the failed open.
  EXPECT_EQ(readWebConfig(folder_.path()).status(),
            Status::error(folder_.path() + ": cannot be read: Is a directory"));
  const std::string wrong = folder_.write("wrong.yml", "web: 1\n");
  // The path comes first, then the cause from parseWebConfig() unchanged. The whole status is
  // compared, as no GnuTLS wording is in it.
  EXPECT_EQ(
      readWebConfig(wrong).status(),
      Status::error(wrong + ": web: not a member of the web configuration"));
}

// The pairs take the top of the range, a single version and the bottom, so a shifted name table or
// a bound left out of the loop would show.
TEST(TlsPriorities, VersionsFromMinToMax) {
  EXPECT_EQ(tlsPriorities(TlsVersion::kTls12, TlsVersion::kTls13),
            "NORMAL:-VERS-ALL:+VERS-TLS1.2:+VERS-TLS1.3");
  EXPECT_EQ(tlsPriorities(TlsVersion::kTls13, TlsVersion::kTls13),
            "NORMAL:-VERS-ALL:+VERS-TLS1.3");
  // Enum values 0 and 1: versions below the configuration's default minimum are still named when
  // asked for.
  EXPECT_EQ(tlsPriorities(TlsVersion::kTls10, TlsVersion::kTls11),
            "NORMAL:-VERS-ALL:+VERS-TLS1.0:+VERS-TLS1.1");
}

}  // namespace
}  // namespace authsync
