#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vapormesh/result.h"

namespace vapormesh::cryptoutil {

// An RSA public key (modulus and exponent). Immutable, cheap to copy, usable from any thread.
class RSAPublicKey {
 public:
  RSAPublicKey() = default;

  // The modulus length in bytes, which is also the length of every ciphertext; 0 without a key.
  size_t Size() const;
  explicit operator bool() const { return key_ != nullptr; }

 private:
  friend Result<RSAPublicKey> ParseASN1RSAPublicKey(std::span<const uint8_t> der);
  friend std::vector<uint8_t> RSAEncrypt(const RSAPublicKey& key, std::span<const uint8_t> message);

  std::shared_ptr<EVP_PKEY> key_;
};

// Parses a DER-encoded SubjectPublicKeyInfo. A well-formed key of another algorithm fails with
// "not an RSA public key".
Result<RSAPublicKey> ParseASN1RSAPublicKey(std::span<const uint8_t> der);

// RSAES-OAEP with SHA-1 for the hash and MGF1, an empty label and a random seed; the result is as long
// as the modulus. Our callers only pass built-in keys and short messages, so a missing key or a message
// longer than Size() - 42 bytes is a programming error and stops the process.
std::vector<uint8_t> RSAEncrypt(const RSAPublicKey& key, std::span<const uint8_t> message);

}  // namespace vapormesh::cryptoutil
