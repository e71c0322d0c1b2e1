/*
 * Parses DER public keys into RSAPublicKey and encrypts with RSAES-OAEP under SHA-1.
 * ParseASN1RSAPublicKey is the only function here that sets a key, through friendship. RSAEncrypt
 * reads the shared EVP_PKEY through a fresh context on each call. Parse failures return errors;
 * misuse of RSAEncrypt aborts through detail::fatal.
 */
#include "vapormesh/cryptoutil/rsa.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <string>

#include "vapormesh/cryptoutil/internal.h"

namespace vapormesh::cryptoutil {
namespace {

// The reason of the oldest queued OpenSSL error; the queue is cleared so it cannot leak into a later
// call on this thread.
std::string takeOpenSSLReason() {
  const unsigned long code = ERR_peek_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  std::string text = reason != nullptr ? reason : "unknown error";
  ERR_clear_error();
  return text;
}

}  // namespace

// For RSA, EVP_PKEY_get_size gives the modulus length in bytes, for example 128 for a 1024-bit
// key.
size_t RSAPublicKey::Size() const { return key_ ? static_cast<size_t>(EVP_PKEY_get_size(key_.get())) : 0; }

Result<RSAPublicKey> ParseASN1RSAPublicKey(std::span<const uint8_t> der) {
  // d2i_PUBKEY takes a long length, so larger inputs are refused before the cast.
  if (der.size() > LONG_MAX) return fail("malformed public key: too long");
  const unsigned char* p = der.data();
  // d2i_PUBKEY advances p past the bytes it consumed; the trailing-data check compares p with the
  // end.
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) return failf("malformed public key: {}", takeOpenSSLReason());
  // Owned before the remaining checks, so every early return below frees the key.
  std::shared_ptr<EVP_PKEY> pkey(raw, EVP_PKEY_free);
  if (p != der.data() + der.size()) return fail("malformed public key: trailing data");
  if (EVP_PKEY_is_a(raw, "RSA") != 1) return fail("not an RSA public key");
  RSAPublicKey key;
  key.key_ = std::move(pkey);
  return key;
}

std::vector<uint8_t> RSAEncrypt(const RSAPublicKey& key, std::span<const uint8_t> message) {
  if (!key) detail::fatal("cryptoutil/rsa: encryption without a key");
  const size_t k = key.Size();
  // OAEP with SHA-1 leaves k - 2 * 20 - 2 bytes for the message.
  if (k < 42 || message.size() > k - 42) detail::fatal("cryptoutil/rsa: message too long for the key");

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.key_.get(), nullptr);
  if (ctx == nullptr) detail::fatal("cryptoutil/rsa: cannot allocate a context");
  if (EVP_PKEY_encrypt_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) != 1) {
    detail::fatal("cryptoutil/rsa: cannot set up OAEP");
  }
  std::vector<uint8_t> out(k);
  size_t outLen = out.size();
  if (EVP_PKEY_encrypt(ctx, out.data(), &outLen, message.data(), message.size()) != 1) {
    detail::fatal("cryptoutil/rsa: encryption failed");
  }
  EVP_PKEY_CTX_free(ctx);
  out.resize(outLen);
  return out;
}

}  // namespace vapormesh::cryptoutil
