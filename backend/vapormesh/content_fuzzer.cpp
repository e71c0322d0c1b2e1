// The first byte picks the parser: 0 the manifest section walk, 1 the chunk decoder (any container)
// at the size the container states, 2 the ZIP reader followed by the walk, 3 the chunk decoder at a
// size taken from the next three bytes, with one decoder kept from input to input as a download
// worker keeps it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vapormesh/manifest.h"
#include "vapormesh/vzip.h"

namespace {

vapormesh::VZipLimits fuzzLimits() {
  vapormesh::VZipLimits limits;
  limits.maxDecodedBytes = 1 << 20;
  limits.memoryLimit = 32 << 20;
  return limits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)vapormesh::parseManifestSections(input);
      break;
    case 1:
      (void)vapormesh::decompressVZip(input, fuzzLimits());
      break;
    case 2:
      if (auto entry = vapormesh::readFirstZipEntry(input, 1 << 20))
        (void)vapormesh::parseManifestSections(*entry);
      break;
    default: {
      if (input.size() < 3) break;
      static vapormesh::ChunkDecoder decoder(fuzzLimits());
      const std::size_t stated = input[0] | input[1] << 8 | (input[2] & 0x1f) << 16;  // up to 2 MiB
      std::size_t given = 0;
      const vapormesh::VZipSink sink{&given, [](void* c, std::span<const std::uint8_t> piece) -> vapormesh::Result<void> {
                                       *static_cast<std::size_t*>(c) += piece.size();
                                       return {};
                                     }};
      auto decoded = decoder.Decode(input.subspan(3), stated, sink);
      // Never more than the stated size reaches the sink, and what came is what it says.
      if (given > stated || (decoded && *decoded != given)) __builtin_trap();
      break;
    }
  }
  return 0;
}
