// The first byte picks the parser: 0 the manifest section walk, 1 the VZip decoder, 2 the ZIP
// reader followed by the walk.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vapormesh/manifest.h"
#include "vapormesh/vzip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)vapormesh::parseManifestSections(input);
      break;
    case 1: {
      vapormesh::VZipLimits limits;
      limits.maxDecodedBytes = 1 << 20;
      limits.memoryLimit = 32 << 20;
      (void)vapormesh::decompressVZip(input, limits);
      break;
    }
    default:
      if (auto entry = vapormesh::readFirstZipEntry(input, 1 << 20))
        (void)vapormesh::parseManifestSections(*entry);
      break;
  }
  return 0;
}
