#pragma once

// A stored version's folder: where it lives under the install folder, the marker a finished
// download leaves in it, and the one rule for "this version is downloaded". The game list, the
// Play button and a session's start all ask versionState(); a further condition on a stored
// version (who owns its folder, a link where none may be) belongs in that one function.
//
// Pure functions of the disk; safe from any thread.

#include <string>
#include <string_view>

#include "base/result.h"

namespace app {

// Written last by a download, removed first by an uninstall.
inline constexpr std::string_view kDownloadMarkerName = ".download_complete";

// <installDir>/<folder>/<version>, cleaned: the only folder a version is downloaded into and played from.
std::string versionFolder(std::string_view installDir, std::string_view folderName, std::string_view versionName);

// A game folder name and a version folder name below it ("ModernBackup" is kept for the save backups).
base::Result<void> checkFolderNames(std::string_view folderName, std::string_view versionName);

enum class VersionState {
  kIncomplete,   // no marker: never downloaded, or a download cut off
  kNeedsRepair,  // ".needs_repair": a session changed its files; not played until repaired
  kNotOurs,      // marked complete, but the folders or the marker are not the player's alone (version_trust.h)
  kDownloaded,   // the marker is the player's regular file, the folders are the player's, no repair pending
};
VersionState versionState(const std::string& versionPath);
inline bool isVersionDownloaded(const std::string& versionPath) {
  return versionState(versionPath) == VersionState::kDownloaded;
}

// The marker, written durably once everything of the download is on disk.
base::Result<void> markDownloaded(const std::string& versionPath);

}  // namespace app
