// The cost of a save-history snapshot: the 20 000-file tree (200 folders of 100 files, 64 bytes to
// 4 KiB) as one save folder, and a typical 50 MB save folder (50 files of 1 MiB), each taken as the
// session's snapshot is: copied, synced, published. Reports the time and the blocks it takes on disk.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/core.h>

#include "game/save_history.h"

namespace {

namespace fs = std::filesystem;

// A fresh temporary folder from mkdtemp, removed with everything in it when the object goes away;
// removal errors are ignored, and failing to create it aborts the run.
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
  // A linear congruential generator that keeps bits 24 to 31 of each step, so each seed gives its
  // own fixed, repeatable bytes.
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  std::ofstream(p, std::ios::binary) << data;
}

// Adds up the blocks allocated on disk (st_blocks of 512 bytes) for every entry, folders included,
// without following symbolic links, so it shows real disk use rather than file sizes.
std::uint64_t blocksBytes(const fs::path& root) {
  std::uint64_t total = 0;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

void snapshotBench(benchmark::State& state, const std::function<void(const fs::path&)>& fill) {
  Scratch s;
  const fs::path saves = s.path() / "home/.local/share/Game";
  fill(saves);
  // With keep at 1000, no snapshot from the three iterations is pruned, so all of them are counted
  // below.
  game::SaveHistory history({.dataDir = (s.path() / "data").string(), .keep = 1000});
  for (auto _ : state) {
    // Each iteration takes one more snapshot of the same unchanged folder.
    auto taken = history.Take("Game", {saves.string()}, "modern", "", "before-session");
    if (!taken) state.SkipWithError(taken.error().text().c_str());
  }
  const auto list = history.List("Game");
  const std::uint64_t onDisk = blocksBytes(s.path() / "data/save_history");
  state.counters["snapshot_MB"] = list.empty() ? 0.0 : static_cast<double>(list[0].bytes) / 1e6;
  // The disk use of all snapshots together, divided by how many there are.
  state.counters["disk_MB_per_snapshot"] = list.empty() ? 0.0 : static_cast<double>(onDisk) / 1e6 / list.size();
}

void BM_Snapshot20000Files(benchmark::State& state) {
  snapshotBench(state, [](const fs::path& root) {
    for (int d = 0; d < 200; ++d) {
      const fs::path dir = root / fmt::format("d{:03}", d);
      fs::create_directories(dir);
      // Sizes run 64 + i % 4032, so from 64 to 4095 bytes: file number 4100 gets 64 + 68 = 132.
      for (int f = 0; f < 100; ++f) writeFile(dir / fmt::format("f{:03}.dat", f), 64 + (d * 100 + f) % 4032, d * 100 + f);
    }
  });
}
BENCHMARK(BM_Snapshot20000Files)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Snapshot50MB(benchmark::State& state) {
  snapshotBench(state, [](const fs::path& root) {
    fs::create_directories(root);
    for (int f = 0; f < 50; ++f) writeFile(root / fmt::format("slot{:02}.sav", f), 1 << 20, f);
  });
}
BENCHMARK(BM_Snapshot50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
