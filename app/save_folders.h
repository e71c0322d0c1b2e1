#pragma once

// The save folders of a game as the page shows them: the folders the save-path manifest names, the
// isolated saves each version keeps beside them, opening one in the file manager and deleting a
// version's saves.
//
// Safe for concurrent access without external synchronization (each page call runs on a thread of
// its own); the SaveManager keeps its own locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "game/save.h"

namespace app {

// Opens a folder in the desktop's file manager; does not wait for it.
class FileOpener {
 public:
  virtual ~FileOpener() = default;
  virtual base::Result<void> Open(const std::string& path) = 0;
};
// `xdg-open PATH`: one argument, no shell, reaped in the background.
std::shared_ptr<FileOpener> XdgOpener();

struct SaveFoldersParts {
  std::shared_ptr<game::SaveManager> saves;
  std::shared_ptr<FileOpener> opener;
  // The app id of a listed game folder ("" when none).
  std::function<std::string(const std::string& folderName)> appIdByFolder;
};

class SaveFolders {
 public:
  explicit SaveFolders(SaveFoldersParts parts);

  base::Result<void> ResetSaveData(const std::string& folderName, const std::string& versionName);
  std::vector<std::string> GetGameSavePaths(const std::string& folderName);
  base::Result<void> OpenSaveDirectory(const std::string& folderName, const std::string& versionName,
                                       std::int64_t index);
  base::Result<void> DeleteSaves(const std::string& folderName, const std::string& versionName);

 private:
  // Constant after construction.
  SaveFoldersParts parts_;
};

}  // namespace app
