/*
 * Builds the frame cipher on OpenSSL. NewAESCipher fetches the ECB and CBC ciphers that match the
 * key length and stores them in a shared AESKey. Encryption draws a random IV, moves the plaintext
 * into place, pads it, writes the ECB-encrypted IV as the first block, and CBC-encrypts the body
 * in place under the plain IV. Decryption reverses these steps in the caller's buffer. Every
 * cipher call goes through runCipher, which makes its own context, so a BlockCipher holds no
 * mutable state. OpenSSL failures, random-source failures and undersized destinations abort
 * through fatal; only bad keys and bad ciphertext return a Result error.
 */
#include "vapormesh/cryptoutil/cryptoutil.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vapormesh/cryptoutil/ecb.h"
#include "vapormesh/cryptoutil/internal.h"

namespace vapormesh::cryptoutil {
namespace detail {

// Frees both fetched ciphers and wipes the raw key bytes with OPENSSL_cleanse, so the key does not
// stay readable in freed memory.
AESKey::~AESKey() {
  EVP_CIPHER_free(ecb);
  EVP_CIPHER_free(cbc);
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Prints the message and aborts. It is used for broken call contracts and library failures, not
// for bad input; the death tests match these exact texts.
void fatal(std::string_view what) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

// Padding is off, so len must be whole blocks and the output is exactly as long as the input. in
// and out may be the same buffer. ECB passes a null iv.
void runCipher(const EVP_CIPHER* cipher, const AESKey& key, const uint8_t* iv, bool encrypt,
               const uint8_t* in, uint8_t* out, size_t len) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) fatal("cryptoutil: cannot allocate a cipher context");
  // EVP padding is disabled because the caller adds PKCS#7 itself. With EVP padding on, encryption
  // would add a second padding block and decryption would strip and check bytes on its own.
  if (EVP_CipherInit_ex2(ctx, cipher, key.bytes.data(), iv, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    fatal("cryptoutil: cannot initialise the cipher");
  }
  // EVP lengths are int: feed very large inputs in pieces; the context carries the chaining state.
  constexpr size_t kPiece = size_t{1} << 30;
  // Each piece of at most 2^30 bytes is a whole number of blocks when len is, so every update must
  // emit exactly what it took; any other length aborts.
  while (len > 0) {
    const size_t piece = len < kPiece ? len : kPiece;
    int outLen = 0;
    if (EVP_CipherUpdate(ctx, out, &outLen, in, static_cast<int>(piece)) != 1 ||
        static_cast<size_t>(outLen) != piece) {
      fatal("cryptoutil: cipher update failed");
    }
    in += piece;
    out += piece;
    len -= piece;
  }
  int finalLen = 0;
  // With no padding and block-aligned input, the final step must produce zero bytes.
  if (EVP_CipherFinal_ex(ctx, out, &finalLen) != 1 || finalLen != 0) fatal("cryptoutil: cipher final failed");
  EVP_CIPHER_CTX_free(ctx);
}

// Worked layout for n = 20: total is 48. The plaintext goes to bytes 16..35, 12 bytes of value 12
// go to 36..47, the encrypted IV goes to 0..15, and bytes 16..47 are then CBC-encrypted.
std::span<uint8_t> symmetricEncryptWithIV(const BlockCipher& cipher, std::span<uint8_t> dst,
                                          std::span<const uint8_t> plaintext,
                                          std::span<const uint8_t, 16> iv) {
  const size_t n = plaintext.size();
  const size_t total = EncryptedSize(n);
  if (dst.size() < total) fatal("cryptoutil: destination smaller than the ciphertext");

  std::array<uint8_t, 16> encryptedIV{};
  ecbEncrypter(cipher).CryptBlocks(encryptedIV, iv);

  // The plaintext is read once, here, before anything else is written: it may overlap dst.
  uint8_t* out = dst.data();
  // memmove copes with any overlap. The copy is skipped when the plaintext is already at out + 16
  // or is empty.
  if (n > 0 && plaintext.data() != out + 16) std::memmove(out + 16, plaintext.data(), n);
  // The pad is always 1 to 16 bytes. A whole-block plaintext gets a full extra block, so n = 16
  // has a 32-byte body.
  const size_t pad = 16 - n % 16;
  std::memset(out + 16 + n, static_cast<int>(pad), pad);
  // The encrypted IV is written only after the move, because dst's first 16 bytes may have held
  // plaintext.
  std::memcpy(out, encryptedIV.data(), 16);
  // Only the ECB-encrypted copy of the IV is stored in the frame. CBC chains from the plain IV, in
  // place over the padded body.
  runCipher(cipher.key().cbc, cipher.key(), iv.data(), true, out + 16, out + 16, total - 16);
  return dst.first(total);
}

}  // namespace detail

// The key length alone picks AES-128, -192 or -256. Any other length fails with its size in the
// text, e.g. 20 gives "invalid aes key size 20".
Result<BlockCipher> NewAESCipher(std::span<const uint8_t> key) {
  const char* ecbName = nullptr;
  const char* cbcName = nullptr;
  switch (key.size()) {
    case 16:
      ecbName = "AES-128-ECB", cbcName = "AES-128-CBC";
      break;
    case 24:
      ecbName = "AES-192-ECB", cbcName = "AES-192-CBC";
      break;
    case 32:
      ecbName = "AES-256-ECB", cbcName = "AES-256-CBC";
      break;
    default:
      return failf("invalid aes key size {}", key.size());
  }
  auto state = std::make_shared<detail::AESKey>();
  state->bytes.assign(key.begin(), key.end());
  state->ecb = EVP_CIPHER_fetch(nullptr, ecbName, nullptr);
  state->cbc = EVP_CIPHER_fetch(nullptr, cbcName, nullptr);
  if (state->ecb == nullptr || state->cbc == nullptr) {
    // Clears OpenSSL's per-thread error queue so the failed fetch does not show up in later error
    // reports.
    ERR_clear_error();
    return failf("aes is not available: {}", ecbName);
  }
  return BlockCipher(std::move(state));
}

std::span<uint8_t> SymmetricEncryptInto(const BlockCipher& cipher, std::span<uint8_t> dst,
                                        std::span<const uint8_t> plaintext) {
  std::array<uint8_t, 16> iv{};
  // A failed random source aborts the process instead of encrypting with a predictable IV.
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
    detail::fatal("cryptoutil: the secure random source failed");
  }
  return detail::symmetricEncryptWithIV(cipher, dst, plaintext, iv);
}

std::vector<uint8_t> SymmetricEncrypt(const BlockCipher& cipher, std::span<const uint8_t> plaintext) {
  std::vector<uint8_t> out(EncryptedSize(plaintext.size()));
  SymmetricEncryptInto(cipher, out, plaintext);
  return out;
}

std::span<uint8_t> SymmetricEncrypt(const BlockCipher& cipher, std::vector<uint8_t>& dst,
                                    std::span<const uint8_t> plaintext) {
  const size_t total = EncryptedSize(plaintext.size());
  // If capacity is short, resizing dst would reallocate and free a plaintext that lives inside it.
  // So the ciphertext is built in fresh storage of exactly total bytes, swapped in, and the old
  // storage is freed when fresh goes out of scope.
  if (dst.capacity() < total) {
    // Encrypt into new storage while the plaintext (possibly inside dst) is still alive.
    std::vector<uint8_t> fresh(total);
    SymmetricEncryptInto(cipher, fresh, plaintext);
    dst.swap(fresh);
    return dst;
  }
  // Growing within the capacity only appends past the current elements, where no valid plaintext lies;
  // shrinking happens after the plaintext has been read.
  if (dst.size() < total) dst.resize(total);
  // Worked example: a 20-byte dst that holds the plaintext, with capacity 200, grows to 48 without
  // moving. The trailing resize cuts a 300-byte dst down to 48.
  SymmetricEncryptInto(cipher, dst, plaintext);
  dst.resize(total);
  return dst;
}

Result<std::span<uint8_t>> SymmetricDecrypt(const BlockCipher& cipher, std::span<uint8_t> ciphertext) {
  const size_t m = ciphertext.size();
  if (m < 16) return fail("ciphertext shorter than one block");
  if (m % 16 != 0) return fail("ciphertext is not a whole number of blocks");

  std::span<uint8_t> ivBlock = ciphertext.first(16);
  // The IV block is decrypted in place, so the first 16 bytes hold the plain IV from here on, even
  // if unpadding fails later.
  ecbDecrypter(cipher).CryptBlocks(ivBlock, ivBlock);
  // A frame of only the IV block has no body to unpad. It is refused after the IV block has
  // already been overwritten.
  if (m == 16) return fail("cannot unpad empty bytes");
  detail::runCipher(cipher.key().cbc, cipher.key(), ivBlock.data(), false, ciphertext.data() + 16,
                    ciphertext.data() + 16, m - 16);

  // Only the last byte is looked at; anything up to the whole body is accepted as padding.
  const size_t pad = ciphertext[m - 1];
  // For m = 48 the body is 32 bytes. A last byte of 20 leaves 12 bytes, 0 removes nothing, and 33
  // or more fails.
  if (pad > m - 16) return fail("negative pkcs7 size");
  return ciphertext.subspan(16, m - 16 - pad);
}

}  // namespace vapormesh::cryptoutil
