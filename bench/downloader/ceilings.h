#pragma once

// What this machine allows at best, measured in the same run as the download: how fast one core
// decodes the very chunks served, and how fast the scratch disk takes the same amount of data
// with one fsync per file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "bench/downloader/chunk_cache.h"
#include "bench/downloader/shapes.h"

namespace bench {

struct Ceilings {
  unsigned cores = 0;
  double decodePerCore =
      0;  // MB/s of output per CPU second, the served containers through a reused decoder, one thread
  double decodeAllCores = 0;   // MB/s of output, the sample decoded by one thread per core at once
  double pipelinePerCore = 0;  // MB/s of output per CPU second, decrypt + decode, one thread
  std::vector<double> decodePerCoreByDepot;  // decodePerCore over each depot's chunks alone
  double diskSequential =
      0;  // MB/s: the shape's bytes in 4 streams of files of up to 1 GiB, 4 MiB writes, fsync each
  double diskFiles = 0;     // MB/s: the shape's own files, 20 writers, each file fsynced and renamed
  double diskFilesCpu = 0;  // CPU seconds (user + system) the diskFiles writers took
  std::uint64_t sampledBytes = 0;

  double decode() const { return decodePerCore * cores; }
};

// From this many files on, deleting them slows the creation of files after it for a minute or more
// (ext4 without a journal skips recently freed inodes); such sets stay until the run ends.
inline constexpr std::size_t kManyFiles = 1000;

// The cores this process may run on (its affinity mask, as taskset sets it).
unsigned usableCores();

// CPU time (user + system) this process has used so far, in seconds.
double processCpuSeconds();
// Of it, the time spent in the kernel (system calls, page faults, the writes' page cache work).
double processSystemSeconds();

// Files it leaves below scratch (a set of kManyFiles or more) are the caller's to remove.
Ceilings measureCeilings(const ShapeSpec& shape, const std::filesystem::path& cache,
                         const std::vector<ChunkEntry>& entries, const std::filesystem::path& scratch);

}  // namespace bench
