#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.h"
#include "base/file_io.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/syserror.h"
#include "steam/download_names.h"
#include "steam/download_rate.h"
#include "steam/kept_manifests.h"
#include "steam/local_sources.h"
#include "steam/partial_file.h"
#include "steam/session.h"
#include "utils/paths.h"
#include "vapormesh/content_jobs.h"
#include "vapormesh/cryptoutil/base64.h"
#include "vapormesh/cryptoutil/cryptoutil.h"

namespace steam {

namespace fs = std::filesystem;
using base::Error;
using base::fail;
using base::failf;
using base::Result;

namespace {

// Files fetched at once. A small file is one request, mostly waiting on the network: on a link with
// latency the files in flight set the rate of a depot of many small files.
constexpr int kFileWorkers = 32;
// Chunk requests open at once over a depot's files, about: shared among the files in flight, so
// that a depot of a few large files (which would leave most workers idle) gets more chunks of each
// in flight, up to the content settings' maxChunksPerFile.
constexpr int kChunkRequests = 80;
constexpr int kFileTries = 3;
constexpr std::size_t kCommitFiles = 128;
// Files that may wait for their batch: enough that a slow sync rarely holds up the workers. The
// sync covers the whole file system, so other writers on it can make one take seconds, while the
// workers make about 1,000 small files a second.
constexpr std::size_t kCommitWaiting = 4096;
constexpr std::uint64_t kCommitBytes = 256ull << 20;
constexpr std::chrono::milliseconds kCommitWait{250};
constexpr std::uint32_t kFolderFlag = 0x40;
// Steam marks the programs of Linux and macOS depots; without the bit a native game cannot start.
constexpr std::uint32_t kExecutableFlag = 0x20;
constexpr std::int64_t kEmitIntervalMs = 100;
constexpr char kProgressEvent[] = "download-progress";
constexpr char kVerifyEvent[] = "verify-progress";
constexpr char kVerifyDoneEvent[] = "verify-done";

// Several downloads and checks run at once: an event names its version folder
// (<install folder>/<folderName>/<versionName>), so the page can show it on that version's card.
void addVersionKeys(nlohmann::json& event, const fs::path& versionDir) {
  const fs::path dir = versionDir.filename().empty() ? versionDir.parent_path() : versionDir;
  event["folderName"] = dir.parent_path().filename().string();
  event["versionName"] = dir.filename().string();
}

nlohmann::json verifyEvent(const fs::path& versionDir, const std::string& name, std::uint64_t done,
                           std::uint64_t total) {
  nlohmann::json event = {{"filename", name},
                          {"progress", total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total)},
                          {"bytesDone", done},
                          {"bytesTotal", total}};
  addVersionKeys(event, versionDir);
  return event;
}

// A file of this size already sits at path: an earlier call finished it (files only ever appear
// there complete).
bool completeFileAt(const fs::path& path, std::uint64_t size) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  auto present = fs::file_size(path, ec);
  return !ec && present == size;
}

// A download killed midway leaves its temporary file beside the target; once a call has every file
// in place, what is left under such a name (and is not itself a file of the manifests) is cleared.
void removeLeftoverParts(const fs::path& destination, const std::unordered_set<std::string>& manifestPaths) {
  std::error_code ec;
  fs::recursive_directory_iterator it(destination, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!vapormesh::IsPartialFileName(it->path().filename().native())) continue;
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
    if (manifestPaths.contains(it->path().lexically_relative(destination).generic_string())) continue;
    std::error_code removeError;
    fs::remove(it->path(), removeError);
  }
}

// Unfinished files of a repair, and records half written, left by a step that was killed: nothing
// resumes from them.
void removeUnfinishedFiles(const fs::path& versionDir, bool keepPartials = false) {
  std::error_code ec;
  fs::recursive_directory_iterator it(versionDir, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!base::isUnfinishedFileName(name)) continue;
    if (keepPartials && base::isTempFileName(name, vapormesh::kPartialFilePrefix)) continue;
    std::error_code typeError;
    if (it->is_symlink(typeError) || !it->is_regular_file(typeError)) continue;
    std::error_code removeError;
    fs::remove(it->path(), removeError);
  }
}

// The destinations of the calls running in this process. Two calls into one folder (or one inside
// the other) would delete each other's temporary files and race on the same names. Each claim also
// carries the call's stop.
class DestinationClaim {
 public:
  static std::optional<DestinationClaim> Take(const fs::path& destination) {
    fs::path key = keyOf(destination);
    Registry& r = registry();
    base::MutexLock lock(r.mutex);
    for (const Entry& other : r.claimed) {
      const bool overlaps = base::isSameOrInside(key.native(), other.key.native()) ||
                            base::isSameOrInside(other.key.native(), key.native());
      if (overlaps) return std::nullopt;
    }
    r.claimed.push_back({key, std::stop_source()});
    return DestinationClaim(std::move(key), r.claimed.back().stop.get_token());
  }
  // False when no call runs into exactly that folder.
  static bool Cancel(const fs::path& destination) {
    const fs::path key = keyOf(destination);
    Registry& r = registry();
    base::MutexLock lock(r.mutex);
    for (Entry& entry : r.claimed) {
      if (entry.key != key) continue;
      entry.stop.request_stop();
      return true;
    }
    return false;
  }
  DestinationClaim(DestinationClaim&& other) noexcept
      : key_(std::exchange(other.key_, {})), stop_(std::move(other.stop_)) {}
  DestinationClaim& operator=(DestinationClaim&&) = delete;
  ~DestinationClaim() {
    if (key_.empty()) return;
    Registry& r = registry();
    base::MutexLock lock(r.mutex);
    auto& all = r.claimed;
    all.erase(std::find_if(all.begin(), all.end(), [&](const Entry& e) { return e.key == key_; }));
  }
  const std::stop_token& stop() const { return stop_; }

 private:
  struct Entry {
    fs::path key;
    std::stop_source stop;
  };
  DestinationClaim(fs::path key, std::stop_token stop) : key_(std::move(key)), stop_(std::move(stop)) {}
  static fs::path keyOf(const fs::path& destination) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(destination, ec), ec);
    if (ec || key.empty()) key = fs::absolute(destination, ec);
    return base::cleanPath(key.string());
  }
  struct Registry {
    base::Mutex mutex;
    std::vector<Entry> claimed GUARDED_BY(mutex);
  };
  static Registry& registry() {
    static Registry r;
    return r;
  }

  fs::path key_;
  std::stop_token stop_;
};

// Downloaded files waiting to take their names. A file may take its name only once its bytes are on
// disk (resume trusts any file of the right size), but one fsync per file costs more than the rest of
// a small file's download: one syncfs for every batch makes many files durable at once, while the
// download workers go on filling the next batch.
class CommitQueue {
 public:
  struct Item {
    base::TempFile file;  // closed: a waiting file holds no descriptor
    fs::path path;
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t counted = 0;  // of size, already in the done bytes (as its chunks were written)
    mode_t mode = 0644;
    int chunks = 0;  // of its mapping
  };

  // A batch is due once it holds maxFiles or maxBytes, or its first file has waited maxWait; while
  // one is synced, up to waiting files may queue for the next.
  CommitQueue(std::size_t maxFiles, std::uint64_t maxBytes, std::chrono::milliseconds maxWait,
              std::size_t waiting)
      : maxFiles_(maxFiles), maxBytes_(maxBytes), maxWait_(maxWait), waiting_(std::max(waiting, maxFiles)) {}

  // Waits for room; false once the queue is closed (the item is dropped, its file removed).
  bool push(Item item) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    room_.wait(mutex_, [&]() REQUIRES(mutex_) { return closed_ || items_.size() < waiting_; });
    if (closed_) return false;
    const bool first = items_.empty();
    if (first) firstAt_ = std::chrono::steady_clock::now();
    bytes_ += item.size;
    items_.push_back(std::move(item));
    // The first starts the batch's clock; a full batch is due at once.
    if (first || items_.size() >= maxFiles_ || bytes_ >= maxBytes_) ready_.notify_one();
    return true;
  }

  // Everything waiting, once a batch is due; empty once the queue is closed and drained.
  std::vector<Item> takeBatch() EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    ready_.wait(mutex_, [&]() REQUIRES(mutex_) { return closed_ || !items_.empty(); });
    ready_.wait_until(mutex_, firstAt_ + maxWait_, [&]() REQUIRES(mutex_) {
      return closed_ || items_.size() >= maxFiles_ || bytes_ >= maxBytes_;
    });
    std::vector<Item> batch;
    batch.reserve(items_.size());
    for (Item& item : items_) batch.push_back(std::move(item));
    items_.clear();
    bytes_ = 0;
    room_.notify_all();
    return batch;
  }

  void close() EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    closed_ = true;
    room_.notify_all();
    ready_.notify_all();
  }

 private:
  const std::size_t maxFiles_;
  const std::uint64_t maxBytes_;
  const std::chrono::milliseconds maxWait_;
  const std::size_t waiting_;
  base::Mutex mutex_;
  base::CondVar room_;
  base::CondVar ready_;
  std::vector<Item> items_ GUARDED_BY(mutex_);
  std::uint64_t bytes_ GUARDED_BY(mutex_) = 0;
  std::chrono::steady_clock::time_point firstAt_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

// The first error of a depot's workers; later ones are dropped.
class FirstError {
 public:
  void record(Error error) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    if (!error_) error_ = std::move(error);
  }
  bool recorded() const EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    return error_.has_value();
  }
  std::optional<Error> take() EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    return std::exchange(error_, std::nullopt);
  }

 private:
  mutable base::Mutex mutex_;
  std::optional<Error> error_ GUARDED_BY(mutex_);
};

// The speed sent with progress events, which any worker may send.
class SharedRate {
 public:
  double add(std::int64_t atMs, std::uint64_t bytes) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    return rate_.add(atMs, bytes);
  }

 private:
  base::Mutex mutex_;
  RateMeter rate_ GUARDED_BY(mutex_);
};

// Gives path the file twin as a further name: linked under a temporary name beside it, then
// renamed over it, so that path never names a half-made file. False when it cannot be linked.
bool linkInPlace(const fs::path& twin, const fs::path& path) {
  static std::atomic<std::uint32_t> counter{0};
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uint32_t n = counter++ ^ (static_cast<std::uint32_t>(::getpid()) << 12);
  std::string name(vapormesh::kPartialFilePrefix);
  for (int i = 0; i < 6; ++i, n /= 36) name.push_back(kDigits[n % 36]);
  const fs::path temp = path.parent_path() / name;
  if (::link(twin.c_str(), temp.c_str()) != 0) return false;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

base::Error alreadyRunning(const fs::path& destination) {
  return base::Error(base::ErrorKind::kBusy, fmt::format("a download into {} is already running", destination.string()));
}

std::int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The payload with its file names in plain form; a name that does not decrypt stays as stored.
Result<ContentManifestPayload> plainNames(const vapormesh::Manifest& manifest, const std::vector<std::uint8_t>& key) {
  ContentManifestPayload payload = manifest.Payload;
  if (!manifest.Meta.filenames_encrypted()) return payload;
  auto cipher = vapormesh::cryptoutil::NewAESCipher(key);
  if (!cipher) return failf("failed to init aes cipher: {}", cipher.error());
  for (auto& mapping : *payload.mutable_mappings()) {
    if (auto plain = decryptFilename(*cipher, mapping.filename())) mapping.set_filename(std::move(*plain));
  }
  return payload;
}

// A depot that names a file the program keeps for itself is refused before anything is written.
Result<void> checkDepotNames(std::uint32_t depot, const vapormesh::Manifest& manifest, const std::vector<std::uint8_t>& key) {
  auto payload = plainNames(manifest, key);
  if (!payload) return {};  // a key that does not work fails this depot's download in its turn
  for (const auto& mapping : payload->mappings()) {
    auto relative = relativeFilePath(mapping.filename());
    if (relative && isBookkeepingPath(*relative)) {
      return fail(base::ErrorKind::kRefused,
                  fmt::format("depot {} has a file named {}, a name the program keeps for its own records", depot,
                              relative->generic_string()));
    }
  }
  return {};
}

}  // namespace

Result<std::string> decryptFilename(const vapormesh::cryptoutil::BlockCipher& cipher,
                                    const std::string& stored) {
  auto decoded = vapormesh::cryptoutil::decodeBase64(stored);
  if (!decoded) return failf("failed decode {}: {}", stored, decoded.error());
  auto plain = vapormesh::cryptoutil::SymmetricDecrypt(cipher, *decoded);
  if (!plain) return failf("failed decrypt {}: {}", stored, plain.error());
  // Names end in a zero byte; one that decrypts to nothing keeps its stored form.
  if (plain->empty()) return stored;
  return std::string(plain->begin(), plain->end() - 1);
}

Result<fs::path> relativeFilePath(const std::string& name) {
  std::string converted = name;
  for (char& c : converted) {
    if (c == '\\') c = '/';
  }
  if (converted.find('\0') != std::string::npos) return fail("name contains a NUL byte");
  if (converted.empty()) return fail("name is empty");
  fs::path path(converted);
  if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) {
    return fail("name is absolute");
  }
  for (const auto& part : path) {
    if (part == "..") return fail("name leaves the destination");
  }
  return path;
}

bool isBookkeepingPath(const fs::path& relative) {
  auto it = relative.begin();
  if (it == relative.end()) return false;
  const std::string first = it->string();
  if (first == kKeptManifestsFolder) return true;
  if (std::next(it) == relative.end() && (first == kNeedsRepairName || first == kDownloadMarkerName)) return true;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.starts_with(vapormesh::kPartialFilePrefix) || base::isUnfinishedFileName(name)) return true;
  }
  return false;
}

struct Client::DepotJob {
  std::uint32_t depotId = 0;
  std::uint64_t manifestId = 0;
  std::vector<std::uint8_t> key;
  vapormesh::Manifest manifest;
};

void Client::SetManifestSeen(ManifestSeen seen) {
  base::MutexLock lock(seenMutex_);
  seen_ = std::move(seen);
}

Result<vapormesh::Manifest> Client::getManifest(std::uint32_t app, std::uint32_t depot, std::uint64_t manifest,
                                                const std::string& branch, const std::optional<std::string>& passwordHash) {
  auto got = vapormesh::GetManifest(steamClient(), content_, app, depot, manifest, branch, passwordHash);
  if (got) {
    base::MutexLock lock(seenMutex_);
    if (seen_) seen_(depot, manifest, *got);
  }
  return got;
}

Result<vapormesh::Manifest> Client::FetchManifest(std::uint32_t app, std::uint32_t depot, std::uint64_t manifest,
                                                  const DownloadBranch& branch) {
  noteDepotApp(depot, app);
  return getManifest(app, depot, manifest, branch.name, branch.passwordHash);
}

// The live install's tree for each of the call's depots that it has installed.
void Client::addLiveInstall(LocalSources& local, std::uint32_t app, const std::vector<DepotJob>& jobs,
                            const LiveInstall& live, const std::stop_token& stop) {
  if (live.root.empty()) return;
  for (const DepotJob& job : jobs) {
    const auto installed = live.depots.find(job.depotId);
    if (installed == live.depots.end() || stop.stop_requested()) continue;
    auto payload = installedManifest(settings().credentials.dataDir, job.depotId, installed->second,
                                     [&]() -> Result<ContentManifestPayload> {
                                       if (installed->second == job.manifestId) return plainNames(job.manifest, job.key);
                                       auto got = getManifest(app, job.depotId, installed->second, "public", std::nullopt);
                                       if (!got) return fail(std::move(got).error());
                                       return plainNames(*got, job.key);
                                     });
    // The live install only ever saves fetching; without its manifest the download goes on.
    if (!payload) {
      debugLog(fmt::format("Warning: no installed manifest {} of depot {}: {}", installed->second, job.depotId,
                           payload.error().text()));
      continue;
    }
    local.addTree(live.root, *payload, /*linkable=*/false);
  }
}

Result<void> Client::DownloadDepots(std::uint32_t app, const std::vector<std::uint32_t>& depots,
                                    const std::vector<std::uint64_t>& manifests,
                                    const fs::path& destination, const LiveInstall& live,
                                    const DownloadWatch& watch, const DownloadBranch& branch) {
  if (depots.size() != manifests.size()) return fail("mismatched depot and manifest counts");
  auto claim = DestinationClaim::Take(destination);
  if (!claim) return fail(alreadyRunning(destination));
  const std::stop_token& stop = claim->stop();
  // Called at once when the caller's stop came before the claim.
  std::stop_callback callerStop(watch.stop, [&destination] { (void)DestinationClaim::Cancel(destination); });
  try {
    debugLog(fmt::format("Downloading App {}, Depots [{}], Manifests [{}] to {}", app, fmt::join(depots, " "),
                         fmt::join(manifests, " "), destination.string()));
    if (branch.name != "public") debugLog(fmt::format("Request codes for branch {}", branch.name));

    // Every key and manifest first: a refusal leaves the disk untouched.
    std::vector<DepotJob> jobs;
    std::uint64_t totalBytes = 0;
    for (std::size_t i = 0; i < depots.size(); ++i) {
      if (stop.stop_requested()) return fail(base::ErrorKind::kCancelled, kDownloadCancelled);
      const std::uint32_t depot = depots[i];
      debugLog(fmt::format("Fetching Key and Manifest for Depot {}...", depot));
      noteDepotApp(depot, app);
      auto key = vapormesh::GetDepotDecryptionKey(steamClient(), app, depot);
      if (!key) return failf("failed to get decryption key for depot {}: {}", depot, key.error());
      auto manifest = getManifest(app, depot, manifests[i], branch.name, branch.passwordHash);
      if (!manifest) {
        // Steam's own words stay in debug.log; the player gets what they can act on.
        debugLog(fmt::format("failed to get manifest for depot {}: {}", depot, manifest.error().text()));
        if (manifest.error().is(base::ErrorKind::kUnavailable)) {
          return failf(base::ErrorKind::kUnavailable, "failed to get manifest for depot {}: {}", depot, kBuildUnavailable);
        }
        return failf("failed to get manifest for depot {}: {}", depot, manifest.error());
      }
      for (const auto& mapping : manifest->Payload.mappings()) totalBytes += mapping.size();
      jobs.push_back(DepotJob{depot, manifests[i], std::move(*key), std::move(*manifest)});
    }
    if (stop.stop_requested()) return fail(base::ErrorKind::kCancelled, kDownloadCancelled);
    for (const DepotJob& job : jobs) {
      if (auto ok = checkDepotNames(job.depotId, job.manifest, job.key); !ok) return ok;
    }

    LocalSources local = LocalSources::OfStoredVersions(destination.parent_path(), destination);
    addLiveInstall(local, app, jobs, live, stop);
    if (!local.empty()) {
      debugLog(fmt::format("Indexed {} chunks of stored versions", local.chunkCount()));
    }
    {
      // Before the first byte: a disk that fills part-way fails late and leaves the rest in doubt.
      std::vector<ContentManifestPayload> plain;
      for (const DepotJob& job : jobs) {
        auto names = plainNames(job.manifest, job.key);
        plain.push_back(names ? std::move(*names) : job.manifest.Payload);
      }
      std::vector<const ContentManifestPayload*> payloads;
      for (const auto& p : plain) payloads.push_back(&p);
      const DownloadSize size = measureDownload(payloads, destination, local);
      if (watch.sized) watch.sized(size);
      if (auto fits = checkSpace(size, destination, settings().freeSpace, settings().spaceMargin); !fits) {
        debugLog(fits.error().text());
        return fits;
      }
    }

    if (auto made = utils::MakeFolders(destination); !made) {
      return failf("failed to create destination folder: {}", made.error());
    }
    // Another process downloading into the same folder holds this lock. The descriptor also names
    // the file system that is synced before success.
    base::UniqueFd folderFd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folderFd) {
      return failf("failed to create destination folder: {}", base::sysError(errno));
    }
    if (::flock(folderFd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return fail(alreadyRunning(destination));
      return failf("failed to lock {}: {}", destination.string(), base::sysError(errno));
    }
    // Resume records half written when an earlier try was killed (the partial files themselves resume).
    removeUnfinishedFiles(destination, /*keepPartials=*/true);
    // Chunk buffers and decoder states, reused by every file of this call.
    vapormesh::ChunkWorkspaces workspaces;

    // Bytes of the call's files on disk (found complete, or written chunk by chunk), and the bytes
    // this call fetched, which the speed is measured on (files found complete move no bytes).
    std::atomic<std::uint64_t> doneBytes{0};
    std::atomic<std::uint64_t> fetchedBytes{0};
    // Of the done bytes, those taken from files already on disk instead of the network.
    std::atomic<std::uint64_t> reusedBytes{0};
    SharedRate rate;
    rate.add(unixMillis(settings().now()), 0);
    auto progress = [&](std::uint64_t done) {
      return totalBytes == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(totalBytes);
    };
    auto sendProgress = [&](const std::string& name, std::int64_t now, std::uint64_t done) {
      const double perSecond = rate.add(now, fetchedBytes.load());
      try {
        nlohmann::json event = {{"filename", name},
                                {"progress", progress(done)},
                                {"bytesDone", done},
                                {"bytesTotal", totalBytes},
                                {"bytesReused", reusedBytes.load()},
                                {"bytesPerSecond", perSecond},
                                {"rateLimit", DownloadRateLimit()}};
        addVersionKeys(event, destination);
        emit(kProgressEvent, event);
        if (watch.progressed) watch.progressed(done, totalBytes);
      } catch (const std::exception& e) {
        // The page's trouble with one event is not the download's.
        debugLog(fmt::format("Warning: progress event not sent: {}", e.what()));
      }
    };
    // One event per interval across this call's workers: whoever swaps lastEmit sends it. Another
    // call has its own, so that two downloads each report on time.
    std::atomic<std::int64_t> lastEmit{0};
    auto report = [&](const std::string& name) {
      if (!context() && !watch.progressed) return;
      const std::int64_t now = unixMillis(settings().now());
      std::int64_t last = lastEmit.load();
      if (now - last > kEmitIntervalMs && lastEmit.compare_exchange_strong(last, now)) {
        sendProgress(name, now, doneBytes.load());
      }
    };

    std::unordered_set<std::string> foldersReady;
    std::unordered_set<std::string> manifestPaths;
    // What the version keeps of each manifest: the names in plain form.
    std::vector<KeptManifest> kept;
    for (const DepotJob& job : jobs) {
      if (stop.stop_requested()) return fail(base::ErrorKind::kCancelled, kDownloadCancelled);
      const auto& mappings = job.manifest.Payload.mappings();
      const bool encrypted = job.manifest.Meta.filenames_encrypted();
      std::optional<vapormesh::cryptoutil::BlockCipher> cipher;
      if (encrypted) {
        auto made = vapormesh::cryptoutil::NewAESCipher(job.key);
        if (!made) return failf("failed to init aes cipher: {}", made.error());
        cipher = std::move(*made);
      }

      debugLog(fmt::format("Pre-creating directories for Depot {}...", job.depotId));
      // Folders this pass made: nothing of this call's manifests is in them yet, so their files
      // need neither the resume check nor the folder check (a stat each, costly for small files).
      std::unordered_set<std::string> madeFolders;
      KeptManifest& keep = kept.emplace_back();
      keep.depotId = job.depotId;
      keep.manifestId = job.manifestId;
      keep.payload = job.manifest.Payload;
      // A name the manifest lists twice is written once (two workers would race on one file).
      std::vector<char> listedBefore(static_cast<std::size_t>(mappings.size()), 0);
      std::unordered_set<std::string> namesOfDepot;
      for (int m = 0; m < mappings.size(); ++m) {
        const auto& mapping = mappings.Get(m);
        std::string name = mapping.filename();
        if (encrypted) {
          if (auto plain = decryptFilename(*cipher, name)) name = std::move(*plain);
          keep.payload.mutable_mappings(m)->set_filename(name);
        }
        auto relative = relativeFilePath(name);
        if (!relative) continue;
        const bool folder = (mapping.flags() & kFolderFlag) != 0;
        if (!folder) {
          manifestPaths.insert(relative->generic_string());
          if (!namesOfDepot.insert(relative->generic_string()).second) listedBefore[static_cast<std::size_t>(m)] = 1;
        }
        // Many files share a folder: each folder costs its syscalls once per call, and one that
        // exists (a resumed download) only a status query.
        const fs::path path = destination / (folder ? *relative : relative->parent_path());
        if (!foldersReady.insert(path.native()).second) continue;
        std::error_code ec;
        if (!fs::is_directory(path, ec) && utils::MakeFolders(path)) madeFolders.insert(path.native());
      }

      PartialFiles partials(settings().partialRecordEvery);
      std::atomic<int> next{0};
      CommitQueue commits(kCommitFiles, kCommitBytes, kCommitWait, kCommitWaiting);
      FirstError firstError;
      auto record = [&](Error error) { firstError.record(std::move(error)); };
      auto stopped = [&] { return stop.stop_requested() || firstError.recorded(); };

      // One file; an error is what the worker records.
      // Files not yet started, this one among them, share the chunk requests with the files in flight.
      auto chunksFor = [&](int index) {
        const int active = std::clamp(mappings.size() - index, 1, kFileWorkers);
        return std::clamp(kChunkRequests / active, 1, std::max(content_.settings().maxChunksPerFile, 1));
      };
      auto fetchFile = [&](const ContentManifestPayload::FileMapping& mapping, int index) -> Result<void> {
        std::string name = mapping.filename();
        if (encrypted) {
          auto plain = decryptFilename(*cipher, name);
          if (!plain) return fail(std::move(plain).error());
          name = std::move(*plain);
        }
        if ((mapping.flags() & kFolderFlag) != 0) return {};
        auto relative = relativeFilePath(name);
        if (!relative) return failf("failed write {}: {}", name, relative.error());
        const fs::path path = destination / *relative;
        if (!madeFolders.contains(path.parent_path().native())) {
          if (completeFileAt(path, mapping.size())) {
            doneBytes += mapping.size();
            return {};
          }
          std::error_code ec;
          if (!fs::is_directory(path.parent_path(), ec)) {
            return failf("failed write {}: folder {} is missing", name, path.parent_path().string());
          }
        }

        // A damaged manifest would give a damaged file that counts as complete; no try can mend it.
        if (!vapormesh::ChunksFit(mapping)) return failf("chunks of {} do not fit its size", name);

        // The same content stored in another version is linked, not written again.
        if (mapping.size() > 0 && mapping.has_sha_content()) {
          if (auto twin = local.wholeFile(mapping.size(), mapping.sha_content()); twin && linkInPlace(*twin, path)) {
            doneBytes += mapping.size();
            reusedBytes += mapping.size();
            report(name);
            return {};
          }
        }

        // Progress moves with every chunk written; a failed try takes its bytes back.
        std::atomic<std::uint64_t> tryBytes{0};
        std::atomic<std::uint64_t> tryReused{0};
        vapormesh::FileDownloadControl control;
        control.stop = stop;
        control.chunksInFlight = chunksFor(index);
        control.chunkWritten = [&](std::uint64_t bytes) {
          tryBytes += bytes;
          doneBytes += bytes;
          fetchedBytes += bytes;
          report(name);
        };
        if (!local.empty()) {
          control.candidates = [&local](const ContentManifestPayload::FileMapping::ChunkData& chunk) {
            return local.candidates(chunk.sha());
          };
          control.chunkReused = [&](std::uint64_t bytes) {
            tryBytes += bytes;
            tryReused += bytes;
            doneBytes += bytes;
            reusedBytes += bytes;
            report(name);
          };
        }
        // A large file cut part-way (by a stop, a failure or a kill) continues where it was.
        std::unique_ptr<PartialFile> partial;
        // Any file a stop left whole under its partial name (it waited for its batch) too.
        if ((mapping.size() >= settings().resumableFrom && mapping.chunks_size() > 1) ||
            (mapping.chunks_size() > 0 && !madeFolders.contains(path.parent_path().native()) &&
             PartialFile::recordedAt(path))) {
          partial = partials.take(path, mapping.size(), mapping.chunks_size());
        }
        if (partial) {
          control.partial = partial->path();
          control.written = [&partial](int index) { return partial->written(index); };
          control.chunkStored = [&](int index) { partial->stored(index, mapping.chunks(index).cb_original()); };
          control.chunkKept = [&](std::uint64_t bytes) {
            tryBytes += bytes;
            doneBytes += bytes;
            report(name);
          };
        }
        Result<base::TempFile> file = fail("not tried");
        int limitedWaits = 0;
        for (int attempt = 1; attempt <= kFileTries; ++attempt) {
          tryBytes = 0;
          tryReused = 0;
          file = content_.DownloadFile(job.depotId, job.key, mapping, path, &workspaces, &control);
          if (file) break;
          doneBytes -= tryBytes.load();
          reusedBytes -= tryReused.load();
          if (stop.stop_requested()) {
            if (partial) partial->recordAtStop();
            return fail(base::ErrorKind::kCancelled, kDownloadCancelled);
          }
          if (partial) partial->record();
          auto wait = attempt * settings().retryDelay;
          // Steam asks for patience, not another try: back off and go on on the same connection.
          if (file.error().is(base::ErrorKind::kRateLimited) && limitedWaits < settings().rateLimitWaits) {
            wait = std::min(settings().rateLimitWait * (1 << std::min(limitedWaits, 16)), settings().rateLimitWaitMax);
            ++limitedWaits;
            --attempt;
            debugLog(fmt::format("{}: {}", name, file.error().text()));
            // Said in whole seconds, rounded up: "waiting 0 s" would read as no wait.
            const auto seconds = (std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 999) / 1000;
            nlohmann::json waiting = {{"folder", destination.string()},
                                      {"seconds", seconds},
                                      {"text", fmt::format("Steam is limiting requests: waiting {} s", seconds)}};
            addVersionKeys(waiting, destination);
            emit("download-waiting", waiting);
          }
          (void)base::sleepFor(stop, wait);
        }
        if (!file) return failf("failed download {}: {}", name, file.error());
        if (auto closed = file->Close((mapping.flags() & kExecutableFlag) != 0 ? 0755 : 0644); !closed) {
          return failf("failed write {}: {}", name, closed.error());
        }
        // Closed only after an error or a stop, which end the call anyway.
        (void)commits.push({std::move(*file), path, std::move(name), mapping.size(), tryBytes.load(),
                            (mapping.flags() & kExecutableFlag) != 0 ? 0755u : 0644u, mapping.chunks_size()});
        return {};
      };

      // A committed file counts as done. Its bytes were synced with its batch; its name is synced
      // with the next batch or the call's last sync.
      auto commitFile = [&](CommitQueue::Item& item) -> Result<void> {
        if (auto committed = item.file.Commit(item.path, item.mode, base::Durability::kDeferred); !committed) {
          return failf("failed write {}: {}", item.name, committed.error());
        }
        doneBytes += item.size - item.counted;  // ranges no chunk covers, and empty files
        report(item.name);
        return {};
      };
      auto syncBatch = [&](const std::vector<CommitQueue::Item>& batch) -> int {
        if (!settings().syncBatch) return ::syncfs(folderFd.get()) == 0 ? 0 : errno;
        std::vector<fs::path> targets;
        targets.reserve(batch.size());
        for (const CommitQueue::Item& item : batch) targets.push_back(item.path);
        return settings().syncBatch(folderFd.get(), targets);
      };
      // Files downloaded before an error are still committed: they are whole, and a later call
      // keeps them. After a stop the waiting ones do not wait for a sync: they are parked as partial
      // files that the next call keeps (chunk by chunk, each checked) instead of fetching them again.
      auto committer = [&] {
        for (auto batch = commits.takeBatch(); !batch.empty(); batch = commits.takeBatch()) {
          if (stop.stop_requested()) {
            for (CommitQueue::Item& item : batch) partials.park(std::move(item.file), item.path, item.size, item.chunks);
            continue;
          }
          if (const int cause = syncBatch(batch); cause != 0) {
            record(Error(base::errnoKind(cause), fmt::format("failed write {}: {}", batch.front().name, base::sysErrorText(cause))));
            continue;  // the batch's files go with it
          }
          for (CommitQueue::Item& item : batch) {
            try {
              if (auto done = commitFile(item); !done) record(std::move(done).error());
            } catch (const std::exception& e) {
              record(Error(fmt::format("failed write {}: {}", item.name, e.what())));
            }
          }
        }
      };
      auto worker = [&] {
        try {
          while (!stopped()) {
            const int i = next++;
            if (i >= mappings.size()) return;
            try {
              if (listedBefore[static_cast<std::size_t>(i)]) {
                doneBytes += mappings.Get(i).size();
                continue;
              }
              if (auto done = fetchFile(mappings.Get(i), i); !done) record(std::move(done).error());
            } catch (const std::exception& e) {
              record(Error(fmt::format("failed download {}: {}", mappings.Get(i).filename(), e.what())));
            }
          }
        } catch (const std::exception& e) {
          record(Error(fmt::format("file worker failed: {}", e.what())));
        }
      };
      {
        std::jthread committing;
        try {
          committing = std::jthread(committer);
        } catch (const std::exception& e) {
          record(Error(fmt::format("failed to start file workers: {}", e.what())));
          commits.close();  // without it the workers would wait for room for ever
        }
        {
          std::vector<std::jthread> workers;
          try {
            workers.reserve(kFileWorkers);
            for (int w = 0; w < kFileWorkers; ++w) workers.emplace_back(worker);
          } catch (const std::exception& e) {
            // The workers already started see the error and end; the vector joins them.
            record(Error(fmt::format("failed to start file workers: {}", e.what())));
          }
        }
        commits.close();
      }
      // Asked to stop, the call says so whatever the workers met on their way out.
      if (stop.stop_requested()) {
        debugLog("Download cancelled.");
        return fail(base::ErrorKind::kCancelled, kDownloadCancelled);
      }
      if (auto error = firstError.take()) return fail(std::move(*error));
    }

    removeLeftoverParts(destination, manifestPaths);
    // Before the caller marks the version complete: a complete version always has its manifests.
    if (auto keptDone = keepManifests(destination, kept); !keptDone) return keptDone;
    // Every file's bytes were synced before it took its name, but not the last names: without this,
    // a power cut after success (and after the caller's completion marker) could drop them.
    if (::syncfs(folderFd.get()) != 0) {
      return failf("failed to sync {}: {}", destination.string(), base::sysError(errno));
    }
    if (context()) {
      sendProgress("Done!", unixMillis(settings().now()), totalBytes);
    } else if (watch.progressed) {
      watch.progressed(totalBytes, totalBytes);
    }
    debugLog("Multi-Depot Download Complete!");
    return {};
  } catch (const std::exception& e) {
    return failf("download failed: {}", e.what());
  }
}

void Client::sendVerifyProgress(const fs::path& versionDir, const std::string& name, std::uint64_t done,
                                std::uint64_t total) const {
  try {
    emit(kVerifyEvent, verifyEvent(versionDir, name, done, total));
  } catch (const std::exception& e) {
    debugLog(fmt::format("Warning: progress event not sent: {}", e.what()));
  }
}

void Client::sendVerifyDone(const fs::path& versionDir, std::uint64_t total) const {
  try {
    nlohmann::json event = {{"bytesTotal", total}};
    addVersionKeys(event, versionDir);
    emit(kVerifyDoneEvent, event);
  } catch (const std::exception& e) {
    debugLog(fmt::format("Warning: progress event not sent: {}", e.what()));
  }
}

Result<VerifyReport> Client::checkVersion(const fs::path& versionDir, const std::vector<KeptManifest>& kept,
                                          const std::stop_token& stop) {
  return verifyFiles(
      versionDir, kept,
      [&](const std::string& name, std::uint64_t done, std::uint64_t all) {
        if (!context()) return;
        const std::int64_t now = unixMillis(settings().now());
        std::int64_t last = lastVerifyEmit_.load();
        if (now - last > kEmitIntervalMs && lastVerifyEmit_.compare_exchange_strong(last, now)) {
          sendVerifyProgress(versionDir, name, done, all);
        }
      },
      stop);
}

Result<VerifyReport> Client::VerifyVersion(const fs::path& versionDir) {
  auto claim = DestinationClaim::Take(versionDir);
  if (!claim) return fail(alreadyRunning(versionDir));
  try {
    auto kept = readKeptManifests(versionDir);
    if (!kept) return fail(std::move(kept).error());
    if (kept->empty()) return failf("{} keeps no manifests to check it against", versionDir.string());
    std::uint64_t total = 0;
    auto report = checkVersion(versionDir, *kept, claim->stop());
    if (!report) return fail(std::move(report).error());
    for (const KeptManifest& m : *kept) {
      for (const auto& mapping : m.payload.mappings()) total += mapping.size();
    }
    if (context()) {
      sendVerifyProgress(versionDir, "Done!", total, total);
      sendVerifyDone(versionDir, total);
    }
    debugLog(fmt::format("Verified {}: {} files, {} damaged", versionDir.string(), report->checked,
                         report->damaged.size()));
    return report;
  } catch (const std::exception& e) {
    return failf("verify failed: {}", e.what());
  }
}

Result<void> Client::RepairVersion(std::uint32_t app, const fs::path& versionDir,
                                   const std::function<Result<void>(const std::vector<std::string>&)>& marking) {
  auto claim = DestinationClaim::Take(versionDir);
  if (!claim) return fail(alreadyRunning(versionDir));
  const std::stop_token& stop = claim->stop();
  try {
    auto kept = readKeptManifests(versionDir);
    if (!kept) return fail(std::move(kept).error());
    if (kept->empty()) return failf("{} keeps no manifests to repair it from", versionDir.string());
    // What an earlier repair that was cut off (a kill) left of its files.
    removeUnfinishedFiles(versionDir);
    // The check before the fetch is most of a repair's time: the page watches it as a verify.
    auto report = checkVersion(versionDir, *kept, stop);
    if (!report) return fail(std::move(report).error());
    if (!report->damaged.empty() && marking) {
      if (auto marked = marking(report->damaged); !marked) return marked;
    }
    const std::set<std::string> damaged(report->damaged.begin(), report->damaged.end());
    vapormesh::ChunkWorkspaces workspaces;
    // Chunks of one file are written from several threads.
    std::atomic<std::uint64_t> fetched{0};
    std::atomic<std::uint64_t> reused{0};
    for (const KeptManifest& m : *kept) {
      std::optional<std::vector<std::uint8_t>> key;
      for (const auto& mapping : m.payload.mappings()) {
        if ((mapping.flags() & kFolderFlag) != 0) continue;
        auto relative = relativeFilePath(mapping.filename());
        if (!relative || isBookkeepingPath(*relative) || !damaged.contains(relative->generic_string())) continue;
        if (stop.stop_requested()) return fail(base::ErrorKind::kCancelled, kDownloadCancelled);
        if (!key) {
          noteDepotApp(m.depotId, app);
          auto got = vapormesh::GetDepotDecryptionKey(steamClient(), app, m.depotId);
          if (!got) return failf("failed to get decryption key for depot {}: {}", m.depotId, got.error());
          key = std::move(*got);
        }
        const fs::path path = versionDir / *relative;
        (void)utils::MakeFolders(path.parent_path());
        // The damaged file itself is the first source: only its chunks that fail their SHA-1 move.
        std::error_code ec;
        const bool present = fs::is_regular_file(fs::symlink_status(path, ec));
        vapormesh::FileDownloadControl control;
        control.stop = stop;
        control.chunkWritten = [&fetched](std::uint64_t bytes) { fetched += bytes; };
        control.chunkReused = [&reused](std::uint64_t bytes) { reused += bytes; };
        if (present) {
          control.candidates = [&path](const ContentManifestPayload::FileMapping::ChunkData& chunk) {
            return std::vector<vapormesh::ChunkCandidate>{{path, chunk.offset()}};
          };
        }
        Result<base::TempFile> file = fail("not tried");
        for (int attempt = 1; attempt <= kFileTries && !stop.stop_requested(); ++attempt) {
          file = content_.DownloadFile(m.depotId, *key, mapping, path, &workspaces, &control);
          if (file) break;
        }
        if (stop.stop_requested()) return fail(base::ErrorKind::kCancelled, kDownloadCancelled);
        if (!file) return failf("failed repair {}: {}", mapping.filename(), file.error());
        // A damaged file may be a hard link shared with another version: a new file takes its name
        // instead of writing into it.
        if (auto committed = file->Commit(path, 0644, base::Durability::kSynced); !committed) {
          return failf("failed write {}: {}", mapping.filename(), committed.error());
        }
      }
    }
    std::error_code ec;
    if (fs::remove(versionDir / kNeedsRepairName, ec)) (void)base::syncFolder(versionDir);
    if (context()) {
      sendVerifyProgress(versionDir, "Done!", 1, 1);
      sendVerifyDone(versionDir, 1);
    }
    debugLog(fmt::format("Repaired {}: {} files, {} bytes fetched, {} reused", versionDir.string(), damaged.size(),
                         fetched.load(), reused.load()));
    return {};
  } catch (const std::exception& e) {
    return failf("repair failed: {}", e.what());
  }
}

Result<void> Client::CancelDownload(const fs::path& destination) {
  if (!DestinationClaim::Cancel(destination)) {
    return failf(base::ErrorKind::kNotFound, "no download into {} is running", destination.string());
  }
  debugLog(fmt::format("Cancelling the download into {}", destination.string()));
  return {};
}

}  // namespace steam
