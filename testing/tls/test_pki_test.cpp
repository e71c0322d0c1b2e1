#include "testing/tls/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace {

X509* readCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// The server certificate must verify against its own CA for 127.0.0.1, and not against the other CA.
bool verifies(const kvtest::TestPki& trusted, const kvtest::TestPki& presented) {
  X509* ca = readCert(trusted.caCertPem);
  X509* leaf = readCert(presented.serverCertPem);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  // Verification then also requires the leaf's subject alternative names to contain this IP
  // address.
  X509_VERIFY_PARAM_set1_ip_asc(X509_STORE_CTX_get0_param(ctx), "127.0.0.1");
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(leaf);
  X509_free(ca);
  return ok;
}

// The untrusted server certificate must fail against testPki's CA, since it chains to a different
// CA.
TEST(TestPki, ServerCertificateChainsToItsCaOnly) {
  EXPECT_TRUE(verifies(kvtest::testPki(), kvtest::testPki()));
  EXPECT_FALSE(verifies(kvtest::testPki(), kvtest::untrustedPki()));
  EXPECT_TRUE(std::filesystem::exists(kvtest::testPki().caCertFile));
}

}  // namespace
