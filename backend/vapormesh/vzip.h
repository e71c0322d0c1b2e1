#pragma once

// Steam's VZip chunk container: "VZ", version "a", 4 unused bytes, 5 LZMA property bytes, the
// compressed data, then the CRC-32 and the size of the decoded data and the footer "zv".

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vapormesh/result.h"

namespace vapormesh {

struct VZipLimits {
  // A container declaring more decoded bytes than this is refused before anything is decoded.
  std::size_t maxDecodedBytes = std::size_t{16} << 20;
  // Memory the LZMA decoder may use (the dictionary size comes from the peer).
  std::uint64_t memoryLimit = std::uint64_t{128} << 20;
};

// Decodes one container. The decoded length must equal the declared size and its CRC-32 the stored one.
Result<std::vector<std::uint8_t>> decompressVZip(std::span<const std::uint8_t> data,
                                                 const VZipLimits& limits = {});

}  // namespace vapormesh
