/*
 * Builds each test certificate set in memory and on disk: makePki generates a P-256 CA key, a
 * self-signed CA certificate, and a server key and certificate signed by that CA, then turns all
 * three into PEM text and writes them into a fresh temporary folder. makeCert fills in the
 * certificate fields and calls addExtension once per extension, and require turns any OpenSSL
 * failure into a std::runtime_error. testPki and untrustedPki each build their own set on first
 * call, and a function-local Cleanup object removes that set's folder at program exit.
 */
#include "testing/tls/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace kvtest {
namespace {

// One deleter type for the four OpenSSL handle kinds; overload resolution picks the matching free
// function for each unique_ptr.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

KeyPtr makeKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

// The context names both issuer and subject, because values such as "hash" and "keyid:always" read
// key data from one or the other.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Deleter> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  require(ext != nullptr, "extension");
  require(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

CertPtr makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCa,
                 long serial) {
  CertPtr cert(X509_new());
  require(cert != nullptr, "certificate");
  // The value 2 means X.509 version 3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour in the past to seven days ahead, so a small clock difference does not make
  // a fresh certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kavrimonde tests"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                             -1, 0);
  // A null issuer makes the certificate self-signed: its issuer name is its own subject, and below
  // it is signed with its own key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (isCa) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    // Links the server certificate to the CA through the subject key identifier that the CA branch
    // adds.
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  require(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// write returns OpenSSL's 1 on success; the memory buffer's bytes are copied into the string
// before the BIO is freed.
template <class Write>
std::string toPem(Write write) {
  std::unique_ptr<BIO, Deleter> bio(BIO_new(BIO_s_mem()));
  require(write(bio.get()) == 1, "pem");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  require(static_cast<bool>(out), "write file");
}

TestPki makePki(const char* label) {
  KeyPtr caKey = makeKey();
  CertPtr ca = makeCert(caKey.get(), label, nullptr, nullptr, true, 1);
  KeyPtr serverKey = makeKey();
  CertPtr server = makeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), false, 2);

  TestPki pki;
  pki.caCertPem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  pki.serverCertPem = toPem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
  pki.serverKeyPem = toPem(
      [&](BIO* b) { return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr); });

  // mkdtemp replaces the trailing XXXXXX in place, so templ names the created folder afterwards;
  // each call makes a separate folder.
  std::string templ = (std::filesystem::temp_directory_path() / "kv-pki-XXXXXX").string();
  require(mkdtemp(templ.data()) != nullptr, "temporary folder");
  pki.dir = templ;
  pki.caCertFile = pki.dir / "ca.pem";
  pki.serverCertFile = pki.dir / "server.pem";
  pki.serverKeyFile = pki.dir / "server-key.pem";
  writeFile(pki.caCertFile, pki.caCertPem);
  writeFile(pki.serverCertFile, pki.serverCertPem);
  writeFile(pki.serverKeyFile, pki.serverKeyPem);
  return pki;
}

// Each instance is a static constructed right after the TestPki it refers to, so it is destroyed
// first, while that path is still valid.
struct Cleanup {
  const TestPki& pki;
  ~Cleanup() {
    std::error_code ec;
    std::filesystem::remove_all(pki.dir, ec);
  }
};

}  // namespace

const TestPki& testPki() {
  static const TestPki pki = makePki("Kavrimonde test CA");
  static const Cleanup cleanup{pki};
  return pki;
}

const TestPki& untrustedPki() {
  static const TestPki pki = makePki("Untrusted test CA");
  static const Cleanup cleanup{pki};
  return pki;
}

}  // namespace kvtest
