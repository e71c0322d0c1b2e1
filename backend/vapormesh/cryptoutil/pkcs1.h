#pragma once

// RSA with PKCS #1 v1.5 padding under a key given as hexadecimal texts, as Steam's authentication
// service hands out the key for a password. Used by the Web API sign-in and the CM sign-in.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vapormesh/result.h"

namespace vapormesh::cryptoutil {

// An optional sign and hexadecimal digits, read as a signed 64-bit integer.
Result<std::int64_t> ParseHexExponent(std::string_view text);

// Encrypts `message` under the modulus (hexadecimal digits) and exponent, with random padding from
// the secure random source. A message longer than the key allows, an exponent below 2 or a modulus
// that is not hexadecimal fails.
Result<std::vector<std::uint8_t>> EncryptPKCS1v15(std::string_view modulusHex, std::int64_t exponent,
                                                  std::span<const std::uint8_t> message);

}  // namespace vapormesh::cryptoutil
