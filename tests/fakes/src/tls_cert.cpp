/*
 * Generates a fresh P-256 key and a certificate signed with that same key, and returns both as PEM
 * text. The work runs in a fixed order: public key and names go in first, extensions are derived
 * from them, and the signature comes last. A failed OpenSSL step goes through check, which throws,
 * and the unique_ptr deleters release whatever was already allocated.
 */
#include "qel/test_fakes/tls_cert.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

namespace qel::test_fakes {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct ExtDeleter {
  void operator()(X509_EXTENSION* e) const noexcept { X509_EXTENSION_free(e); }
};
struct BioDeleter {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("self-signed certificate: ") + what + " failed");
}

// The pointer from BIO_get_mem_data refers to memory the BIO still owns, so the bytes are copied
// out before the BIO is freed. An empty BIO gives an empty string.
std::string drain(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

SelfSignedCertificate make_self_signed_certificate() {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  check(cert != nullptr, "X509_new");
  // X.509 versions are encoded from zero, so 2 means v3, the version that permits extensions.
  check(X509_set_version(cert.get(), 2) == 1, "X509_set_version");
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "RAND_bytes");
  serial[0] &= 0x7f;  // positive
  std::uint64_t serial_value = 0;
  // Folds the bytes big-endian: 0x01 then 0x02 becomes 0x0102. With the top bit cleared above, the
  // result stays below 2^63.
  for (unsigned char b : serial) serial_value = (serial_value << 8) | b;
  check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial_value) == 1, "serial");
  // Starting an hour in the past tolerates a peer whose clock runs slightly behind.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr, "notAfter");
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "X509_set_pubkey");
  // This name belongs to the certificate and must not be freed separately.
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                                   0) == 1,
        "subject");
  // Copies the subject as it stands now, so the CN entry has to be added first.
  check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here. The "hash" key identifier below is computed
  // from its public key, which must already be set.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
  };
  for (const auto& [nid, value] : extensions) {
    std::unique_ptr<X509_EXTENSION, ExtDeleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    // X509_add_ext stores its own copy, so ext still frees the original on each pass.
    check(X509_add_ext(cert.get(), ext.get(), -1) == 1, "X509_add_ext");
  }
  // The signature covers everything set above, so later changes would invalidate it. Success
  // returns the signature length, hence the test for more than zero.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

  std::unique_ptr<BIO, BioDeleter> cert_bio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioDeleter> key_bio(BIO_new(BIO_s_mem()));
  check(cert_bio && key_bio, "BIO_new");
  check(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "PEM_write_bio_X509");
  // The null cipher writes the private key unencrypted, so no passphrase is needed to load it.
  check(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
            1,
        "PEM_write_bio_PrivateKey");
  return SelfSignedCertificate{drain(cert_bio.get()), drain(key_bio.get())};
}

}  // namespace qel::test_fakes
