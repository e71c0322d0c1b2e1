/*
 * Caches what the game list shows of each stored version, the reasons of failed downloads, and
 * parsed Steam app manifests. Get runs the reader outside the lock and keeps its result only if no
 * refresh happened meanwhile; each Refresh call bumps a shared generation counter and drops
 * entries. Failure reasons sit in a map under the same mutex: KeepFailuresIn loads them once, and
 * each change writes the whole map back. AppManifests::Read returns a stored manifest while a
 * fresh stat still matches it, and stores one only after the file has stopped changing for the
 * settle time.
 */
#include "app/install_state.h"

#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/version_folder.h"
#include "base/file_io.h"
#include "base/log.h"

namespace app {
namespace fs = std::filesystem;

namespace {

// Sums the sizes of regular files below dir. lstat reports a symlink as itself, so a link adds
// nothing, and each hard-linked name counts in full. An error opening dir gives 0. An error while
// walking stops the walk and returns the sum so far.
std::uint64_t bytesBelow(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace

InstallState readInstallState(const std::string& versionPath) {
  InstallState s;
  // Both flags come from one state value, so at most one of them is true.
  const VersionState state = versionState(versionPath);
  s.needsRepair = state == VersionState::kNeedsRepair;
  s.downloaded = state == VersionState::kDownloaded;
  // Only a stored version has a size worth showing; a folder of a cut-off download has none yet.
  if (s.downloaded || s.needsRepair) s.bytes = bytesBelow(versionPath);
  return s;
}

// A hit returns the stored copy. On a miss the generation is noted before the unlocked read. For
// example, if the note is 5 and a Refresh makes it 6 during the read, the caller still gets the
// read but it is not stored.
InstallState InstallStates::Get(const std::string& versionPath) {
  std::uint64_t generation = 0;
  {
    base::MutexLock lock(mu_);
    if (auto it = states_.find(versionPath); it != states_.end()) return it->second;
    generation = generation_;
  }
  // Read outside the lock: a large version's walk must not hold up the other lookups. A refresh
  // meanwhile may have come after the change this read missed, so the read is then not kept.
  const InstallState read = read_(versionPath);
  base::MutexLock lock(mu_);
  // try_emplace leaves alone an entry that another thread stored during this read.
  if (generation == generation_) states_.try_emplace(versionPath, read);
  return read;
}

// Hits are copied under one lock and the indices of misses are noted. Each miss then goes through
// Get, so out keeps the size and order of versionPaths. A repeated unknown path is usually read
// once, because the first Get stores it.
std::vector<InstallState> InstallStates::GetAll(const std::vector<std::string>& versionPaths) {
  std::vector<InstallState> out(versionPaths.size());
  std::vector<std::size_t> unknown;
  {
    base::MutexLock lock(mu_);
    for (std::size_t i = 0; i < versionPaths.size(); ++i) {
      if (auto it = states_.find(versionPaths[i]); it != states_.end()) {
        out[i] = it->second;
      } else {
        unknown.push_back(i);
      }
    }
  }
  for (std::size_t i : unknown) out[i] = Get(versionPaths[i]);
  return out;
}

void InstallStates::Refresh(const std::string& versionPath) {
  base::MutexLock lock(mu_);
  // The bump voids every read in flight, for any path, not only for this one.
  ++generation_;
  states_.erase(versionPath);
}

void InstallStates::RefreshGame(const std::string& gamePath) {
  std::string prefix = gamePath;
  // The slash keeps game "a" from matching "ab/1_0". An empty gamePath becomes "/", which matches
  // every absolute path.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  base::MutexLock lock(mu_);
  ++generation_;
  std::erase_if(states_, [&](const auto& entry) { return entry.first.compare(0, prefix.size(), prefix) == 0; });
}

void InstallStates::RefreshAll() {
  base::MutexLock lock(mu_);
  ++generation_;
  states_.clear();
}

// Parsing runs before the lock and without exceptions: text that does not parse is not an object
// and yields an empty map. The map then replaces failures_ whole, so reasons set before this call
// are dropped. An entry whose text is not a string is skipped, and a missing or non-string kind
// becomes "other".
void InstallStates::KeepFailuresIn(std::string file) {
  std::map<std::string, std::map<std::string, DownloadFailure>> read;
  if (auto text = base::readWholeFile(file)) {
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    // {"<folder>": {"<version>": {"kind": "...", "text": "..."}}}; anything else is passed over.
    if (doc.is_object()) {
      for (const auto& [folder, versions] : doc.items()) {
        if (!versions.is_object()) continue;
        for (const auto& [version, f] : versions.items()) {
          if (!f.is_object() || !f.value("text", nlohmann::json()).is_string()) continue;
          const auto kind = f.value("kind", nlohmann::json());
          read[folder][version] = DownloadFailure{kind.is_string() ? kind.get<std::string>() : "other", f["text"].get<std::string>()};
        }
      }
    }
  }
  base::MutexLock lock(mu_);
  failuresFile_ = std::move(file);
  failures_ = std::move(read);
}

// A new failure of the same version overwrites the old reason. The file is written under the lock,
// so writes from two threads cannot interleave.
void InstallStates::SetFailure(const std::string& folderName, const std::string& versionName, const base::Error& error) {
  base::MutexLock lock(mu_);
  failures_[folderName][versionName] = DownloadFailure{std::string(base::kindName(error.kind())), error.text()};
  storeFailuresLocked();
}

void InstallStates::ClearFailure(const std::string& folderName, const std::string& versionName) {
  base::MutexLock lock(mu_);
  auto game = failures_.find(folderName);
  // erase returns how many it removed. Zero means nothing changed, so the file is not rewritten.
  if (game == failures_.end() || game->second.erase(versionName) == 0) return;
  // An emptied game is dropped, so neither the map nor the file keeps an empty folder.
  if (game->second.empty()) failures_.erase(game);
  storeFailuresLocked();
}

std::map<std::string, DownloadFailure> InstallStates::FailuresOf(const std::string& folderName) {
  base::MutexLock lock(mu_);
  auto game = failures_.find(folderName);
  // Returns a copy, so the caller needs no lock.
  return game == failures_.end() ? std::map<std::string, DownloadFailure>() : game->second;
}

// Called with mu_ held. Until KeepFailuresIn names a file, reasons stay in memory. Each call
// rewrites the whole map, with mode 0600.
void InstallStates::storeFailuresLocked() {
  if (failuresFile_.empty()) return;
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [folder, versions] : failures_) {
    for (const auto& [version, f] : versions) doc[folder][version] = {{"kind", f.kind}, {"text", f.text}};
  }
  // Only a note for the player: a failed write costs the note after a restart, nothing more.
  if (auto written = base::writeFileDurably(failuresFile_, doc.dump(), 0600); !written) {
    base::logf("Could not keep the download failures: {}", written.error().text());
  }
}

// If the file cannot be stat'ed, its entry is dropped and the reader's own error is returned.
// Otherwise the stored manifest is used only if inode, device, size, mtime and ctime all match. A
// new read is stored only if it succeeded and its ctime is older than settle_. For example, with 2
// s, a file changed 1 s ago is parsed on every call until it is 2 s old.
base::Result<steam::AppManifest> AppManifests::Read(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    base::MutexLock lock(mu_);
    entries_.erase(path);
    return steam::ReadAppManifest(path);
  }
  const auto same = [&](const struct stat& a) {
    return a.st_ino == st.st_ino && a.st_dev == st.st_dev && a.st_size == st.st_size &&
           a.st_mtim.tv_sec == st.st_mtim.tv_sec && a.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == st.st_ctim.tv_sec && a.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
  };
  {
    base::MutexLock lock(mu_);
    if (auto it = entries_.find(path); it != entries_.end() && same(it->second.st)) return it->second.manifest;
  }
  auto read = steam::ReadAppManifest(path);
  const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec) +
                                                             std::chrono::nanoseconds(st.st_ctim.tv_nsec));
  base::MutexLock lock(mu_);
  if (read && changed + settle_ < std::chrono::system_clock::now()) {
    entries_.insert_or_assign(path, Entry{st, *read});
  } else {
    // A failed read or a file changed too recently leaves no entry, so no older manifest can be
    // returned for it.
    entries_.erase(path);
  }
  return read;
}

}  // namespace app
