#pragma once

// What Steam itself will do around a launch of a game, read from Steam's own files: an update it
// has queued or runs (it would write the current build over a version swapped in), the user's
// launch options (they run around the game), and the signs that the game keeps its saves in the
// Steam Cloud (which synchronises them before and after every launch).

#include <string>
#include <string_view>
#include <vector>

#include "utils/keyvalues.h"

namespace game {

// "appmanifest_<id>.acf" StateFlags of a game that is fully installed and has nothing pending.
inline constexpr std::string_view kStateFullyInstalled = "4";

struct PendingUpdate {
  bool pending = false;
  std::string why;  // what shows it, for the message
};
// steamapps: the "steamapps" folder of the library that holds the game.
PendingUpdate steamUpdatePending(const std::string& steamapps, std::string_view appId);

struct LaunchOptions {
  std::string account;  // the userdata folder's name
  std::string options;
  bool wrapsGame = false;  // holds %command%: the text is a command that runs the game inside it
};
// The non-empty launch options of the app in each account's "localconfig.vdf", in account order.
std::vector<LaunchOptions> steamLaunchOptions(const std::string& steamPath, std::string_view appId);

// One Auto-Cloud save folder of the app's product information ("ufs" → "savefiles").
struct CloudSaveFolder {
  std::string root;  // as Steam names it: "WinAppDataLocalLow", "LinuxXdgDataHome", "gameinstall", ...
  std::string path;
  std::string pattern;
  bool recursive = false;
  std::vector<std::string> platforms;  // empty: every platform
};
struct CloudInfo {
  bool declared = false;  // the product information has a "ufs" section with a quota or save files
  std::uint64_t quota = 0;
  std::vector<CloudSaveFolder> saveFiles;
  // "rootoverrides": the root a platform uses instead of another.
  struct Override {
    std::string root, os, useInstead, addPath;
  };
  std::vector<Override> overrides;
};
// The "ufs" section of one app's product information ("appinfo" root).
CloudInfo cloudInfoOf(const utils::KeyValue& appinfo);
// The same from the product information's text (an "appinfo" root, or the app's section alone);
// nothing declared when it does not parse.
CloudInfo cloudInfoOfText(std::string_view productInfo);

// The local signs of the Steam Cloud: "<steam>/userdata/<account>/<appid>/remotecache.vdf" files,
// and the save folders that hold a "steam_autocloud.vdf".
struct CloudSigns {
  std::vector<std::string> remoteCaches;
  std::vector<std::string> autoCloudFolders;
  bool any() const { return !remoteCaches.empty() || !autoCloudFolders.empty(); }
};
CloudSigns steamCloudSigns(const std::string& steamPath, std::string_view appId,
                           const std::vector<std::string>& saveFolders);

// The Linux folders of the app's Auto-Cloud save folders: Linux roots as they are, Windows roots
// through their Linux override or inside the game's compatibility prefix (`prefixUser`, the
// prefix's "drive_c/users/steamuser"), "gameinstall" in `installDir`. A path that leaves its root
// ("..", an absolute path, a placeholder left) is dropped.
std::vector<std::string> cloudSaveFolders(const CloudInfo& info, const std::string& home, const std::string& prefixUser,
                                          const std::string& installDir);

}  // namespace game
