#pragma once

// The play session: one downloaded version of a game runs in place of the installed one, and the
// installed files and saves come back afterwards. A marker in the data folder names the session
// from the swap-in until a complete restore, so the next start heals a session that was cut off.
// Also the two updater operations and the start-up update task.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app.h"
#include "base/result.h"
#include "discord/presence.h"
#include "game/launch.h"
#include "update/updater.h"

namespace app {

inline constexpr std::string_view kSteamAppIdFileName = "steam_appid.txt";

// Every wait of a session, so that tests can run one in milliseconds.
struct PlayTimings {
  std::chrono::milliseconds beforeStart{std::chrono::seconds(2)};  // after the swap-in
  std::chrono::milliseconds afterStart{std::chrono::seconds(5)};
  std::chrono::milliseconds pollInterval{std::chrono::seconds(2)};
  int missesOnceSeen = 3;    // consecutive queries without the game, once it was seen
  int missesNeverSeen = 15;  // queries without the game when it never showed
};

// The points of a session after which the step hook runs (the kill tests stop the program there).
enum class PlayStep {
  kMarkerWritten = 2,
  kSwappedIn = 3,
  kAppIdWritten = 4,
  kWaitedBeforeStart = 5,
  kPresenceSet = 7,
  kGameStarted = 8,
  kWaitedAfterStart = 9,
  kGameGone = 10,
  kRestored = 11,
};

struct PlayOptions {
  PlayTimings timings;
  game::LaunchSettings launch;
  // Restarts the program after an update; null: start the new file and end the process.
  std::shared_ptr<update::Restarter> restarter;
  // The update key; unset: the one built into the program.
  std::optional<std::string> updateKeyPem;
  // Runs after each step of PlayVersion.
  std::function<void(PlayStep)> onStep;
};

class PlaySession {
 public:
  PlaySession(App& app, PlayOptions options);

  // The page's Play button: returns once the game has ended and everything is restored.
  base::Result<void> PlayVersion(const std::string& appId, const std::string& folderName,
                                 const std::string& versionName, const std::string& versionPath,
                                 const std::string& executable);

  bool Running() const { return running_.load(); }
  const PlayTimings& timings() const { return options_.timings; }

 private:
  base::Result<void> play(const std::string& appId, const std::string& folderName,
                          const std::string& versionName, const std::string& executable);
  // RestoreModern, then the marker goes only when nothing is left to restore.
  void restoreAndClear(const std::string& folderName, const std::string& versionName);
  bool gameRunning(const std::string& executable) const;
  void step(PlayStep s) const;

  App& app_;
  PlayOptions options_;
  discord::Client presence_;
  std::atomic<bool> running_{false};
};

// The updater over the application's settings: its version host, trust and executable; the restart
// waits until no download and no play session runs.
std::shared_ptr<update::Updater> NewUpdater(App& app, const PlayOptions& options);

// Fills in the start-up update task and adds PlayVersion, CheckForUpdates and ApplyUpdate to the
// operation table (after whatever addOperations did before).
void addPlayServices(AppServices& services, PlayOptions options = {});

// The services of the program itself: the play session, the updater and its task as built.
AppServices ProgramServices();

}  // namespace app
