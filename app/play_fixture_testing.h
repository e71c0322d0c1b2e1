#pragma once

// The world of the play-session tests, on the app tests' harness: Trailmakers (585420) installed
// with modern files and saves in Steam's userdata folder, version "2.4" downloaded with saves of its
// own from an earlier session, a folder for a fake Discord, and millisecond timings.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <map>
#include <string>

#include "app/app_harness_testing.h"
#include "app/play_session.h"
#include "app/steam_products.h"
#include "game/manager.h"

namespace app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kGame = "Trailmakers";
inline constexpr const char* kAppId = "585420";
inline constexpr const char* kVersion = "2.4";
// Tests of this kind may run at once (the process check sees every process of the machine), so
// each test process gives its game a name of its own.
inline const std::string& exeName() {
  static const std::string name = "Tm" + std::to_string(::getpid()) + ".exe";
  return name;
}

// Every entry of a tree: folders as "dir", links by target, files by the SHA-256 of their bytes.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      auto hash = game::calculateHash(it->path().string());
      out[rel] = hash ? *hash : "unreadable";
    }
  }
  return out;
}

inline PlayTimings fastTimings() {
  PlayTimings t;
  t.beforeStart = 10ms;
  t.afterStart = 60ms;
  t.pollInterval = 50ms;
  t.gameStartLimit = 750ms;
  t.quietPeriod = 40ms;
  t.quietLimit = 2s;
  return t;
}

// The harness's settings for a world under root (the kill tests' child process rebuilds them from
// the root alone), with the fake Discord's folder.
inline AppSettings playSettingsAt(const fs::path& root) {
  AppSettings s;
  const fs::path data = root / "data";
  s.dataDir = data.string();
  s.steamPath = (root / "Steam").string();
  s.catalogueHost = "";
  s.session.credentials.dataDir = data;
  s.session.credentials.machineIdFiles = {root / "machine-id"};
  s.session.client.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  s.session.client.cmUrl = "wss://127.0.0.1:9/cmsocket/";
  s.session.client.logOffLimit = 200ms;
  s.resolver.dataDir = data.string();
  s.resolver.manifestUrl = "https://127.0.0.1:9/manifest.yaml";
  s.resolver.builtInManifest = app::testing::kSaveManifest;
  s.healingPoll = 20ms;
  s.executablePath = (root / "bin/kavrimonde").string();
  s.discordSocketDir = (root / "discord").string();
  return s;
}

struct PlayWorld : app::testing::World {
  PlayWorld() {
    settings = playSettingsAt(root.path());
    installGame(kAppId, kGame);
    fs::remove(install() / "game.exe");
    writeFile(install() / "Trailmakers.exe", "MZ modern executable");
    writeFile(install() / "data" / "level.dat", "modern level");
    writeFile(install() / "config.ini", "modern=1\n");
    fs::create_directories(install() / "empty");
    writeFile(saves() / "remote" / "slot1.sav", "modern save 1");
    writeFile(saves() / "settings.cfg", "modern settings");
    writeFile(versionSaves() / "remote" / "slot1.sav", "version save 1");
    writeFile(version() / "data" / "level.dat", "old level");
    writeFile(version() / "old_only.txt", "only in 2.4");
    writeFile(version() / ".download_complete", "1");
    fs::create_directories(discordDir());
    options.timings = fastTimings();
  }

  fs::path install() const { return gameInstall(kGame); }
  fs::path backup() const { return steam / "steamapps/common" / (std::string(kGame) + "_ModernBackup"); }
  fs::path saves() const { return userdata(kAppId, "777"); }
  fs::path versionSaves() const { return steam / "userdata/777" / (std::string(kAppId) + "_" + kVersion); }
  fs::path saveBackup() const { return steam / "userdata/777" / (std::string(kAppId) + "_ModernBackup"); }
  fs::path version() const { return installDir() / kGame / kVersion; }
  fs::path marker() const { return data / "active_session.json"; }
  fs::path discordDir() const { return root.path() / "discord"; }

  // A save folder that only Steam's product information names (Auto-Cloud "ufs" savefiles, no
  // manifest entry): LocalLow inside the game's compatibility prefix, which the session cuts at
  // the game's folder name. It holds modern saves; the product information is the one kept on disk.
  fs::path prefix() const { return steam / "steamapps/compatdata" / kAppId / "pfx"; }
  fs::path cloudSaves() const { return prefix() / "drive_c/users/steamuser/AppData/LocalLow/Flashbulb" / kGame; }
  fs::path cloudVersionSaves() const { return cloudSaves().string() + "_" + kVersion; }
  void addCloudSaveFolder() {
    fs::create_directories(prefix());
    const std::string info = std::string("\"appinfo\"\n{\n\t\"appid\"\t\"") + kAppId +
                             "\"\n\t\"ufs\"\n\t{\n\t\t\"quota\"\t\"100000000\"\n\t\t\"savefiles\"\n\t\t{\n"
                             "\t\t\t\"0\"\n\t\t\t{\n\t\t\t\t\"root\"\t\"WinAppDataLocalLow\"\n"
                             "\t\t\t\t\"path\"\t\"Flashbulb/Trailmakers/Saves\"\n\t\t\t\t\"pattern\"\t\"*\"\n"
                             "\t\t\t}\n\t\t}\n\t}\n}\n";
    EXPECT_TRUE(app::SteamProductCache(data.string()).Put({585420, 1, info}));
    writeFile(cloudSaves() / "Saves" / "slot1.sav", "modern cloud save 1");
    writeFile(cloudSaves() / "Saves" / "profile.dat", std::string("\0\x01\xfe profile", 11));
  }

  // The version's executable: a shell script with the given body.
  void versionScript(const std::string& body) {
    writeFile(version() / exeName(), "#!/bin/sh\n" + body, true);
  }

  // A version game that runs until the file this returns is written (or the test's folder has
  // gone: a test that stopped early leaves no game behind).
  fs::path holdGame() {
    const fs::path go = root.path() / "go";
    versionScript("while [ ! -e '" + go.string() + "' ] && [ -d '" + root.path().string() +
                  "' ]; do sleep 0.02; done\n");
    return go;
  }

  App& makePlay() {
    AppServices services;
    services.opener = opener;
    services.print = printed.printer();
    addPlayServices(services, options);
    app = NewApp(settings, services);
    EXPECT_TRUE(AppAccess::resolver(*app).WaitUntilLoaded(60s));
    return *app;
  }

  base::Result<Json> play(const std::string& exe = exeName()) {
    return call("PlayVersion", Json::array({kAppId, kGame, kVersion, version().string(), exe}));
  }

  // The modern state that a session must give back, byte for byte.
  struct Modern {
    std::map<std::string, std::string> files, saves;
  };
  Modern modern() const { return {snapshot(install()), snapshot(saves())}; }

  // A save folder of the game that the save-path manifest names below HOME (root/home, with
  // `home` set), under folders that do not exist yet: a game bought and never started, whose saves
  // go to "~/cfg/unity3d/Maker/Trailmakers" once it first runs.
  fs::path unstartedSaves() {
    fs::create_directories(home());
    writeFile(data / "manifest.yaml",
              "Trailmakers:\n  steam:\n    id: 585420\n  files:\n    \"<home>/cfg/unity3d/Maker/Trailmakers\": "
              "{tags: [save]}\n");
    return home() / "cfg/unity3d/Maker/Trailmakers";
  }
  fs::path home() const { return root.path() / "home"; }

  PlayOptions options;
};

// The version's game as a Windows program, and a stand-in `steam` in bin that takes the launch and
// ends at once without the game ever appearing (a launcher that hands over to something elsewhere,
// or a first start still being prepared). Put bin first on PATH (kvtest::PathGuard).
inline void steamThatHandsOver(PlayWorld& w, const fs::path& bin) {
  writeFile(w.version() / exeName(), std::string("MZ\x90\x00 windows game", 18));
  writeFile(bin / "steam", "#!/bin/sh\nexit 0\n", true);
}

// HOME for one test, put back at the end.
class HomeGuard {
 public:
  explicit HomeGuard(const fs::path& home) : old_(std::getenv("HOME") ? std::getenv("HOME") : "") {
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeGuard() { ::setenv("HOME", old_.c_str(), 1); }
  HomeGuard(const HomeGuard&) = delete;
  HomeGuard& operator=(const HomeGuard&) = delete;

 private:
  std::string old_;
};

}  // namespace app::testing
