/*
 * Gives the fake CM its half of Steam's channel encryption straight on OpenSSL and zlib: a
 * process-wide RSA key pair, OAEP decryption of what the client sends under it, and the frame
 * cipher both ways. The frame functions share `aes`, which runs one EVP cipher pass: first ECB
 * over the 16-byte IV alone, then CBC over the body with that IV. The deleters let each OpenSSL
 * object be released on every early return.
 */
#include "testing/cm/cm_crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>

namespace kvtest {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// The private key goes out as PEM and the public key as DER SubjectPublicKeyInfo, so
// `cmRsaDecrypt` can read the key back from the PEM without keeping an EVP_PKEY alive.
CmTestKey makeKey() {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_RSA_gen(1024));
  if (!pkey) throw std::runtime_error("cannot make the fake CM's RSA key");
  CmTestKey out;
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  out.privatePem.assign(data, static_cast<std::size_t>(length));
  unsigned char* der = nullptr;
  int derLength = i2d_PUBKEY(pkey.get(), &der);
  out.publicDer.assign(der, der + derLength);
  OPENSSL_free(der);
  return out;
}

// One AES-256 pass without padding; false when OpenSSL refuses.
bool aes(const EVP_CIPHER* type, bool encrypt, std::span<const std::uint8_t> key, const std::uint8_t* iv,
         std::span<const std::uint8_t> in, std::uint8_t* out, bool padding, std::size_t& written) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  // `n` counts the bytes from Update and `tail` the bytes from Final; with padding on, Final
  // writes the last block or takes the padding off.
  int n = 0, tail = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), type, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
  if (EVP_CipherUpdate(ctx.get(), out, &n, in.data(), static_cast<int>(in.size())) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1) return false;
  written = static_cast<std::size_t>(n + tail);
  return true;
}

}  // namespace

const CmTestKey& cmTestKey() {
  // A function-local static is built once on first call, even when threads race, so every fake CM
  // in the process shares one key.
  static const CmTestKey key = makeKey();
  return key;
}

std::optional<Bytes> cmRsaDecrypt(const CmTestKey& key, std::span<const std::uint8_t> cipher) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(key.privatePem.data(), static_cast<int>(key.privatePem.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!pkey) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1)
    return std::nullopt;
  std::size_t length = 0;
  // The first call, with a null output, only asks for the largest plaintext size; the second call
  // decrypts and sets `length` to the real size, which the resize keeps.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, cipher.data(), cipher.size()) != 1) return std::nullopt;
  Bytes out(length);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, cipher.data(), cipher.size()) != 1) return std::nullopt;
  out.resize(length);
  return out;
}

Bytes cmFrameEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain) {
  std::uint8_t iv[16];
  RAND_bytes(iv, sizeof iv);
  // The buffer leaves room for the 16-byte encrypted IV plus the plaintext plus one whole padding
  // block, the most PKCS #7 can add.
  Bytes out(16 + plain.size() + 16);
  std::size_t n = 0;
  aes(EVP_aes_256_ecb(), true, key, nullptr, std::span<const std::uint8_t>(iv, 16), out.data(), false, n);
  std::size_t m = 0;
  aes(EVP_aes_256_cbc(), true, key, iv, plain, out.data() + 16, true, m);
  // For example, 20 plaintext bytes pad to 32, so the frame is 16 + 32 = 48 bytes.
  out.resize(16 + m);
  return out;
}

std::optional<Bytes> cmFrameDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> cipher) {
  // A frame needs the IV block and at least one body block, all whole blocks: 48 bytes pass, while
  // 40 or 16 are refused.
  if (cipher.size() < 32 || cipher.size() % 16 != 0) return std::nullopt;
  std::uint8_t iv[16];
  std::size_t n = 0;
  if (!aes(EVP_aes_256_ecb(), false, key, nullptr, cipher.first(16), iv, false, n)) return std::nullopt;
  Bytes out(cipher.size());
  std::size_t m = 0;
  // A wrong key or bad padding makes Final fail, so the call yields none instead of garbage.
  if (!aes(EVP_aes_256_cbc(), false, key, iv, cipher.subspan(16), out.data(), true, m)) return std::nullopt;
  out.resize(m);
  return out;
}

std::uint32_t cmCrc32(std::span<const std::uint8_t> bytes) {
  // Starting from 0 gives the usual CRC-32 of the bytes.
  return static_cast<std::uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

}  // namespace kvtest
