// Certificates for local HTTPS peers, made by the tests that need them: a
// throwaway certificate authority that issues server certificates for the
// addresses, host names and validity a test chooses. P-256 keys, so making
// one takes about a millisecond. Not safe for concurrent use.
//
//   CertificateAuthority ca("authsync test root");
//   TlsIdentity server = ca.issue({.ip_addresses = {"127.0.18.1"}});
//   writeFile(folder + "/roots.pem", ca.certificatePem());
#ifndef AUTHSYNC_TESTING_CERTIFICATES_H_
#define AUTHSYNC_TESTING_CERTIFICATES_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace authsync::testing {

// What a TLS server presents: its certificate and private key, PEM.
struct TlsIdentity {
  std::string certificate_pem;
  std::string key_pem;
};

class CertificateAuthority {
 public:
  // A fresh key and a self-signed root certificate named `common_name`,
  // valid from an hour ago for ten years.
  explicit CertificateAuthority(const std::string& common_name);
  ~CertificateAuthority();
  CertificateAuthority(const CertificateAuthority&) = delete;
  CertificateAuthority& operator=(const CertificateAuthority&) = delete;

  // The root certificate, PEM: what a client trusts.
  std::string certificatePem() const;

  struct ServerCertificate {
    // Subject alternative names; a client checks its host against these.
    std::vector<std::string> ip_addresses{};
    std::vector<std::string> dns_names{};
    // Validity, from now: the default window holds the present; a negative
    // `valid_until` makes a certificate that has expired.
    std::chrono::seconds valid_from = -std::chrono::hours(1);
    std::chrono::seconds valid_until = std::chrono::hours(24);
  };
  // A certificate for a TLS server, with a fresh key, signed by this
  // authority.
  TlsIdentity issue(const ServerCertificate& wanted);

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  long serial_ = 1;
};

// The file name under which OpenSSL looks for a certificate in a folder of
// trusted certificates (SSL_CERT_DIR): its subject's hash, "<8 hex>.0".
std::string hashedFileName(const std::string& certificate_pem);

// A folder of its own under /tmp, removed with everything in it when the
// object goes.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to the file `name` in the folder; returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace authsync::testing

#endif  // AUTHSYNC_TESTING_CERTIFICATES_H_
