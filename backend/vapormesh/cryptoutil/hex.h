/*
 * Encodes a byte span as lower-case hexadecimal text, two characters per byte.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vapormesh::cryptoutil {

// Lower-case hexadecimal, two characters per byte.
inline std::string HexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first, then low: a byte 0xA5 gives "a5".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace vapormesh::cryptoutil
