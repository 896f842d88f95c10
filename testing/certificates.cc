/*
 * Builds X.509 certificates in memory with OpenSSL and hands them out as PEM text. The authority
 * makes a key and a self-signed root when constructed; each later issue makes another key and a
 * certificate signed with the root's key. Both take the same path: the basic fields, the issuer's
 * name, the extensions, and last the signature, which covers all the others. A failed step throws
 * through one helper, and owning pointers free what was made so far. Separate helpers name a
 * certificate file by its subject hash and keep files in a temporary folder.
 */
#include "testing/certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace authsync::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key");
  return key;
}

// A certificate of `key` named `common_name`, its validity set and the
// rest left to the caller.
Certificate newCertificate(EVP_PKEY* key, const std::string& common_name,
                           long serial, std::chrono::seconds valid_from,
                           std::chrono::seconds valid_until) {
  // The certificate is not usable yet: the caller must still set the issuer, add the extensions
  // and sign it.
  Certificate certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  X509* x = certificate.get();
  check(X509_set_version(x, X509_VERSION_3) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(x), serial) == 1, "serial");
  // Both ends of the validity count from this one reading of the clock: a `valid_from` of -1 h
  // gives now - 3600 s, which tolerates small clock differences.
  const std::time_t now = std::time(nullptr);
  check(ASN1_TIME_set(X509_getm_notBefore(x), now + valid_from.count()) !=
            nullptr,
        "not before");
  check(ASN1_TIME_set(X509_getm_notAfter(x), now + valid_until.count()) !=
            nullptr,
        "not after");
  // Only the public half goes into the certificate; the caller keeps the key. It must be set
  // before addExtensions, which may hash it.
  check(X509_set_pubkey(x, key) == 1, "public key");
  check(X509_NAME_add_entry_by_txt(
            X509_get_subject_name(x), "CN", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
            0) == 1,
        "subject");
  return certificate;
}

// Adds the extensions `(nid, value)` in OpenSSL's configuration syntax,
// `issuer` being the issuing certificate (`x` itself for a root).
void addExtensions(X509* x, X509* issuer,
                   const std::vector<std::pair<int, std::string>>& extensions) {
  // The context tells OpenSSL which certificates to derive values from: "hash" uses the public key
  // of `x`, "keyid" the key identifier of `issuer`.
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, x, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension =
        X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    const int added = X509_add_ext(x, extension, -1);
    // X509_add_ext stores a copy, so ours is freed either way, and before the check, which may
    // throw.
    X509_EXTENSION_free(extension);
    check(added == 1, "add extension");
  }
}

std::string pem(int (*write)(BIO*, void*), void* object) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  check(bio != nullptr && write(bio.get(), object) == 1, "PEM");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, which has no terminating null and goes with `bio`;
  // hence the copy by size.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string x509Pem(X509* x) {
  return pem(
      [](BIO* bio, void* object) {
        return PEM_write_bio_X509(bio, static_cast<X509*>(object));
      },
      x);
}

std::string keyPem(EVP_PKEY* key) {
  return pem(
      [](BIO* bio, void* object) {
        // No cipher is given, so the key is written unencrypted and can be loaded without a
        // passphrase.
        return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(object),
                                        nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
}

}  // namespace

// Defined here so that the header needs no OpenSSL; the destructor is defaulted below this point
// because unique_ptr needs the complete type to delete it.
struct CertificateAuthority::Keys {
  Key key;
  Certificate certificate;
};

CertificateAuthority::CertificateAuthority(const std::string& common_name)
    : keys_(std::make_unique<Keys>()) {
  keys_->key = newKey();
  // The root takes serial 1 and issued certificates 2, 3 and so on, so no two of one authority
  // share a serial.
  keys_->certificate =
      newCertificate(keys_->key.get(), common_name, serial_++,
                     -std::chrono::hours(1), std::chrono::hours(24 * 3650));
  X509* x = keys_->certificate.get();
  check(X509_set_issuer_name(x, X509_get_subject_name(x)) == 1, "issuer");
  addExtensions(x, x,
                {{NID_basic_constraints, "critical,CA:TRUE"},
                 {NID_key_usage, "critical,keyCertSign,cRLSign"},
                 {NID_subject_key_identifier, "hash"}});
  // X509_sign returns the signature's size, not 1, on success. A change to the certificate after
  // this would make the signature invalid.
  check(X509_sign(x, keys_->key.get(), EVP_sha256()) > 0, "sign");
}

CertificateAuthority::~CertificateAuthority() = default;

std::string CertificateAuthority::certificatePem() const {
  return x509Pem(keys_->certificate.get());
}

TlsIdentity CertificateAuthority::issue(const ServerCertificate& wanted) {
  const Key key = newKey();
  std::string names;
  for (const std::string& ip : wanted.ip_addresses) {
    names += (names.empty() ? "IP:" : ",IP:") + ip;
  }
  for (const std::string& dns : wanted.dns_names) {
    names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  }
  const std::string common_name = wanted.dns_names.empty()
                                      ? "authsync test server"
                                      : wanted.dns_names.front();
  const Certificate certificate = newCertificate(
      key.get(), common_name, serial_++, wanted.valid_from, wanted.valid_until);
  X509* x = certificate.get();
  X509* issuer = keys_->certificate.get();
  check(X509_set_issuer_name(x, X509_get_subject_name(issuer)) == 1, "issuer");
  // "keyid:always" needs the subject key identifier the constructor gave the root; without that,
  // adding this extension fails.
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      // A server's, and a client's for brokers that ask for one.
      {NID_ext_key_usage, "serverAuth,clientAuth"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  if (!names.empty()) extensions.emplace_back(NID_subject_alt_name, names);
  addExtensions(x, issuer, extensions);
  check(X509_sign(x, keys_->key.get(), EVP_sha256()) > 0, "sign");
  return {.certificate_pem = x509Pem(x), .key_pem = keyPem(key.get())};
}

std::string hashedFileName(const std::string& certificate_pem) {
  // The BIO reads the string in place, without a copy; only the first certificate in it is used.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(
      certificate_pem.data(), static_cast<int>(certificate_pem.size())));
  const Certificate certificate(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(certificate != nullptr, "unreadable PEM");
  char name[16];
  // Padded to eight digits, so a hash of 0x1a2b gives "00001a2b.0". Certificates with the same
  // subject get the same name, so in one folder the second would replace the first.
  std::snprintf(name, sizeof name, "%08lx.0",
                X509_subject_name_hash(certificate.get()));
  return name;
}

TemporaryFolder::TemporaryFolder() {
  // mkdtemp replaces the X's in this array, so it must be writable, and creates the folder for
  // this user alone.
  char folder[] = "/tmp/authsync-tls-XXXXXX";
  if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = folder;
}

TemporaryFolder::~TemporaryFolder() {
  // With an error code remove_all reports failure without throwing a filesystem error, which must
  // not leave a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryFolder::write(const std::string& name,
                                   const std::string& content) const {
  const std::string file = path_ + "/" + name;
  std::ofstream out(file, std::ios::binary);
  out << content;
  // Flushed before the path is returned, so a reader sees the whole content; a file that could not
  // be opened is caught here too.
  if (!out.flush()) throw std::runtime_error("cannot write " + file);
  return file;
}

}  // namespace authsync::testing
