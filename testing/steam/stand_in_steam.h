#pragma once

// A stand-in for the Steam client's `steam -applaunch <appid>`, for tests, written as a shell
// program into a folder that goes first on PATH. It models only what Steam's documentation and
// public reports say Steam does around a launch:
//  - the command hands the launch to the client and returns at once; the client works on in the
//    background (here: in the launcher's process group, as a client that the launch started);
//  - an update that is pending (the app manifest's StateFlags is not 4, "fully installed", or
//    steamapps/downloading/<appid> exists) is applied first: the install folder gets the current
//    build (here: every file named in `updateFiles` is written with "current build"), StateFlags
//    becomes 4 and the downloading folder goes;
//  - Steam Cloud: before the game starts, each cloud folder's files that are newer than the save
//    folder's (or missing there) are brought down, and Auto-Cloud leaves "steam_autocloud.vdf" in
//    the save folder; a moment after the game exits, the save folder's changed files are uploaded
//    (here: copied to the cloud folder), after which "upload-done" is written into `logDir`;
//  - the user's launch options (the app's LaunchOptions in userdata/*/config/localconfig.vdf): a
//    text holding %command% runs as a command with the game in its place, other text is appended
//    to the game's arguments.
// The game itself is the program `game` (a shell script of the test), run in the install folder.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kvtest {

struct StandInSteam {
  std::filesystem::path binDir;   // "steam" is written here
  std::filesystem::path steamDir; // Steam's folder (steamapps, userdata)
  std::filesystem::path install;  // the game's install folder
  std::filesystem::path game;     // what the launch runs, in the install folder
  std::filesystem::path logDir;   // "launched", "updated", "synced-down", "game-done", "upload-done"
  struct Cloud {
    std::filesystem::path cloud, saves;
  };
  std::vector<Cloud> clouds;
  std::vector<std::string> updateFiles;  // relative to the install folder
  double uploadDelaySeconds = 0.3;
  double uploadSeconds = 0.3;  // how long the upload works

  void write() const {
    std::filesystem::create_directories(binDir);
    std::filesystem::create_directories(logDir);
    const std::string q = "'";
    auto quote = [&](const std::filesystem::path& p) { return q + p.string() + q; };
    std::string s = "#!/bin/bash\n# stand-in Steam client\nset -u\n";
    s += "[ \"${1:-}\" = -applaunch ] || exit 2\nid=\"$2\"\n";
    s += "log=" + quote(logDir) + "\nsteam=" + quote(steamDir) + "\ninstall=" + quote(install) + "\n";
    s += "echo \"$id\" > \"$log/launched\"\n";
    s += "(\n";
    // A pending update is applied first.
    s += "  acf=\"$steam/steamapps/appmanifest_$id.acf\"\n";
    s += "  flags=$(sed -n 's/.*\"StateFlags\"[[:space:]]*\"\\([0-9]*\\)\".*/\\1/p' \"$acf\" 2>/dev/null)\n";
    s += "  if [ -e \"$steam/steamapps/downloading/$id\" ] || { [ -n \"$flags\" ] && [ \"$flags\" != 4 ]; }; then\n";
    for (const auto& f : updateFiles) s += "    printf 'current build' > \"$install/" + f + "\"\n";
    s += "    sed -i 's/\\(\"StateFlags\"[[:space:]]*\"\\)[0-9]*/\\14/' \"$acf\"\n";
    s += "    rm -rf \"$steam/steamapps/downloading/$id\"\n    touch \"$log/updated\"\n  fi\n";
    // Cloud down: newer or missing files, and the Auto-Cloud note.
    for (const auto& c : clouds) {
      s += "  mkdir -p " + quote(c.saves) + " " + quote(c.cloud) + "\n";
      s += "  cp -a -u " + quote(c.cloud) + "/. " + quote(c.saves) + "/\n";
      s += "  printf '\"steam_autocloud.vdf\"\\n{\\n\\t\"accountid\"\\t\"1\"\\n}\\n' > " + quote(c.saves / "steam_autocloud.vdf") + "\n";
    }
    s += "  touch \"$log/synced-down\"\n";
    // Launch options from the user's localconfig.vdf.
    s += "  opts=$(sed -n 's/^[[:space:]]*\"LaunchOptions\"[[:space:]]*\"\\(.*\\)\"[[:space:]]*$/\\1/p' \"$steam\"/userdata/*/config/localconfig.vdf 2>/dev/null | head -1)\n";
    s += "  cd \"$install\"\n";
    s += "  if [[ \"$opts\" == *%command%* ]]; then\n";
    s += "    bash -c \"${opts//%command%/" + game.string() + "}\"\n";
    s += "  else\n    " + quote(game) + " $opts\n  fi\n";
    s += "  touch \"$log/game-done\"\n";
    s += "  sleep " + std::to_string(uploadDelaySeconds) + "\n";
    for (const auto& c : clouds) {
      s += "  [ -d " + quote(c.saves) + " ] && cp -a -u " + quote(c.saves) + "/. " + quote(c.cloud) + "/\n";
      s += "  rm -f " + quote(c.cloud / "steam_autocloud.vdf") + "\n";
    }
    s += "  sleep " + std::to_string(uploadSeconds) + "\n";
    s += "  touch \"$log/upload-done\"\n";
    s += ") </dev/null >/dev/null 2>&1 &\nexit 0\n";
    const auto path = binDir / "steam";
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << s; }
    ::chmod(path.c_str(), 0755);
  }
};

}  // namespace kvtest
