#pragma once

// The user's settings ("config.json") and the move of the whole install folder, with every stored
// version in it, to a new place.
//
// Safe for concurrent access without external synchronization (each page call runs on a thread of
// its own): the file is read and written under ConfigStore's lock, and a move holds the activity
// gate, which keeps downloads and play sessions from overlapping it.

#include <functional>
#include <memory>
#include <string>

#include "app/activity.h"
#include "app/install_state.h"
#include "app/settings.h"
#include "app/shell_context.h"
#include "base/result.h"

namespace app {

struct InstallFolderParts {
  const ConfigStore* config = nullptr;
  ActivityGate* activity = nullptr;
  // Read again whenever the install folder changed or moved.
  InstallStates* states = nullptr;
  // The shell, once it has started (null before): the folder chooser.
  std::function<std::shared_ptr<ShellContext>()> context;
  // Told after the settings were saved (the downloads follow a new speed cap and count).
  std::function<void(const Config& config)> saved;
};

class InstallFolder {
 public:
  explicit InstallFolder(InstallFolderParts parts);

  Config GetSettings() const;
  base::Result<void> SaveSettings(const Config& config);
  // The shell's folder chooser; "" when there is no shell yet or the person cancelled.
  std::string PromptDirectoryPicker();
  base::Result<void> MigrateDirectory(const std::string& newDir);

  // The move step of MigrateDirectory (tests force the copy path through it); set before any call.
  void setRenameForTests(RenameFn rename) { rename_ = std::move(rename); }

 private:
  // Constant after construction.
  const InstallFolderParts parts_;
  // Set once before the first call (tests).
  RenameFn rename_ = systemRename;
};

}  // namespace app
