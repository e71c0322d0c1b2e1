/*
 * Checks on disk that a version folder, its game folder and its completion marker are the player's
 * own, and that the install folder is private before anything in it is written or removed. Each
 * path is normalised and a trailing separator dropped first, so that "version" and its parent
 * really are the version folder and the game folder.
 */
#include "app/version_trust.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/core.h>

#include "app/swap_session.h"
#include "base/owner.h"

namespace app {

bool ownVersionFolder(const std::string& versionPath) {
  const std::filesystem::path dir = std::filesystem::path(versionPath).lexically_normal();
  // "/games/Game/v1/" normalises with an empty filename, so parent_path gives "/games/Game/v1" and
  // its parent is the game folder.
  const std::filesystem::path folder = dir.filename().empty() ? dir.parent_path() : dir;
  return base::isOwnFolder(folder.parent_path().string()) && base::isOwnFolder(folder.string());
}

bool ownCompleteVersion(const std::string& versionPath) {
  return ownVersionFolder(versionPath) &&
         base::isOwnFile((std::filesystem::path(versionPath) / kDownloadMarkerName).string());
}

base::Result<void> ownInstallFolder(const std::string& installDir) {
  if (auto ok = base::checkPrivateFolder(installDir); !ok) return ok;
  return base::checkOwnEntries(installDir);
}

base::Result<void> checkVersionPlace(const std::string& installDir, const std::string& versionPath) {
  if (auto ok = base::checkPrivateFolder(installDir); !ok) return ok;
  const std::filesystem::path dir = std::filesystem::path(versionPath).lexically_normal();
  const std::filesystem::path version = dir.filename().empty() ? dir.parent_path() : dir;
  for (const auto& folder : {version.parent_path(), version}) {
    struct stat st {};
    // A folder that does not exist yet is skipped, since nothing can be in it; any other lstat
    // failure still goes to isOwnFolder.
    if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) continue;
    if (!base::isOwnFolder(folder.string())) {
      return base::fail(base::ErrorKind::kNotOurs,
                        fmt::format("{} is a link, or not a folder of yours that only you can write", folder.string()));
    }
  }
  return {};
}

}  // namespace app
