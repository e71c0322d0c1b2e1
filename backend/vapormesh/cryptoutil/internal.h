#pragma once

// Shared by the sources of this folder only.

#include <openssl/evp.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace vapormesh::cryptoutil::detail {

struct AESKey {
  AESKey() = default;
  AESKey(const AESKey&) = delete;
  AESKey& operator=(const AESKey&) = delete;
  ~AESKey();

  std::vector<uint8_t> bytes;
  // Fetched once per key; EVP_CIPHER objects are immutable and safe to share between threads.
  EVP_CIPHER* ecb = nullptr;
  EVP_CIPHER* cbc = nullptr;
};

// A broken contract between our own parts (or a failing library underneath): print and abort.
[[noreturn]] void fatal(std::string_view what);

// Runs a padding-free cipher over len bytes (a whole number of blocks) with a context of its own.
// in and out must be the same or not overlap.
void runCipher(const EVP_CIPHER* cipher, const AESKey& key, const uint8_t* iv, bool encrypt,
               const uint8_t* in, uint8_t* out, size_t len);

}  // namespace vapormesh::cryptoutil::detail
