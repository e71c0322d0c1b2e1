// Backup, swap and restore of a 20,000-file version (backup and restore by hard links and renames;
// the swap copies or clones these small files so the game cannot change the stored version), with
// and without the syncs that make each step survive a power cut, the restore also with the
// session's copies already on disk, and de-duplication
// throughput next to sha256sum over the same files.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "game/file_ops.h"
#include "game/manager.h"
#include "utils/process.h"

namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "kv-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& p, size_t size, unsigned seed) {
  std::string data(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  std::ofstream(p, std::ios::binary) << data;
}

// 200 folders of 100 files each, 64 bytes to 4 KiB.
void writeTree(const fs::path& root, unsigned flavour) {
  for (int d = 0; d < 200; ++d) {
    fs::path dir = root / fmt::format("d{:03}", d);
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) {
      writeFile(dir / fmt::format("f{:03}.dat", f), 64 + (d * 100 + f) % 4032,
                flavour * 100000 + d * 100 + f);
    }
  }
}

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

void BM_BackupSwapRestore20000Files(benchmark::State& state) {
  Scratch scratch;
  game::Manager m;
  m.SteamPath = (scratch.path() / "Steam").string();
  const fs::path install = scratch.path() / "Steam/steamapps/common/Game";
  const fs::path version = scratch.path() / "Downloads/Game/v1";
  writeTree(install, 1);
  writeTree(version, 2);

  // Every byte copy creates a file through the seam; hard links never do. With the argument 0 the
  // syncs are skipped, which shows what they cost. With 2 the session's copies are on disk before
  // the restore (untimed), as after a session of some minutes or any sync of the file system: their
  // removal then frees blocks (on a file system mounted with discard, each a discard).
  const bool synced = state.range(0) != 0;
  const bool written = state.range(0) == 2;
  std::uint64_t created = 0, linked = 0, syncs = 0;
  game::ScopedFsHook hook([&](game::FsOp op, const std::string&) {
    if (op == game::FsOp::Create) ++created;
    if (op == game::FsOp::Link) ++linked;
    if (op == game::FsOp::SyncFs || op == game::FsOp::Sync || op == game::FsOp::SyncFolder) {
      ++syncs;
      return synced ? 0 : game::kFsSkip;
    }
    return 0;
  });
  double backupMs = 0, swapMs = 0, restoreMs = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    if (!m.BackupModernVersion("Game")) state.SkipWithError("backup failed");
    backupMs += msSince(t);
    t = std::chrono::steady_clock::now();
    if (!m.SwapToVersion("Game", version.string())) state.SkipWithError("swap failed");
    swapMs += msSince(t);
    // Every file is small: copied (or cloned), so nothing the game writes reaches the version.
    struct stat st {}, stored {};
    ::stat((install / "d100/f050.dat").c_str(), &st);
    ::stat((version / "d100/f050.dat").c_str(), &stored);
    if (st.st_ino == stored.st_ino || st.st_size != stored.st_size) {
      state.SkipWithError("swapped file is not a copy of the version's file");
    }
    if (written) {
      const int fd = ::open(install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::syncfs(fd) != 0) state.SkipWithError("sync failed");
      if (fd >= 0) ::close(fd);
    }
    t = std::chrono::steady_clock::now();
    if (!m.RestoreModernVersion("Game")) state.SkipWithError("restore failed");
    restoreMs += msSince(t);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["backup_ms"] = backupMs / n;
  state.counters["swap_ms"] = swapMs / n;
  state.counters["restore_ms"] = restoreMs / n;
  state.counters["links_per_cycle"] = static_cast<double>(linked) / n;
  state.counters["byte_copies"] = static_cast<double>(created);
  state.counters["syncs_per_cycle"] = static_cast<double>(syncs) / n;
}
BENCHMARK(BM_BackupSwapRestore20000Files)
    ->ArgName("synced")
    ->Arg(1)
    ->Arg(0)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

constexpr int kFilesPerVersion = 32;
constexpr size_t kFileSize = 2 << 20;

// Three versions with equal files, none linked yet. Returns every file's path.
std::vector<std::string> writeVersions(const fs::path& game) {
  std::vector<std::string> paths;
  for (const char* v : {"v1", "v2", "v3"}) {
    fs::create_directories(game / v);
    for (int f = 0; f < kFilesPerVersion; ++f) {
      fs::path p = game / v / fmt::format("f{:02}.bin", f);
      writeFile(p, kFileSize, static_cast<unsigned>(f));
      paths.push_back(p.string());
    }
  }
  return paths;
}

void BM_Deduplicate(benchmark::State& state) {
  Scratch scratch;
  game::Manager m;
  std::uint64_t saved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(scratch.path() / "Game");
    writeVersions(scratch.path() / "Game");
    std::fflush(stdout);
    state.ResumeTiming();
    saved = m.DeduplicateGameVersions((scratch.path() / "Game").string()).savedBytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 3 * kFilesPerVersion * kFileSize);
  state.counters["saved_MiB"] = static_cast<double>(saved) / (1 << 20);
}
BENCHMARK(BM_Deduplicate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sha256sumSameFiles(benchmark::State& state) {
  Scratch scratch;
  auto paths = writeVersions(scratch.path() / "Game");
  utils::Command sum;
  sum.program = "sha256sum";
  sum.args = paths;
  for (auto _ : state) {
    auto out = utils::Run(sum);
    if (!out || !out->succeeded()) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 3 * kFilesPerVersion * kFileSize);
}
BENCHMARK(BM_Sha256sumSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
