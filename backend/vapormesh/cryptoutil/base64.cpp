/*
 * Converts bytes to and from standard Base64 with the + and / alphabet and = padding. The encoder
 * always pads to whole groups of four. The decoder drops CR and LF, then accepts only whole padded
 * groups.
 */
#include "vapormesh/cryptoutil/base64.h"

namespace vapormesh::cryptoutil {


std::string encodeBase64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  // A 1-byte tail gives two characters and "==", a 2-byte tail three characters and "="; for
  // example, "M" encodes as "TQ==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // After CR and LF are dropped, the length must be a multiple of 4; empty text decodes to no
  // bytes.
  if (clean.size() % 4 != 0) return fail("malformed Base64");
  std::vector<std::uint8_t> out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    std::uint32_t v = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = clean[i + j];
      int digit;
      if (c >= 'A' && c <= 'Z') {
        digit = c - 'A';
      } else if (c >= 'a' && c <= 'z') {
        digit = c - 'a' + 26;
      } else if (c >= '0' && c <= '9') {
        digit = c - '0' + 52;
      } else if (c == '+') {
        digit = 62;
      } else if (c == '/') {
        digit = 63;
      } else if (c == '=' && i + 4 == clean.size() && j >= 2) {
        digit = 0;
        ++padding;
      } else {
        return fail("malformed Base64");
      }
      if (padding > 0 && c != '=') return fail("malformed Base64");  // data after padding
      v = v << 6 | static_cast<std::uint32_t>(digit);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace vapormesh::cryptoutil
