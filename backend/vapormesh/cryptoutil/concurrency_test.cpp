// Many threads share one key object, as chunk fetchers, file workers and the TCP reader and writer do.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vapormesh/cryptoutil/cryptoutil.h"
#include "vapormesh/cryptoutil/rsa.h"

namespace vapormesh::cryptoutil {
namespace {

using Bytes = std::vector<uint8_t>;

// Twelve threads each run 300 round trips through one shared key. The plaintext length is (t*131 +
// i*17) % 700, so thread 1, round 2 uses 165 bytes, and lengths with and without a partial final
// block both occur.
TEST(SharedKey, ConcurrentEncryptAndDecrypt) {
  auto cipher = NewAESCipher(Bytes(32, 0x42));
  ASSERT_TRUE(cipher);
  const BlockCipher& shared = *cipher;

  constexpr int kThreads = 12;
  constexpr int kRounds = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const size_t n = static_cast<size_t>((t * 131 + i * 17) % 700);
        Bytes plain(n);
        for (size_t k = 0; k < n; ++k) plain[k] = static_cast<uint8_t>(t + i + k);
        Bytes frame = SymmetricEncrypt(shared, plain);
        auto back = SymmetricDecrypt(shared, frame);
        // Mismatches are tallied in an atomic and checked once, after all threads have joined.
        if (!back || !std::equal(back->begin(), back->end(), plain.begin(), plain.end())) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A 1024-bit RSA key always yields 128-byte ciphertexts, so any other size counts as a failure
// across the 8 threads × 50 calls.
TEST(SharedKey, ConcurrentRSAEncrypt) {
  EVP_PKEY* priv = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
  ASSERT_NE(priv, nullptr);
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(priv, &der);
  ASSERT_GT(len, 0);
  auto key = ParseASN1RSAPublicKey(Bytes(der, der + len));
  // The parsed key was built from a Bytes copy, so OpenSSL's DER buffer and the generated key can
  // be freed before the threads start.
  OPENSSL_free(der);
  EVP_PKEY_free(priv);
  ASSERT_TRUE(key);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (RSAEncrypt(*key, Bytes(32, 7)).size() != 128) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vapormesh::cryptoutil
