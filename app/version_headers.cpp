/*
 * Remembers, per depot and manifest, a build's creation time and total file bytes, and per build
 * request how many bytes a download would still fetch, tied to a signature of the game folder;
 * both persist as one JSON file in the data folder, with chunk lists in a separate folder. Load
 * queues jobs for a single worker thread, which fetches missing manifests through parts_.fetch
 * (spaced by parts_.gap), records them via remember and then measures builds that are not
 * downloaded. mu_ guards the maps, queue and pacing; the worker drops it while fetching and
 * measuring. Facts answers from memory only, and loadOnce reads the file lazily on first use.
 */
#include "app/version_headers.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/owner.h"
#include "steam/download_space.h"
#include "steam/kept_manifests.h"
#include "utils/paths.h"

namespace app {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// chunkList and fileBytes skip any mapping with this flag bit, so such entries add no bytes and no
// chunks.
constexpr std::uint32_t kFolderFlag = 0x40;
// Far more builds than a library of 500 games lists; the oldest entries go first past these.
constexpr std::size_t kMaxHeaders = 20000;
// kMaxHeadersFileBytes is 16 MiB; a larger headers file is ignored whole by loadOnce rather than
// read in part.
constexpr std::size_t kMaxMeasured = 20000;
constexpr std::uintmax_t kMaxHeadersFileBytes = 16u << 20;
// The chunk lists: a large game's is a few MB.
constexpr std::uintmax_t kMaxChunkListBytes = 64u << 20;
// Bounds on the whole chunk-list folder (256 MiB, 4096 files), both enforced by trimChunkLists.
constexpr std::uintmax_t kMaxChunkListsBytes = 256u << 20;
constexpr std::size_t kMaxChunkLists = 4096;
// The page hears of a long game's progress before all of it is in.
constexpr int kNoticeEvery = 8;

// For example, depot 731 with manifest 9 gives "731_9.chunks".
std::string chunkListName(std::uint32_t depot, std::uint64_t manifest) {
  return fmt::format("{}_{}.chunks", depot, manifest);
}

// What measuring a download needs of a manifest: sizes, whole-file and chunk SHA-1s, no names (a
// build not stored has no files to find by name).
ContentManifestPayload chunkList(const ContentManifestPayload& payload) {
  ContentManifestPayload out;
  for (const auto& m : payload.mappings()) {
    if ((m.flags() & kFolderFlag) != 0) continue;
    auto* file = out.add_mappings();
    file->set_size(m.size());
    file->set_flags(m.flags());
    if (m.has_sha_content()) file->set_sha_content(m.sha_content());
    for (const auto& c : m.chunks()) {
      auto* chunk = file->add_chunks();
      chunk->set_sha(c.sha());
      chunk->set_cb_original(c.cb_original());
    }
  }
  return out;
}

std::uint64_t fileBytes(const ContentManifestPayload& payload) {
  std::uint64_t total = 0;
  for (const auto& m : payload.mappings()) {
    if ((m.flags() & kFolderFlag) == 0) total += m.size();
  }
  return total;
}

// A file of ours in the data folder, bounded; none for anything else under its name.
std::optional<std::string> readOwn(const fs::path& path, std::uintmax_t limit) {
  // The error_code overload makes a missing file yield nullopt instead of throwing; a file that is
  // not our own is refused however small it is.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > limit || !base::isOwnFile(path.string())) return std::nullopt;
  return base::readWholeFile(path);
}

// Accepts an unsigned JSON integer or a decimal string, since save writes manifest ids as strings;
// "", "12a", negatives, floats and values past 64 bits all give nullopt.
std::optional<std::uint64_t> number(const Json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (!j.is_string()) return std::nullopt;
  const auto& s = j.get_ref<const std::string&>();
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// For example, path "/g/v1" with depots (731,9) and (732,4) gives "/g/v1|731_9|732_4".
std::string measuredKey(const BuildRequest& b) {
  std::string key = b.path;
  for (const auto& [depot, manifest] : b.depots) key += fmt::format("|{}_{}", depot, manifest);
  return key;
}

// Changes whenever a version of the game is stored, removed or half downloaded, or Steam updates
// the live install: what a download would find on disk then differs.
std::string folderSignature(const fs::path& gameDir, const steam::LiveInstall& live) {
  // One entry per real subfolder, holding the modification time of its kept-manifests folder (0.0
  // when it has none); links are skipped, and sorting removes any dependence on directory order,
  // e.g. "v1:5.2/v2:0.0/live:/lib,731_9".
  std::vector<std::string> parts;
  std::error_code ec;
  for (fs::directory_iterator it(gameDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_directory(typeError) || it->is_symlink(typeError)) continue;
    struct stat st {};
    const fs::path kept = it->path() / steam::kKeptManifestsFolder;
    const bool hasKept = ::lstat(kept.c_str(), &st) == 0;
    parts.push_back(fmt::format("{}:{}.{}", it->path().filename().string(), hasKept ? st.st_mtim.tv_sec : 0,
                                hasKept ? st.st_mtim.tv_nsec : 0));
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& p : parts) out += p + "/";
  out += "live:" + live.root.string();
  for (const auto& [depot, manifest] : live.depots) out += fmt::format(",{}_{}", depot, manifest);
  return out;
}

// Keeps the folder of chunk lists within its bounds, the least recently written going first.
void trimChunkLists(const fs::path& folder) {
  struct Entry {
    fs::file_time_type time;
    std::uintmax_t size;
    fs::path path;
  };
  std::vector<Entry> entries;
  std::uintmax_t total = 0;
  std::error_code ec;
  // Entries whose type, size or time cannot be read are left out of both the count and the
  // trimming.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e)) continue;
    const auto size = it->file_size(e);
    const auto time = it->last_write_time(e);
    if (e) continue;
    entries.push_back({time, size, it->path()});
    total += size;
  }
  if (total <= kMaxChunkListsBytes && entries.size() <= kMaxChunkLists) return;
  // Oldest last-write first; removal goes on until the byte total and the file count are both
  // within bounds.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
  std::size_t left = entries.size();
  for (const auto& e : entries) {
    if (total <= kMaxChunkListsBytes && left <= kMaxChunkLists) break;
    std::error_code removeError;
    fs::remove(e.path, removeError);
    total -= e.size;
    --left;
  }
}

}  // namespace

// parts_ is initialised before the body runs, so the worker never sees it unset.
VersionHeaders::VersionHeaders(VersionHeaderParts parts) : parts_(std::move(parts)) {
  worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

VersionHeaders::~VersionHeaders() { Stop(); }

// A second call returns at once, because a joined thread is no longer joinable; the destructor
// relies on this.
void VersionHeaders::Stop() {
  if (!worker_.joinable()) return;
  worker_.request_stop();
  wake_.notify_all();
  worker_.join();
}

// Callers hold mu_. loaded_ is set before reading, so a missing or malformed file is not tried
// again. Duplicate keys keep their first entry, and entries past the caps are dropped.
void VersionHeaders::loadOnce() {
  if (loaded_) return;
  loaded_ = true;
  auto text = readOwn(fs::path(parts_.dataDir) / kBuildHeadersFileName, kMaxHeadersFileBytes);
  if (!text) return;
  const Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  if (auto list = doc.find("manifests"); list != doc.end() && list->is_array()) {
    for (const auto& e : *list) {
      if (!e.is_object() || headers_.size() >= kMaxHeaders) continue;
      auto depot = number(e.value("depot", Json()));
      auto manifest = number(e.value("manifest", Json()));
      auto time = number(e.value("time", Json()));
      auto bytes = number(e.value("bytes", Json()));
      // The depot must fit in 32 bits, since the key keeps it as uint32.
      if (!depot || *depot > UINT32_MAX || !manifest || !time || !bytes) continue;
      const Key key{static_cast<std::uint32_t>(*depot), *manifest};
      if (headers_.emplace(key, Header{*time, *bytes}).second) headerOrder_.push_back(key);
    }
  }
  if (auto list = doc.find("measured"); list != doc.end() && list->is_array()) {
    for (const auto& e : *list) {
      if (!e.is_object() || measured_.size() >= kMaxMeasured) continue;
      auto key = e.find("key");
      auto signature = e.find("signature");
      auto toFetch = number(e.value("toFetch", Json()));
      if (key == e.end() || !key->is_string() || signature == e.end() || !signature->is_string() || !toFetch) continue;
      if (measured_.emplace(key->get<std::string>(), Measured{signature->get<std::string>(), *toFetch}).second) {
        measuredOrder_.push_back(key->get<std::string>());
      }
    }
  }
}

// Both lists are written in insertion order, so a reload restores the same eviction order; the
// replace error handler keeps invalid UTF-8 in keys or signatures from throwing.
base::Result<void> VersionHeaders::save() {
  Json manifests = Json::array();
  for (const Key& key : headerOrder_) {
    const Header& h = headers_.at(key);
    manifests.push_back(Json{{"depot", key.first}, {"manifest", std::to_string(key.second)}, {"time", h.time}, {"bytes", h.bytes}});
  }
  Json measured = Json::array();
  for (const std::string& key : measuredOrder_) {
    const Measured& m = measured_.at(key);
    measured.push_back(Json{{"key", key}, {"signature", m.signature}, {"toFetch", m.toFetch}});
  }
  if (auto made = utils::MakePrivateFolder(parts_.dataDir); !made) return base::fail(std::move(made).error());
  const std::string text =
      Json{{"manifests", manifests}, {"measured", measured}}.dump(1, '\t', false, Json::error_handler_t::replace) + "\n";
  return base::writeFileDurably(fs::path(parts_.dataDir) / kBuildHeadersFileName, text, 0600);
}

// Called with mu_ held. A chunk list is written only once per build, and each new one triggers a
// trim. Returns whether the header is new or changed, so Seen saves only then; an updated entry
// keeps its place in the eviction order.
bool VersionHeaders::remember(std::uint32_t depot, std::uint64_t manifest, const vapormesh::Manifest& m) {
  loadOnce();
  const Key key{depot, manifest};
  const fs::path folder = fs::path(parts_.dataDir) / kBuildManifestsFolder;
  const fs::path list = folder / chunkListName(depot, manifest);
  std::error_code ec;
  if (!fs::exists(list, ec)) {
    std::string bytes;
    if (chunkList(m.Payload).SerializeToString(&bytes) && utils::MakePrivateFolder(folder) &&
        base::writeFileDurably(list, bytes, 0600)) {
      trimChunkLists(folder);
    }
  }
  const Header header{m.Meta.creation_time(), fileBytes(m.Payload)};
  auto [it, added] = headers_.emplace(key, header);
  if (!added) {
    if (it->second.time == header.time && it->second.bytes == header.bytes) return false;
    it->second = header;
    return true;
  }
  headerOrder_.push_back(key);
  // Past kMaxHeaders the key added earliest is dropped, e.g. the 20001st add evicts the first.
  while (headerOrder_.size() > kMaxHeaders) {
    headers_.erase(headerOrder_.front());
    headerOrder_.pop_front();
  }
  return true;
}

void VersionHeaders::Seen(std::uint32_t depot, std::uint64_t manifest, const vapormesh::Manifest& m) {
  base::MutexLock lock(mu_);
  if (remember(depot, manifest, m)) (void)save();
}

bool VersionHeaders::Known() {
  base::MutexLock lock(mu_);
  loadOnce();
  return !headers_.empty();
}

// The result is index-aligned with builds. Example: depots A (time 10, 100 bytes) and B (time 0,
// 50 bytes) give time 10 and bytes 150; with B unknown, time 10 is still set but bytes stay empty.
// toFetch is given only for builds that are not downloaded and have every depot known.
std::vector<BuildFacts> VersionHeaders::Facts(const std::vector<BuildRequest>& builds) {
  std::vector<BuildFacts> out(builds.size());
  base::MutexLock lock(mu_);
  loadOnce();
  if (headers_.empty()) return out;
  for (std::size_t i = 0; i < builds.size(); ++i) {
    const BuildRequest& b = builds[i];
    BuildFacts& f = out[i];
    std::uint64_t bytes = 0;
    bool all = !b.depots.empty();
    for (const auto& depot : b.depots) {
      auto it = headers_.find(depot);
      if (it == headers_.end()) {
        all = false;
        continue;
      }
      // The build is as new as its newest depot.
      if (it->second.time != 0) f.time = std::max(f.time.value_or(0), it->second.time);
      bytes += it->second.bytes;
    }
    if (!all) continue;
    f.bytes = bytes;
    if (b.downloaded) continue;
    if (auto m = measured_.find(measuredKey(b)); m != measured_.end()) f.toFetch = m->second.toFetch;
  }
  return out;
}

void VersionHeaders::Load(std::string gameDir, std::vector<BuildRequest> builds) {
  base::MutexLock lock(mu_);
  // Opened again while it waits: the work already queued covers it.
  if (!queued_.insert(gameDir).second) return;
  queue_.push_back(Job{std::move(gameDir), std::move(builds)});
  wake_.notify_all();
}

void VersionHeaders::WaitIdle() {
  base::MutexLock lock(mu_);
  // Also returns after Stop, because run clears the queue and busy_ and then notifies idle_.
  idle_.wait(mu_, [&]() REQUIRES(mu_) { return queue_.empty() && !busy_; });
}

// mu_ is locked by hand because it is released around work(); the stop-aware wait returns on stop,
// and jobs still queued are dropped.
void VersionHeaders::run(std::stop_token stop) {
  mu_.lock();
  while (true) {
    wake_.wait(mu_, stop, [&]() REQUIRES(mu_) { return !queue_.empty(); });
    if (stop.stop_requested()) break;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    queued_.erase(job.gameDir);
    busy_ = true;
    mu_.unlock();
    const bool changed = work(job, stop);
    // The changed callback runs outside the lock.
    if (changed && parts_.changed && !stop.stop_requested()) parts_.changed();
    mu_.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  busy_ = false;
  queue_.clear();
  queued_.clear();
  idle_.notify_all();
  mu_.unlock();
}

bool VersionHeaders::work(const Job& job, const std::stop_token& stop) {
  struct Ask {
    std::uint32_t app;
    Key key;
    std::string branch;
  };
  std::vector<Ask> asks;
  {
    base::MutexLock lock(mu_);
    loadOnce();
    // taken removes duplicates across builds, so the first build naming a key decides its app and
    // branch; keys already known or refused are not asked again.
    std::set<Key> taken;
    for (const BuildRequest& b : job.builds) {
      for (const Key& key : b.depots) {
        if (headers_.contains(key) || refused_.contains(key) || !taken.insert(key).second) continue;
        asks.push_back({b.app, key, b.branch});
      }
    }
  }
  bool changed = false;
  int fresh = 0;
  // When signed out nothing is fetched, but measuring below still runs.
  const bool signedIn = parts_.session && parts_.session() != 0;
  for (const Ask& ask : signedIn ? asks : std::vector<Ask>{}) {
    std::chrono::steady_clock::time_point at;
    {
      base::MutexLock lock(mu_);
      at = nextFetch_;
    }
    // nextFetch_ is shared across jobs, so the gap holds between jobs too; a stop during the sleep
    // returns what changed so far, without saving.
    if (!base::sleepUntil(stop, at)) return changed;
    auto got = parts_.fetch(ask.app, ask.key.first, ask.key.second, ask.branch);
    bool notice = false;
    {
      base::MutexLock lock(mu_);
      nextFetch_ = std::chrono::steady_clock::now() + parts_.gap;
      if (!got) {
        // No code: a build Steam no longer serves, or not to this account. It just has no date.
        if (got.error().is(base::ErrorKind::kUnavailable)) {
          // refused_ is kept in memory only, so after a restart the key is asked again.
          refused_.insert(ask.key);
          continue;
        }
        // This pushes the next fetch out by limitedWait; the break leaves the remaining asks to a
        // later Load.
        if (got.error().is(base::ErrorKind::kRateLimited)) {
          nextFetch_ = std::chrono::steady_clock::now() + parts_.limitedWait;
        }
        // Signed out, the network, Steam limiting: the rest waits for the next opening.
        break;
      }
      remember(ask.key.first, ask.key.second, *got);
      changed = true;
      // With kNoticeEvery at 8, the 8th, 16th and later new headers save and notify.
      notice = ++fresh % kNoticeEvery == 0;
      if (notice) (void)save();
    }
    if (notice && parts_.changed && !stop.stop_requested()) parts_.changed();
  }
  // Runs even after a break, over whatever headers and chunk lists exist so far.
  if (measure(job)) changed = true;
  if (changed) {
    base::MutexLock lock(mu_);
    (void)save();
  }
  return changed;
}

bool VersionHeaders::measure(const Job& job) {
  std::vector<const BuildRequest*> builds;
  for (const BuildRequest& b : job.builds) {
    if (!b.downloaded && !b.depots.empty()) builds.push_back(&b);
  }
  if (builds.empty()) return false;
  // The live install is looked up for the first remaining build's app only.
  const std::uint32_t app = builds.front()->app;
  const steam::LiveInstall live = parts_.live ? parts_.live(app) : steam::LiveInstall{};
  const std::string signature = folderSignature(job.gameDir, live);
  {
    base::MutexLock lock(mu_);
    // Drops builds that have any depot without a header, and builds already measured under this
    // same signature.
    std::erase_if(builds, [&](const BuildRequest* b) REQUIRES(mu_) {
      for (const Key& key : b->depots) {
        if (!headers_.contains(key)) return true;
      }
      auto m = measured_.find(measuredKey(*b));
      return m != measured_.end() && m->second.signature == signature;
    });
  }
  if (builds.empty()) return false;

  // What a download would find: the game's stored versions and the live install, as the download
  // itself indexes them (the live install's manifests only as kept, never fetched from here).
  steam::LocalSources local = steam::LocalSources::OfStoredVersions(job.gameDir, fs::path());
  for (const auto& [depot, manifest] : live.depots) {
    // The fallback always fails, so only manifests kept on disk feed the live install's tree.
    auto payload = steam::installedManifest(parts_.dataDir, depot, manifest, []() -> base::Result<ContentManifestPayload> {
      return base::fail("not kept");
    });
    if (payload) local.addTree(live.root, *payload, /*linkable=*/false);
  }
  const fs::path folder = fs::path(parts_.dataDir) / kBuildManifestsFolder;
  std::vector<std::pair<std::string, std::uint64_t>> results;
  for (const BuildRequest* b : builds) {
    std::vector<ContentManifestPayload> payloads;
    for (const Key& key : b->depots) {
      auto bytes = readOwn(folder / chunkListName(key.first, key.second), kMaxChunkListBytes);
      ContentManifestPayload payload;
      // Stops at the first missing or unparsable list; the size check below then skips the build.
      if (!bytes || !payload.ParseFromString(*bytes)) break;
      payloads.push_back(std::move(payload));
    }
    // A chunk list gone past the bound: the build's size stays, what it would fetch is not known.
    if (payloads.size() != b->depots.size()) continue;
    std::vector<const ContentManifestPayload*> pointers;
    for (const auto& p : payloads) pointers.push_back(&p);
    results.emplace_back(measuredKey(*b), steam::measureDownload(pointers, b->path, local).toFetch);
  }
  bool changed = false;
  base::MutexLock lock(mu_);
  for (auto& [key, toFetch] : results) {
    // The signature is always replaced, but changed is true only for a new entry or a different
    // byte count.
    auto [it, added] = measured_.try_emplace(key, Measured{signature, toFetch});
    if (added) {
      measuredOrder_.push_back(key);
      changed = true;
    } else {
      changed = changed || it->second.toFetch != toFetch;
      it->second = Measured{signature, toFetch};
    }
  }
  while (measuredOrder_.size() > kMaxMeasured) {
    measured_.erase(measuredOrder_.front());
    measuredOrder_.pop_front();
  }
  // The new signatures too, so that an unchanged folder is not measured again after a restart.
  if (!results.empty()) (void)save();
  return changed;
}

}  // namespace app
