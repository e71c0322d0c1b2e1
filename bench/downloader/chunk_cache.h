#pragma once

// The encoded form of a shape, kept in the scratch folder so that later runs skip the slow
// encoding: every chunk in its container and encrypted as served ("chunks.bin" with a fixed-record index
// "chunks.idx") and each depot manifest archive ("depot-<id>-<manifest>.zip"). Failures throw: this is a
// benchmark's set-up, not an operation of the program.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/downloader/shapes.h"

namespace bench {

struct ChunkEntry {
  std::uint64_t offset = 0;            // in chunks.bin
  std::uint32_t length = 0;            // encrypted VZip as served
  std::array<std::uint8_t, 20> sha{};  // SHA-1 of the plaintext
  std::uint32_t crc = 0;
};

// scratch/cache/<shape>-<scale>.
std::filesystem::path cacheDir(const std::filesystem::path& scratch, const ShapeSpec& shape);

// Encodes whatever is missing with `threads` threads; returns at once when the cache is complete.
void buildCache(const ShapeSpec& shape, const std::filesystem::path& dir, unsigned threads);

// One entry per chunk of the shape, in the shape's order.
std::vector<ChunkEntry> loadIndex(const ShapeSpec& shape, const std::filesystem::path& dir);

std::string readWholeFile(const std::filesystem::path& path);

}  // namespace bench
