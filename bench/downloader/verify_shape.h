#pragma once

// The ceilings of checking a stored version: how fast one core hashes with SHA-1 and how fast the
// disk gives back the version's files when they are not in memory.

#include <filesystem>

#include "bench/downloader/shapes.h"

namespace bench {

// Writes back and then evicts every file below root from the page cache (posix_fadvise
// DONTNEED): as cold as an unprivileged process can make them, though the host of a virtual
// disk may still hold them. Returns the share of their pages still resident after it.
double evictFromPageCache(const std::filesystem::path& root);

// MB/s of reading every file below root, whole files taken in turn by `streams` threads in 4 MiB
// reads (wall time).
double readRate(const std::filesystem::path& root, unsigned streams);

// MB per CPU second of one thread hashing the shape's own chunks with SHA-1, a call per chunk.
double sha1PerCore(const ShapeSpec& shape);

// The one-minute load average of the machine.
double loadAverage();

}  // namespace bench
