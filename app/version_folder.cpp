/*
 * Implements the version-folder rules: path joining, name checks, the one ordered test of a stored
 * version's state, and the durable write of the completion marker.
 */
#include "app/version_folder.h"

#include "app/version_trust.h"

#include <filesystem>

#include "base/file_io.h"
#include "base/path.h"
#include "game/manager.h"
#include "game/version_check.h"

namespace app {

std::string versionFolder(std::string_view installDir, std::string_view folderName, std::string_view versionName) {
  return base::joinPath(base::joinPath(installDir, folderName), versionName);
}

base::Result<void> checkFolderNames(std::string_view folderName, std::string_view versionName) {
  if (auto ok = game::checkName(folderName); !ok) return ok;
  return game::checkVersionName(versionName);
}

// The order decides the answer: a pending repair outranks a present marker, and ownership is
// checked only once the marker is a regular file, so a folder without one reads kIncomplete.
VersionState versionState(const std::string& versionPath) {
  if (game::needsRepair(versionPath)) return VersionState::kNeedsRepair;
  if (!base::isRegularFile(std::filesystem::path(versionPath) / kDownloadMarkerName)) return VersionState::kIncomplete;
  if (!ownCompleteVersion(versionPath)) return VersionState::kNotOurs;
  return VersionState::kDownloaded;
}

base::Result<void> markDownloaded(const std::string& versionPath) {
  return base::writeFileDurably(std::filesystem::path(versionPath) / kDownloadMarkerName, std::string_view("1"), 0644);
}

}  // namespace app
