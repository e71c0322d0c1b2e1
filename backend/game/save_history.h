#pragma once

// The save history: dated snapshots of a game's save folders in the data folder, so that saves
// overwritten by anyone (a version's session, Steam Cloud bringing other saves down, a save tool)
// can be put back. Snapshots are byte copies, never links to a live file. A snapshot is built under
// a temporary name and takes its name only when it is whole and on disk, so every snapshot that is
// listed is complete; a restore first snapshots what it replaces.
//
// Layout: <dataDir>/save_history/<game>/<id>/ with "snapshot.json" and one folder per save folder
// ("0", "1", ...); ids sort in the order the snapshots were taken.
//
// No lock of its own: the caller holds the game's lock around every call that changes anything.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace game {

inline constexpr std::string_view kSaveHistoryFolder = "save_history";
inline constexpr std::string_view kSnapshotInfoName = "snapshot.json";
inline constexpr int kDefaultHistoryKeep = 20;

struct SnapshotFolder {
  std::string path;  // the save folder it was taken from, and where a restore puts it
  bool present = false;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

struct Snapshot {
  std::string id;
  std::string date;     // UTC, "2026-12-16T16:45:12.123Z"
  std::string owner;    // "modern" or "version"
  std::string version;  // the version whose saves these are (owner "version")
  std::string reason;   // "before-session", "after-session", "before-restore"
  std::vector<SnapshotFolder> folders;
  std::uint64_t bytes = 0;
};

struct SaveHistorySettings {
  std::string dataDir;
  // Snapshots kept per game; the oldest go first, but never the newest of an owner.
  int keep = kDefaultHistoryKeep;
};

class SaveHistory {
 public:
  explicit SaveHistory(SaveHistorySettings settings);

  // Copies the given save folders (absent ones are recorded as absent) into a new snapshot, then
  // prunes the game's history. Nothing is taken when no folder exists.
  base::Result<Snapshot> Take(const std::string& folderName, const std::vector<std::string>& saveFolders,
                              const std::string& owner, const std::string& version, const std::string& reason) const;
  // The game's snapshots, newest first.
  std::vector<Snapshot> List(const std::string& folderName) const;
  // Puts snapshot `id` back into its folders, each of which must be one of `allowed` (the game's
  // save folders now), or for a version's snapshot that folder + "_" + version. What the folders hold first becomes a snapshot ("before-restore"), on disk
  // before anything is replaced; a folder the snapshot recorded as absent is taken away.
  base::Result<Snapshot> Restore(const std::string& folderName, const std::string& id,
                                 const std::vector<std::string>& allowed) const;

  std::string gameFolder(const std::string& folderName) const;
  const SaveHistorySettings& settings() const { return settings_; }

 private:
  void prune(const std::string& folderName, const std::string& keepId) const;
  void sweep(const std::string& folderName) const;

  SaveHistorySettings settings_;
};

std::string snapshotInfoText(const Snapshot& snapshot);
// Refuses an info whose fields do not hold (a folder path that is not absolute and clean, an owner
// other than the two, a version name against the rule).
base::Result<Snapshot> parseSnapshotInfo(std::string_view text);

}  // namespace game
