/*
 * Carries out the page's save-folder calls on top of a SaveManager. Each call first checks the
 * folder and version names, then maps the folder to its app id through appIdByFolder. It then
 * lists save paths, deletes a version's isolated saves, or creates a version's folder and hands it
 * to the opener. The default opener starts xdg-open and does not wait for it.
 */
#include "app/save_folders.h"

#include <fmt/core.h>

#include "app/version_folder.h"
#include "utils/paths.h"
#include "utils/process.h"

namespace app {
namespace {

class XdgFileOpener : public FileOpener {
 public:
  base::Result<void> Open(const std::string& path) override {
    utils::Command command;
    command.program = "xdg-open";
    command.args = {path};
    auto pid = utils::Start(command);
    // Only a failure to start counts; the opened program's exit is never looked at.
    if (!pid) return base::fail(pid.error());
    return {};
  }
};

}  // namespace

std::shared_ptr<FileOpener> XdgOpener() { return std::make_shared<XdgFileOpener>(); }

SaveFolders::SaveFolders(SaveFoldersParts parts) : parts_(std::move(parts)) {
  // When no opener is given, xdg-open is used, so parts_.opener is never null after construction.
  if (!parts_.opener) parts_.opener = XdgOpener();
}

base::Result<void> SaveFolders::ResetSaveData(const std::string& folderName, const std::string& versionName) {
  if (auto ok = checkFolderNames(folderName, versionName); !ok) return ok;
  return parts_.saves->DeleteIsolatedSession(parts_.appIdByFolder(folderName), folderName, versionName);
}

std::vector<std::string> SaveFolders::GetGameSavePaths(const std::string& folderName) {
  const std::string appId = parts_.appIdByFolder(folderName);
  // An unlisted folder yields no paths, and the manager is not asked with an empty app id.
  if (appId.empty()) return {};
  return parts_.saves->GetSavePaths(appId, folderName);
}

base::Result<void> SaveFolders::OpenSaveDirectory(const std::string& folderName, const std::string& versionName,
                                          std::int64_t index) {
  if (auto ok = checkFolderNames(folderName, versionName); !ok) return ok;
  const std::vector<std::string> paths = parts_.saves->GetSavePaths(parts_.appIdByFolder(folderName), folderName);
  if (paths.empty()) return base::fail("no save paths known for this game");
  // The index comes from the page; a negative index or one past the end is refused before it is
  // used to index the list.
  if (index < 0 || static_cast<std::uint64_t>(index) >= paths.size()) return base::fail("invalid save path index");
  // A version's saves sit beside the listed folder, named with "_" and the version name: index 0
  // of ["/s/a"] with version "v1" opens "/s/a_v1", created first if missing.
  const std::string target = paths[static_cast<std::size_t>(index)] + "_" + versionName;
  if (auto made = utils::MakeFolders(target); !made) return base::failf("failed to create {}: {}", target, made.error());
  if (auto opened = parts_.opener->Open(target); !opened) {
    return base::failf("failed to open {}: {}", target, opened.error());
  }
  return {};
}

base::Result<void> SaveFolders::DeleteSaves(const std::string& folderName, const std::string& versionName) {
  if (auto ok = checkFolderNames(folderName, versionName); !ok) return ok;
  const std::vector<std::string> paths = parts_.saves->GetSavePaths(parts_.appIdByFolder(folderName), folderName);
  if (paths.empty()) return base::fail("no save paths known for this game");
  return parts_.saves->DeleteIsolatedSession(parts_.appIdByFolder(folderName), folderName, versionName);
}

}  // namespace app
