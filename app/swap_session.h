#pragma once

// The play road: a downloaded version swapped in place of the game's live install and saves, and
// everything put back afterwards. This one owner keeps the session marker (the only record that
// lets a later start put back a session that was cut off), the game lock, the swap-in, the restore
// and the healing at start-up. The App's operations and the play session call down into it.
//
// Safe for concurrent access: the parts are constant after construction and keep their own locks;
// whole operations on one game hold its GameLock (Launch takes the held lock as a parameter), so
// the marker and a game's folders change only under that lock or in startup's healing.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "app/version_folder.h"
#include "base/log.h"
#include "base/result.h"
#include "game/game_lock.h"
#include "game/manager.h"
#include "game/save.h"
#include "game/save_history.h"

namespace app {

inline constexpr std::string_view kSessionMarkerName = "active_session.json";

// "active_session.json". Written durably before anything of a session moves and kept until nothing
// of it is left to put back; healing works from it alone.
struct SessionMarker {
  // The two-key form of earlier versions (game folder and version only): healed as they did it.
  bool legacy = false;
  std::string appId;
  std::string gameFolderName;
  std::string versionName;
  // The save folders the session took, in order.
  std::vector<std::string> saveFolders;
  // Folders above them that did not exist and that the session makes (outermost first), so that a
  // game that never saved can save; the restore removes each that is empty again.
  std::vector<std::string> createdFolders;
  // "starting", "running" or "restoring".
  std::string step;
};

std::string sessionMarkerText(const SessionMarker& marker);
// Refuses, saying why, a marker whose names, app id, save folders or step do not hold.
base::Result<SessionMarker> parseSessionMarker(std::string_view text);

struct SwapSessionParts {
  std::shared_ptr<game::Manager> manager;
  std::shared_ptr<game::SaveManager> saves;
  // The app id by folder over the installed catalogue ("" when none).
  std::function<std::string(const std::string& folderName)> appIdByFolder;
  const ConfigStore* config = nullptr;
  std::string dataDir;
  // How long a session's start waits for the save-path manifest.
  std::chrono::milliseconds manifestWait{std::chrono::seconds(150)};
  // Where processes are listed, and how often healing looks again while the old game runs.
  std::string procDir = "/proc";
  std::chrono::milliseconds healingPoll{std::chrono::seconds(2)};
  base::LogSink print;
  // Told after a restore put a game's files back (it may have marked versions for repair).
  std::function<void(const std::string& folderName)> filesRestored;
  // Steam's product information text of an app as last fetched ("" when none).
  std::function<std::string(const std::string& appId)> productInfo;
  // Snapshots of the saves before and after every session; null: none kept.
  std::shared_ptr<game::SaveHistory> history;
};

// The points of a swap-in and a restore after which a caller's step hook runs.
enum class SwapStep {
  kMarkerWritten,
  kSaveFoldersMade,  // the missing folders above the save folders were made
  kSavesRestored,    // the modern saves are back, the made folders not yet removed
  kFoldersRemoved,   // the made folders that were empty are gone, the marker not yet
};
using SwapStepHook = std::function<void(SwapStep)>;

class SwapSession {
 public:
  explicit SwapSession(SwapSessionParts parts);

  // Every whole operation on one game (a session, a restore, healing, uninstall, de-duplication)
  // holds this; one key per game, also taken by the game layer's own steps (re-entrant per thread).
  std::unique_ptr<game::GameLock> lockGame(const std::string& folderName) const;

  // The version folder a session may play: the names obey the rule, the path is the version's own
  // folder under the install folder, and it is a complete download.
  base::Result<std::string> playableVersion(const std::string& folderName, const std::string& versionName,
                                            const std::string& versionPath) const;
  std::string installPath(const std::string& folderName) const;
  // The folders a running game of this session lives in: its install folder and, with an app id, its
  // compatibility prefix <library>/steamapps/compatdata/<appid>.
  std::vector<std::string> gameFolders(const std::string& folderName, const std::string& appId) const;

  // The swap-in, under the game's lock that the caller holds (`held`): the marker first (a session
  // that cannot write it does not start), then the saves, then the game files. A failure after the
  // saves were switched puts everything back before it is returned, with kind kUndone.
  // `stepped` runs after each step (SwapStep) on disk.
  base::Result<void> Launch(const game::GameLock& held, const std::string& folderName, const std::string& versionName,
                            const std::string& versionPath, const SwapStepHook& stepped = {});
  // Records the session's step in the marker (best effort: the marker's contents suffice to heal).
  void setStep(const std::string& folderName, const std::string& step);
  // Keeps the version's saves, restores the modern saves and files (the caller holds lockGame),
  // printing each failure; the marker goes once nothing is left to put back. Whether that is so.
  bool Restore(const std::string& folderName, const std::string& versionName, const SwapStepHook& stepped = {});
  // Whether nothing of a session of the game is left to put back: no backup of its files and none
  // of the given save folders.
  bool FullyRestored(const std::string& folderName, const std::vector<std::string>& saveFolders) const;
  // The start-up healing of a session that an earlier run left unfinished. Waits while a process
  // runs inside the game's folders (until stop is requested).
  void Heal(std::stop_token stop);

  // The marker on disk, when there is one that parses.
  std::optional<SessionMarker> readMarker() const;
  // Whether a session marker is there at all (one that does not parse included).
  bool markerPresent() const;

  // Waits (up to the manifest wait) until the save-path manifest has loaded; false if it has not.
  // Until then the save folders only the manifest names are missing from sessionSaveFolders.
  bool saveFoldersKnown() const;
  // The save folders a session of the game takes, in order.
  std::vector<std::string> sessionSaveFolders(const std::string& appId, const std::string& folderName) const;
  const std::shared_ptr<game::SaveHistory>& history() const { return parts_.history; }
  std::string steamPath() const { return parts_.manager->SteamPath; }
  std::string productInfoText(const std::string& appId) const {
    return parts_.productInfo ? parts_.productInfo(appId) : std::string();
  }

 private:
  std::string markerPath() const;
  base::Result<void> writeMarker(const SessionMarker& marker) const;
  void removeMarker() const;
  // Removes each of the folders a session made that is empty, innermost first (rmdir alone: never
  // one that holds anything).
  void removeMadeFolders(const std::vector<std::string>& made) const;
  // What a restore works on: the marker's app id and save folders when it names this game, else
  // (no marker, or one of earlier versions) the catalogue's and the manifest's of this moment.
  SessionMarker recordOf(const std::string& folderName, const std::string& versionName) const;
  void print(std::string_view text) const;

  SwapSessionParts parts_;
};

}  // namespace app
