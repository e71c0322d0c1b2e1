#pragma once

// What this machine allows at best, measured in the same run as the download: how fast one core
// decodes the very chunks served, and how fast the scratch disk takes the same amount of data
// with one fsync per file.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "bench/downloader/chunk_cache.h"
#include "bench/downloader/shapes.h"

namespace bench {

struct Ceilings {
  unsigned cores = 0;
  double decodePerCore = 0;    // MB/s of output, liblzma through the VZip decoder, one thread
  double decodeAllCores = 0;   // MB/s of output, the sample decoded by one thread per core at once
  double pipelinePerCore = 0;  // MB/s of output, decrypt + decode, one thread
  double diskSequential =
      0;  // MB/s: the shape's bytes in 4 streams of files of up to 1 GiB, 4 MiB writes, fsync each
  double diskFiles = 0;  // MB/s: the shape's own files, 20 writers, each file fsynced and renamed
  std::uint64_t sampledBytes = 0;

  double decode() const { return decodePerCore * cores; }
};

// Its files stay below scratch: the caller removes them with the rest of the run.
Ceilings measureCeilings(const ShapeSpec& shape, const std::filesystem::path& cache,
                         const std::vector<ChunkEntry>& entries, const std::filesystem::path& scratch);

}  // namespace bench
