#pragma once

// Steam's chunk containers, told apart by their first bytes once decrypted; a depot, even a file,
// may mix them:
//  - "VZa" (VZip, LZMA): "VZ", version "a", 4 unused bytes, 5 LZMA property bytes, the compressed
//    data, then the CRC-32 and the size of the decoded data and the footer "zv";
//  - "VSZa" (zstd): a few header bytes, one zstd frame, then a footer ending in "zsv"; a footer of
//    the CRC-32 and the size of the decoded data before "zsv" is checked as such;
//  - "PK\x03\x04": a ZIP archive of one entry, stored, deflated or LZMA-compressed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vapormesh/result.h"

namespace vapormesh {

struct VZipLimits {
  // A chunk of more decoded bytes than this is refused before anything is decoded.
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

// Decodes chunk after chunk, of any container, with decoders whose windows and tables are then
// allocated once instead of for every chunk. No window is ever larger than the chunk's decoded
// size needs, whatever the container asks for. One object per thread.
class ChunkDecoder {
 public:
  // Decoded bytes reach the sink in pieces of at most this size, from a buffer the decoder keeps
  // (or straight from the input, for a stored ZIP entry).
  static constexpr std::size_t kPieceBytes = 64 * 1024;

  explicit ChunkDecoder(VZipLimits limits = {});
  ~ChunkDecoder();
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;

  // Decodes one container whose decoded size should be decodedSize (the manifest's) into sink and
  // returns the number of bytes decoded. A container that states or decodes to more bytes fails
  // before the sink sees one byte too many; one that ends early returns the shorter count, which
  // the caller compares. With checkCrc the checksums the container carries are compared too
  // (callers that verify a stronger digest of the same bytes skip them).
  Result<std::size_t> Decode(std::span<const std::uint8_t> data, std::size_t decodedSize, VZipSink sink,
                             bool checkCrc = true);

  // The decoded size the container itself states, if it states one that can be found.
  static std::optional<std::size_t> DeclaredSize(std::span<const std::uint8_t> data);

 private:
  struct State;
  Result<std::size_t> decodeVZip(std::span<const std::uint8_t> data, std::size_t decodedSize, VZipSink sink,
                                 bool checkCrc);
  Result<std::size_t> decodeVSZip(std::span<const std::uint8_t> data, std::size_t decodedSize, VZipSink sink,
                                  bool checkCrc);
  Result<std::size_t> decodeZip(std::span<const std::uint8_t> data, std::size_t decodedSize, VZipSink sink,
                                bool checkCrc);
  // An LZMA stream of the given properties and size decoded bytes; returns the count decoded, and
  // the CRC-32 of those bytes goes to crc when checkCrc.
  Result<std::size_t> decodeLzma(const std::uint8_t properties[5], std::span<const std::uint8_t> compressed,
                          std::uint32_t size, VZipSink sink, bool checkCrc, std::uint32_t& crc);
  State& state();

  VZipLimits limits_;
  std::unique_ptr<State> state_;
};

// Decodes one container of the size it states itself. The decoded length must equal that size and
// the checksums the container carries must match.
Result<std::vector<std::uint8_t>> decompressVZip(std::span<const std::uint8_t> data,
                                                 const VZipLimits& limits = {});

}  // namespace vapormesh
