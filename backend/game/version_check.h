#pragma once

// Keeping a stored version as it was downloaded while it is played. Where the file system cannot
// clone, a swap shares the version's large files with the install folder by hard links, so a game
// that writes into one of them in place changes the stored version (and every version that
// de-duplication linked to the same file). The swap records what it saw of each linked file; after
// the session the record is compared with the files, and every version holding a changed file gets
// "<version folder>/.needs_repair" listing those files (paths relative to the version folder).

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace game {

// Files up to this size are copied (or cloned) by a swap, never linked: configs and small saves
// that games rewrite in place.
inline constexpr std::uint64_t kSwapCopyLimit = std::uint64_t{1} << 20;
inline constexpr std::string_view kNeedsRepairName = ".needs_repair";

// What a swap saw of one file it linked into the install folder, after the last link was made.
struct LinkedFile {
  std::string path;  // relative to the version folder
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  nlink_t nlink = 0;
};

struct SwapRecord {
  std::string versionPath;
  std::vector<LinkedFile> files;
};

// "<dataDir>/swaps/<game>.record": kept beside the game locks, out of the trees the game sees.
std::string swapRecordPath(const std::string& dataDir, const std::string& folderName);
// Written durably (0644); the folder is made when missing.
base::Result<void> writeSwapRecord(const std::string& path, const SwapRecord& record);
// None when there is no record; an error when it cannot be read or parsed.
base::Result<std::optional<SwapRecord>> readSwapRecord(const std::string& path);

// The recorded files that changed since the swap (relative paths, in record order): size or
// modification time differ, the change time differs while the link count is the same (a link or an
// unlink changes it too), or the version's name no longer holds the recorded file.
std::vector<std::string> changedLinkedFiles(const SwapRecord& record);

// Marks the version, and every other version folder beside it that holds one of the changed files
// under any name (de-duplication links them across versions), with ".needs_repair" (merged with a
// list already there, written durably). Returns the marked files as full paths.
base::Result<std::vector<std::string>> markForRepair(const SwapRecord& record,
                                                     const std::vector<std::string>& changed);

// Whether a version folder is marked, and which of its files (relative paths).
bool needsRepair(const std::string& versionPath);
std::vector<std::string> filesNeedingRepair(const std::string& versionPath);

}  // namespace game
