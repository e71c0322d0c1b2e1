/*
 * Parses an RSA public exponent written as signed hexadecimal text, and encrypts a message with
 * PKCS #1 v1.5 padding under a modulus given as hex digits. EncryptPKCS1v15 turns the modulus and
 * exponent into BIGNUMs and packs them into OSSL_PARAM data. It builds a public EVP_PKEY from that
 * data and encrypts through a context set to PKCS #1 padding, first asking for the output length
 * and then filling the buffer. The deleter types free each OpenSSL object on every return path.
 * Library failures carry the reason of the first queued error.
 */
#include "vapormesh/cryptoutil/pkcs1.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

namespace vapormesh::cryptoutil {
namespace {

struct BnDeleter {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// Rejects the empty string, so a bare sign or an empty modulus fails; letters of either case pass.
bool isHexDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Takes the earliest queued error and clears the rest, so later calls on this thread start with an
// empty queue. An empty queue, or a code without a reason text, gives "unknown error".
std::string opensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unknown error";
}

}  // namespace

// The exponent as a signed 64-bit integer: an optional sign and hex digits.
Result<std::int64_t> ParseHexExponent(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (!isHexDigits(text)) return fail("invalid RSA public exponent");
  std::uint64_t value = 0;
  // A negative value may reach 2^63 in magnitude, one past the positive limit, so
  // "-8000000000000000" parses to INT64_MIN while "8000000000000000" fails.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : text) {
    // Setting bit 0x20 lower-cases a letter; isHexDigits has already ruled out every other
    // character.
    unsigned digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    // Tested before multiplying, so value * 16 + digit never exceeds limit and never wraps.
    if (value > (limit - digit) / 16) return fail("RSA public exponent out of range");
    value = value * 16 + digit;
  }
  // Negating value - 1 and then subtracting 1 avoids negating 2^63 as a signed number, which would
  // overflow.
  if (negative) return value == 0 ? 0 : -static_cast<std::int64_t>(value - 1) - 1;
  return static_cast<std::int64_t>(value);
}


Result<std::vector<std::uint8_t>> EncryptPKCS1v15(std::string_view modulusHex, std::int64_t exponent,
                                                  std::span<const std::uint8_t> message) {
  if (!isHexDigits(modulusHex)) return fail("invalid RSA modulus");
  // Rejects zero, one and negative exponents, so the cast to BN_ULONG below only sees positive
  // values.
  if (exponent < 2) return fail("RSA public exponent too small");
  BIGNUM* raw = nullptr;
  std::string hex(modulusHex);
  // BN_hex2bn needs a NUL-terminated string, hence the std::string copy; it returns 0 when it
  // cannot parse.
  if (BN_hex2bn(&raw, hex.c_str()) == 0) return fail("invalid RSA modulus");
  std::unique_ptr<BIGNUM, BnDeleter> n(raw);
  std::unique_ptr<BIGNUM, BnDeleter> e(BN_new());
  if (!e || BN_set_word(e.get(), static_cast<BN_ULONG>(exponent)) != 1) return fail("RSA encryption failed");
  // PKCS #1 v1.5 needs 11 bytes of padding around the message.
  const auto keyBytes = static_cast<std::size_t>(BN_num_bytes(n.get()));
  // A 2048-bit modulus gives 256 key bytes, so at most 245 message bytes fit.
  if (message.size() + 11 > keyBytes) return fail("message too long for RSA key size");

  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return failf("RSA encryption failed: {}", opensslError());
  }
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> keyCtx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* rawKey = nullptr;
  if (!params || !keyCtx || EVP_PKEY_fromdata_init(keyCtx.get()) != 1 ||
      EVP_PKEY_fromdata(keyCtx.get(), &rawKey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return failf("RSA encryption failed: {}", opensslError());
  }
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(rawKey);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // The first EVP_PKEY_encrypt call, with a null output, only stores the needed length in outLen.
  std::size_t outLen = 0;
  const auto* in = message.data();
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, in, message.size()) != 1) {
    return failf("RSA encryption failed: {}", opensslError());
  }
  std::vector<std::uint8_t> out(outLen);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, in, message.size()) != 1) {
    return failf("RSA encryption failed: {}", opensslError());
  }
  // The second call may report fewer bytes than the first call's estimate.
  out.resize(outLen);
  return out;
}

}  // namespace vapormesh::cryptoutil
