#pragma once

// Save isolation: while an older version of a game is played, each of the game's save folders B
// holds that version's own saves, the modern saves wait in B + "_ModernBackup", and the version's
// saves are kept in B + "_" + version between sessions.
//
// Every step that replaces a folder does so by one rename (or an atomic exchange), so an
// interruption at any point leaves each of these folders either whole or absent. A small marker
// file beside B records that B holds a version's saves, so a healing restore never takes the modern
// saves for the version's.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "game/manager.h"
#include "game/path_text.h"
#include "game/pcgw.h"
#include "base/result.h"

namespace game {

struct SaveSettings {
  // How long a folder operation waits for the resolver's manifest to be loaded. Backing up and
  // setting up refuse after that, as the save folders are not known yet; the other operations go on
  // with the folders known so far.
  std::chrono::milliseconds manifestWait{std::chrono::seconds(150)};
  // Steam's product information text of an app ("" when none). The Auto-Cloud save folders it
  // names ("ufs" -> "savefiles") are the game's save folders too, under the same rules as the
  // manifest's: Steam synchronises them around every launch, manifest entry or not.
  std::function<std::string(const std::string& appId)> productInfo;
};

// The folder of a save path that belongs to the game: the path cut after the deepest component
// that equals the game folder name without regard to case, else the whole path (cleaned).
std::string getBaseIsolationPath(PathStyle style, std::string_view savePath, std::string_view folderName);

// The bases of a game from the resolver's paths and the existing userdata paths: cut, filtered to
// those specific to the game (absolute, no placeholder left, no volume root, no folder of the
// placeholder table or one above it, nothing inside the Steam folder but an uncut userdata path)
// and de-duplicated, first one kept.
std::vector<std::string> saveBases(PathStyle style, const std::vector<std::string>& resolverPaths,
                                   const std::vector<std::string>& userdataPaths, std::string_view folderName,
                                   const PlaceholderTable& table, std::string_view steamPath);
// The same over several tables (the host's and a compatibility prefix's): no folder of any of them
// is a base. A base inside `compatPrefix` (a Windows game's own folder there) may lie inside the
// Steam folder.
std::vector<std::string> saveBases(PathStyle style, const std::vector<std::string>& resolverPaths,
                                   const std::vector<std::string>& userdataPaths, std::string_view folderName,
                                   const std::vector<PlaceholderTable>& tables, std::string_view steamPath,
                                   std::string_view compatPrefix);

inline constexpr std::string_view kIsolationMarkerSuffix = ".kv-isolation";
// Where the saves of a session that could not be kept are moved aside:
// B + "_" + version + ".recovered-" + unix time.
inline constexpr std::string_view kRecoveredInfix = ".recovered-";

class SaveManager {
 public:
  SaveManager(std::shared_ptr<const game::Manager> manager, std::shared_ptr<const PCGWResolver> resolver,
              SaveSettings settings = {});

  std::shared_ptr<const game::Manager> Manager;
  std::shared_ptr<const PCGWResolver> Resolver;

  // The game's save bases in a stable order; empty for an invalid folder name.
  std::vector<std::string> GetSavePaths(const std::string& appId, const std::string& folderName) const;

  // Backs up every existing base into B + "_ModernBackup". Refuses, changing nothing, when a backup
  // is left beside an existing base, when a base still holds a version's saves (a session that was
  // not restored), or when a base is a symbolic link; when one base cannot be backed up, the
  // backups made by this call are removed again and the failure is returned.
  base::Result<void> BackupModernSave(const std::string& appId, const std::string& folderName) const;
  // Puts the version's saves (or none) in place of each backed-up base; fails when any base could
  // not be set up (a base live without a backup included), after trying every base.
  base::Result<void> SetupIsolatedSave(const std::string& appId, const std::string& folderName,
                                            const std::string& version) const;
  // Keeps each base that holds the version's saves as B + "_" + version. When that copy fails, B is
  // moved aside to B + "_" + version + ".recovered-<unix time>" (the path is printed), so the
  // restore that follows does not drop the session's progress.
  base::Result<void> SaveIsolatedSession(const std::string& appId, const std::string& folderName,
                                              const std::string& version) const;
  // Puts the modern saves back from their backups; a base the modern game did not have goes again.
  base::Result<void> RestoreModernSave(const std::string& appId, const std::string& folderName) const;
  // The same four steps over bases named by the caller (those a session recorded when it began), so
  // a restore puts back exactly what was taken, whatever the save-path manifest says today.
  base::Result<void> BackupModernSave(const std::vector<std::string>& bases, const std::string& folderName) const;
  // Fails with the first base that could not be set up (after trying the others).
  base::Result<void> SetupIsolatedSave(const std::vector<std::string>& bases, const std::string& folderName,
                                       const std::string& version) const;
  base::Result<void> SaveIsolatedSession(const std::vector<std::string>& bases, const std::string& folderName,
                                         const std::string& version) const;
  base::Result<void> RestoreModernSave(const std::vector<std::string>& bases, const std::string& folderName) const;
  // Removes the version's copies B + "_" + version, each renamed away first; fails when any could
  // not be removed (after trying every base), naming the first.
  base::Result<void> DeleteIsolatedSession(const std::string& appId, const std::string& folderName,
                                                const std::string& version) const;

 private:
  std::vector<std::string> bases(const std::string& appId, const std::string& folderName) const;
  std::vector<std::string> cloudPaths(const std::string& appId) const;
  std::string dataDir() const;
  bool waitForManifest() const;

  SaveSettings settings_;
};

std::shared_ptr<SaveManager> NewSaveManager(std::shared_ptr<const game::Manager> manager,
                                            std::shared_ptr<const PCGWResolver> resolver,
                                            SaveSettings settings = {});

}  // namespace game
