#pragma once

// The play session: one downloaded version of a game runs in place of the installed one, and the
// installed files and saves come back afterwards. A marker in the data folder names the session
// from the swap-in until a complete restore, so the next start heals a session that was cut off.
// The swap itself and the marker belong to the SwapSession; this is the game's run between.
//
// PlaySession is safe for concurrent access: PlayVersion holds its page call's thread for the
// whole session while EndPlaySession, KeepWaitingForGame, GetPlaySession and Close come from other
// threads; the session's state is guarded by mu_. It owns the Discord presence client. The reaper
// of a game it started itself may outlive it, so that reaper shares only the session's wake.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/activity.h"
#include "app/added_parts.h"
#include "app/swap_session.h"
#include "base/mutex.h"
#include "base/result.h"
#include "discord/presence.h"
#include "game/launch.h"
#include "update/updater.h"
#include "app/self_update.h"

namespace app {

inline constexpr std::string_view kSteamAppIdFileName = "steam_appid.txt";

// Every wait of a session, so that tests can run one in milliseconds.
struct PlayTimings {
  std::chrono::milliseconds beforeStart{std::chrono::seconds(2)};  // after the swap-in
  std::chrono::milliseconds afterStart{std::chrono::seconds(5)};
  std::chrono::milliseconds pollInterval{std::chrono::seconds(2)};
  int missesOnceSeen = 3;  // consecutive queries without the game, once it was seen
  // How long a game that has not appeared yet is waited for (a first Proton start, shader
  // processing, Steam updating itself or the game can take minutes).
  std::chrono::milliseconds gameStartLimit{std::chrono::minutes(10)};
  // A game not seen for this long makes the session ask the player whether to keep waiting; each
  // "keep waiting" asks again after as long, and starts the start limit over.
  std::chrono::milliseconds askAfter{std::chrono::seconds(60)};
  // After the game has gone, the restore waits until the save folders have not changed for this
  // long (Steam synchronising them with the cloud, the game's last writes), but no longer than the limit.
  std::chrono::milliseconds quietPeriod{std::chrono::seconds(3)};
  std::chrono::milliseconds quietLimit{std::chrono::seconds(60)};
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
  kQuiet = 20,  // the save folders were quiet (or the wait's limit passed)
  kRestored = 11,
  // Within the swap-in and the restore (SwapStep).
  kSaveFoldersMade = 21,
  kSavesRestored = 22,
  kFoldersRemoved = 23,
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

// What the page may ask about the session that runs: null when none.
struct PlayState {
  std::string folderName;
  std::string versionName;
  std::string state;  // "starting", "running", "waiting" (for the save folders to be quiet), "restoring"
  // Steam began updating the game during the session (its files will then not be the version's).
  bool steamUpdating = false;
  // The game has not appeared for askAfter: the player is asked whether to keep waiting.
  bool askKeepWaiting = false;
};

struct PlayParts {
  SwapSession* swap = nullptr;
  ActivityGate* activity = nullptr;
  std::string discordSocketDir;
  std::string discordClientId;
  std::string procDir = "/proc";
};

class PlaySession {
 public:
  PlaySession(PlayParts parts, PlayOptions options);

  // The page's Play button: returns once the game has ended (or the session was ended) and
  // everything is restored.
  base::Result<void> PlayVersion(const std::string& appId, const std::string& folderName,
                                 const std::string& versionName, const std::string& versionPath,
                                 const std::string& executable);
  // Ends the running session of the game at once: the watch stops and the restore runs as after the
  // game's exit.
  base::Result<void> EndPlaySession(const std::string& folderName);
  // The player's answer to askKeepWaiting: the game is waited for again, as from now.
  base::Result<void> KeepWaitingForGame(const std::string& folderName);
  std::optional<PlayState> GetPlaySession() const;
  // The program's end: a running session ends as EndPlaySession ends it, and no session starts from
  // now on ("the program is closing"). Returns once none runs (true) or at the deadline (false).
  bool Close(std::chrono::steady_clock::time_point deadline);

  bool Running() const;
  const PlayTimings& timings() const { return options_.timings; }

 private:
  struct Wake;
  base::Result<void> play(const std::shared_ptr<Wake>& wake, const std::string& appId, const std::string& folderName,
                          const std::string& versionName, const std::string& executable);
  bool gameRunning(const std::string& folderName, const std::string& appId) const;
  void setState(const std::string& state);
  enum class Woke { kTime, kEnd, kGameEnded };
  // Waits for d; early when the session was asked to end, or (with game) when the game we started
  // ourselves has ended.
  Woke wait(Wake& wake, std::chrono::milliseconds d, bool game = false);
  bool waitOrEnd(Wake& wake, std::chrono::milliseconds d) { return wait(wake, d) == Woke::kEnd; }
  // Asks the player (once) when the game has not been seen since the last answer for askAfter.
  void askWhenLong(std::chrono::steady_clock::time_point now);
  void requestEnd(Wake* wake) REQUIRES(mu_);
  void step(PlayStep s) const;
  void swapStep(SwapStep s) const;

  PlayParts parts_;
  PlayOptions options_;
  discord::Client presence_;

  mutable base::Mutex mu_;
  base::CondVar ended_;  // current_ was reset
  std::optional<PlayState> current_ GUARDED_BY(mu_);
  // The running session's wake, made anew for each.
  std::shared_ptr<Wake> wake_ GUARDED_BY(mu_);
  // Since when the game has been waited for: the watch's start, then the player's last answer.
  std::chrono::steady_clock::time_point waitingSince_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
};

// Fills in the start-up update task and adds PlayVersion, EndPlaySession, KeepWaitingForGame,
// GetPlaySession (the play session) and CheckForUpdates, ApplyUpdate (the updater) to the operation
// table, after whatever addOperations did before; the session's Close joins the App's shutdown.
void addPlayServices(AppServices& services, PlayOptions options = {});

// The services of the program itself: the play session, the updater and its task as built.
AppServices ProgramServices();

}  // namespace app
