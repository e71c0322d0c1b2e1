#pragma once

// The page's operations by name over the App's services: the only code that knows their JSON
// shapes. Registered once, on the thread that builds the App; the table is then read-only and
// its operations run on any page-call thread.

#include <string>

#include "app/account.h"
#include "app/added_parts.h"
#include "app/downloads.h"
#include "app/install_folder.h"
#include "app/library.h"
#include "app/operations.h"
#include "app/save_folders.h"
#include "app/swap_session.h"
#include "base/result.h"

namespace app {

// The services the operations call; each outlives the table.
struct OperationParts {
  Account* account = nullptr;
  Library* library = nullptr;
  Downloads* downloads = nullptr;
  InstallFolder* installFolder = nullptr;
  SaveFolders* saveFolders = nullptr;
  SwapSession* swap = nullptr;
  const AddedParts* added = nullptr;
};

void registerOperations(const OperationParts& parts, OperationTable& table);

// The game list in its two forms: every field (the command line, in-process callers), and the
// page's compact text, with what the page fills in itself left out (catalogue.h).
Json gamesJson(const std::vector<Game>& games);
std::string compactGamesText(const std::vector<Game>& games);

std::string Greet(const std::string& name);
std::string GetOS();
std::string GetAppVersion();
// The swap-in alone, marker first, under the game's lock; on a failure after the saves were
// switched everything is put back.
base::Result<void> LaunchVersion(SwapSession& swap, const std::string& folderName, const std::string& versionName,
                                 const std::string& versionPath);
// Keeps the version's saves and restores the modern saves and files under the game's lock; prints
// its failures, fails only on bad names.
base::Result<void> RestoreModern(SwapSession& swap, const std::string& folderName, const std::string& versionName);

}  // namespace app
