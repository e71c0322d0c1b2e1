#pragma once

// The depots the benchmark downloads, described without their bytes: every process of a run
// (server, ceilings, downloader) builds the same description from the shape's name and scale, and
// the plaintext of any chunk is regenerated from its seed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline constexpr std::uint32_t kApp = 480;

struct ChunkSpec {
  std::uint64_t seed = 0;
  std::uint32_t size = 0;
  std::uint32_t depot = 0;  // index into ShapeSpec::depots; its key encrypts the chunk
  std::uint64_t uses = 0;   // how many file positions refer to it
};

struct FileSpec {
  std::string name;
  std::uint64_t size = 0;
  std::vector<std::uint32_t> chunks;  // indices into ShapeSpec::chunks, in file order
};

struct DepotSpec {
  std::uint32_t id = 0;
  std::uint64_t manifest = 0;
  std::uint64_t requestCode = 0;
  bool encryptedNames = false;
  // The build of the update shape this is: "B" (the one downloaded), "A" (stored before), "live".
  std::string version;
  std::vector<std::string> folders;
  std::vector<FileSpec> files;

  std::vector<std::uint8_t> key() const;
};

struct ShapeSpec {
  std::string name;
  double scale = 1;
  // Chunks served in the zstd container (level 3) instead of VZip.
  bool zstd = false;
  std::vector<ChunkSpec> chunks;
  std::vector<DepotSpec> depots;

  std::uint64_t totalBytes() const;
  std::uint64_t totalFiles() const;
  // Plaintext bytes served over the run (every use of every chunk).
  std::uint64_t servedBytes() const;
};

// "small", "large", "mixed", "zstd" (the mixed shape's files in zstd chunks), "resume" (many files
// already present), "update" (three builds of the mixed shape's depots: B, and A and live that
// together hold 90 % of B's bytes) or "resume-cut" (one 1 GiB file); an unknown name gives a shape
// with no depots.
ShapeSpec makeShape(std::string_view name, double scale);

// Deterministic bytes that compress about like game data: random runs, text, numeric tables,
// repeats of earlier data and constant runs.
std::vector<std::uint8_t> chunkPlain(const ChunkSpec& chunk);

}  // namespace bench
