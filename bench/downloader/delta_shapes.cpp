/*
 * Runs two benchmark shapes that measure what a download does not fetch. runUpdateShape starts a
 * plain and a shaped server, then forks a child that writes build A as a stored version with its
 * kept manifests, plus the live install. It then downloads build B twice per server: in full into
 * an empty folder, and over A and the live install. runResumeCutShape forks a client that reports
 * done bytes through a pipe, kills it at 60 % of the first file, then resumes in this process and
 * counts the server's chunk requests. Both start their servers before this process has any thread,
 * and both delete their run folder at the end.
 */
#include "bench/downloader/delta_shapes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "bench/downloader/bench_process.h"
#include "bench/downloader/chunk_cache.h"
#include "bench/downloader/shapes.h"
#include "steam/kept_manifests.h"
#include "steam/session.h"

namespace bench {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Fields = std::map<std::string, std::string>;

// Keeps the last progress event's figures; optionally writes each event's done bytes to a pipe.
class LastProgress : public steam::EventSink {
 public:
  // A pipe of -1 means events are only kept and nothing is written.
  explicit LastProgress(int pipe = -1) : pipe_(pipe) {}
  // Only "download-progress" events count; a missing field reads as 0. Each event writes one
  // decimal line such as "629145600\n", which runResumeCutShape reads back with readLine.
  void EmitEvent(const std::string& name, const nlohmann::json& data) override {
    if (name != "download-progress") return;
    const auto done = data.value("bytesDone", std::uint64_t{0});
    const auto reused = data.value("bytesReused", std::uint64_t{0});
    bytesDone = done;
    bytesReused = reused;
    if (pipe_ >= 0) writeAllFd(pipe_, fmt::format("{}\n", done));
  }
  std::atomic<std::uint64_t> bytesDone{0};
  std::atomic<std::uint64_t> bytesReused{0};

 private:
  int pipe_;
};

// Figures of one download call. error is empty on success, and damaged is set only when the
// download succeeded and VerifyVersion returned a report.
struct Download {
  double wall = 0;
  std::uint64_t reused = 0;
  std::uint64_t done = 0;
  std::size_t damaged = 0;
  std::string error;
};

// Throws when the WebSocket connection fails. Only DownloadDepots is timed. reused and done are
// the figures of the last progress event the sink saw. A failed download returns at once, without
// the version check.
Download download(const steam::SessionSettings& settings, const std::vector<std::uint32_t>& depots,
                  const std::vector<std::uint64_t>& manifests, const fs::path& to, const steam::LiveInstall& live = {}) {
  auto session = steam::NewClient(settings);
  auto sink = std::make_shared<LastProgress>();
  session->SetContext(sink);
  if (auto connected = session->steamClient().ConnectWebSocket(); !connected) {
    throw std::runtime_error("connect: " + connected.error().text());
  }
  Download d;
  const auto started = Clock::now();
  auto result = session->DownloadDepots(kApp, depots, manifests, to, live);
  d.wall = std::chrono::duration<double>(Clock::now() - started).count();
  d.reused = sink->bytesReused;
  d.done = sink->bytesDone;
  if (!result) {
    d.error = result.error().text();
    return d;
  }
  // Checked against the manifests it keeps; not part of the time.
  auto report = session->VerifyVersion(to);
  if (!report) {
    d.error = report.error().text();
  } else {
    d.damaged = report->damaged.size();
  }
  return d;
}

// The files of the depots below root, their bytes regenerated from the chunk seeds.
void writeTree(const ShapeSpec& shape, const std::vector<const DepotSpec*>& depots, const fs::path& root) {
  // Chunks used more than once are generated once and kept for the whole call. Single-use chunks
  // are generated into own and dropped after their write.
  std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> shared;  // chunks used more than once
  for (const DepotSpec* d : depots) {
    for (const auto& folder : d->folders) fs::create_directories(root / folder);
    for (const auto& f : d->files) {
      const fs::path path = root / f.name;
      fs::create_directories(path.parent_path());
      // O_TRUNC makes a file that already exists start empty, so each file is exactly the
      // concatenation of its chunks in order.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("cannot create " + path.string());
      for (auto c : f.chunks) {
        std::vector<std::uint8_t> own;
        const std::vector<std::uint8_t>* plain = nullptr;
        if (shape.chunks[c].uses > 1) {
          auto it = shared.find(c);
          if (it == shared.end()) it = shared.emplace(c, chunkPlain(shape.chunks[c])).first;
          plain = &it->second;
        } else {
          own = chunkPlain(shape.chunks[c]);
          plain = &own;
        }
        writeAllFd(fd, std::string(plain->begin(), plain->end()));
      }
      ::close(fd);
    }
  }
}

// A stored version's kept manifests, as its own download would have left them.
void keepManifestsOf(const ShapeSpec& shape, const std::vector<ChunkEntry>& entries,
                     const std::vector<const DepotSpec*>& depots, const fs::path& versionDir) {
  // Builds one KeptManifest per depot. Folders become mappings with flag 0x40 and no chunks. Each
  // file lists its chunks at running offsets, e.g. three 1 MiB chunks at 0, 1048576 and 2097152.
  // SHA-1 and compressed length come from entries, which must be indexed like shape.chunks.
  std::vector<steam::KeptManifest> kept;
  for (const DepotSpec* d : depots) {
    steam::KeptManifest& m = kept.emplace_back();
    m.depotId = d->id;
    m.manifestId = d->manifest;
    for (const auto& folder : d->folders) {
      auto& mapping = *m.payload.add_mappings();
      mapping.set_filename(folder);
      mapping.set_flags(0x40);
    }
    for (const auto& f : d->files) {
      auto& mapping = *m.payload.add_mappings();
      mapping.set_filename(f.name);
      mapping.set_size(f.size);
      std::uint64_t offset = 0;
      for (auto c : f.chunks) {
        auto& chunk = *mapping.add_chunks();
        chunk.set_sha(std::string(reinterpret_cast<const char*>(entries[c].sha.data()), entries[c].sha.size()));
        chunk.set_offset(offset);
        chunk.set_cb_original(shape.chunks[c].size);
        chunk.set_cb_compressed(entries[c].length);
        offset += shape.chunks[c].size;
      }
    }
  }
  if (auto done = steam::keepManifests(versionDir, kept); !done) throw std::runtime_error(done.error().text());
}

// Depots whose version field equals version. The pointers point into shape.depots, so shape must
// outlive the result.
std::vector<const DepotSpec*> buildOf(const ShapeSpec& shape, const std::string& version) {
  std::vector<const DepotSpec*> out;
  for (const auto& d : shape.depots) {
    if (d.version == version) out.push_back(&d);
  }
  return out;
}

}  // namespace

Fields runUpdateShape(const DeltaOptions& options) {
  const ShapeSpec shape = makeShape("update", options.scale);
  const fs::path cache = cacheDir(options.scratch, shape);
  const fs::path run = options.scratch / "run-update";
  fs::remove_all(run);
  fs::create_directories(run / "state");
  // Both servers before any thread of this process; the second finds the cache the first built.
  ServerProcess plain = startServer(shape, cache, {}, options.clientCpus);
  ServerProcess shaped = startServer(shape, cache, options.shaped, options.clientCpus);
  pinTo(options.clientCpus, /*complement=*/false);
  // Read only after both servers have started, since the servers use the cache the index
  // describes.
  const auto entries = loadIndex(shape, cache);

  const auto b = buildOf(shape, "B");
  const auto a = buildOf(shape, "A");
  const auto live = buildOf(shape, "live");
  const fs::path game = run / "game";
  const fs::path liveRoot = run / "steam" / "steamapps" / "common" / "Bench";
  {
    // In a child, so that the bytes it generates stay out of this process's peak RSS.
    std::fflush(nullptr);
    // fflush before fork keeps buffered output from being printed twice, once by each process.
    const pid_t child = ::fork();
    if (child == 0) {
      int rc = 0;
      try {
        writeTree(shape, a, game / "A");
        keepManifestsOf(shape, entries, a, game / "A");
        writeTree(shape, live, liveRoot);
        ::sync();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "update: %s\n", e.what());
        rc = 1;
      }
      std::fflush(nullptr);
      ::_exit(rc);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A signal or a nonzero exit code in the child both make the set-up fail.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("preparing A and live failed");
  }

  std::vector<std::uint32_t> depots;
  std::vector<std::uint64_t> manifests;
  std::uint64_t bytes = 0;
  // bytes is the sum of B's file sizes, and is the same for both servers.
  for (const DepotSpec* d : b) {
    depots.push_back(d->id);
    manifests.push_back(d->manifest);
    for (const auto& f : d->files) bytes += f.size;
  }
  // Maps each live depot to its manifest, so the download can reuse the files under liveRoot.
  steam::LiveInstall installed{liveRoot, {}};
  for (const DepotSpec* d : live) installed.depots[d->id] = d->manifest;

  Fields out;
  out["bytes"] = std::to_string(bytes);
  std::uint64_t bad = 0;
  // Each pair shares one state folder. The full download runs first, into run/full/B, and is
  // deleted before the update into game/B beside A. fetched is done minus reused: for example,
  // 1000 MB done with 900 MB reused gives 100 MB. peak_rss_kib is this process's peak so far, so
  // the shaped value also covers the plain pair. Errors of either call are concatenated under one
  // "error" key.
  auto pair = [&](ServerProcess& server, const std::string& prefix) {
    const auto settings = settingsFor(server, run / "state");
    std::fprintf(stderr, "update: %sfull download of B\n", prefix.c_str());
    const Download full = download(settings, depots, manifests, run / "full" / "B");
    fs::remove_all(run / "full");
    std::fprintf(stderr, "update: %sB over A and the live install\n", prefix.c_str());
    const Download update = download(settings, depots, manifests, game / "B", installed);
    fs::remove_all(game / "B");
    if (!full.error.empty() || !update.error.empty()) out["error"] = full.error + update.error;
    bad += full.damaged + update.damaged;
    out[prefix + "fetched"] = std::to_string(update.done - update.reused);
    out[prefix + "wall_s"] = fmt::format("{:.3f}", update.wall);
    out[prefix + "full_wall_s"] = fmt::format("{:.3f}", full.wall);
    out[prefix + "peak_rss_kib"] = std::to_string(peakRssKiB());
  };
  pair(plain, "");
  out["shaped_bytes"] = out["bytes"];
  pair(shaped, "shaped_");
  out["bad_files"] = std::to_string(bad);
  // The shaped server holds a copy of the plain one's control pipe (it was forked after it).
  shaped.stop();
  plain.stop();
  fs::remove_all(run);
  return out;
}

// Only the first depot and its first file's size are used; the cut threshold is set against that
// size.
Fields runResumeCutShape(const DeltaOptions& options) {
  const ShapeSpec shape = makeShape("resume-cut", options.scale);
  const fs::path cache = cacheDir(options.scratch, shape);
  const fs::path run = options.scratch / "run-resume-cut";
  fs::remove_all(run);
  fs::create_directories(run / "state");
  ServerProcess server = startServer(shape, cache, {}, options.clientCpus);
  pinTo(options.clientCpus, /*complement=*/false);
  const DepotSpec& depot = shape.depots.front();
  const std::uint64_t size = depot.files.front().size;
  const fs::path dest = run / "dest";
  const auto settings = settingsFor(server, run / "state");

  // The client that is cut: a child killed once 60 % of the file is written.
  int progress[2];
  if (::pipe(progress) != 0) throw std::runtime_error("pipe");
  std::fflush(nullptr);
  const pid_t client = ::fork();
  if (client == 0) {
    ::close(progress[0]);
    auto session = steam::NewClient(settings);
    session->SetContext(std::make_shared<LastProgress>(progress[1]));
    // If the connection fails, the child exits 0 without downloading. The parent then reads end of
    // file and never kills it.
    if (session->steamClient().ConnectWebSocket()) {
      (void)session->DownloadDepots(kApp, {depot.id}, {depot.manifest}, dest);
    }
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(progress[1]);
  std::uint64_t cutAt = 0;
  // The loop ends on an empty line (the pipe closed) or at the cut. The integer test cutAt*10 >=
  // size*6 avoids floating point: a file of 1073741824 bytes is cut at the first report of at
  // least 644245095 bytes.
  for (std::string line = readLine(progress[0]); !line.empty(); line = readLine(progress[0])) {
    cutAt = std::strtoull(line.c_str(), nullptr, 10);
    if (cutAt * 10 >= size * 6) {
      ::kill(client, SIGKILL);
      break;
    }
  }
  ::waitpid(client, nullptr, 0);
  ::close(progress[0]);

  // The difference in server stats counts only the resumed call's requests.
  const auto before = server.stats().chunkRequests;
  const Download resumed = download(settings, {depot.id}, {depot.manifest}, dest);
  const auto requests = server.stats().chunkRequests - before;
  server.stop();
  Fields out;
  // Every chunk of the shape is 1 MiB.
  const std::uint64_t fetched = static_cast<std::uint64_t>(requests) << 20;
  out["bytes"] = std::to_string(size);
  // If the child exited before reaching 60 %, cutAt is its last report, so cut_at may be below
  // 0.600.
  out["cut_at"] = fmt::format("{:.3f}", static_cast<double>(cutAt) / static_cast<double>(size));
  out["fetched"] = std::to_string(fetched);
  out["fetched_ratio"] = fmt::format("{:.3f}", static_cast<double>(fetched) / static_cast<double>(size));
  out["wall_s"] = fmt::format("{:.3f}", resumed.wall);
  out["bad_files"] = std::to_string(resumed.damaged);
  if (!resumed.error.empty()) out["error"] = resumed.error;
  fs::remove_all(run);
  return out;
}

}  // namespace bench
