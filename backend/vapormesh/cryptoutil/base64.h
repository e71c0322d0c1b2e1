#pragma once

// Standard Base64 with padding, both ways; decoding is strict (line breaks aside).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vapormesh/result.h"

namespace vapormesh::cryptoutil {

std::string encodeBase64(std::span<const std::uint8_t> bytes);
inline std::string encodeBase64(std::string_view text) {
  return encodeBase64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
Result<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

}  // namespace vapormesh::cryptoutil
