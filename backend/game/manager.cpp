#include "game/manager.h"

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
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') ++i;
  }
  return out;
}

bool lexists(const std::string& path) {
  struct stat st;
  return fsLstat(path, st) == 0;
}

std::string gameFolderIn(const std::string& library, const std::string& folderName) {
  return base::joinPath(library, "steamapps/common/" + folderName);
}

bool presentOrBackedUp(const std::string& path) {
  return lexists(path) || lexists(path + std::string(kModernBackupSuffix));
}

std::string parentOf(const std::string& path) {
  std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

// Creates the missing parents of `path` with mode 0755.
int makeParents(const std::string& path) {
  std::string parent = fs::path(path).parent_path().string();
  if (parent.empty() || parent == path) return 0;
  struct stat st;
  if (fsStat(parent, st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (int e = makeParents(parent)) return e;
  int e = fsMkdir(parent, 0755);
  return e == EEXIST ? 0 : e;
}

// Copies one non-folder entry that could not be linked, into a new file renamed over the target.
// The copy is not synced here: callers sync the whole file system once before anything that the
// copied tree replaces goes.
// Owner where the system lets us (a normal user cannot give files away; that is no failure).
void keepOwner(int fd, const struct stat& st) { (void)::fchown(fd, st.st_uid, st.st_gid); }
void keepOwner(const std::string& path, const struct stat& st) { (void)::lchown(path.c_str(), st.st_uid, st.st_gid); }

Result<void> keepTimes(int fd, const std::string& path, const struct stat& st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  const int rc = fd >= 0 ? ::futimens(fd, times) : ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return fail(fsError("utimens", path, errno));
  return {};
}

Result<void> copyEntry(const std::string& src, const std::string& dst, const struct stat& st,
                       CopyStats* stats, bool exact = false) {
  if (S_ISLNK(st.st_mode)) {
    // Recreated as a link, so the copy is the same tree (a dangling link included).
    // The size that lstat gives may be 0 (some file systems) or stale: grow until the text fits.
    std::string target(std::max<size_t>(static_cast<size_t>(st.st_size) + 1, 256), '\0');
    for (;;) {
      ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
      if (n < 0) return fail(fsError("readlink", src, errno));
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    const std::string tmp = tempSibling(dst, "copy");
    if (int e = fsSymlink(target, tmp)) return fail(fsError("symlink", tmp, e));
    if (exact) {
      keepOwner(tmp, st);
      if (auto kept = keepTimes(-1, tmp, st); !kept) {
        fsUnlink(tmp);
        return kept;
      }
    }
    if (int e = fsRename(tmp, dst)) {
      fsUnlink(tmp);
      return fail(fsError("rename", tmp, dst, e));
    }
    if (stats) ++stats->copies;
    return {};
  }
  if (!S_ISREG(st.st_mode)) return failf("cannot copy {}: not a regular file, folder or link", src);

  int raw = -1;
  if (int e = fsOpenRead(src, raw)) return fail(fsError("open", src, e));
  const base::UniqueFd in(raw);
  auto out = fsCreateTemp(dst);
  if (!out) return fail(out.error());
  // One buffer per thread: a fresh megabyte per file costs more in page faults than the copy.
  thread_local std::vector<char> buf(1 << 20);
  for (;;) {
    size_t got = 0;
    if (int e = fsRead(in.get(), src, buf.data(), buf.size(), got)) return fail(fsError("read", src, e));
    if (got == 0) break;
    if (int e = fsWriteAll(out->fd(), out->path().string(), buf.data(), got)) {
      return fail(fsError("write", out->path().string(), e));
    }
    if (stats) stats->bytesCopied += got;
  }
  if (exact) {
    // Before the mode: a change of owner drops the set-id bits.
    keepOwner(out->fd(), st);
    if (auto kept = keepTimes(out->fd(), out->path().string(), st); !kept) return kept;
  }
  if (auto c = fsCommitTemp(*out, dst, st.st_mode & 07777, base::Durability::kDeferred); !c) return c;
  if (stats) ++stats->copies;
  return {};
}

// What a stored version keeps for itself and never takes into the game's folder: the manifests it
// was downloaded from.
constexpr std::string_view kVersionOnlyEntriesList[] = {".manifests"};
constexpr std::span<const std::string_view> kVersionOnlyEntries(kVersionOnlyEntriesList);

Result<void> copyExact(const std::string& src, const std::string& dst) {
  struct stat st;
  if (int e = fsLstat(src, st)) return fail(fsError("lstat", src, e));
  if (!S_ISDIR(st.st_mode)) return copyEntry(src, dst, st, nullptr, true);
  std::vector<std::string> names;
  if (int e = fsListDir(src, names)) return fail(fsError("open", src, e));
  // Owner-writable while it fills; its owner, mode and times are set once its entries are in.
  if (int e = fsMkdir(dst, 0700)) return fail(fsError("mkdir", dst, e));
  for (const auto& name : names) {
    if (auto r = copyExact(src + "/" + name, dst + "/" + name); !r) return r;
  }
  keepOwner(dst, st);
  if (int e = fsChmod(dst, st.st_mode & 07777)) return fail(fsError("chmod", dst, e));
  return keepTimes(-1, dst, st);
}

Result<void> linkTree(const std::string& src, const std::string& dst, bool root, CopyStats* stats) {
  struct stat st;
  if (int e = fsLstat(src, st)) return fail(fsError("lstat", src, e));
  if (!S_ISDIR(st.st_mode)) {
    if (fsLink(src, dst) == 0) {
      if (stats) ++stats->links;
      return {};
    }
    return copyEntry(src, dst, st, stats);
  }
  std::vector<std::string> names;
  if (int e = fsListDir(src, names)) return fail(fsError("open", src, e));
  if (root) {
    if (int e = makeParents(dst)) return fail(fsError("mkdir", parentOf(dst), e));
  }
  // Owner-writable while it fills; its own mode is set once its entries are in.
  if (int e = fsMkdir(dst, 0700)) {
    struct stat existing;
    if (e != EEXIST || fsStat(dst, existing) != 0 || !S_ISDIR(existing.st_mode)) {
      return fail(fsError("mkdir", dst, e));
    }
  }
  if (stats) ++stats->folders;
  for (const auto& name : names) {
    auto r = linkTree(src + "/" + name, dst + "/" + name, false, stats);
    if (!r) return r;
  }
  if (int e = fsChmod(dst, st.st_mode & 07777)) return fail(fsError("chmod", dst, e));
  return {};
}

// A swap's walk: the version's files go into the install folder so that nothing the game does there
// can change them. Each file is cloned where the file system can; otherwise files up to
// kSwapCopyLimit are copied and larger ones linked, and the linked ones are noted for the record.
struct SwapWalk {
  enum class Clone { Unknown, Works, Unsupported } clone = Clone::Unknown;
  std::vector<std::string> linked;  // relative to the version folder
  CopyStats stats;
};

bool cloneUnsupported(int e) {
  return e == EOPNOTSUPP || e == EXDEV || e == EINVAL || e == ENOTTY || e == ENOSYS || e == EPERM;
}

// Clones one regular file into a new file that then takes the target's name. False (and nothing
// left behind) when this file system cannot clone.
Result<bool> cloneEntry(const std::string& src, const std::string& dst, const struct stat& st, SwapWalk& walk) {
  int raw = -1;
  if (int e = fsOpenRead(src, raw)) return fail(fsError("open", src, e));
  const base::UniqueFd in(raw);
  auto out = fsCreateTemp(dst);
  if (!out) return fail(out.error());
  if (int e = fsClone(in.get(), out->fd(), out->path().string())) {
    if (cloneUnsupported(e)) return false;
    return fail(fsError("clone", src, e));
  }
  if (auto c = fsCommitTemp(*out, dst, st.st_mode & 07777, base::Durability::kDeferred); !c) return fail(c.error());
  ++walk.stats.copies;
  return true;
}

Result<void> swapEntry(const std::string& src, const std::string& dst, const std::string& rel,
                       const struct stat& st, SwapWalk& walk) {
  if (S_ISREG(st.st_mode) && walk.clone != SwapWalk::Clone::Unsupported) {
    auto cloned = cloneEntry(src, dst, st, walk);
    if (!cloned) return fail(cloned.error());
    if (*cloned) {
      walk.clone = SwapWalk::Clone::Works;
      return {};
    }
    walk.clone = SwapWalk::Clone::Unsupported;
  }
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kSwapCopyLimit) {
    return copyEntry(src, dst, st, &walk.stats);
  }
  // Links and other entries cannot be written through; large files are shared and recorded.
  if (fsLink(src, dst) == 0) {
    ++walk.stats.links;
    if (S_ISREG(st.st_mode)) walk.linked.push_back(rel);
    return {};
  }
  return copyEntry(src, dst, st, &walk.stats);
}

Result<void> swapTree(const std::string& src, const std::string& dst, const std::string& rel, SwapWalk& walk) {
  struct stat st;
  if (int e = fsLstat(src, st)) return fail(fsError("lstat", src, e));
  if (!S_ISDIR(st.st_mode)) return swapEntry(src, dst, rel, st, walk);
  std::vector<std::string> names;
  if (int e = fsListDir(src, names)) return fail(fsError("open", src, e));
  if (rel.empty()) {
    if (int e = makeParents(dst)) return fail(fsError("mkdir", parentOf(dst), e));
  }
  if (int e = fsMkdir(dst, 0700)) {
    struct stat existing;
    if (e != EEXIST || fsStat(dst, existing) != 0 || !S_ISDIR(existing.st_mode)) {
      return fail(fsError("mkdir", dst, e));
    }
  }
  ++walk.stats.folders;
  for (const auto& name : names) {
    if (rel.empty() &&
        std::find(kVersionOnlyEntries.begin(), kVersionOnlyEntries.end(), name) != kVersionOnlyEntries.end()) {
      continue;
    }
    auto r = swapTree(src + "/" + name, dst + "/" + name, rel.empty() ? name : rel + "/" + name, walk);
    if (!r) return r;
  }
  if (int e = fsChmod(dst, st.st_mode & 07777)) return fail(fsError("chmod", dst, e));
  return {};
}

// Fills the install folder from the version and records what it linked, once every link is made
// (each link changes a file's link count and change time). The record is on disk before the
// swap succeeds, so a crash during the session still leaves it for the check.
Result<void> swapIn(const Manager& m, const std::string& folderName, const std::string& versionPath,
                    const std::string& install) {
  SwapWalk walk;
  if (auto filled = swapTree(versionPath, install, "", walk); !filled) return filled;
  const std::string recordPath = swapRecordPath(m.DataDir, folderName);
  if (walk.linked.empty()) {
    // Nothing shared with the version: no record (the swap settled any earlier one already).
    if (!lexists(recordPath)) return {};
    if (int e = fsUnlink(recordPath); e != 0 && e != ENOENT) return fail(fsError("remove", recordPath, e));
    return {};
  }
  SwapRecord record;
  record.versionPath = versionPath;
  for (const auto& rel : walk.linked) {
    struct stat st;
    if (int e = fsLstat(versionPath + "/" + rel, st)) return fail(fsError("lstat", versionPath + "/" + rel, e));
    record.files.push_back(LinkedFile{rel, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, st.st_nlink});
  }
  return writeSwapRecord(recordPath, record);
}

bool isRetiredName(const std::string& name) {
  constexpr std::string_view prefix = ".kv-retired-";
  return name.size() == prefix.size() + 12 && name.compare(0, prefix.size(), prefix) == 0;
}

// Removes what an interrupted run left under our temporary names beside a game folder: the game's
// own unfinished backups (safe under the game's lock) and any retired folder (already dead; two
// removers racing over one only meet missing entries).
void sweepTemporaries(const std::string& install) {
  const std::string parent = parentOf(install);
  std::vector<std::string> names;
  if (fsListDir(parent, names) != 0) return;
  const std::string game = baseName(install);
  for (const auto& name : names) {
    if (isTempSiblingName(name, game, "backup") || isRetiredName(name)) (void)removeAll(parent + "/" + name);
  }
}

// Gives the owner read, write and search permission on a folder about to be emptied; without them
// nothing inside could be removed by a normal user. A failure shows in the removal that follows.
void openUpFolder(const std::string& path, const struct stat& st) {
  if ((st.st_mode & 0700) != 0700) (void)fsChmod(path, (st.st_mode & 07777) | 0700);
}

// Step 4 of a swap or restore: the install path's own entry goes when it is a file, a link or an
// empty folder; a folder with content stays and is emptied next.
void clearInstallEntry(const std::string& install) {
  struct stat st;
  if (fsLstat(install, st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      fsRmdir(install);
    } else {
      fsUnlink(install);
    }
  }
  (void)makeParents(install);
  fsMkdir(install, 0755);
}

}  // namespace

bool isValidName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A NUL ends the name for every system call, and other control characters have no place in a
  // folder name either.
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f || c == '\\' || c == '/' || c == ':';
  });
}

std::string shownName(std::string_view name) {
  std::string out;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<void> checkName(std::string_view name) {
  if (isValidName(name)) return {};
  return failf(base::ErrorKind::kInvalidArgument,
      "invalid name \"{}\": a name must not be empty, \".\" or \"..\" nor hold \\, /, : or a control character",
      shownName(name));
}

bool isValidVersionName(std::string_view name) {
  if (!isValidName(name)) return false;
  if (name.size() != kReservedVersionName.size()) return true;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) !=
        std::tolower(static_cast<unsigned char>(kReservedVersionName[i]))) {
      return true;
    }
  }
  return false;
}

Result<void> checkVersionName(std::string_view name) {
  if (auto ok = checkName(name); !ok) return ok;
  if (isValidVersionName(name)) return {};
  return failf(base::ErrorKind::kInvalidArgument, "invalid version name \"{}\": the name is kept for the modern backup", shownName(name));
}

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

std::vector<std::string> steamFolderCandidates(const std::string& home) {
  return {base::joinPath(home, ".steam/steam"),
          base::joinPath(home, ".steam/root"),
          base::joinPath(home, ".local/share/Steam"),
          base::joinPath(home, ".steam/debian-installation"),
          base::joinPath(home, ".var/app/com.valvesoftware.Steam/.local/share/Steam"),
          base::joinPath(home, "snap/steam/common/.local/share/Steam")};
}

namespace {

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
  if (!ids.empty()) {
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
      std::error_code e;
      return isValidName(id) && fs::is_regular_file(steamapps / ("appmanifest_" + id + ".acf"), e);
    });
  }
  fs::directory_iterator it(steamapps, ec);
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
  const fs::path real = fs::weakly_canonical(steamPath, ec);
  const fs::path h = fs::weakly_canonical(home, ec);
  const fs::path at = real.empty() ? fs::path(steamPath) : real;
  if (isWithin(at, h / ".var" / "app" / "com.valvesoftware.Steam")) return SteamKind::kFlatpak;
  if (isWithin(at, h / "snap" / "steam")) return SteamKind::kSnap;
  return SteamKind::kNative;
}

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
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else {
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
    bool key = vdf.size() >= j + 5 && lower(vdf[j]) == 'p' && lower(vdf[j + 1]) == 'a' &&
               lower(vdf[j + 2]) == 't' && lower(vdf[j + 3]) == 'h' && vdf[j + 4] == '"';
    if (key) {
      j += 5;
      size_t spaces = j;
      while (j < vdf.size() && isSpace(vdf[j])) ++j;
      if (j > spaces && j < vdf.size() && vdf[j] == '"') {
        size_t close = vdf.find('"', j + 1);
        if (close != std::string_view::npos && close > j + 1) {
          libraries.push_back(collapseDoubledBackslashes(vdf.substr(j + 1, close - j - 1)));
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
  std::vector<std::string> libraries{steamPath};
  std::ifstream in(fs::path(steamPath) / "steamapps" / "libraryfolders.vdf", std::ios::binary);
  if (!in) return libraries;
  std::ostringstream text;
  text << in.rdbuf();
  for (auto& library : parseLibraryFolderPaths(text.str())) libraries.push_back(std::move(library));
  return libraries;
}

std::string findCompatPrefix(const std::string& steamPath, std::string_view appId) {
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
    if (fsLstat(base::joinPath(library, "steamapps/appmanifest_" + id + ".acf"), st) != 0) continue;
    if (const std::string prefix = prefixIn(library); isFolder(prefix)) return prefix;
    break;
  }
  const std::string fallback = prefixIn(steamPath);
  return isFolder(fallback) ? fallback : std::string();
}

Result<void> fastCopyDir(const std::string& src, const std::string& dst, CopyStats* stats) {
  return linkTree(src, dst, true, stats);
}

Result<void> removeAll(const std::string& path) {
  struct stat st;
  if (int e = fsLstat(path, st)) {
    if (e == ENOENT) return {};
    return fail(fsError("lstat", path, e));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (int e = fsUnlink(path); e != 0 && e != ENOENT) return fail(fsError("remove", path, e));
    return {};
  }
  // Games ship read-only folders; a folder that goes anyway is opened up for its owner first.
  openUpFolder(path, st);
  std::vector<std::string> names;
  if (int e = fsListDir(path, names)) return fail(fsError("open", path, e));
  for (const auto& name : names) {
    auto r = removeAll(path + "/" + name);
    if (!r) return r;
  }
  if (int e = fsRmdir(path); e != 0 && e != ENOENT) return fail(fsError("remove", path, e));
  return {};
}

Result<void> emptyDir(const std::string& dir) {
  // A read-only folder stays owner-writable afterwards: what refills it gives it its mode.
  if (struct stat st; fsLstat(dir, st) == 0 && S_ISDIR(st.st_mode)) openUpFolder(dir, st);
  std::vector<std::string> names;
  if (int e = fsListDir(dir, names)) {
    if (e == ENOENT) return {};
    return fail(fsError("open", dir, e));
  }
  for (const auto& name : names) {
    auto r = removeAll(dir + "/" + name);
    if (!r) return r;
  }
  return {};
}

Result<void> retireFolder(const std::string& path) {
  // No underscore in the name, so it can never read as a folder name with a suffix of meaning.
  const std::string tmp = tempSibling(parentOf(path) + "/", "retired");
  if (int e = fsRename(path, tmp)) return fail(fsError("rename", path, tmp, e));
  (void)removeAll(tmp);
  return {};
}

Result<void> deleteFolder(const std::string& path) {
  const std::string tmp = tempSibling(parentOf(path) + "/", "retired");
  if (int e = fsRename(path, tmp)) return fail(fsError("rename", path, tmp, e));
  return removeAll(tmp);
}

Result<void> copyFile(const std::string& src, const std::string& dst) {
  int in = -1;
  if (int e = fsOpenRead(src, in)) return fail(fsError("open", src, e));
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return failf("cannot copy {}: not a regular file", src);
  }
  ::close(in);
  return copyEntry(src, dst, st, nullptr);
}

Result<void> copyTreeExact(const std::string& src, const std::string& dst) {
  if (int e = makeParents(dst)) return fail(fsError("mkdir", parentOf(dst), e));
  return copyExact(src, dst);
}

Result<void> copyDirectory(const std::string& src, const std::string& dst) {
  std::vector<std::string> names;
  if (int e = fsListDir(src, names)) return fail(fsError("open", src, e));
  if (int e = makeParents(dst)) return fail(fsError("mkdir", parentOf(dst), e));
  if (int e = fsMkdir(dst, 0755)) {
    struct stat existing;
    if (e != EEXIST || fsStat(dst, existing) != 0 || !S_ISDIR(existing.st_mode)) {
      return fail(fsError("mkdir", dst, e));
    }
  }
  for (const auto& name : names) {
    const std::string from = src + "/" + name, to = dst + "/" + name;
    struct stat st;
    if (int e = fsLstat(from, st)) return fail(fsError("lstat", from, e));
    auto r = S_ISDIR(st.st_mode) ? copyDirectory(from, to) : copyFile(from, to);
    if (!r) return r;
  }
  return {};
}

std::string Manager::GetGameInstallPath(const std::string& folderName) const {
  const std::string main = gameFolderIn(SteamPath, folderName);
  if (presentOrBackedUp(main)) return main;
  std::ifstream in(fs::path(SteamPath) / "steamapps" / "libraryfolders.vdf", std::ios::binary);
  if (!in) return main;
  std::ostringstream text;
  text << in.rdbuf();
  for (const auto& library : parseLibraryFolderPaths(text.str())) {
    std::string path = gameFolderIn(library, folderName);
    if (presentOrBackedUp(path)) return path;
  }
  return main;
}

Result<void> Manager::BackupModernVersion(const std::string& folderName) const {
  if (auto ok = checkName(folderName); !ok) return ok;
  GameLock lock(folderName, DataDir);
  const std::string install = GetGameInstallPath(folderName);
  const std::string backup = install + std::string(kModernBackupSuffix);
  struct stat st;
  if (fsLstat(install, st) != 0) return failf("game install path not found at {}", install);
  if (S_ISLNK(st.st_mode)) {
    return failf("install folder {} is a symbolic link: a linked install folder is not swapped", install);
  }
  if (!S_ISDIR(st.st_mode)) return failf("game install path {} is not a folder", install);
  // An existing backup is the complete one of a session never restored; it stands for this one.
  if (lexists(backup)) return {};
  sweepTemporaries(install);

  const std::string building = tempSibling(install, "backup");
  if (auto copied = fastCopyDir(install, building); !copied) {
    (void)removeAll(building);
    return copied;
  }
  // Whole on disk before it takes its name: the swap then leaves it the only copy of the modern files.
  if (auto synced = fsSyncFs(building); !synced) {
    (void)removeAll(building);
    return synced;
  }
  if (int e = fsPublish(building, backup)) {
    (void)removeAll(building);
    if (e == EEXIST) return {};  // a backup appeared meanwhile; it is complete as well
    return fail(fsError("rename", building, backup, e));
  }
  // And its name too, so the swap can take the live names away at once. A backup whose name may not
  // be on disk is no backup: it goes again (the live folder is untouched).
  if (auto synced = fsSyncFs(backup); !synced) {
    (void)retireFolder(backup);
    return synced;
  }
  return {};
}

Result<void> Manager::SwapToVersion(const std::string& folderName, const std::string& versionPath) const {
  if (auto ok = checkName(folderName); !ok) return ok;
  GameLock lock(folderName, DataDir);
  const std::string install = GetGameInstallPath(folderName);
  const std::string backup = install + std::string(kModernBackupSuffix);
  if (!lexists(backup)) return failf("no modern backup found at {}", backup);
  struct stat st;
  if (int e = fsLstat(versionPath, st)) return fail(fsError("lstat", versionPath, e));
  if (!S_ISDIR(st.st_mode)) return failf("version folder {} is not a folder", versionPath);
  if (needsRepair(versionPath)) {
    return failf("version folder {} needs repair: a game changed its files in place", versionPath);
  }
  // A record left by a session whose check never ran is settled before this swap replaces it.
  if (auto settled = CheckSwappedVersion(folderName); !settled) return fail(settled.error());

  // The live tree (every file of it also in the backup) steps aside under a retired name and goes
  // while the version is linked in, on a second thread: the two walks touch different folders.
  // Where the rename fails, the install folder is emptied in place first.
  if (struct stat live; fsLstat(install, live) == 0 && S_ISDIR(live.st_mode)) {
    const std::string retired = tempSibling(parentOf(install) + "/", "retired");
    if (fsRename(install, retired) == 0) {
      std::jthread remover([retired] { (void)removeAll(retired); });  // what stays is swept later
      clearInstallEntry(install);
      return swapIn(*this, folderName, versionPath, install);
    }
  }
  clearInstallEntry(install);
  if (auto emptied = emptyDir(install); !emptied)
    return failf("failed to empty install dir: {}", emptied.error());
  return swapIn(*this, folderName, versionPath, install);
}

Result<std::vector<std::string>> Manager::CheckSwappedVersion(const std::string& folderName) const {
  if (auto ok = checkName(folderName); !ok) return fail(ok.error());
  GameLock lock(folderName, DataDir);
  const std::string path = swapRecordPath(DataDir, folderName);
  auto record = readSwapRecord(path);
  if (!record) return fail(record.error());
  if (!*record) return std::vector<std::string>{};
  auto marked = markForRepair(**record, changedLinkedFiles(**record));
  if (!marked) return marked;  // the record stays for the next check
  if (int e = fsUnlink(path); e != 0 && e != ENOENT) return fail(fsError("remove", path, e));
  return marked;
}

Result<void> Manager::RestoreModernVersion(const std::string& folderName) const {
  if (auto ok = checkName(folderName); !ok) return ok;
  GameLock lock(folderName, DataDir);
  const std::string install = GetGameInstallPath(folderName);
  const std::string backup = install + std::string(kModernBackupSuffix);
  if (!lexists(backup)) return failf("no modern backup found at {}", backup);

  // While the session's files are still in place: which linked files the game wrote into. The
  // modern files come back whatever this finds; a check that fails keeps its record for the next.
  if (auto checked = CheckSwappedVersion(folderName); !checked) {
    base::logf("Warning: failed to check the played version's files: {}", checked.error().text());
  }

  // No sync first: the backup was on disk before it took its name, and what the session's tree holds
  // (the swap's copies) is thrown away, so its unwritten data goes with it instead of to the disk.
  // The backup is a complete tree of the same files beside the install folder: it takes the install
  // folder's place by two renames, and the session's tree goes afterwards under a retired name. A
  // crash in between leaves the install folder missing and the backup whole, which the next restore
  // puts in place. Where a rename fails, the backup is copied in by links instead.
  if (struct stat st; fsLstat(install, st) != 0) {
    if (fsPublish(backup, install) == 0) {
      sweepTemporaries(install);
      return {};
    }
  } else {
    const std::string retired = tempSibling(parentOf(install) + "/", "retired");
    if (fsRename(install, retired) == 0) {
      if (fsPublish(backup, install) == 0) {
        (void)removeAll(retired);
        sweepTemporaries(install);
        return {};
      }
      (void)fsRename(retired, install);
    }
  }

  clearInstallEntry(install);
  if (auto emptied = emptyDir(install); !emptied)
    return failf("failed to empty install dir: {}", emptied.error());
  if (auto copied = fastCopyDir(backup, install); !copied) return copied;  // the backup stays for a retry
  if (auto synced = fsSyncFs(install); !synced) return synced;
  // Renamed away first, so a half-removed folder never carries the backup's name.
  (void)retireFolder(backup);
  sweepTemporaries(install);
  return {};
}

std::shared_ptr<Manager> NewManager(std::string steamPath, std::string dataDir) {
  auto m = std::make_shared<Manager>();
  m->SteamPath = std::move(steamPath);
  m->DataDir = std::move(dataDir);
  return m;
}

}  // namespace game
