/*
 * Measures the two ceilings of checking a stored version: how fast the disk returns its files when
 * cold and how fast one core hashes with SHA-1. evictFromPageCache writes back and drops each
 * regular file's cached pages, then reports through mincore how many stayed resident, so calling
 * it before readRate makes the read rate a cold-disk figure. readRate hands whole files to reader
 * threads through a shared atomic cursor and divides the bytes read by wall time. sha1PerCore
 * regenerates the shape's chunks with chunkPlain and hashes them against the calling thread's CPU
 * clock, and loadAverage reads /proc/loadavg to show how busy the machine was.
 */
#include "bench/downloader/verify_shape.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

namespace {

// Follows subdirectories and keeps only regular files, so directories themselves are neither
// evicted nor read.
std::vector<fs::path> regularFiles(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  return out;
}

// Counts only the calling thread's CPU time, so waits and other threads do not lower the hash
// rate.
double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

double evictFromPageCache(const fs::path& root) {
  const long page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t pages = 0, resident = 0;
  std::vector<unsigned char> present;
  for (const auto& path : regularFiles(root)) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    // Dirty pages are not dropped: write them back first.
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      const auto size = static_cast<std::size_t>(st.st_size);
      void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        // One byte per page, rounded up: a 10000-byte file with 4096-byte pages needs 3 entries.
        present.assign((size + page - 1) / page, 0);
        if (::mincore(map, size, present.data()) == 0) {
          pages += present.size();
          // Only the low bit of each mincore byte says whether the page is resident.
          resident += static_cast<std::uint64_t>(
              std::count_if(present.begin(), present.end(), [](unsigned char c) { return (c & 1) != 0; }));
        }
        ::munmap(map, size);
      }
    }
    ::close(fd);
  }
  // A share of all pages across all files; 0 when no file has any bytes.
  return pages == 0 ? 0 : static_cast<double>(resident) / static_cast<double>(pages);
}

double readRate(const fs::path& root, unsigned streams) {
  constexpr std::size_t kRead = 4 << 20;
  const auto files = regularFiles(root);
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytes{0};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> readers;
  for (unsigned t = 0; t < std::max(1u, streams); ++t) {
    readers.emplace_back([&] {
      std::vector<char> buffer(kRead);
      // The atomic cursor gives each file to exactly one thread, and each file is read whole.
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
        const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
        // A file that cannot be opened is skipped, and its bytes are not counted.
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes += static_cast<std::uint64_t>(n);
        ::close(fd);
      }
    });
  }
  for (auto& r : readers) r.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Decimal MB per wall second: 2e9 bytes in 4 s gives 500.
  return wall > 0 ? static_cast<double>(bytes.load()) / wall / 1e6 : 0;
}

double sha1PerCore(const ShapeSpec& shape) {
  // Up to 64 MiB of the shape's own chunks, hashed over and over for a CPU second or more.
  std::vector<std::vector<std::uint8_t>> plain;
  std::uint64_t held = 0;
  for (const auto& c : shape.chunks) {
    // The check comes before a chunk is added, so the total can pass 64 MiB by up to one chunk.
    if (held >= (64u << 20)) break;
    plain.push_back(chunkPlain(c));
    held += c.size;
  }
  if (plain.empty()) return 0;
  unsigned char digest[SHA_DIGEST_LENGTH];
  std::uint64_t hashed = 0;
  const double cpu0 = threadCpuSeconds();
  double cpu = 0;
  // Whole passes over every held chunk repeat until at least one CPU second has passed, so short
  // timer readings do not skew the rate.
  while (cpu < 1.0) {
    for (const auto& p : plain) {
      SHA1(p.data(), p.size(), digest);
      hashed += p.size();
    }
    cpu = threadCpuSeconds() - cpu0;
  }
  return static_cast<double>(hashed) / cpu / 1e6;
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

}  // namespace bench
