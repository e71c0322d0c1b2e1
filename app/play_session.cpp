#include "app/play_session.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/core.h>

#include "app/self_update.h"
#include "app/steam_around.h"
#include "app/quiet.h"
#include "base/file_io.h"
#include "base/log.h"
#include "game/manager.h"
#include "utils/paths.h"
#include "utils/process_list.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// Runs on every way out of a scope.
template <class F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

}  // namespace

// What wakes a session's waits: its end request, and the end of the game when we started it
// ourselves (that game's reaper holds this, as it may outlive the session and its PlaySession).
struct PlaySession::Wake {
  base::Mutex mu;
  base::CondVar cv;
  bool endRequested GUARDED_BY(mu) = false;
  bool gameEnded GUARDED_BY(mu) = false;
};

PlaySession::PlaySession(PlayParts parts, PlayOptions options)
    : parts_(std::move(parts)),
      options_(std::move(options)),
      presence_(discord::Settings{.socketDir = parts_.discordSocketDir}) {}

void PlaySession::step(PlayStep s) const {
  if (options_.onStep) options_.onStep(s);
}

void PlaySession::swapStep(SwapStep s) const {
  switch (s) {
    case SwapStep::kMarkerWritten: return step(PlayStep::kMarkerWritten);
    case SwapStep::kSaveFoldersMade: return step(PlayStep::kSaveFoldersMade);
    case SwapStep::kSavesRestored: return step(PlayStep::kSavesRestored);
    case SwapStep::kFoldersRemoved: return step(PlayStep::kFoldersRemoved);
  }
}

bool PlaySession::Running() const {
  base::MutexLock lock(mu_);
  return current_.has_value();
}

std::optional<PlayState> PlaySession::GetPlaySession() const {
  base::MutexLock lock(mu_);
  return current_;
}

void PlaySession::requestEnd(Wake* wake) {
  if (wake == nullptr) return;
  {
    base::MutexLock lock(wake->mu);
    wake->endRequested = true;
  }
  wake->cv.notify_all();
}

base::Result<void> PlaySession::EndPlaySession(const std::string& folderName) {
  base::MutexLock lock(mu_);
  if (!current_ || current_->folderName != folderName) return base::failf(base::ErrorKind::kNotFound, "no play session of {} is running", folderName);
  requestEnd(wake_.get());
  return {};
}

base::Result<void> PlaySession::KeepWaitingForGame(const std::string& folderName) {
  base::MutexLock lock(mu_);
  if (!current_ || current_->folderName != folderName) return base::failf(base::ErrorKind::kNotFound, "no play session of {} is running", folderName);
  current_->askKeepWaiting = false;
  waitingSince_ = std::chrono::steady_clock::now();
  return {};
}

void PlaySession::askWhenLong(std::chrono::steady_clock::time_point now) {
  base::MutexLock lock(mu_);
  if (!current_ || current_->askKeepWaiting || now - waitingSince_ < options_.timings.askAfter) return;
  current_->askKeepWaiting = true;
  base::logf("{} has not appeared for {} s: asking whether to keep waiting", current_->folderName,
             std::chrono::duration_cast<std::chrono::seconds>(now - waitingSince_).count());
}

bool PlaySession::Close(std::chrono::steady_clock::time_point deadline) {
  base::MutexLock lock(mu_);
  closing_ = true;
  if (current_) requestEnd(wake_.get());
  return ended_.wait_until(mu_, deadline, [&]() REQUIRES(mu_) { return !current_.has_value(); });
}

void PlaySession::setState(const std::string& state) {
  std::string folder;
  {
    base::MutexLock lock(mu_);
    if (!current_ || current_->state == state) return;
    current_->state = state;
    folder = current_->folderName;
  }
  parts_.swap->setStep(folder, state);
}

PlaySession::Woke PlaySession::wait(Wake& wake, std::chrono::milliseconds d, bool game) {
  base::MutexLock lock(wake.mu);
  wake.cv.wait_for(wake.mu, d, [&]() REQUIRES(wake.mu) { return wake.endRequested || (game && wake.gameEnded); });
  if (wake.endRequested) return Woke::kEnd;
  if (game && wake.gameEnded) return Woke::kGameEnded;
  return Woke::kTime;
}

bool PlaySession::gameRunning(const std::string& folderName, const std::string& appId) const {
  // Only this user's processes that live in the game's folders: a namesake elsewhere, or another
  // user's process, neither holds a session open nor refuses one. A failed scan counts as an
  // answer without the game.
  utils::ProcessFilter filter{parts_.swap->gameFolders(folderName, appId), ::getuid()};
  return !utils::ProcessesInside(filter, parts_.procDir).value_or(std::vector<int>{}).empty();
}

base::Result<void> PlaySession::PlayVersion(const std::string& appId, const std::string& folderName,
                                            const std::string& versionName, const std::string& versionPath,
                                            const std::string& executable) {
  // A launch entry may name a program in a subfolder ("bin/win64/game.exe").
  if (auto ok = game::checkProgramPath(executable); !ok) return ok;
  auto version = parts_.swap->playableVersion(folderName, versionName, versionPath);
  if (!version) return base::fail(version.error());
  std::shared_ptr<Wake> wake = std::make_shared<Wake>();
  {
    base::MutexLock lock(mu_);
    if (closing_) return base::fail(base::ErrorKind::kUnavailable, "the program is closing");
    if (current_) return base::fail(base::ErrorKind::kBusy, "a play session is already running; close that game first");
    current_ = PlayState{folderName, versionName, "starting"};
    wake_ = wake;
  }
  Finally notRunning([this] {
    {
      base::MutexLock lock(mu_);
      current_.reset();
      wake_.reset();
    }
    ended_.notify_all();
  });
  auto busy = parts_.activity->Begin(Work::kPlay);
  if (!busy) return base::fail(busy.error());
  auto lock = parts_.swap->lockGame(folderName);

  // 1. The game must not run already.
  if (gameRunning(folderName, appId)) {
    return base::failf(base::ErrorKind::kBusy, "Please close the currently running instance of {} first.", executable);
  }
  // Steam would write the current build over the version at its launch; nothing is touched.
  if (auto ok = refuseWhileSteamUpdates(*parts_.swap, appId, folderName); !ok) return ok;
  // Ended (or the program began closing) before anything moved: nothing to put back.
  if (waitOrEnd(*wake, std::chrono::milliseconds(0))) {
    base::MutexLock lock(mu_);
    if (closing_) return base::fail(base::ErrorKind::kUnavailable, "the program is closing");
    return {};
  }
  // 2, 3. The marker, then the swap-in; a failure has put back whatever it changed.
  if (auto launched = parts_.swap->Launch(*lock, folderName, versionName, *version, [this](SwapStep s) { swapStep(s); });
      !launched) {
    return launched;
  }
  step(PlayStep::kSwappedIn);
  return play(wake, appId, folderName, versionName, executable);
}

base::Result<void> PlaySession::play(const std::shared_ptr<Wake>& shared, const std::string& appId,
                                     const std::string& folderName, const std::string& versionName,
                                     const std::string& executable) {
  Wake& wake = *shared;
  const PlayTimings& t = options_.timings;
  // 4. The app id for the game's Steam API, in the install folder.
  const fs::path install = parts_.swap->installPath(folderName);
  const fs::path appIdFile = install / kSteamAppIdFileName;
  (void)base::writeFileDurably(appIdFile, std::string_view(appId), 0644);
  step(PlayStep::kAppIdWritten);
  auto restore = [&] {
    setState("restoring");
    std::error_code ec;
    fs::remove(appIdFile, ec);
    (void)parts_.swap->Restore(folderName, versionName, [this](SwapStep s) { swapStep(s); });
  };

  // 5. A session ended meanwhile never starts its game.
  const bool endedBeforeStart = waitOrEnd(wake, t.beforeStart);
  step(PlayStep::kWaitedBeforeStart);
  if (endedBeforeStart) {
    restore();
    step(PlayStep::kRestored);
    return {};
  }

  // 7. Presence, when Discord answers; it never holds the session up beyond its reply deadline.
  bool presence = false;
  if (presence_.Connect(parts_.discordClientId)) {
    presence = true;
    (void)presence_.SetActivity({.details = fmt::format("Playing {}", folderName),
                                 .state = fmt::format("Version: {}", versionName),
                                 .largeImage = "logo",
                                 .largeText = "Kavrimonde"});
  }
  Finally endPresence([&] {
    if (presence) presence_.Close();
  });
  step(PlayStep::kPresenceSet);

  // 6, 8. The start.
  // A game we start ourselves is our child: its end is seen at once, not at the next query.
  auto gameEnded = [w = shared] {
    {
      base::MutexLock lock(w->mu);
      w->gameEnded = true;
    }
    w->cv.notify_all();
  };
  auto started = game::StartGame(install.string(), executable, appId, options_.launch, gameEnded);
  if (!started) {
    restore();
    return base::failf("failed to launch game: {}", started.error());
  }
  step(PlayStep::kGameStarted);
  // Through Steam, our child is only the command that hands the game over.
  const bool ownGame = started->native;

  // 9.
  Woke woke = wait(wake, t.afterStart, ownGame);
  bool ended = woke == Woke::kEnd;
  // Our game has just ended: the next query decides whether anything of it is left.
  bool gameJustEnded = woke == Woke::kGameEnded;
  bool gameEndSeen = gameJustEnded;
  step(PlayStep::kWaitedAfterStart);

  // 10. The watch: a game not seen yet is waited for up to the start limit (from the player's last
  // "keep waiting"), and the player is asked after askAfter; once seen, it has gone after that many
  // queries in a row without it, or at once when the game we started has ended and left nothing.
  {
    base::MutexLock lock(mu_);
    waitingSince_ = std::chrono::steady_clock::now();
  }
  bool seen = false;
  int misses = 0;
  bool updateTold = false;
  while (!ended) {
    if (!updateTold && steamUpdating(*parts_.swap, appId, folderName)) {
      updateTold = true;
      {
        base::MutexLock lock(mu_);
        if (current_) current_->steamUpdating = true;
      }
      base::logf("Warning: Steam started updating {} during the session", folderName);
    }
    if (gameRunning(folderName, appId)) {
      if (!seen) {
        base::MutexLock lock(mu_);
        if (current_) current_->askKeepWaiting = false;
      }
      if (!seen) setState("running");
      seen = true;
      misses = 0;
    } else {
      ++misses;
      if (gameJustEnded) break;
      if (seen && misses >= t.missesOnceSeen) break;
      if (!seen) {
        const auto now = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point since;
        {
          base::MutexLock lock(mu_);
          since = waitingSince_;
        }
        if (now - since >= t.gameStartLimit) break;
        askWhenLong(now);
      }
    }
    gameJustEnded = false;
    woke = wait(wake, t.pollInterval, ownGame && !gameEndSeen);
    ended = woke == Woke::kEnd;
    if (woke == Woke::kGameEnded) gameJustEnded = gameEndSeen = true;
  }
  step(PlayStep::kGameGone);

  // Steam synchronises the save folders after the game has gone: the restore waits for quiet.
  if (!ended) {
    setState("waiting");
    const auto marker = parts_.swap->readMarker();
    const int launched = started->pid;
    (void)waitForQuiet(marker ? marker->saveFolders : std::vector<std::string>{}, t.quietPeriod, t.quietLimit,
                       [&](std::chrono::milliseconds d) { return waitOrEnd(wake, d); },
                       [&] { return processGroupAlive(launched, parts_.procDir); });
  }
  step(PlayStep::kQuiet);

  // 11.
  if (presence) {
    presence_.Close();
    presence = false;
  }
  restore();
  step(PlayStep::kRestored);
  return {};
}

void addPlayServices(AppServices& services, PlayOptions options) {
  addUpdateServices(services, options.restarter, options.updateKeyPem);
  auto before = std::move(services.addOperations);
  services.addOperations = [before = std::move(before), options](const AddedParts& added, OperationTable& table) {
    if (before) before(added, table);
    PlayParts parts;
    parts.swap = added.swap;
    parts.activity = added.activity;
    parts.discordSocketDir = added.discordSocketDir;
    parts.discordClientId = added.discordClientId;
    parts.procDir = added.procDir;
    PlayOptions played = options;
    // Windows games start through the Steam that was found (a Flatpak or Snap one has no `steam`).
    played.launch.steamKind = added.steamKind;
    auto session = std::make_shared<PlaySession>(std::move(parts), std::move(played));
    using S = std::string;
    table.Add<S, S, S, S, S>("PlayVersion", [session](S appId, S folder, S version, S path, S exe) {
      return session->PlayVersion(appId, folder, version, path, exe);
    });
    table.Add<S>("EndPlaySession", [session](S folder) { return session->EndPlaySession(folder); });
    table.Add<S>("KeepWaitingForGame", [session](S folder) { return session->KeepWaitingForGame(folder); });
    table.Add<>("GetPlaySession", [session]() -> Json {
      auto state = session->GetPlaySession();
      if (!state) return nullptr;
      Json j;
      j["folderName"] = state->folderName;
      j["versionName"] = state->versionName;
      j["state"] = state->state;
      j["steamUpdating"] = state->steamUpdating;
      j["askKeepWaiting"] = state->askKeepWaiting;
      return j;
    });
    if (added.shutdown) {
      added.shutdown->add([session](std::chrono::steady_clock::time_point deadline) { return session->Close(deadline); });
    }
  };
}

AppServices ProgramServices() {
  AppServices services;
  addPlayServices(services);
  return services;
}

}  // namespace app
