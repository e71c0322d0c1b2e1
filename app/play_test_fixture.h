#pragma once

// A temporary Steam tree and data folder for play-session tests: Trailmakers (585420) installed
// with modern files and saves in Steam's userdata folder, version "2.4" downloaded with saves of its
// own, and the settings that point an App at all of it (no network: the catalogue is the built-in
// one, the save-path manifest a tiny one without the game).

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "app/app.h"
#include "game/manager.h"

namespace app::playtest {

namespace fs = std::filesystem;

inline constexpr const char* kGame = "Trailmakers";
inline constexpr const char* kAppId = "585420";
inline constexpr const char* kVersion = "2.4";
inline constexpr const char* kExe = "Trailmakers.exe";

inline constexpr std::string_view kTinyManifest =
    "Other Game:\n"
    "  files:\n"
    "    \"<base>/save.dat\":\n"
    "      tags:\n"
    "        - save\n"
    "  steam:\n"
    "    id: 1\n";

inline void writeFile(const fs::path& p, const std::string& bytes, bool exec = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(p.c_str(), exec ? 0755 : 0644);
}

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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

struct Layout {
  fs::path root;
  fs::path steam() const { return root / "steam"; }
  fs::path install() const { return steam() / "steamapps" / "common" / kGame; }
  fs::path backup() const { return steam() / "steamapps" / "common" / (std::string(kGame) + "_ModernBackup"); }
  fs::path saves() const { return steam() / "userdata" / "777" / kAppId; }
  fs::path versionSaves() const { return steam() / "userdata" / "777" / (std::string(kAppId) + "_" + kVersion); }
  fs::path saveBackup() const { return steam() / "userdata" / "777" / (std::string(kAppId) + "_ModernBackup"); }
  fs::path data() const { return root / "data"; }
  fs::path version() const { return data() / "Downloads" / kGame / kVersion; }
  fs::path marker() const { return data() / "active_session.json"; }
  fs::path discord() const { return root / "discord"; }
  fs::path bin() const { return root / "bin"; }

  // The installed game, its saves, the downloaded version and its own saves; the version's
  // executable is left to the test.
  void build() const {
    writeFile(steam() / "steamapps" / ("appmanifest_" + std::string(kAppId) + ".acf"), "\"AppState\" {}\n");
    writeFile(install() / kExe, "MZ modern executable");
    writeFile(install() / "data" / "level.dat", "modern level");
    writeFile(install() / "config.ini", "modern=1\n");
    fs::create_directories(install() / "empty");
    writeFile(saves() / "remote" / "slot1.sav", "modern save 1");
    writeFile(saves() / "settings.cfg", "modern settings");
    writeFile(versionSaves() / "remote" / "slot1.sav", "version save 1");
    writeFile(version() / "data" / "level.dat", "old level");
    writeFile(version() / "old_only.txt", "only in 2.4");
    writeFile(version() / ".download_complete", "1");
    fs::create_directories(discord());
    fs::create_directories(bin());
  }

  AppSettings settings() const {
    AppSettings s;
    s.dataDir = data().string();
    s.steamPath = steam().string();
    s.catalogueHost = "";
    s.versionHost = "";
    s.session.credentials.dataDir = s.dataDir;
    s.resolver.dataDir = s.dataDir;
    s.resolver.manifestUrl = "https://127.0.0.1:9/manifest.yaml";
    s.resolver.builtInManifest = kTinyManifest;
    s.saves.manifestWait = std::chrono::seconds(60);
    s.discordSocketDir = discord().string();
    s.healingPoll = std::chrono::milliseconds(20);
    s.executablePath = (bin() / "kavrimonde").string();
    return s;
  }
};

}  // namespace app::playtest
