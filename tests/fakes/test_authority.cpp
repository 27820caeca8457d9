/*
 * Makes a self-signed EC P-256 authority and issues server certificates signed by it, handing both
 * out as PEM text. The helpers in the anonymous namespace build keys and certificates through
 * OpenSSL and hold them in unique_ptr deleters, so an exception thrown by check frees whatever was
 * already made. The constructor builds and signs the authority once, and issue then signs with the
 * key and takes its issuer name from the certificate kept in Keys.
 */
#include "test_authority.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace vantor::fakes {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test authority: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context names the issuer so that values resolved against it can be filled in. X509_add_ext
// appends a copy at the end (-1), so the extension made here is freed afterwards.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// An unsigned certificate for `subject_key`, named `common_name`, issued by `issuer` (by itself
// when null).
Certificate new_certificate(EVP_PKEY* subject_key, const std::string& common_name, X509* issuer) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "certificate");
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(certificate.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the random 128-bit serial positive once it is encoded as an
  // integer.
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  // The certificate is valid from an hour before now, so a small clock difference does not reject
  // it, until a day after now.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // With no issuer, the issuer name is the certificate's own subject, making it self-issued.
  X509_set_issuer_name(certificate.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(certificate.get(), subject_key);
  return certificate;
}

std::string to_pem(X509* certificate) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), certificate);
  char* data = nullptr;
  // The data pointer points into the BIO's buffer, so it is copied into the string before the BIO
  // is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments write the key unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestAuthority::Keys {
  Key key;
  Certificate certificate;
};

TestAuthority::TestAuthority(const std::string& name) : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->certificate = new_certificate(keys_->key.get(), name, nullptr);
  X509* certificate = keys_->certificate.get();
  // A critical CA:TRUE with keyCertSign lets clients accept this certificate as the issuer of
  // others. It is signed with its own key.
  add_extension(certificate, certificate, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(certificate, certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(certificate, certificate, NID_subject_key_identifier, "hash");
  check(X509_sign(certificate, keys_->key.get(), EVP_sha256()) > 0, "signing");
  certificate_pem_ = to_pem(certificate);
}

TestAuthority::~TestAuthority() = default;

TestCertificate TestAuthority::issue(const std::vector<std::string>& dns_names,
                                     const std::vector<std::string>& ip_addresses) const {
  Key key = new_key();
  // The common name is the first DNS name, or else the first address. If both lists are empty,
  // at(0) throws std::out_of_range.
  const std::string common_name = dns_names.empty() ? ip_addresses.at(0) : dns_names.front();
  Certificate certificate = new_certificate(key.get(), common_name, keys_->certificate.get());
  std::string names;
  for (const std::string& dns_name : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns_name;
  for (const std::string& address : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + address;
  add_extension(certificate.get(), keys_->certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(certificate.get(), keys_->certificate.get(), NID_ext_key_usage, "serverAuth");
  add_extension(certificate.get(), keys_->certificate.get(), NID_subject_alt_name, names);
  check(X509_sign(certificate.get(), keys_->key.get(), EVP_sha256()) > 0, "signing");
  return {to_pem(certificate.get()), to_pem(key.get())};
}

}  // namespace vantor::fakes
