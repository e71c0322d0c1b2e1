#pragma once

// The Manager moves a game's files between its live install folder, a backup beside it and a
// downloaded version. Its whole operations run under the game's lock (game_lock.h), taken by the
// caller; the Manager itself holds no state beyond its two folders and is safe from any thread.
// The name rules, Steam's install folder and the tree engine it stands on live in names.h,
// steam_install.h and tree.h, included here for the callers of all three.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "game/names.h"
#include "game/steam_install.h"
#include "game/tree.h"

namespace game {

inline constexpr std::string_view kModernBackupSuffix = "_ModernBackup";

// Lower-case hex SHA-256 of a file's content, read in a stream.
base::Result<std::string> calculateHash(const std::string& path);

struct DedupeSummary {
  std::uint64_t savedBytes = 0;
  std::uint64_t files = 0;
};

struct Manager {
  std::string SteamPath;
  // The program's data folder, where the per-game lock files lie; empty means utils::GetDataDir().
  std::string DataDir;

  // The game's install folder in whichever library holds it (or its backup); the main library's
  // path when none does. Never fails; the path need not exist.
  std::string GetGameInstallPath(const std::string& folderName) const;

  base::Result<void> BackupModernVersion(const std::string& folderName) const;
  // Fills the install folder from the version so that the game cannot change the stored files:
  // cloned where the file system can, else files up to 1 MiB copied and larger ones linked, the
  // linked ones recorded in the data folder (version_check.h). Refuses a version marked for repair.
  base::Result<void> SwapToVersion(const std::string& folderName, const std::string& versionPath) const;
  base::Result<void> RestoreModernVersion(const std::string& folderName) const;

  // After a session: compares the files the swap linked with what it recorded, marks every version
  // holding a changed one with ".needs_repair" (version_check.h) and drops the record. Returns the
  // marked files (full paths); empty when nothing changed or nothing was linked. The restore runs
  // it first, and a swap settles a record left over before making its own.
  base::Result<std::vector<std::string>> CheckSwappedVersion(const std::string& folderName) const;

  // Hard-links identical files among the versions in a game's folder and prints the summary line.
  // Never fails; the figures are those of the summary.
  DedupeSummary DeduplicateGameVersions(const std::string& gameDir) const;
};

std::shared_ptr<Manager> NewManager(std::string steamPath, std::string dataDir = {});

}  // namespace game
