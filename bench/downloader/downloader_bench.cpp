// Depot download benchmark: generated depots served on loopback by a separate server process,
// downloaded with steam::Client::DownloadDepots, measured next to this machine's own ceilings.
//
//   downloader_bench [--shapes=small,large,mixed,zstd,resume,update,resume-cut,verify] [--scale=1] [--scratch=DIR] [--keep]
//                    [--keep-cache] [--no-verify] [--client-cpus=0,1]
//                    [--latency-ms=50 --conn-rate=5] [--rate-limit=MBPS]
//
// --rate-limit caps every download of the run at that many MB/s over all connections together.
// "capped" (not run by default) downloads the large shape under a cap of 20 and of 5 MB/s and
// prints one line each: the chunk bytes received over a 30 s window, after a few seconds of
// warm-up, in MB/s.
//
// "resume" downloads into a tree whose many files are all present; "resume-cut" kills the client at
// 60 % of one 1 GiB file and resumes it; "update" downloads a build mostly on disk already (in a
// stored version and the live install), beside a full download of it, on the local network and on a
// shaped one (--latency-ms/--conn-rate, else 50 ms and 5 MB/s). The last two are not run by default.
//
// "verify" (not run by default) downloads the large shape, evicts its files from the page cache
// and checks the version as the program does (VerifyVersion), then measures its ceilings in the
// same run: the files read back cold by 4 streams in 4 MiB reads (disk_read, MB/s) and SHA-1 on
// one core over the shape's chunks (sha1_core, MB per CPU second); ceiling = min(sha1_core x
// cores, disk_read). "Cold" is posix_fadvise(DONTNEED) after the pages are written back: dropping
// the whole page cache needs root, and a virtual disk's host may still cache the bytes.
// resident_after_evict is the share of the files' pages still in memory after it.
//
// Each shape runs in its own process (so that its peak RSS is its own), which forks the server
// before it starts any thread. MB means 10^6 bytes throughout.
//
// --client-cpus pins the downloader (and the ceilings measured for it) to those CPUs and the server
// to the others, as on a machine of that many cores with the server elsewhere; `taskset -c 0,1
// downloader_bench` instead confines both to the same cores. The decode ceiling and the decode
// share of the client's CPU count the cores of the downloader's affinity mask.
//
// --latency-ms and --conn-rate (MB/s) shape the network: the server waits that long before each
// chunk answer and sends each answer (so each connection) at most that fast. Each shape is then
// downloaded twice in the same run: by the program as it is (20 files x 4 chunks at once) and by a
// client limited to 8 chunks at a time (the common command-line depot downloader's default), each
// into a folder with no stored version beside it, so that neither reuses the other's chunks; the
// run fails when either fetched fewer chunks than the shape holds. The ceilings are not measured.
//
// Sets of many files are deleted only at the end of the whole run: on ext4 without a journal,
// creating files soon after many were deleted is much slower for a minute or more (the allocator
// skips recently freed inodes). For the same reason, give the disk a few minutes between two runs.
// Peak disk use is about twice the largest shape plus twice each many-file shape (about 10 GB).

#include <fcntl.h>
#include <openssl/sha.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/downloader/bench_process.h"
#include "bench/downloader/bench_server.h"
#include "bench/downloader/ceilings.h"
#include "bench/downloader/chunk_cache.h"
#include "bench/downloader/delta_shapes.h"
#include "bench/downloader/shapes.h"
#include "bench/downloader/verify_shape.h"
#include "steam/session.h"
#include "testing/tls/test_pki.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Fields = std::map<std::string, std::string>;
using bench::peakRssKiB;
using bench::readLine;
using bench::writeAllFd;

struct Options {
  std::vector<std::string> shapes = {"small", "large", "mixed", "zstd", "resume"};
  double scale = 1;
  fs::path scratch;
  bool keep = false;
  bool keepCache = false;
  bool verify = true;
  std::vector<int> clientCpus;
  bench::NetShape net;
  double rateLimit = 0;  // MB/s; 0: none
};

// A CPU list as taskset takes it: "0,1" or "0-3,6".
std::vector<int> parseCpuList(const std::string& text);

// A number field; 0 when absent.
double num(const Fields& f, const std::string& key);

std::vector<std::string> split(const std::string& text, char sep) { return bench::splitWords(text, sep); }

std::string readAll(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string joined(const std::vector<double>& values, int decimals = 1) {
  std::string out;
  for (double v : values) out += fmt::format("{}{:.{}f}", out.empty() ? "" : ",", v, decimals);
  return out;
}

std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  for (const auto& part : split(text, ',')) out.push_back(std::strtod(part.c_str(), nullptr));
  return out;
}

std::string encodeFields(const Fields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += k + "=" + v + "\n";
  return out;
}

Fields decodeFields(const std::string& text) {
  Fields out;
  for (const auto& line : split(text, '\n')) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// User and system CPU seconds of another process, all its threads.
double processCpu(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident now, in KiB.
long currentRssKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long minorFaults() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// Counts the events and keeps when each progress value was reached, and the CPU used by then, so
// that the depots of one call can be told apart afterwards.
class CountingSink : public steam::EventSink {
 public:
  struct Mark {
    Clock::time_point at;
    double cpu;
    double progress;
  };
  void EmitEvent(const std::string&, const nlohmann::json& data) override {
    ++events;
    auto it = data.find("progress");
    if (it == data.end() || !it->is_number()) return;
    std::lock_guard lock(mutex);
    marks.push_back({Clock::now(), bench::processCpuSeconds(), it->get<double>()});
  }
  std::atomic<long> events{0};
  std::mutex mutex;
  std::vector<Mark> marks;
};

// Wall and CPU seconds from the start to the end of each depot, as far as progress events show it
// (the last event at or below a depot's share of the bytes: within the event interval of its end).
void depotTimes(const bench::ShapeSpec& shape, CountingSink& sink, Clock::time_point started, double cpu0,
                Fields& out, const std::string& prefix) {
  if (shape.depots.size() < 2) return;
  std::lock_guard lock(sink.mutex);
  std::vector<double> walls, cpus;
  std::uint64_t upTo = 0;
  for (std::size_t d = 0; d + 1 < shape.depots.size(); ++d) {
    for (const auto& f : shape.depots[d].files) upTo += f.size;
    const double share = static_cast<double>(upTo) / static_cast<double>(shape.totalBytes()) + 1e-12;
    const CountingSink::Mark* last = nullptr;
    for (const auto& m : sink.marks) {
      if (m.progress <= share) last = &m;
    }
    if (last == nullptr) return;
    walls.push_back(std::chrono::duration<double>(last->at - started).count());
    cpus.push_back(last->cpu - cpu0);
  }
  out[prefix + "depot_end_wall_s"] = joined(walls, 3);
  out[prefix + "depot_end_cpu_s"] = joined(cpus, 2);
}

// Every file of the shape below dest has its size and, with content checked, the bytes of its
// chunks. Returns the number of files that do not.
std::uint64_t verifyTree(const bench::ShapeSpec& shape, const std::vector<bench::ChunkEntry>& entries,
                         const fs::path& dest, bool content) {
  std::uint64_t bad = 0;
  std::vector<std::uint8_t> buffer;
  for (const auto& d : shape.depots) {
    for (const auto& f : d.files) {
      const fs::path path = dest / f.name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != f.size) {
        ++bad;
        continue;
      }
      if (!content) continue;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = fd >= 0;
      for (std::size_t k = 0; ok && k < f.chunks.size(); ++k) {
        const auto size = shape.chunks[f.chunks[k]].size;
        buffer.resize(size);
        std::size_t got = 0;
        while (got < size) {
          ssize_t n = ::read(fd, buffer.data() + got, size - got);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(buffer.data(), got, digest);
        ok = got == size && std::memcmp(digest, entries[f.chunks[k]].sha.data(), sizeof digest) == 0;
      }
      if (fd >= 0) ::close(fd);
      if (!ok) ++bad;
    }
  }
  return bad;
}

// The resume shape's files, all present with their right sizes and bytes before the call.
void createPresentFiles(const bench::ShapeSpec& shape, const fs::path& dest) {
  std::vector<std::vector<std::uint8_t>> plain;
  for (const auto& c : shape.chunks) plain.push_back(bench::chunkPlain(c));
  for (const auto& d : shape.depots) {
    for (const auto& folder : d.folders) fs::create_directories(dest / folder);
    for (const auto& f : d.files) {
      const fs::path path = dest / f.name;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("cannot create " + path.string());
      for (auto c : f.chunks) writeAllFd(fd, std::string(plain[c].begin(), plain[c].end()));
      ::close(fd);
    }
  }
}

// The check of the version just downloaded into versionDir, its files evicted from memory first,
// then the ceilings it is set against: the same files read back cold, and SHA-1 on one core.
void measureVerify(const bench::ShapeSpec& shape, const steam::SessionSettings& settings,
                   const fs::path& versionDir, Fields& out) {
  auto session = steam::NewClient(settings);
  auto sink = std::make_shared<CountingSink>();
  session->SetContext(sink);
  out["resident_after_evict"] = fmt::format("{:.3f}", bench::evictFromPageCache(versionDir));
  out["load1"] = fmt::format("{:.1f}", bench::loadAverage());
  std::fprintf(stderr, "verify: checking in process %d\n", static_cast<int>(::getpid()));
  const double cpu0 = bench::processCpuSeconds();
  const auto started = Clock::now();
  auto report = session->VerifyVersion(versionDir);
  const double wall = std::chrono::duration<double>(Clock::now() - started).count();
  out["cpu_s"] = fmt::format("{:.2f}", bench::processCpuSeconds() - cpu0);
  out["wall_s"] = fmt::format("{:.3f}", wall);
  if (!report) {
    out["error"] = report.error().text();
    return;
  }
  out["checked"] = std::to_string(report->checked);
  out["damaged"] = std::to_string(report->damaged.size());
  // Four streams, as the disk ceiling of a download writes.
  out["read_resident_after_evict"] = fmt::format("{:.3f}", bench::evictFromPageCache(versionDir));
  const double diskRead = bench::readRate(versionDir, 4);
  const double sha1 = bench::sha1PerCore(shape);
  const unsigned cores = bench::usableCores();
  const double ceiling = std::min(sha1 * cores, diskRead);
  const double rate = wall > 0 ? static_cast<double>(shape.totalBytes()) / wall / 1e6 : 0;
  out["disk_read"] = fmt::format("{:.1f}", diskRead);
  out["sha1_core"] = fmt::format("{:.1f}", sha1);
  out["cores"] = std::to_string(cores);
  out["mb_s"] = fmt::format("{:.1f}", rate);
  out["ceiling"] = fmt::format("{:.1f}", ceiling);
  out["ratio"] = fmt::format("{:.2f}", ceiling > 0 ? rate / ceiling : 0);
}

// The whole measurement of one shape; runs in its own process.
Fields runShape(const std::string& name, const Options& options) {
  Fields out;
  // verify checks a version of the large shape's files once it is downloaded.
  const bool verify = name == "verify";
  const auto shape = bench::makeShape(verify ? "large" : name, options.scale);
  if (shape.depots.empty()) throw std::runtime_error("unknown shape " + name);
  const fs::path cache = bench::cacheDir(options.scratch, shape);
  // A shape of many files is removed only at the end of the whole run: deleting many files just
  // before a download slows the file system's inode allocation for a while.
  const fs::path run = options.scratch / ("run-" + name);
  fs::create_directories(run / "state");
  const fs::path dest = run / "dest";

  // The server first, while this process has no thread.
  bench::ServerProcess server = bench::startServer(shape, cache, options.net, options.clientCpus);
  bench::pinTo(options.clientCpus, /*complement=*/false);
  out["client_cores"] = std::to_string(bench::usableCores());
  const auto entries = bench::loadIndex(shape, cache);

  if (name == "resume") {
    const auto started = Clock::now();
    createPresentFiles(shape, dest);
    out["prepare_s"] = fmt::format("{:.2f}", std::chrono::duration<double>(Clock::now() - started).count());
  }

  steam::SessionSettings settings = bench::settingsFor(server, run / "state");
  const auto [depots, manifests] = bench::depotsOf(shape);

  // One download into to; its figures under keys with the given prefix.
  settings.content.rateLimit = options.rateLimit * 1e6;
  auto measure = [&](const steam::SessionSettings& settings, const fs::path& to, const std::string& prefix) {
    auto session = steam::NewClient(settings);
    auto sink = std::make_shared<CountingSink>();
    session->SetContext(sink);
    if (auto connected = session->steamClient().ConnectWebSocket(); !connected) {
      throw std::runtime_error("connect: " + connected.error().text());
    }
    std::fprintf(stderr, "%s: %sdownloading in process %d\n", name.c_str(), prefix.c_str(),
                 static_cast<int>(::getpid()));
    out[prefix + "rss_before_kib"] = std::to_string(currentRssKiB());
    const double cpu0 = bench::processCpuSeconds();
    const double sys0 = bench::processSystemSeconds();
    const double serverCpu0 = processCpu(server.pid);
    const long faults0 = minorFaults();
    const auto started = Clock::now();
    auto result = session->DownloadDepots(bench::kApp, depots, manifests, to);
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    const double cpu = bench::processCpuSeconds() - cpu0;
    const double serverCpu = processCpu(server.pid) - serverCpu0;
    out[prefix + "minflt"] = std::to_string(minorFaults() - faults0);
    out[prefix + "peak_rss_kib"] = std::to_string(peakRssKiB());
    out[prefix + "wall_s"] = fmt::format("{:.3f}", wall);
    out[prefix + "cpu_s"] = fmt::format("{:.2f}", cpu);
    out[prefix + "sys_s"] = fmt::format("{:.2f}", bench::processSystemSeconds() - sys0);
    out[prefix + "server_cpu_s"] = fmt::format("{:.2f}", serverCpu);
    out[prefix + "events"] = std::to_string(sink->events.load());
    depotTimes(shape, *sink, started, cpu0, out, prefix);
    if (!result) out["error"] = result.error().text();
  };
  out["load1"] = fmt::format("{:.1f}", bench::loadAverage());
  measure(settings, dest, verify ? "download_" : "");
  const auto stats = server.stats();
  if (options.net.shaped()) {
    // A folder of its own, with no stored version beside it: a download takes chunks from the
    // other versions in its parent folder, and the first client's tree would be one.
    auto limited = settings;
    limited.content.maxChunksInFlight = 8;
    const fs::path dest8 = run / "net8" / "dest";
    fs::create_directories(dest8.parent_path());
    measure(limited, dest8, "net8_");
    out["net8_chunk_requests"] = std::to_string(server.stats().chunkRequests - stats.chunkRequests);
    out["net8_bad_files"] = std::to_string(verifyTree(shape, entries, dest8, false));
    if (shape.totalFiles() < bench::kManyFiles) fs::remove_all(dest8);
  }
  out["chunk_requests"] = std::to_string(stats.chunkRequests);
  out["chunk_bytes"] = std::to_string(stats.chunkBytes);
  out["connections"] = std::to_string(stats.connections);
  server.stop();

  // Ceilings after the download (its files were made on a quiet disk), in a child of their own so
  // that their buffers stay out of this process's figures.
  if (verify) measureVerify(shape, settings, dest, out);
  if (name != "resume" && !verify && !options.net.shaped()) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe");
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeFds[0]);
      int rc = 0;
      try {
        auto c = bench::measureCeilings(shape, cache, entries, run);
        writeAllFd(pipeFds[1], encodeFields({{"cores", std::to_string(c.cores)},
                                             {"decode_core", fmt::format("{:.1f}", c.decodePerCore)},
                                             {"decode_all", fmt::format("{:.1f}", c.decodeAllCores)},
                                             {"pipeline_core", fmt::format("{:.1f}", c.pipelinePerCore)},
                                             {"decode_core_by_depot", joined(c.decodePerCoreByDepot)},
                                             {"disk_seq", fmt::format("{:.1f}", c.diskSequential)},
                                             {"disk_files", fmt::format("{:.1f}", c.diskFiles)},
                                             {"disk_files_cpu_s", fmt::format("{:.2f}", c.diskFilesCpu)},
                                             {"sampled_mb", fmt::format("{:.1f}", c.sampledBytes / 1e6)}}));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "ceilings: %s\n", e.what());
        rc = 1;
      }
      std::fflush(nullptr);
      ::_exit(rc);
    }
    ::close(pipeFds[1]);
    auto ceilings = decodeFields(readAll(pipeFds[0]));
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    out.insert(ceilings.begin(), ceilings.end());
  }

  std::uint64_t expectedRequests = 0;
  for (const auto& d : shape.depots) {
    for (const auto& f : d.files) expectedRequests += f.chunks.size();
  }
  // Per download: each chunk use is one request when nothing is on disk.
  out["expected_requests"] = std::to_string(name == "resume" ? 0 : expectedRequests);
  out["files"] = std::to_string(shape.totalFiles());
  out["bytes"] = std::to_string(shape.totalBytes());
  out["depots"] = std::to_string(shape.depots.size());
  out["served_mb"] = fmt::format("{:.1f}", static_cast<double>(shape.servedBytes()) / 1e6);
  if (shape.depots.size() > 1) {
    std::vector<double> bytes(shape.depots.size()), served(shape.depots.size());
    for (std::size_t d = 0; d < shape.depots.size(); ++d) {
      for (const auto& f : shape.depots[d].files) bytes[d] += static_cast<double>(f.size) / 1e6;
    }
    for (const auto& c : shape.chunks) served[c.depot] += static_cast<double>(c.uses) * c.size / 1e6;
    out["depot_mb"] = joined(bytes);
    out["depot_served_mb"] = joined(served);
  }
  if (verify) {
    // The content was just checked by the version check itself.
    out["bad_files"] = std::to_string(verifyTree(shape, entries, dest, false) +
                                      static_cast<std::uint64_t>(num(out, "damaged")));
  } else {
    out["bad_files"] = std::to_string(verifyTree(shape, entries, dest, options.verify));
    out["verified"] = options.verify ? "content" : "sizes";
  }
  if (shape.totalFiles() < bench::kManyFiles) fs::remove_all(dest);
  return out;
}


// One cap (MB/s) over the large shape: the chunk bytes the client received in a window of
// windowSeconds after warmSeconds, then the download is stopped.
Fields runCapped(double capMBps, const Options& options) {
  constexpr double kWarmSeconds = 3;
  constexpr double kWindowSeconds = 30;
  Fields out;
  const auto shape = bench::makeShape("large", options.scale);
  const fs::path cache = bench::cacheDir(options.scratch, shape);
  const fs::path run = options.scratch / fmt::format("run-capped-{}", capMBps);
  fs::create_directories(run / "state");
  bench::ServerProcess server = bench::startServer(shape, cache, options.net, options.clientCpus);
  bench::pinTo(options.clientCpus, /*complement=*/false);
  steam::SessionSettings settings = bench::settingsFor(server, run / "state");
  settings.content.rateLimit = capMBps * 1e6;
  const auto [depots, manifests] = bench::depotsOf(shape);
  const fs::path dest = run / "dest";
  {
    auto session = steam::NewClient(settings);
    if (auto connected = session->steamClient().ConnectWebSocket(); !connected) {
      throw std::runtime_error("connect: " + connected.error().text());
    }
    std::fprintf(stderr, "capped: %.0f MB/s in process %d\n", capMBps, static_cast<int>(::getpid()));
    std::thread downloading([&] {
      auto result = session->DownloadDepots(bench::kApp, depots, manifests, dest);
      if (!result && !result.error().is(base::ErrorKind::kCancelled)) out["error"] = result.error().text();
    });
    // The window opens once chunks flow.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (session->DownloadBytesReceived() == 0 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kWarmSeconds));
    const std::uint64_t from = session->DownloadBytesReceived();
    const auto opened = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSeconds));
    const std::uint64_t to = session->DownloadBytesReceived();
    const double wall = std::chrono::duration<double>(Clock::now() - opened).count();
    (void)session->CancelDownload(dest);
    downloading.join();
    out["cap_mb_s"] = fmt::format("{:g}", capMBps);
    out["achieved_mb_s"] = fmt::format("{:.2f}", static_cast<double>(to - from) / wall / 1e6);
    out["wall_s"] = fmt::format("{:.2f}", wall);
  }
  server.stop();
  fs::remove_all(run);
  return out;
}

double num(const Fields& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() || it->second.empty() ? 0 : std::strtod(it->second.c_str(), nullptr);
}

// A list field ("1.5,2.0"); empty when absent.
std::vector<double> nums(const Fields& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() ? std::vector<double>{} : numbers(it->second);
}

// Shapes that report only their line of keys, none of the table's figures.
bool ownLine(const std::string& name) {
  return name == "update" || name == "resume-cut" || name == "capped" || name == "verify";
}

void printReport(const std::vector<std::pair<std::string, Fields>>& results, const Options& options) {
  if (options.net.shaped()) {
    std::printf("\nnetwork: %d ms before each chunk answer, %.1f MB/s per connection\n",
                options.net.latencyMs, options.net.bytesPerSecond / 1e6);
    std::printf("each client downloads into a folder of its own with no stored version beside it: nothing "
                "to reuse\n");
    std::printf("%-7s %7s %9s %8s %10s %10s %8s %10s %10s %7s\n", "shape", "files", "MB", "chunks", "prog s",
                "prog MB/s", "prog req", "8-chk s", "8-chk MB/s", "ratio");
    for (const auto& [name, f] : results) {
      if (ownLine(name)) continue;
      const double mb = num(f, "bytes") / 1e6;
      const double a = num(f, "wall_s"), b = num(f, "net8_wall_s");
      const double ra = a > 0 ? mb / a : 0, rb = b > 0 ? mb / b : 0;
      std::printf("%-7s %7.0f %9.1f %8.0f %10.2f %10.1f %8.0f %10.2f %10.1f %7.2f  (8-chk req %.0f)\n",
                  name.c_str(), num(f, "files"), mb, num(f, "expected_requests"), a, ra, num(f, "chunk_requests"),
                  b, rb, rb > 0 ? ra / rb : 0, num(f, "net8_chunk_requests"));
    }
  } else {
    std::printf("\n%-7s %3s %7s %9s %8s %8s %8s %7s %7s %7s %8s %8s %8s %8s %8s %6s %6s %7s %6s\n", "shape",
                "dep", "files", "MB", "wall s", "MB/s", "files/s", "cpu s", "srv s", "RSS MB", "decode",
                "dec all", "disk seq", "disk f", "ceiling", "ratio", "ratioF", "dec s", "dec%");
    for (const auto& [name, f] : results) {
      if (ownLine(name)) continue;
      const double mb = num(f, "bytes") / 1e6;
      const double wall = num(f, "wall_s");
      const double decode = num(f, "decode_core") * num(f, "cores");
      const double ceiling = std::min(decode, num(f, "disk_seq"));
      const double ceilingFiles = std::min(decode, num(f, "disk_files"));
      const double rate = wall > 0 ? mb / wall : 0;
      // What decoding alone would have cost one core at its measured rate.
      const double decodeCpu = num(f, "decode_core") > 0 ? num(f, "served_mb") / num(f, "decode_core") : 0;
      const double cpu = num(f, "cpu_s");
      std::printf(
          "%-7s %3.0f %7.0f %9.1f %8.3f %8.1f %8.0f %7.2f %7.2f %7.1f %8.1f %8.1f %8.1f %8.1f %8.1f %6.2f "
          "%6.2f %7.1f %5.0f%%\n",
          name.c_str(), num(f, "depots"), num(f, "files"), mb, wall, rate,
          wall > 0 ? num(f, "files") / wall : 0, cpu, num(f, "server_cpu_s"),
          num(f, "peak_rss_kib") * 1024 / 1e6, decode, num(f, "decode_all"), num(f, "disk_seq"),
          num(f, "disk_files"), ceiling, ceiling > 0 ? rate / ceiling : 0,
          ceilingFiles > 0 ? rate / ceilingFiles : 0, decodeCpu, cpu > 0 ? 100 * decodeCpu / cpu : 0);
    }
  }
  // Depot by depot, for the shapes of several depots (they run one after another); a shaped run
  // measures no ceilings to set them against.
  bool depotHeader = false;
  for (const auto& [name, f] : results) {
    if (options.net.shaped()) break;
    auto ends = nums(f, "depot_end_wall_s");
    auto cpuEnds = nums(f, "depot_end_cpu_s");
    const auto mb = nums(f, "depot_mb");
    const auto served = nums(f, "depot_served_mb");
    const auto decode = nums(f, "decode_core_by_depot");
    if (ends.empty() || ends.size() + 1 != mb.size() || cpuEnds.size() != ends.size()) continue;
    ends.push_back(num(f, "wall_s"));
    cpuEnds.push_back(num(f, "cpu_s"));
    if (!depotHeader) {
      std::printf("\n%-7s %5s %9s %8s %8s %7s %8s %6s %7s %6s\n", "shape", "depot", "MB", "wall s", "MB/s",
                  "cpu s", "decode", "ratio", "dec s", "dec%");
      depotHeader = true;
    }
    for (std::size_t d = 0; d < mb.size(); ++d) {
      const double wall = ends[d] - (d == 0 ? 0 : ends[d - 1]);
      const double cpu = cpuEnds[d] - (d == 0 ? 0 : cpuEnds[d - 1]);
      const double perCore = d < decode.size() ? decode[d] : 0;
      const double ceiling = perCore * num(f, "cores");
      const double rate = wall > 0 ? mb[d] / wall : 0;
      const double decodeCpu = perCore > 0 && d < served.size() ? served[d] / perCore : 0;
      std::printf("%-7s %5zu %9.1f %8.3f %8.1f %7.2f %8.1f %6.2f %7.1f %5.0f%%\n", name.c_str(), d, mb[d],
                  wall, rate, cpu, ceiling, ceiling > 0 ? rate / ceiling : 0, decodeCpu,
                  cpu > 0 ? 100 * decodeCpu / cpu : 0);
    }
  }
  std::printf("\n");
  for (const auto& [name, f] : results) {
    if (name == "capped" && f.count("cap_mb_s") != 0) {
      std::printf("capped: cap_mb_s=%s achieved_mb_s=%s wall_s=%s\n", f.at("cap_mb_s").c_str(),
                  f.at("achieved_mb_s").c_str(), f.at("wall_s").c_str());
      continue;
    }
    if (name == "verify" && f.count("ratio") != 0) {
      // The figures first, in this order; the rest as every other line.
      const std::vector<std::string> first = {"bytes", "wall_s", "sha1_core", "disk_read", "cores",
                                              "ceiling", "mb_s", "ratio"};
      std::printf("verify:");
      for (const auto& k : first) std::printf(" %s=%s", k.c_str(), f.at(k).c_str());
      for (const auto& [k, v] : f) {
        if (std::find(first.begin(), first.end(), k) == first.end()) {
          std::printf(" %s=%s", k.c_str(), v.empty() ? "-" : v.c_str());
        }
      }
      std::printf("\n");
      continue;
    }
    std::printf("%s:", name.c_str());
    for (const auto& [k, v] : f) std::printf(" %s=%s", k.c_str(), v.empty() ? "-" : v.c_str());
    std::printf("\n");
  }
  for (const auto& [name, f] : results) {
    if (name != "verify") continue;
    std::printf(
        "\nverify: wall_s = the version check (VerifyVersion) of the downloaded files after posix_fadvise\n"
        "(DONTNEED) evicted them (written back first; resident_after_evict = pages still in memory; a\n"
        "virtual disk's host may still cache them); disk_read = the same files evicted again and read by 4\n"
        "streams in 4 MiB reads, MB/s; sha1_core = SHA-1 over the shape's chunks, MB per CPU second of one\n"
        "thread; ceiling = min(sha1_core x cores, disk_read); ratio = mb_s / ceiling.\n");
  }
  if (options.net.shaped()) return;
  std::printf(
      "\ndecode = one core's chunk decoding rate on the served chunks (VZip, or zstd for the zstd shape;\n"
      "output MB per CPU second of its thread, weighted by use) x cores;\n"
      "dec all = the sample decoded on every core at once (wall time);\n"
      "disk seq = the shape's bytes written by 4 streams in 4 MiB writes to files of up to 1 GiB, each "
      "fsynced;\n"
      "disk f = the shape's own files written by 20 threads, each fsynced and renamed;\n"
      "ceiling = min(decode, disk seq); ratio = MB/s / ceiling; ratioF = MB/s / min(decode, disk f);\n"
      "dec s = the served bytes over one core's decode rate; dec%% = dec s / cpu s, the share of the "
      "client's\n"
      "CPU that decoding alone accounts for; sys_s = the kernel's part of cpu s. cores = the downloader's\n"
      "affinity mask.\n"
      "The server process shares the same cores unless --client-cpus keeps it off them (srv s is its CPU\n"
      "during the download).\n"
      "Depot lines split a shape of several depots (downloaded one after another) where the last progress\n"
      "event within a depot's share of the bytes came (up to one event interval early); decode there is\n"
      "the rate over that depot's own chunks.\n");
}

std::vector<int> parseCpuList(const std::string& text) {
  std::vector<int> out;
  for (const auto& part : split(text, ',')) {
    const auto dash = part.find('-');
    const int lo = std::atoi(part.substr(0, dash).c_str());
    const int hi = dash == std::string::npos ? lo : std::atoi(part.substr(dash + 1).c_str());
    for (int c = lo; c <= hi; ++c) out.push_back(c);
  }
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: downloader_bench [--shapes=small,large,mixed,zstd,resume,update,resume-cut,verify]\n"
               "                        [--scale=X]\n"
               "                        [--scratch=DIR]\n"
               "                        [--keep] [--keep-cache] [--no-verify] [--client-cpus=LIST]\n"
               "                        [--latency-ms=N] [--conn-rate=MBPS] [--rate-limit=MBPS]\n"
               "                        (shapes also: capped)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* prefix) -> std::optional<std::string> {
      if (arg.rfind(prefix, 0) == 0) return arg.substr(std::strlen(prefix));
      return std::nullopt;
    };
    if (auto v = value("--shapes=")) {
      options.shapes = split(*v, ',');
    } else if (auto s = value("--scale=")) {
      options.scale = std::strtod(s->c_str(), nullptr);
      if (!(options.scale > 0)) return usage();
    } else if (auto d = value("--scratch=")) {
      options.scratch = *d;
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--keep-cache") {
      options.keepCache = true;
    } else if (arg == "--no-verify") {
      options.verify = false;
    } else if (auto c = value("--client-cpus=")) {
      options.clientCpus = parseCpuList(*c);
      if (options.clientCpus.empty()) return usage();
    } else if (auto l = value("--latency-ms=")) {
      options.net.latencyMs = std::atoi(l->c_str());
    } else if (auto m = value("--rate-limit=")) {
      options.rateLimit = std::strtod(m->c_str(), nullptr);
      if (!(options.rateLimit >= 0)) return usage();
    } else if (auto r = value("--conn-rate=")) {
      options.net.bytesPerSecond = std::strtod(r->c_str(), nullptr) * 1e6;
    } else {
      return usage();
    }
  }
  std::error_code ec;
  const fs::path base =
      options.scratch.empty() ? fs::read_symlink("/proc/self/exe", ec).parent_path() : options.scratch;
  // Our own folder inside whatever the user named, so that clean-up removes only what we made.
  options.scratch = fs::absolute(base / "kv-downloader-bench");
  fs::create_directories(options.scratch);

  for (const auto& entry : fs::directory_iterator(options.scratch, ec)) {
    if (entry.path().filename().string().rfind("run-", 0) == 0) fs::remove_all(entry.path(), ec);
  }

  // Made before any fork so that every process trusts and serves the same certificates.
  (void)kvtest::testPki();

  std::vector<std::pair<std::string, Fields>> results;
  int status = 0;
  std::vector<std::string> shortfalls;
  std::vector<std::pair<std::string, double>> runs;  // shape, and the cap of a capped run
  for (const auto& name : options.shapes) {
    if (name == "capped") {
      runs.emplace_back(name, 20);
      runs.emplace_back(name, 5);
    } else {
      runs.emplace_back(name, 0);
    }
  }
  for (const auto& [name, cap] : runs) {
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      int rc = 0;
      Fields fields;
      try {
        bench::DeltaOptions delta{options.scratch, options.scale, options.clientCpus, options.net};
        if (!delta.shaped.shaped()) delta.shaped = bench::NetShape{50, 5e6};
        if (name == "update") {
          fields = bench::runUpdateShape(delta);
        } else if (name == "resume-cut") {
          fields = bench::runResumeCutShape(delta);
        } else if (name == "capped") {
          fields = runCapped(cap, options);
        } else {
          fields = runShape(name, options);
        }
      } catch (const std::exception& e) {
        fields["error"] = e.what();
        rc = 1;
      }
      writeAllFd(fds[1], encodeFields(fields));
      std::fflush(nullptr);
      ::_exit(rc);
    }
    ::close(fds[1]);
    auto fields = decodeFields(readAll(fds[0]));
    ::close(fds[0]);
    int rc = 0;
    ::waitpid(child, &rc, 0);
    if (rc != 0 || !fields["error"].empty() || (name != "capped" && fields["bad_files"] != "0") ||
        (options.net.shaped() && fields["net8_bad_files"] != "0")) {
      status = 1;
    }
    // A client that fetched fewer chunks than the shape holds took some from disk: its figures
    // would not measure a download.
    if ((!ownLine(name) || name == "verify") && name != "resume") {
      const double expected = num(fields, "expected_requests");
      for (const std::string prefix : {"", "net8_"}) {
        if (!prefix.empty() && !options.net.shaped()) continue;
        const double got = num(fields, prefix + "chunk_requests");
        if (got >= expected && expected > 0) continue;
        status = 1;
        shortfalls.push_back(fmt::format(
            "FAILED: {}: {} fetched {:.0f} of the shape's {:.0f} chunks: its figures do not measure a download",
            name, prefix.empty() ? "the program" : "the 8-chunk client", got, expected));
        std::fprintf(stderr, "%s\n", shortfalls.back().c_str());
      }
    }
    std::fprintf(stderr, "%s done\n", name.c_str());
    results.emplace_back(name, std::move(fields));
  }
  printReport(results, options);
  for (const auto& line : shortfalls) std::printf("%s\n", line.c_str());

  if (!options.keep) {
    if (options.keepCache) {
      for (const auto& entry : fs::directory_iterator(options.scratch, ec)) {
        if (entry.path().filename() != "cache") fs::remove_all(entry.path(), ec);
      }
    } else {
      fs::remove_all(options.scratch, ec);
    }
  }
  return status;
}
