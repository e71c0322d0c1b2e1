#pragma once

// What the game list shows of each stored version (downloaded, marked for repair, its size, why its
// last download failed), kept between calls. The list asks for every version of every game; reading the markers of
// thousands of folders per call made it slow. The operations that change a version's state on
// disk refresh it here; anything else sees the state as last read.
//
// InstallStates and AppManifests are safe for concurrent access (each map guarded by mu_): the
// list, downloads and restores call them from their own threads.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "steam/library.h"

#include "base/mutex.h"

namespace app {

struct InstallState {
  bool downloaded = false;   // ".download_complete" is there and ".needs_repair" is not
  bool needsRepair = false;  // ".needs_repair" is there
  // Bytes of the version's files (each name counted, linked or not); 0 for a version not stored.
  std::uint64_t bytes = 0;
};

// Reads a version folder's state from disk.
InstallState readInstallState(const std::string& versionPath);

inline constexpr std::string_view kDownloadFailuresName = "download_failures.json";

// Why a version's last download failed: the error's kind name and text.
struct DownloadFailure {
  std::string kind;
  std::string text;
};

class InstallStates {
 public:
  using Reader = std::function<InstallState(const std::string& versionPath)>;
  explicit InstallStates(Reader read = readInstallState) : read_(std::move(read)) {}

  // The state as last read; read now when it was never read or was refreshed since.
  InstallState Get(const std::string& versionPath);
  // Get of each folder, in order; the ones already known under one lock.
  std::vector<InstallState> GetAll(const std::vector<std::string>& versionPaths);
  // The next Get of this version folder reads it again.
  void Refresh(const std::string& versionPath);
  // The same for every version folder of a game (a session's restore can mark any of them).
  void RefreshGame(const std::string& gamePath);
  // The same for everything (the install folder moved or changed).
  void RefreshAll();

  // The reasons of failed downloads, by game folder and version folder name, kept in `file` (read
  // now; a file that cannot be read counts as empty) so that they outlast a restart. Until then
  // they are kept in memory only.
  void KeepFailuresIn(std::string file);
  // A download of the version failed (a cancel is no failure: the caller does not record it).
  void SetFailure(const std::string& folderName, const std::string& versionName, const base::Error& error);
  // Its download succeeded, it was removed, or the player dismissed the reason.
  void ClearFailure(const std::string& folderName, const std::string& versionName);
  // The recorded reasons of a game's versions, by version folder name.
  std::map<std::string, DownloadFailure> FailuresOf(const std::string& folderName);

 private:
  void storeFailuresLocked() REQUIRES(mu_);

  const Reader read_;
  base::Mutex mu_;
  // By folder name, then version name.
  std::map<std::string, std::map<std::string, DownloadFailure>> failures_ GUARDED_BY(mu_);
  std::string failuresFile_ GUARDED_BY(mu_);
  std::unordered_map<std::string, InstallState> states_ GUARDED_BY(mu_);
  std::uint64_t generation_ GUARDED_BY(mu_) = 0;  // counts refreshes
};

// Steam's app manifests as last read, kept while the file's inode, size and times stay the same (Steam
// replaces a manifest by a rename, which makes a new inode). A file changed within `settle` of being
// read is not kept: a same-size rewrite within one tick of the file system clock leaves no trace.
class AppManifests {
 public:
  explicit AppManifests(std::chrono::milliseconds settle = std::chrono::seconds(2)) : settle_(settle) {}
  base::Result<steam::AppManifest> Read(const std::string& path);

 private:
  struct Entry {
    struct stat st;
    steam::AppManifest manifest;
  };
  const std::chrono::milliseconds settle_;
  base::Mutex mu_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace app
