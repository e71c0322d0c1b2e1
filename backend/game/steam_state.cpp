/*
 * Reads Steam's own files on disk to tell what Steam will do around a launch: an update queued or
 * running, from the "downloading" folder and the app manifest; per-account launch options, from
 * each "localconfig.vdf"; and Steam Cloud signs, from "remotecache.vdf" files and
 * "steam_autocloud.vdf" markers. The app id is checked with isDecimal before any path is built
 * from it. The cloud part works in two steps: cloudInfoOf or cloudInfoOfText pull the "ufs"
 * section into a CloudInfo, then cloudSaveFolders maps its roots onto absolute Linux folders,
 * keeping each relative part below its root through relativeBelowRoot.
 */
#include "game/steam_state.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/core.h>

#include "base/file_io.h"
#include "base/path.h"
#include "game/file_ops.h"

namespace game {
namespace {

// Any failure of fsLstat, not only a missing entry, counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return fsLstat(path, st) == 0;
}

// Digits only, at most 10 of them: "585420" passes, while "", "../x" and "5a" do not, so an app id
// can add no separator or ".." to the paths it is joined into.
bool isDecimal(std::string_view text) {
  return !text.empty() && text.size() <= 10 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accounts are the entries of "<steam>/userdata" that fsLstat reports as directories; plain files
// are skipped, an unlistable userdata gives no accounts, and the order is that of fsListDir.
std::vector<std::string> accounts(const std::string& steamPath) {
  std::vector<std::string> names, out;
  if (fsListDir(base::joinPath(steamPath, "userdata"), names) != 0) return out;
  for (const auto& n : names) {
    struct stat st;
    if (fsLstat(base::joinPath(base::joinPath(steamPath, "userdata"), n), st) == 0 && S_ISDIR(st.st_mode)) out.push_back(n);
  }
  return out;
}

// An unreadable file and one that does not parse both give nullopt, so callers treat them alike as
// no information.
std::optional<utils::KeyValue> readKeyValues(const std::string& path) {
  auto text = base::readWholeFile(path);
  if (!text) return std::nullopt;
  auto kv = utils::ParseKeyValues(*text);
  if (!kv) return std::nullopt;
  return std::move(*kv);
}

// A relative folder below a root, as Steam writes it ("Studio/Game/", with "\" on Windows entries);
// empty when it would leave the root. A component holding a token ("{64BitSteamID}") ends the path:
// what lies above it is still the game's.
std::string relativeBelowRoot(std::string_view path) {
  std::string p(path);
  // After this, "My Games\Game\{64BitSteamID}" splits into "My Games", "Game" and
  // "{64BitSteamID}".
  std::replace(p.begin(), p.end(), '\\', '/');
  // A leading "/" is absolute and cannot be placed under a root.
  if (!p.empty() && p.front() == '/') return {};
  std::string out;
  std::size_t start = 0;
  // The "<=" lets the part after the last "/" be taken: "Studio/Game/" gives "Studio", "Game" and
  // a trailing empty part that is skipped, so the result is "Studio/Game".
  while (start <= p.size()) {
    const std::size_t end = std::min(p.find('/', start), p.size());
    const std::string part = p.substr(start, end - start);
    start = end + 1;
    // Empty parts, from "//" or a trailing "/", and "." parts add nothing.
    if (part.empty() || part == ".") continue;
    // ".." could climb out, and a ":" marks a drive such as "C:"; either one drops the whole path.
    if (part == ".." || part.find(':') != std::string::npos) return {};
    // The token part and all after it are dropped, but earlier parts stay: "My
    // Games/Game/{64BitSteamID}" gives "My Games/Game".
    if (part.find_first_of("{}<>%") != std::string::npos) break;
    // A control character in any part makes the whole path unusable.
    for (unsigned char c : part) {
      if (c < 0x20 || c == 0x7f) return {};
    }
    out += out.empty() ? part : "/" + part;
  }
  return out;
}

}  // namespace

// The "downloading/<id>" entry is checked first and decides alone when present. Without it, a
// missing or unparsable manifest, or an empty StateFlags, reads as not pending. Any other
// StateFlags text than kStateFullyInstalled, such as "6" or "1030", is pending; the text is
// compared as it is, so "04" also counts as pending.
PendingUpdate steamUpdatePending(const std::string& steamapps, std::string_view appId) {
  PendingUpdate p;
  if (!isDecimal(appId)) return p;
  const std::string id(appId);
  const std::string downloading = base::joinPath(base::joinPath(steamapps, "downloading"), id);
  if (exists(downloading)) {
    p.pending = true;
    p.why = fmt::format("Steam is downloading it ({} exists)", downloading);
    return p;
  }
  const std::string manifest = base::joinPath(steamapps, "appmanifest_" + id + ".acf");
  auto kv = readKeyValues(manifest);
  if (!kv) return p;
  const std::string_view flags = kv->text({"AppState", "StateFlags"});
  if (!flags.empty() && flags != kStateFullyInstalled) {
    p.pending = true;
    p.why = fmt::format("its app manifest shows an update queued or running (StateFlags {})", flags);
  }
  return p;
}

// Follows UserLocalConfigStore/Software/Valve/Steam/apps/<appId>/LaunchOptions in each account's
// file. An account whose file is missing or unparsable, or that lacks the app, is skipped without
// error.
std::vector<LaunchOptions> steamLaunchOptions(const std::string& steamPath, std::string_view appId) {
  std::vector<LaunchOptions> out;
  if (!isDecimal(appId)) return out;
  for (const auto& account : accounts(steamPath)) {
    auto kv = readKeyValues(base::joinPath(steamPath, "userdata/" + account + "/config/localconfig.vdf"));
    if (!kv) continue;
    const utils::KeyValue* apps = kv->find({"UserLocalConfigStore", "Software", "Valve", "Steam", "apps"});
    if (!apps) continue;
    const utils::KeyValue* app = apps->child(appId);
    if (!app) continue;
    std::string options(app->text({"LaunchOptions"}));
    // Options made only of spaces and tabs count as none.
    if (options.find_first_not_of(" \t") == std::string::npos) continue;
    // A "%command%" anywhere in the text marks it as a wrapper command around the game.
    const bool wraps = options.find("%command%") != std::string::npos;
    out.push_back({account, std::move(options), wraps});
  }
  return out;
}

// Only a "ufs" that is a section is read; a "ufs" key holding a plain value gives an empty,
// undeclared CloudInfo.
CloudInfo cloudInfoOf(const utils::KeyValue& appinfo) {
  CloudInfo info;
  const utils::KeyValue* ufs = appinfo.child("ufs");
  if (!ufs || !ufs->section) return info;
  const std::string quota(ufs->text({"quota"}));
  // At most 19 digits always fits in 64 bits, so std::stoull cannot throw here; any other quota
  // text leaves 0.
  if (!quota.empty() && quota.size() <= 19 && std::all_of(quota.begin(), quota.end(), ::isdigit)) info.quota = std::stoull(quota);
  if (const utils::KeyValue* files = ufs->child("savefiles")) {
    for (const auto& entry : files->children) {
      // Non-section entries under "savefiles" are skipped.
      if (!entry.section) continue;
      CloudSaveFolder f;
      f.root = entry.text({"root"});
      f.path = entry.text({"path"});
      f.pattern = entry.text({"pattern"});
      f.recursive = entry.text({"recursive"}) == "1";
      if (const utils::KeyValue* platforms = entry.child("platforms")) {
        // Each child's value is kept, whatever its key.
        for (const auto& p : platforms->children) f.platforms.push_back(p.value);
      }
      info.saveFiles.push_back(std::move(f));
    }
  }
  if (const utils::KeyValue* overrides = ufs->child("rootoverrides")) {
    for (const auto& entry : overrides->children) {
      if (!entry.section) continue;
      info.overrides.push_back({std::string(entry.text({"root"})), std::string(entry.text({"os"})),
                                std::string(entry.text({"useinstead"})), std::string(entry.text({"addpath"}))});
    }
  }
  // A "ufs" with only overrides, or with a quota of "0" and no save files, is not declared.
  info.declared = info.quota > 0 || !info.saveFiles.empty();
  return info;
}

// Empty or unparsable text gives a default CloudInfo. The "appinfo" child is used when present;
// otherwise the parsed root is taken as the app's section.
CloudInfo cloudInfoOfText(std::string_view productInfo) {
  if (productInfo.empty()) return {};
  auto kv = utils::ParseKeyValues(productInfo);
  if (!kv) return {};
  const utils::KeyValue* info = kv->child("appinfo");
  return cloudInfoOf(info ? *info : *kv);
}

// Remote caches are looked for only with a decimal id, while the save folders are checked for
// "steam_autocloud.vdf" whatever the id; a missing file just adds nothing.
CloudSigns steamCloudSigns(const std::string& steamPath, std::string_view appId,
                           const std::vector<std::string>& saveFolders) {
  CloudSigns signs;
  if (isDecimal(appId)) {
    for (const auto& account : accounts(steamPath)) {
      const std::string cache = base::joinPath(steamPath, "userdata/" + account + "/" + std::string(appId) + "/remotecache.vdf");
      if (exists(cache)) signs.remoteCaches.push_back(cache);
    }
  }
  for (const auto& folder : saveFolders) {
    if (exists(base::joinPath(folder, "steam_autocloud.vdf"))) signs.autoCloudFolders.push_back(folder);
  }
  return signs;
}

// Output follows the order of info.saveFiles. For each entry, the paths through its Linux
// overrides come before the one through its own root, and a path already produced is not repeated.
std::vector<std::string> cloudSaveFolders(const CloudInfo& info, const std::string& home, const std::string& prefixUser,
                                          const std::string& installDir) {
  // Linux roots need a home; a name this lambda does not know gives empty, which add then drops.
  auto linuxRoot = [&](std::string_view root) -> std::string {
    if (home.empty()) return {};
    if (utils::keyEquals(root, "LinuxHome")) return home;
    if (utils::keyEquals(root, "LinuxXdgDataHome")) return base::joinPath(home, ".local/share");
    if (utils::keyEquals(root, "LinuxXdgConfigHome")) return base::joinPath(home, ".config");
    return {};
  };
  // Windows roots map into the prefix's user folder, so with an empty prefixUser (a native build)
  // they all drop.
  auto windowsRoot = [&](std::string_view root) -> std::string {
    if (prefixUser.empty()) return {};
    if (utils::keyEquals(root, "WinMyDocuments")) return base::joinPath(prefixUser, "Documents");
    if (utils::keyEquals(root, "WinAppDataLocal")) return base::joinPath(prefixUser, "AppData/Local");
    if (utils::keyEquals(root, "WinAppDataLocalLow")) return base::joinPath(prefixUser, "AppData/LocalLow");
    if (utils::keyEquals(root, "WinAppDataRoaming")) return base::joinPath(prefixUser, "AppData/Roaming");
    if (utils::keyEquals(root, "WinSavedGames")) return base::joinPath(prefixUser, "Saved Games");
    return {};
  };
  std::vector<std::string> out;
  auto add = [&](const std::string& root, std::string_view rel) {
    // Relative or empty roots, such as those of an unknown root name, are dropped.
    if (root.empty() || root.front() != '/') return;
    const std::string below = relativeBelowRoot(rel);
    // The root itself is never a game's own folder.
    if (below.empty()) return;
    std::string path = base::cleanPath(base::joinPath(root, below));
    // After cleanPath the result must still lie under root and differ from it.
    if (!base::isSameOrInside(path, root) || path == base::cleanPath(root)) return;
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  };
  for (const auto& f : info.saveFiles) {
    if (utils::keyEquals(f.root, "gameinstall")) {
      add(installDir, f.path);
      continue;
    }
    // Steam uses the Linux override of a Windows root for a native Linux build; a Windows build
    // under the compatibility layer writes into its prefix. Both are taken.
    for (const auto& o : info.overrides) {
      if (utils::keyEquals(o.root, f.root) && utils::keyEquals(o.os, "Linux")) {
        // Example: WinAppDataLocalLow overridden by LinuxXdgDataHome with addpath "unity3d", path
        // "Studio/Game/" and home "/home/ann" gives "/home/ann/.local/share/unity3d/Studio/Game".
        add(linuxRoot(o.useInstead), o.addPath.empty() ? f.path : o.addPath + "/" + f.path);
      }
    }
    const std::string lin = linuxRoot(f.root);
    // A Linux root is used directly, otherwise the Windows mapping is tried; a root that neither
    // knows, like "MacAppSupport", yields empty and add drops it.
    add(lin.empty() ? windowsRoot(f.root) : lin, f.path);
  }
  return out;
}

}  // namespace game
