/*
 * Measures, on the same machine as the download, how fast the served chunks decrypt and decode,
 * both per CPU second and across all cores, and how fast the scratch disk takes the shape's bytes
 * as big sequential files and as the shape's own files. measureCeilings runs the decode pass
 * first, then the two disk passes, which share one block of pseudo-random bytes. Each disk writer
 * fsyncs every file, so the page cache alone does not set the figure. The per-core figures use the
 * thread's CPU clock; the all-core and disk figures use wall time.
 */
#include "bench/downloader/ceilings.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "vapormesh/cryptoutil/cryptoutil.h"
#include "vapormesh/vzip.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the calling thread: a rate per core measured in it holds on a busy machine too, where
// wall time would count the time other processes had the core.
double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Size of the noise block, and so of each write call.
constexpr std::size_t kWriteBytes = 4 << 20;
// Decoding samples about 192 MiB of distinct chunk bytes, whatever the shape's size.
constexpr std::uint64_t kSampleBytes = 192ull << 20;

// Repeats block until size bytes are written; after a short write the next call starts again at
// the block's start, so the byte count is exact though the content is not continuous.
void writeAll(int fd, std::uint64_t size, const std::vector<std::uint8_t>& block) {
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    ssize_t w = ::write(fd, block.data(), n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("disk ceiling: write failed");
    }
    done += static_cast<std::uint64_t>(w);
  }
}

// Bytes that the file system cannot shortcut (no zero pages).
std::vector<std::uint8_t> noiseBlock() {
  std::vector<std::uint8_t> block(kWriteBytes);
  std::uint64_t x = 0x243f6a8885a308d3ull;
  // One 64-bit xorshift step per byte, keeping its low 8 bits; the fixed seed gives the same block
  // on every run.
  for (auto& b : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return block;
}

void decodeCeiling(const ShapeSpec& shape, const fs::path& cache, const std::vector<ChunkEntry>& entries,
                   Ceilings& out) {
  // Each chunk counts once, however many files use it.
  std::uint64_t distinct = 0;
  for (const auto& c : shape.chunks) distinct += c.size;
  // Every stride-th chunk is sampled to stay near kSampleBytes: 1 GiB distinct gives 1024/192 = 5,
  // plus 1, so stride 6 and about 171 MiB. Below 192 MiB the stride is 1 and every chunk is
  // sampled.
  const std::size_t stride =
      static_cast<std::size_t>(std::max<std::uint64_t>(1, distinct / kSampleBytes + 1));
  const int fd = ::open((cache / "chunks.bin").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("decode ceiling: cannot open chunks.bin");
  std::vector<vapormesh::cryptoutil::BlockCipher> ciphers;
  // One cipher per depot, in shape.depots order, so a chunk's depot index picks its key.
  for (const auto& d : shape.depots) ciphers.push_back(*vapormesh::cryptoutil::NewAESCipher(d.key()));

  // The chunk decoder alone, as the downloader runs it: one decoder reused, output in pieces (dropped
  // here), no CRC (the downloader checks the chunk's SHA-1 instead, which the pipeline figure leaves
  // out).
  vapormesh::ChunkDecoder decoder;
  const vapormesh::VZipSink discard{
      nullptr, [](void*, std::span<const std::uint8_t>) -> vapormesh::Result<void> { return {}; }};
  // One thread: decrypt (timed only for the pipeline figure), then decode, each use counted.
  struct Sample {
    std::size_t chunk;
    std::vector<std::uint8_t> body;
    std::span<std::uint8_t> plain;
  };
  std::vector<Sample> samples;
  double decodeTime = 0;
  double pipelineTime = 0;
  double weightedBytes = 0;
  std::vector<double> depotTime(shape.depots.size()), depotBytes(shape.depots.size());
  for (std::size_t i = 0; i < entries.size(); i += stride) {
    const auto& e = entries[i];
    // chunk holds the shape index, which the all-core pass needs for each sample's expected output
    // size.
    Sample& s = samples.emplace_back(Sample{i, std::vector<std::uint8_t>(e.length), {}});
    if (::pread(fd, s.body.data(), s.body.size(), static_cast<off_t>(e.offset)) !=
        static_cast<ssize_t>(e.length)) {
      ::close(fd);
      throw std::runtime_error("decode ceiling: short read of chunks.bin");
    }
    // Three readings of the thread's CPU clock split the work: started to decrypted is decryption
    // and decrypted to ended is decoding; the pipeline figure spans both.
    const double started = threadCpuSeconds();
    auto plain = vapormesh::cryptoutil::SymmetricDecrypt(ciphers[shape.chunks[i].depot], s.body);
    const double decrypted = threadCpuSeconds();
    if (!plain) throw std::runtime_error("decode ceiling: a cached chunk does not decrypt");
    s.plain = *plain;
    auto decoded = decoder.Decode(s.plain, shape.chunks[i].size, discard, /*checkCrc=*/false);
    const double ended = threadCpuSeconds();
    // The decoder must report exactly the chunk's original size.
    if (!decoded || *decoded != shape.chunks[i].size) {
      ::close(fd);
      throw std::runtime_error("decode ceiling: a cached chunk does not decode");
    }
    // Each sample counts as often as files use its chunk, weighting time and bytes alike: a 1 MB
    // chunk used 3 times adds 3 MB and three times its CPU time, so the rate follows what a
    // download writes.
    const double weight = static_cast<double>(shape.chunks[i].uses);
    decodeTime += (ended - decrypted) * weight;
    pipelineTime += (ended - started) * weight;
    weightedBytes += static_cast<double>(shape.chunks[i].size) * weight;
    depotTime[shape.chunks[i].depot] += (ended - decrypted) * weight;
    depotBytes[shape.chunks[i].depot] += static_cast<double>(shape.chunks[i].size) * weight;
    // Unweighted: the bytes the all-core pass decodes once each.
    out.sampledBytes += shape.chunks[i].size;
  }
  ::close(fd);
  // Output bytes per CPU second in MB/s: 300e6 weighted bytes over 1.5 s gives 200.
  out.decodePerCore = weightedBytes / decodeTime / 1e6;
  out.pipelinePerCore = weightedBytes / pipelineTime / 1e6;
  for (std::size_t d = 0; d < depotTime.size(); ++d)
    out.decodePerCoreByDepot.push_back(depotTime[d] > 0 ? depotBytes[d] / depotTime[d] / 1e6 : 0);

  // Every core at once over the same sample: what the machine really gives when all decode.
  std::atomic<std::size_t> next{0};
  // Wall time, since many threads run at once; the jthreads join when the block ends, before the
  // clock is read again.
  const auto started = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (unsigned t = 0; t < out.cores; ++t) {
      threads.emplace_back([&] {
        // Each thread owns a decoder and takes sample indices from the shared counter until they
        // run out.
        vapormesh::ChunkDecoder own;
        for (std::size_t i = next++; i < samples.size(); i = next++)
          (void)own.Decode(samples[i].plain, shape.chunks[samples[i].chunk].size, discard, /*checkCrc=*/false);
      });
    }
  }
  out.decodeAllCores = static_cast<double>(out.sampledBytes) / seconds(Clock::now() - started) / 1e6;
}

// fsync before close, so the timed figure includes the device taking the data; a failure throws
// into the writer's catch.
void syncClose(int fd) {
  if (::fsync(fd) != 0) throw std::runtime_error("disk ceiling: fsync failed");
  ::close(fd);
}

double sequentialCeiling(std::uint64_t total, const fs::path& dir, const std::vector<std::uint8_t>& block) {
  // A few streams at once: one stream alone does not reach what the device takes.
  constexpr int kStreams = 4;
  fs::create_directories(dir);
  std::atomic<bool> failed{false};
  const auto started = Clock::now();
  {
    std::vector<std::jthread> streams;
    for (int s = 0; s < kStreams; ++s) {
      streams.emplace_back([&, s] {
        try {
          // The total is split evenly, with stream 0 taking the remainder: 10 bytes over 4 streams
          // gives 4, 2, 2, 2.
          std::uint64_t left = total / kStreams + (s == 0 ? total % kStreams : 0);
          for (int n = 0; left > 0; ++n) {
            // Files of at most 1 GiB each, named seq<stream>-<n>.
            const std::uint64_t size = std::min<std::uint64_t>(left, 1ull << 30);
            const auto path = dir / fmt::format("seq{}-{}", s, n);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) throw std::runtime_error("disk ceiling: cannot create a file");
            writeAll(fd, size, block);
            syncClose(fd);
            left -= size;
          }
        } catch (const std::exception&) {
          // Only sets the flag; the other streams keep going, and the throw comes after all have
          // joined and the directory is gone.
          failed = true;
        }
      });
    }
  }
  // Covers file creation, the writes and every fsync.
  const double took = seconds(Clock::now() - started);
  fs::remove_all(dir);  // a few files: no harm to later allocations
  if (failed) throw std::runtime_error("disk ceiling: sequential writes failed");
  return static_cast<double>(total) / took / 1e6;
}

// Recreates the shape's tree under dir, one subdirectory per depot id; directories are made before
// the clock starts, so only file work is timed.
double filesCeiling(const ShapeSpec& shape, const fs::path& dir, const std::vector<std::uint8_t>& block) {
  struct Item {
    fs::path path;
    std::uint64_t size;
  };
  std::vector<Item> items;
  for (const auto& d : shape.depots) {
    const fs::path root = dir / std::to_string(d.id);
    for (const auto& f : d.files) {
      items.push_back({root / f.name, f.size});
      fs::create_directories(items.back().path.parent_path());
    }
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto started = Clock::now();
  {
    std::vector<std::jthread> writers;
    // 20 writers take files from one shared counter until none are left.
    for (int w = 0; w < 20; ++w) {
      writers.emplace_back([&] {
        try {
          for (std::size_t i = next++; i < items.size(); i = next++) {
            // Each file is written under a .part name, fsynced, then renamed into place.
            const fs::path temp = items[i].path.string() + ".part";
            const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) throw std::runtime_error("disk ceiling: cannot create a file");
            writeAll(fd, items[i].size, block);
            syncClose(fd);
            if (::rename(temp.c_str(), items[i].path.c_str()) != 0) throw std::runtime_error("rename");
          }
        } catch (const std::exception&) {
          failed = true;
        }
      });
    }
  }
  const double took = seconds(Clock::now() - started);
  // A set of kManyFiles or more stays on disk for the caller to remove.
  if (items.size() < kManyFiles) fs::remove_all(dir);
  if (failed) throw std::runtime_error("disk ceiling: writing the shape's files failed");
  return static_cast<double>(shape.totalBytes()) / took / 1e6;
}

}  // namespace

// Counts the CPUs in the affinity mask, at least 1; if the mask cannot be read, the hardware
// thread count, also at least 1.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

double processCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // Converts a timeval to seconds.
  auto tv = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

double processSystemSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
}

// Decode runs first and the disk passes after it; the CPU span around filesCeiling covers every
// thread in the process, including the 20 writers.
Ceilings measureCeilings(const ShapeSpec& shape, const fs::path& cache,
                         const std::vector<ChunkEntry>& entries, const fs::path& scratch) {
  Ceilings out;
  out.cores = usableCores();
  decodeCeiling(shape, cache, entries, out);
  const auto block = noiseBlock();
  out.diskSequential = sequentialCeiling(shape.totalBytes(), scratch / "ceiling-seq", block);
  const double cpuBefore = processCpuSeconds();
  out.diskFiles = filesCeiling(shape, scratch / "ceiling-files", block);
  out.diskFilesCpu = processCpuSeconds() - cpuBefore;
  return out;
}

}  // namespace bench
