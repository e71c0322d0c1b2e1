/*
 * Locates a Steam installation, its library folders and an app's Proton prefix. On Windows the
 * install path is parsed from `reg query` output. Elsewhere a fixed list of folders under the
 * user's home is tried in order: the first one whose libraries hold a wanted app manifest wins,
 * else the first with a libraryfolders.vdf. An install's libraries are the install itself followed
 * by every path key parsed from that vdf file. steamKindOf classes an install as Flatpak, Snap or
 * native by where its resolved path lies, and findCompatPrefix reuses the same library list.
 */
#include "game/steam_install.h"
#include "game/names.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "game/file_ops.h"
#include "game/game_lock.h"
#include "game/version_check.h"
#include "utils/process.h"

namespace game {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::fail;
using base::failf;
using base::Result;

// An all-white-space input gives an empty view; otherwise the view runs from the first to the last
// non-space character, so "  a b \r" gives "a b".
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Builds a new string: g++ 12 warns falsely (-Wrestrict) on std::string::replace here.
std::string collapseDoubledBackslashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    // After a pair merges, scanning resumes past it: three backslashes in a row become two, and a
    // lone backslash stays.
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') ++i;
  }
  return out;
}

}  // namespace

// The first line that mentions InstallPath and also has REG_SZ yields the trimmed text after
// REG_SZ (6 is that marker's length). Lines whose value is empty are skipped, and nullopt comes
// back when no line qualifies.
std::optional<std::string> parseRegInstallPath(std::string_view output) {
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.find("InstallPath") == std::string_view::npos) continue;
    line = trim(line);
    auto at = line.find("REG_SZ");
    if (at == std::string_view::npos) continue;
    std::string_view value = trim(line.substr(at + 6));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// Order matters: findSteamInstallUnder takes the earliest matching candidate, so earlier entries
// win when several installs qualify.
std::vector<std::string> steamFolderCandidates(const std::string& home) {
  return {base::joinPath(home, ".steam/steam"),
          base::joinPath(home, ".steam/root"),
          base::joinPath(home, ".local/share/Steam"),
          base::joinPath(home, ".steam/debian-installation"),
          base::joinPath(home, ".var/app/com.valvesoftware.Steam/.local/share/Steam"),
          base::joinPath(home, "snap/steam/common/.local/share/Steam")};
}

namespace {

// True when folder's components are a leading run of path's components, so /h/snap/steam/x is
// within /h/snap/steam but /h/snap/steamx is not. Components are compared as given, so callers
// canonicalize first.
bool isWithin(const fs::path& path, const fs::path& folder) {
  auto p = path.begin(), f = folder.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Any "appmanifest_*.acf" (one of ids, when given) in a library's "steamapps".
bool libraryHolds(const std::string& library, const std::vector<std::string>& ids) {
  const fs::path steamapps = fs::path(library) / "steamapps";
  std::error_code ec;
  // With ids, only manifests for those ids count, and ids failing isValidName are never looked up.
  if (!ids.empty()) {
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
      std::error_code e;
      return isValidName(id) && fs::is_regular_file(steamapps / ("appmanifest_" + id + ".acf"), e);
    });
  }
  fs::directory_iterator it(steamapps, ec);
  // Any error ends the scan quietly, so an unreadable or missing steamapps counts as holding
  // nothing.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code e;
    if (name.starts_with("appmanifest_") && name.ends_with(".acf") && it->is_regular_file(e)) return true;
  }
  return false;
}

}  // namespace

SteamKind steamKindOf(const std::string& steamPath, const std::string& home) {
  std::error_code ec;
  // weakly_canonical resolves symlinks, so a native-looking link into the Flatpak tree is classed
  // as Flatpak. If resolving fails, real is empty and the raw path is used instead.
  const fs::path real = fs::weakly_canonical(steamPath, ec);
  const fs::path h = fs::weakly_canonical(home, ec);
  const fs::path at = real.empty() ? fs::path(steamPath) : real;
  if (isWithin(at, h / ".var" / "app" / "com.valvesoftware.Steam")) return SteamKind::kFlatpak;
  if (isWithin(at, h / "snap" / "steam")) return SteamKind::kSnap;
  return SteamKind::kNative;
}

std::string steamRegistryFile(const std::string& home, SteamKind kind) {
  switch (kind) {
    case SteamKind::kFlatpak: return base::joinPath(home, ".var/app/com.valvesoftware.Steam/.steam/registry.vdf");
    case SteamKind::kSnap: return base::joinPath(home, "snap/steam/common/.steam/registry.vdf");
    case SteamKind::kNative: break;
  }
  return base::joinPath(home, ".steam/registry.vdf");
}

// With empty appIds, any manifest in any library makes a candidate match. When no candidate has a
// libraryfolders.vdf, the result is ~/.local/share/Steam, native, with the last member false.
SteamInstall findSteamInstallUnder(const std::string& home, const std::vector<std::string>& appIds) {
  std::optional<std::string> first;
  for (const auto& c : steamFolderCandidates(home)) {
    std::error_code ec;
    // An empty leftover folder (a Steam removed, or one that never ran) does not count.
    if (!fs::is_regular_file(fs::path(c) / "steamapps" / "libraryfolders.vdf", ec)) continue;
    const auto libraries = steamLibraries(c);
    if (std::any_of(libraries.begin(), libraries.end(),
                    [&](const std::string& library) { return libraryHolds(library, appIds); })) {
      return {c, steamKindOf(c, home), true};
    }
    // Only the first candidate that has a vdf is kept, as the fallback when no library holds a
    // wanted app.
    if (!first) first = c;
  }
  if (first) return {*first, steamKindOf(*first, home), true};
  return {base::joinPath(home, ".local/share/Steam"), SteamKind::kNative, false};
}

std::string findSteamPathUnder(const std::string& home) { return findSteamInstallUnder(home).path; }

SteamInstall findSteamInstall(const std::vector<std::string>& appIds) {
#ifdef _WIN32
  (void)appIds;
  utils::Command reg;
  reg.program = "reg";
  reg.args = {"query", "HKLM\\SOFTWARE\\WOW6432Node\\Valve\\Steam", "/v", "InstallPath"};
  utils::HideWindow(reg);
  // A failed command, or output with no usable value, gives the default folder with the last
  // member false.
  if (auto out = utils::Run(reg); out && out->succeeded()) {
    if (auto path = parseRegInstallPath(out->out)) return {*path, SteamKind::kNative, true};
  }
  return {"C:\\Program Files (x86)\\Steam", SteamKind::kNative, false};
#else
  return findSteamInstallUnder(userHome(), appIds);
#endif
}

std::string userHome() {
  std::string home;
  // HOME is used only when it is absolute; otherwise the passwd entry for the real uid is used,
  // and "/" when neither gives a home.
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else {
    // Any getpwuid_r failure, including a buffer too small for the entry, leaves home empty.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
      home = found->pw_dir;
    }
  }
  return home.empty() ? "/" : home;
}

std::string findSteamPath() { return findSteamInstall().path; }

// Every `"path"` key (any letter case), white space, then a quoted value of one or more characters,
// found left to right like a regular-expression search. Scanned by hand: std::regex recurses per
// character and overflows the stack on a long value.
std::vector<std::string> parseLibraryFolderPaths(std::string_view vdf) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  std::vector<std::string> libraries;
  size_t i = 0;
  while ((i = vdf.find('"', i)) != std::string_view::npos) {
    size_t j = i + 1;
    // A key is a quote, the four letters in any case, then a quote. For example,
    // `"Path"\t"D:\\Games"` yields D:\Games.
    bool key = vdf.size() >= j + 5 && lower(vdf[j]) == 'p' && lower(vdf[j + 1]) == 'a' &&
               lower(vdf[j + 2]) == 't' && lower(vdf[j + 3]) == 'h' && vdf[j + 4] == '"';
    if (key) {
      j += 5;
      size_t spaces = j;
      while (j < vdf.size() && isSpace(vdf[j])) ++j;
      // At least one white-space character must separate key and value, and an empty value "" is
      // not taken. In both cases the scan resumes one character past the key's opening quote.
      if (j > spaces && j < vdf.size() && vdf[j] == '"') {
        size_t close = vdf.find('"', j + 1);
        if (close != std::string_view::npos && close > j + 1) {
          libraries.push_back(collapseDoubledBackslashes(vdf.substr(j + 1, close - j - 1)));
          // Resuming after the closing quote keeps a value that contains "path" from being read as
          // a key.
          i = close + 1;
          continue;
        }
      }
    }
    ++i;
  }
  return libraries;
}

std::vector<std::string> steamLibraries(const std::string& steamPath) {
  // The install itself is always first, even when the vdf is missing or unreadable. Duplicates
  // from the vdf are kept as they are.
  std::vector<std::string> libraries{steamPath};
  std::ifstream in(fs::path(steamPath) / "steamapps" / "libraryfolders.vdf", std::ios::binary);
  if (!in) return libraries;
  std::ostringstream text;
  text << in.rdbuf();
  for (auto& library : parseLibraryFolderPaths(text.str())) libraries.push_back(std::move(library));
  return libraries;
}

std::string findCompatPrefix(const std::string& steamPath, std::string_view appId) {
  // Only all-digit app ids are used; an empty or non-digit id, or an empty steamPath, gives "".
  const bool decimal = !appId.empty() && std::all_of(appId.begin(), appId.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!decimal || steamPath.empty()) return {};
  const std::string id(appId);
  auto prefixIn = [&](const std::string& library) {
    return base::joinPath(library, "steamapps/compatdata/" + id + "/pfx");
  };
  auto isFolder = [](const std::string& path) {
    struct stat st;
    return fsStat(path, st) == 0 && S_ISDIR(st.st_mode);
  };
  for (const auto& library : steamLibraries(steamPath)) {
    struct stat st;
    // The first library holding the manifest decides. If its pfx is not a folder, the search stops
    // and only the install's own compatdata is tried.
    if (fsLstat(base::joinPath(library, "steamapps/appmanifest_" + id + ".acf"), st) != 0) continue;
    if (const std::string prefix = prefixIn(library); isFolder(prefix)) return prefix;
    break;
  }
  const std::string fallback = prefixIn(steamPath);
  return isFolder(fallback) ? fallback : std::string();
}

}  // namespace game
