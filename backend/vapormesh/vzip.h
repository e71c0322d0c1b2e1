#pragma once

// Steam's VZip chunk container: "VZ", version "a", 4 unused bytes, 5 LZMA property bytes, the
// compressed data, then the CRC-32 and the size of the decoded data and the footer "zv".

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Takes decoded bytes piece by piece; an error stops the decoding and is returned as it is. A plain
// function and a pointer, so that handing one over never allocates.
struct VZipSink {
  void* context = nullptr;
  Result<void> (*take)(void* context, std::span<const std::uint8_t> piece) = nullptr;
};

// Decodes container after container with one LZMA decoder, whose dictionary and tables are then
// allocated once instead of for every chunk. The dictionary is never larger than the declared
// decoded size needs, whatever the container asks for. One object per thread.
class VZipDecoder {
 public:
  // Decoded bytes reach the sink in pieces of at most this size, from a buffer the decoder keeps.
  static constexpr std::size_t kPieceBytes = 64 * 1024;

  explicit VZipDecoder(VZipLimits limits = {});
  ~VZipDecoder();
  VZipDecoder(const VZipDecoder&) = delete;
  VZipDecoder& operator=(const VZipDecoder&) = delete;

  // Decodes one container into sink and returns the number of bytes decoded, which equals the
  // declared size. With checkCrc the stored CRC-32 is compared too (callers that verify a stronger
  // digest of the same bytes skip it).
  Result<std::size_t> Decode(std::span<const std::uint8_t> data, VZipSink sink, bool checkCrc = true);

 private:
  struct State;
  VZipLimits limits_;
  std::unique_ptr<State> state_;
};

// Decodes one container. The decoded length must equal the declared size and its CRC-32 the stored one.
Result<std::vector<std::uint8_t>> decompressVZip(std::span<const std::uint8_t> data,
                                                 const VZipLimits& limits = {});

}  // namespace vapormesh
