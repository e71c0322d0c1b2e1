#include "app/play_session.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "app/healing.h"
#include "base/file_io.h"
#include "game/manager.h"
#include "utils/paths.h"
#include "utils/process_list.h"

namespace app {
namespace {

namespace fs = std::filesystem;

fs::path normal(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

std::optional<std::string> readSmallFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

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

PlaySession::PlaySession(App& app, PlayOptions options)
    : app_(app),
      options_(std::move(options)),
      presence_(discord::Settings{.socketDir = app.settings().discordSocketDir}) {}

void PlaySession::step(PlayStep s) const {
  if (options_.onStep) options_.onStep(s);
}

bool PlaySession::gameRunning(const std::string& executable) const {
  // A scan that fails counts as an answer without the game.
  return utils::FindProcess(executable, app_.settings().procDir).value_or(false);
}

void PlaySession::restoreAndClear(const std::string& folderName, const std::string& versionName) {
  (void)app_.RestoreModern(folderName, versionName);
  if (app_.FullyRestored(folderName)) {
    std::error_code ec;
    fs::remove(fs::path(app_.dataDir()) / kSessionMarkerName, ec);
  } else {
    // The marker stays, so the next start tries the restore again.
    app_.print(fmt::format("Warning: {} is not fully restored; the next start of the program tries again\n",
                           folderName));
  }
}

base::Result<void> PlaySession::PlayVersion(const std::string& appId, const std::string& folderName,
                                            const std::string& versionName, const std::string& versionPath,
                                            const std::string& executable) {
  for (const auto& name : {folderName, executable}) {
    if (auto ok = game::checkName(name); !ok) return ok;
  }
  if (auto ok = game::checkVersionName(versionName); !ok) return ok;
  // Only the downloaded version folder may become the game's files, whatever the page sends.
  const fs::path expected = normal(fs::path(app_.config().Load().installDir) / folderName / versionName);
  if (normal(versionPath) != expected) {
    return base::failf("refusing to play {}: the version folder is {}", versionPath, expected.string());
  }
  if (running_.exchange(true)) return base::fail("a play session is already running; close that game first");
  Finally notRunning([this] { running_.store(false); });
  auto busy = app_.activity().Busy();
  auto lock = app_.lockGame(folderName);

  // 1. The game must not run already.
  if (gameRunning(executable)) {
    return base::failf("Please close the currently running instance of {} first.", executable);
  }
  // A marker left by a restore that did not complete names files still to be put back.
  const fs::path marker = fs::path(app_.dataDir()) / kSessionMarkerName;
  if (auto text = readSmallFile(marker)) {
    if (auto left = parseSessionMarker(*text);
        left && game::isValidName(left->gameFolderName) && game::isValidName(left->versionName)) {
      return base::failf(
          "the play session of {} {} is not fully restored yet; restart the program to restore it",
          left->gameFolderName, left->versionName);
    }
  }

  // 2. The marker.
  (void)utils::MakeFolders(app_.dataDir());
  (void)base::writeFileDurably(marker, sessionMarkerText({folderName, versionName}), 0644);
  step(PlayStep::kMarkerWritten);

  // 3. The swap-in.
  if (auto launched = app_.LaunchVersion(folderName, versionName, expected.string()); !launched) {
    const std::string& text = launched.error().text();
    // After a failed game-file step the saves were switched and have been put back; whether that
    // completed decides about the marker. Earlier failures changed nothing.
    if (text.starts_with("failed to backup game files: ") ||
        text.starts_with("failed to swap to version: ")) {
      if (app_.FullyRestored(folderName)) {
        std::error_code ec;
        fs::remove(marker, ec);
      }
    } else {
      std::error_code ec;
      fs::remove(marker, ec);
    }
    return launched;
  }
  step(PlayStep::kSwappedIn);
  return play(appId, folderName, versionName, executable);
}

base::Result<void> PlaySession::play(const std::string& appId, const std::string& folderName,
                                     const std::string& versionName, const std::string& executable) {
  const PlayTimings& t = options_.timings;
  // 4. The app id for the game's Steam API, in the install folder.
  const fs::path install = app_.manager()->GetGameInstallPath(folderName);
  const fs::path appIdFile = install / kSteamAppIdFileName;
  (void)base::writeFileDurably(appIdFile, std::string_view(appId), 0644);
  step(PlayStep::kAppIdWritten);

  // 5.
  std::this_thread::sleep_for(t.beforeStart);
  step(PlayStep::kWaitedBeforeStart);

  // 7. Presence, when Discord answers; it never holds the session up beyond its reply deadline.
  bool presence = false;
  if (presence_.Connect(app_.settings().discordClientId)) {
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
    std::error_code ec;
    fs::remove(appIdFile, ec);
    restoreAndClear(folderName, versionName);
    return base::failf("failed to launch game: {}", started.error());
  }
  step(PlayStep::kGameStarted);

  // 9.
  std::this_thread::sleep_for(t.afterStart);
  step(PlayStep::kWaitedAfterStart);

  // 10. The watch.
  bool seen = false;
  int misses = 0;
  for (;;) {
    if (gameRunning(executable)) {
      seen = true;
      misses = 0;
    } else {
      ++misses;
      if ((seen && misses >= t.missesOnceSeen) || (!seen && misses >= t.missesNeverSeen)) break;
    }
    std::this_thread::sleep_for(t.pollInterval);
  }
  step(PlayStep::kGameGone);

  // 11.
  if (presence) {
    presence_.Close();
    presence = false;
  }
  std::error_code ec;
  fs::remove(appIdFile, ec);
  restoreAndClear(folderName, versionName);
  step(PlayStep::kRestored);
  return {};
}

std::shared_ptr<update::Updater> NewUpdater(App& app, const PlayOptions& options) {
  update::Settings s;
  s.versionHost = app.settings().versionHost;
  s.http = app.settings().http;
  s.executable = app.settings().executablePath;
  if (options.updateKeyPem) s.publicKeyPem = *options.updateKeyPem;
  App* a = &app;
  s.holdIdle = [a](std::stop_token stop) { return a->activity().Quiet(stop); };
  s.print = [a](const std::string& line) { a->print(line + "\n"); };
  return std::make_shared<update::Updater>(
      std::move(s), options.restarter ? options.restarter : update::processRestarter());
}

namespace {

class SelfUpdateTask final : public UpdateTask {
 public:
  explicit SelfUpdateTask(PlayOptions options) : options_(std::move(options)) {}
  void Run(App& app, std::stop_token stop) override { NewUpdater(app, options_)->RunUpdateTask(stop); }

 private:
  PlayOptions options_;
};

// The positional string arguments of a call, or the refusal naming the first bad one.
base::Result<std::vector<std::string>> strings(std::string_view op, const Json& args, std::size_t count) {
  if (args.size() != count) {
    return base::failf("{}: expected {} argument{}, got {}", op, count, count == 1 ? "" : "s", args.size());
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    if (!args[i].is_string()) return base::failf("{}: argument {} must be a string", op, i + 1);
    out.push_back(args[i].get<std::string>());
  }
  return out;
}

Json toJson(const update::UpdateInfo& info) {
  Json j;
  j["updateAvailable"] = info.updateAvailable;
  j["currentVersion"] = info.currentVersion;
  j["latestVersion"] = info.latestVersion;
  j["downloadUrl"] = info.downloadUrl;
  j["releaseNotes"] = info.releaseNotes;
  return j;
}

}  // namespace

void addPlayServices(AppServices& services, PlayOptions options) {
  services.updater = std::make_shared<SelfUpdateTask>(options);
  auto before = std::move(services.addOperations);
  services.addOperations = [before = std::move(before), options](App& app, OperationTable& table) {
    if (before) before(app, table);
    auto session = std::make_shared<PlaySession>(app, options);
    table.Register("PlayVersion", [session](const Json& args) -> base::Result<Json> {
      auto a = strings("PlayVersion", args, 5);
      if (!a) return base::fail(a.error());
      auto& v = *a;
      if (auto ok = session->PlayVersion(v[0], v[1], v[2], v[3], v[4]); !ok) return base::fail(ok.error());
      return Json(nullptr);
    });
    App* appPtr = &app;
    table.Register("CheckForUpdates", [appPtr, options](const Json& args) -> base::Result<Json> {
      auto a = strings("CheckForUpdates", args, 0);
      if (!a) return base::fail(a.error());
      auto info = NewUpdater(*appPtr, options)->CheckForUpdates();
      if (!info) return base::fail(info.error());
      return toJson(*info);
    });
    table.Register("ApplyUpdate", [appPtr, options](const Json& args) -> base::Result<Json> {
      auto a = strings("ApplyUpdate", args, 1);
      if (!a) return base::fail(a.error());
      if (auto ok = NewUpdater(*appPtr, options)->ApplyUpdate((*a)[0]); !ok) return base::fail(ok.error());
      return Json(nullptr);
    });
  };
}

AppServices ProgramServices() {
  AppServices services;
  addPlayServices(services);
  return services;
}

}  // namespace app
