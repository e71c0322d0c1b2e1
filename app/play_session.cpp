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

base::Result<void> PlaySession::EndPlaySession(const std::string& folderName) {
  {
    base::MutexLock lock(mu_);
    if (!current_ || current_->folderName != folderName) return base::failf(base::ErrorKind::kNotFound, "no play session of {} is running", folderName);
    endRequested_ = true;
  }
  cv_.notify_all();
  return {};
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

bool PlaySession::waitOrEnd(std::chrono::milliseconds d) {
  base::MutexLock lock(mu_);
  return cv_.wait_for(mu_, d, [&]() REQUIRES(mu_) { return endRequested_; });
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
  {
    base::MutexLock lock(mu_);
    if (current_) return base::fail(base::ErrorKind::kBusy, "a play session is already running; close that game first");
    current_ = PlayState{folderName, versionName, "starting"};
    endRequested_ = false;
  }
  Finally notRunning([this] {
    base::MutexLock lock(mu_);
    current_.reset();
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
  // 2, 3. The marker, then the swap-in; a failure has put back whatever it changed.
  if (auto launched = parts_.swap->Launch(*lock, folderName, versionName, *version, [this](SwapStep s) { swapStep(s); });
      !launched) {
    return launched;
  }
  step(PlayStep::kSwappedIn);
  return play(appId, folderName, versionName, executable);
}

base::Result<void> PlaySession::play(const std::string& appId, const std::string& folderName,
                                     const std::string& versionName, const std::string& executable) {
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

  // 5.
  (void)waitOrEnd(t.beforeStart);
  step(PlayStep::kWaitedBeforeStart);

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
  auto started = game::StartGame(install.string(), executable, appId, options_.launch);
  if (!started) {
    restore();
    return base::failf("failed to launch game: {}", started.error());
  }
  step(PlayStep::kGameStarted);

  // 9.
  bool ended = waitOrEnd(t.afterStart);
  step(PlayStep::kWaitedAfterStart);

  // 10. The watch: a game not seen yet is waited for up to the start limit; once seen, it has gone
  // after that many queries in a row without it.
  const auto watchStart = std::chrono::steady_clock::now();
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
      if (!seen) setState("running");
      seen = true;
      misses = 0;
    } else {
      ++misses;
      if (seen && misses >= t.missesOnceSeen) break;
      if (!seen && std::chrono::steady_clock::now() - watchStart >= t.gameStartLimit) break;
    }
    ended = waitOrEnd(t.pollInterval);
  }
  step(PlayStep::kGameGone);

  // Steam synchronises the save folders after the game has gone: the restore waits for quiet.
  if (!ended) {
    setState("waiting");
    const auto marker = parts_.swap->readMarker();
    const int launched = *started;
    (void)waitForQuiet(marker ? marker->saveFolders : std::vector<std::string>{}, t.quietPeriod, t.quietLimit,
                       [&](std::chrono::milliseconds d) { return waitOrEnd(d); },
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
    table.Add<>("GetPlaySession", [session]() -> Json {
      auto state = session->GetPlaySession();
      if (!state) return nullptr;
      Json j;
      j["folderName"] = state->folderName;
      j["versionName"] = state->versionName;
      j["state"] = state->state;
      j["steamUpdating"] = state->steamUpdating;
      return j;
    });
  };
}

AppServices ProgramServices() {
  AppServices services;
  addPlayServices(services);
  return services;
}

}  // namespace app
