#pragma once

// The frame cipher Steam uses for TCP frames, content chunks, encrypted manifest file names and the
// web-session login key:
//
//   [ IV encrypted alone (ECB, 16 bytes) ][ CBC(plaintext + PKCS#7 padding) under the plain IV ]
//
// for a total of n - n % 16 + 32 bytes. The IV is fresh random for every encryption.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vapormesh/result.h"

namespace vapormesh::cryptoutil {

namespace detail {
struct AESKey;
}

// An AES key ready for use. Immutable and cheap to copy; one object may be used by any number of
// threads at once (every operation makes its own cipher context).
class BlockCipher {
 public:
  size_t BlockSize() const { return 16; }
  const detail::AESKey& key() const { return *key_; }

 private:
  friend Result<BlockCipher> NewAESCipher(std::span<const uint8_t> key);
  explicit BlockCipher(std::shared_ptr<const detail::AESKey> key) : key_(std::move(key)) {}

  std::shared_ptr<const detail::AESKey> key_;
};

// AES-128, -192 or -256 by the key's length (16, 24 or 32 bytes), as the key arrives.
Result<BlockCipher> NewAESCipher(std::span<const uint8_t> key);

// The ciphertext length for a plaintext of n bytes: n - n % 16 + 32.
constexpr size_t EncryptedSize(size_t n) { return n - n % 16 + 32; }

// Encrypts into fresh storage of exactly EncryptedSize(n) bytes.
std::vector<uint8_t> SymmetricEncrypt(const BlockCipher& cipher, std::span<const uint8_t> plaintext);

// Encrypts into dst, whose old length and contents do not matter: afterwards dst holds exactly the
// ciphertext. Its storage is reused when its capacity suffices, else dst gets new storage of exactly the
// ciphertext's length. The plaintext may lie inside dst. Returns a view of dst.
std::span<uint8_t> SymmetricEncrypt(const BlockCipher& cipher, std::vector<uint8_t>& dst,
                                    std::span<const uint8_t> plaintext);

// Encrypts into the first EncryptedSize(n) bytes of dst and returns that view; dst must be at least that
// long (the process stops otherwise). The plaintext may overlap dst in any way: it is moved into place
// before anything else is written, so a frame writer can encrypt a message into the same buffer just
// after its header, e.g. buf.resize(8 + EncryptedSize(n)) then
// SymmetricEncryptInto(cipher, span(buf).subspan(8), span(buf).first(n)).
std::span<uint8_t> SymmetricEncryptInto(const BlockCipher& cipher, std::span<uint8_t> dst,
                                        std::span<const uint8_t> plaintext);

// Decrypts in place and returns the plaintext as a view of ciphertext starting at its byte 16, so the
// buffer must outlive the result. Input that is shorter than one block or not a whole number of blocks
// is refused before anything is decrypted. Unpadding looks only at the last byte; a wrong key or damaged
// data shows as an unpadding error or as wrong plaintext.
Result<std::span<uint8_t>> SymmetricDecrypt(const BlockCipher& cipher, std::span<uint8_t> ciphertext);

namespace detail {
// SymmetricEncryptInto with a given IV, for known-answer tests; real encryptions draw a fresh one.
std::span<uint8_t> symmetricEncryptWithIV(const BlockCipher& cipher, std::span<uint8_t> dst,
                                          std::span<const uint8_t> plaintext,
                                          std::span<const uint8_t, 16> iv);
}  // namespace detail

}  // namespace vapormesh::cryptoutil
