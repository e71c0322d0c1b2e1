/*
 * Tests RSAPublicKey against keys generated at run time. One 1024-bit RSA key is made per suite,
 * and its public half is exported to DER and parsed back. Ciphertexts are checked by decrypting
 * with the private half under the same OAEP parameters. Parse failures are checked with keys of
 * other algorithms and with damaged encodings, and the process-stopping misuse cases run as death
 * tests.
 */
#include "vapormesh/cryptoutil/rsa.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace vapormesh::cryptoutil {
namespace {

using Bytes = std::vector<uint8_t>;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Other key types come from EVP_PKEY_Q_keygen. A failure is recorded, but the helper still
// returns, holding a null key.
PKey generate(const char* type) {
  EVP_PKEY* key = nullptr;
  if (std::string(type) == "RSA") {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
      ADD_FAILURE() << "RSA keygen failed";
    }
    EVP_PKEY_CTX_free(ctx);
  } else if (std::string(type) == "EC") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  }
  if (key == nullptr) ADD_FAILURE() << "keygen failed for " << type;
  return PKey(key, EVP_PKEY_free);
}

// Given a null output pointer, i2d_PUBKEY allocates the buffer, so it is copied and then released
// with OPENSSL_free.
Bytes publicDER(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) {
    ADD_FAILURE() << "i2d_PUBKEY failed";
    return {};
  }
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Decrypts with the private key under OAEP with SHA-1, MGF1-SHA-1 and an empty label.
Bytes oaepDecrypt(EVP_PKEY* key, const Bytes& ciphertext) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  // Sized to the modulus, which is more than any plaintext can need.
  Bytes out(EVP_PKEY_get_size(key));
  size_t len = out.size();
  bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1 &&
            EVP_PKEY_decrypt(ctx, out.data(), &len, ciphertext.data(), ciphertext.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) {
    ADD_FAILURE() << "OAEP decrypt failed";
    return {};
  }
  out.resize(len);
  return out;
}

class RSATest : public ::testing::Test {
 protected:
  // A single key serves every test in the suite; gtest's suite hooks create it and free it.
  static void SetUpTestSuite() { privateKey_ = new PKey(generate("RSA")); }
  static void TearDownTestSuite() {
    delete privateKey_;
    privateKey_ = nullptr;
  }
  static EVP_PKEY* privateKey() { return privateKey_->get(); }
  static RSAPublicKey publicKey() {
    auto key = ParseASN1RSAPublicKey(publicDER(privateKey()));
    if (!key) ADD_FAILURE() << key.error().text();
    return *key;
  }

 private:
  static inline PKey* privateKey_ = nullptr;
};

TEST_F(RSATest, OAEPRoundTrip) {
  RSAPublicKey key = publicKey();
  ASSERT_TRUE(key);
  // A 1024-bit modulus is 128 bytes.
  EXPECT_EQ(key.Size(), 128u);
  // 86 is the largest OAEP message for a 128-byte modulus: 128 - 42.
  for (size_t n : {0, 1, 32, 86}) {
    Bytes message(n);
    for (size_t i = 0; i < n; ++i) message[i] = static_cast<uint8_t>(i + 1);
    Bytes first = RSAEncrypt(key, message);
    Bytes second = RSAEncrypt(key, message);
    ASSERT_EQ(first.size(), 128u) << n;
    ASSERT_EQ(second.size(), 128u) << n;
    // Equal inputs must give different ciphertexts, because each call draws a fresh random OAEP
    // seed.
    EXPECT_NE(first, second) << "random seed per call";
    EXPECT_EQ(oaepDecrypt(privateKey(), first), message) << n;
    EXPECT_EQ(oaepDecrypt(privateKey(), second), message) << n;
  }
}

TEST_F(RSATest, ContractViolationsStopTheProcess) {
  RSAPublicKey key = publicKey();
  // 87 bytes is one past this key's limit of 86.
  EXPECT_DEATH(RSAEncrypt(key, Bytes(87)), "message too long for the key");
  EXPECT_DEATH(RSAEncrypt(RSAPublicKey(), Bytes(32)), "encryption without a key");
}

TEST_F(RSATest, ParseErrors) {
  const Bytes rsaDER = publicDER(privateKey());
  Bytes trailing = rsaDER;
  // One extra byte after a complete key must trip the trailing-data check.
  trailing.push_back(0);
  // Dropping the last byte leaves an incomplete encoding, which the parser refuses with its own
  // reason.
  const Bytes truncated(rsaDER.begin(), rsaDER.end() - 1);

  struct Case {
    const char* name;
    Bytes der;
    std::string error;  // exact text, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"EC key", publicDER(generate("EC").get()), "not an RSA public key"},
      {"Ed25519 key", publicDER(generate("ED25519").get()), "not an RSA public key"},
      {"empty", {}, "malformed public key: "},
      {"junk", {0x01, 0x02, 0x03, 0x04, 0x05}, "malformed public key: "},
      {"truncated", truncated, "malformed public key: "},
      {"trailing data", trailing, "malformed public key: trailing data"},
  };
  for (const auto& c : cases) {
    auto got = ParseASN1RSAPublicKey(c.der);
    ASSERT_FALSE(got) << c.name;
    // An expected text ending in ": " fixes only the prefix; the parser's reason must follow it,
    // so the full text is longer.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << c.name << ": " << got.error().text();
      EXPECT_GT(got.error().text().size(), c.error.size()) << c.name << " carries the parser's reason";
    } else {
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace vapormesh::cryptoutil
