#include "game/save.h"

#include "base/path.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <utility>

#include "base/log.h"
#include "game/file_ops.h"
#include "game/game_lock.h"
#include "game/late_writes.h"
#include "game/steam_state.h"

namespace game {
namespace {

using base::Error;
using base::fail;
using base::failf;
using base::Result;

constexpr PathStyle kStyle = kNativePathStyle;

void warn(std::string_view what, const std::string& path, const Error& error) {
  base::logf("Warning: failed to {} {}: {}", what, path, error.text());
}

// Anything but "does not exist" counts as existing; a later step then fails with the real cause.
bool exists(const std::string& path) {
  struct stat st;
  const int e = fsLstat(path, st);
  return e != ENOENT && e != ENOTDIR;
}

std::string parentOf(const std::string& path) {
  const char separator = pathSeparator(kStyle);
  return base::parentOf(path, std::string_view(&separator, 1));
}

std::string lastComponent(const std::string& path) { return baseName(kStyle, path); }

bool isRetiredName(const std::string& name) {
  constexpr std::string_view prefix = ".kv-retired-";
  return name.size() == prefix.size() + 12 && name.starts_with(prefix);
}

// A save base may be a folder or a single file; either comes back with its modes, owners, times and
// links.
Result<void> copyTree(const std::string& src, const std::string& dst) { return copyTreeExact(src, dst); }

bool isLink(const std::string& path) {
  struct stat st;
  return fsLstat(path, st) == 0 && S_ISLNK(st.st_mode);
}

Error linkedError(const std::string& base) {
  return Error(fmt::format("save folder {} is a symbolic link: a linked save folder is not isolated", base));
}

// Gives `target` the content of `fresh` (already synced by the caller) in one step: a new name is
// published, an existing one is exchanged with it atomically. The new name is on disk before the old
// content, now under the temporary name, goes. On a failure before the step `fresh` is removed.
// What is done with the content a replace took out of the target before it goes: false keeps it.
using Leaving = std::function<bool(const std::string& old)>;

Result<void> replaceWith(const std::string& fresh, const std::string& target, const Leaving& leaving = {}) {
  if (!exists(target)) {
    const int e = fsPublish(fresh, target);
    if (e == 0) return fsSyncFs(target);
    if (e != EEXIST) {
      (void)removeAll(fresh);
      return fail(fsError("rename", fresh, target, e));
    }
  }
  const int x = fsExchange(fresh, target);
  if (x == 0) {
    if (auto synced = fsSyncFs(target); !synced) return synced;  // the old content stays for the sweep
    if (!leaving || leaving(fresh)) (void)removeAll(fresh);
    return {};
  }
  if (x != EINVAL && x != ENOSYS) {
    (void)removeAll(fresh);
    return fail(fsError("exchange", fresh, target, x));
  }
  // A file system without the exchange: the old content steps aside under a temporary name first
  // and comes back if the new one cannot take its place (or, after a crash, from the sweep).
  const std::string previous = tempSibling(target, "previous");
  if (int r = fsRename(target, previous)) {
    (void)removeAll(fresh);
    return fail(fsError("rename", target, previous, r));
  }
  if (int r = fsPublish(fresh, target)) {
    (void)fsRename(previous, target);
    (void)removeAll(fresh);
    return fail(fsError("rename", fresh, target, r));
  }
  if (auto synced = fsSyncFs(target); !synced) return synced;
  if (!leaving || leaving(previous)) (void)removeAll(previous);
  return {};
}

// The target of a "<target>.kv-previous-<hex>" name that a replace without exchange left, or "".
std::string previousTarget(const std::string& name) {
  constexpr std::string_view infix = ".kv-previous-";
  const size_t at = name.rfind(infix);
  if (at == std::string::npos || at == 0) return {};
  const std::string target = name.substr(0, at);
  return isTempSiblingName(name, target, "previous") ? target : std::string();
}

// Removes what interrupted operations left beside a base under temporary names: B + ".kv-" + ...
// (our copies under construction, and those the file routines make beside a file) and retired
// folders. None of them can be read as B + "_ModernBackup" or B + "_" + version. The old content
// of B or B + "_" + version that a replace without exchange had moved aside comes back first when
// the replace did not finish (its target is missing).
void sweepTemporaries(const std::string& base) {
  const std::string parent = parentOf(base);
  const std::string sep(1, pathSeparator(kStyle));
  std::vector<std::string> names;
  if (fsListDir(parent, names) != 0) return;
  const std::string own = lastComponent(base);
  for (const auto& name : names) {
    const std::string target = previousTarget(name);
    if (target.empty() || (target != own && !target.starts_with(own + "_"))) continue;
    if (!exists(parent + sep + target)) (void)fsRename(parent + sep + name, parent + sep + target);
  }
  if (fsListDir(parent, names) != 0) return;
  const std::string prefix = own + ".kv-";
  const std::string marker = own + std::string(kIsolationMarkerSuffix);
  for (const auto& name : names) {
    const std::string target = previousTarget(name);
    const bool previousOfOurs = !target.empty() && (target == own || target.starts_with(own + "_"));
    const bool ours = isRetiredName(name) || previousOfOurs || (name.starts_with(prefix) && name != marker);
    if (ours) (void)removeAll(parent + sep + name);
  }
}

// The marker beside B: the version whose saves B holds, and whether the modern game had no B. A
// pending marker goes down before such a B is made, so a B that only the version has is always
// marked (and taken away again by the restore); it vouches for B's content only once it is ready.
struct Marker {
  std::string version;
  bool modernAbsent = false;
  bool ready = true;
};

std::string markerPath(const std::string& base) { return base + std::string(kIsolationMarkerSuffix); }

std::optional<Marker> readMarker(const std::string& base) {
  std::ifstream in(markerPath(base), std::ios::binary);
  if (!in) return std::nullopt;
  Marker m;
  std::string state;
  if (!std::getline(in, m.version) || !std::getline(in, state)) return std::nullopt;
  m.modernAbsent = state == "absent" || state == "absent-pending";
  m.ready = state != "absent-pending";
  return m;
}

Result<void> writeMarker(const std::string& base, const Marker& marker) {
  const std::string path = markerPath(base);
  const char* state = !marker.modernAbsent ? "backed-up" : marker.ready ? "absent" : "absent-pending";
  const std::string text = marker.version + "\n" + state + "\n";
  auto file = fsCreateTemp(path);
  if (!file) return fail(file.error());
  if (int e = fsWriteAll(file->fd(), file->path().string(), text.data(), text.size())) {
    return fail(fsError("write", path, e));
  }
  return fsCommitTemp(*file, path, 0644, base::Durability::kSynced);
}

Result<void> removeMarker(const std::string& base) {
  const int e = fsUnlink(markerPath(base));
  if (e != 0 && e != ENOENT) return fail(fsError("remove", markerPath(base), e));
  return {};
}

std::string backupOf(const std::string& base) { return base + std::string(kModernBackupSuffix); }
std::string versionOf(const std::string& base, const std::string& version) { return base + "_" + version; }

bool isDecimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Save operations on one game never overlap; the key cannot clash with a game folder name, which
// holds no ":".
// One key per game, the one every operation on the game takes (the lock is re-entrant on a thread).
std::string lockKey(const std::string& folderName) { return folderName; }

}  // namespace

std::string getBaseIsolationPath(PathStyle style, std::string_view savePath, std::string_view folderName) {
  const std::string cleaned = cleanPath(style, savePath);
  const std::vector<std::string> parts = splitPath(style, cleaned);
  const std::string wanted = foldCase(folderName);
  for (size_t i = parts.size(); i-- > 0;) {
    if (foldCase(parts[i]) != wanted) continue;
    std::string base;
    for (size_t j = 0; j <= i; ++j) {
      if (j > 0) base.push_back(pathSeparator(style));
      base += parts[j];
    }
    return base;
  }
  return cleaned;
}

std::vector<std::string> saveBases(PathStyle style, const std::vector<std::string>& resolverPaths,
                                   const std::vector<std::string>& userdataPaths, std::string_view folderName,
                                   const PlaceholderTable& table, std::string_view steamPath) {
  return saveBases(style, resolverPaths, userdataPaths, folderName, std::vector<PlaceholderTable>{table},
                   steamPath, {});
}

std::vector<std::string> saveBases(PathStyle style, const std::vector<std::string>& resolverPaths,
                                   const std::vector<std::string>& userdataPaths, std::string_view folderName,
                                   const std::vector<PlaceholderTable>& tables, std::string_view steamPath,
                                   std::string_view compatPrefix) {
  std::vector<std::string> known;
  for (const auto& table : tables) {
    for (const auto& p : table.entries) {
      if (p.folder && p.hasValue && isAbsolutePath(style, p.value)) known.push_back(cleanPath(style, p.value));
    }
  }
  const std::string steam = isAbsolutePath(style, steamPath) ? cleanPath(style, steamPath) : std::string();
  const std::string prefix =
      isAbsolutePath(style, compatPrefix) ? cleanPath(style, compatPrefix) : std::string();

  auto specific = [&](const std::string& base, bool uncutUserdata) {
    if (!isAbsolutePath(style, base)) return false;
    if (base.find_first_of("<>") != std::string::npos) return false;
    // The system would see the path cut short at a NUL: another folder than this one.
    if (base.find('\0') != std::string::npos) return false;
    if (isVolumeRoot(style, base)) return false;
    for (const auto& k : known) {
      if (isSameOrAncestor(style, base, k)) return false;
    }
    const bool inPrefix = !prefix.empty() && isSameOrAncestor(style, prefix, base);
    if (!steam.empty() && isSameOrAncestor(style, steam, base) && !uncutUserdata && !inPrefix) return false;
    return true;
  };

  std::vector<std::string> bases;
  auto add = [&](const std::string& path, bool userdata) {
    std::string base = getBaseIsolationPath(style, path, folderName);
    const bool uncut = userdata && base == cleanPath(style, path);
    if (!specific(base, uncut)) return;
    if (std::find(bases.begin(), bases.end(), base) == bases.end()) bases.push_back(std::move(base));
  };
  for (const auto& p : resolverPaths) add(p, false);
  for (const auto& p : userdataPaths) add(p, true);
  return bases;
}

SaveManager::SaveManager(std::shared_ptr<const game::Manager> manager,
                         std::shared_ptr<const PCGWResolver> resolver, SaveSettings settings)
    : Manager(std::move(manager)), Resolver(std::move(resolver)), settings_(settings) {}

std::vector<std::string> SaveManager::GetSavePaths(const std::string& appId,
                                                   const std::string& folderName) const {
  return bases(appId, folderName);
}

std::string SaveManager::dataDir() const { return Manager ? Manager->DataDir : std::string(); }

std::vector<std::string> SaveManager::bases(const std::string& appId, const std::string& folderName) const {
  if (!isValidName(folderName)) return {};
  std::vector<std::string> resolved = Resolver ? Resolver->GetSavePaths(appId) : std::vector<std::string>{};
  const std::string steam = Manager ? Manager->SteamPath : std::string();

  // Only existing userdata folders, and those an unfinished session has in play (a backup or a
  // marker beside them): their modern saves must still come back. The app id becomes a path
  // component, so only a decimal one.
  std::vector<std::string> userdata;
  if (isDecimal(appId) && !steam.empty()) {
    const std::string root = joinPath(kStyle, {steam, "userdata"});
    std::vector<std::string> accounts;
    if (fsListDir(root, accounts) == 0) {
      for (const auto& account : accounts) {
        struct stat st;
        if (fsLstat(joinPath(kStyle, {root, account}), st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::string path = joinPath(kStyle, {root, account, appId});
        if (exists(path) || exists(backupOf(path)) || exists(markerPath(path))) userdata.push_back(std::move(path));
      }
    }
  }
  for (auto& p : cloudPaths(appId)) resolved.push_back(std::move(p));
  if (!Resolver) return saveBases(kStyle, resolved, userdata, folderName, currentPlaceholders(steam), steam);
  return saveBases(kStyle, resolved, userdata, folderName, Resolver->placeholderTables(appId), steam,
                   Resolver->compatPrefix(appId));
}

std::vector<std::string> SaveManager::cloudPaths(const std::string& appId) const {
  if (!settings_.productInfo || !isDecimal(appId)) return {};
  const CloudInfo info = cloudInfoOfText(settings_.productInfo(appId));
  if (info.saveFiles.empty()) return {};
  const std::string prefix = Resolver ? Resolver->compatPrefix(appId) : std::string();
  const std::string prefixUser = prefix.empty() ? std::string() : joinPath(kStyle, {prefix, "drive_c/users/steamuser"});
  // No install folder: files Steam keeps there travel with the game's files, which the swap
  // already keeps apart from the modern ones.
  return cloudSaveFolders(info, userHomeDir(), prefixUser, "");
}

bool SaveManager::waitForManifest() const {
  return !Resolver || Resolver->WaitUntilLoaded(settings_.manifestWait);
}

Result<void> SaveManager::BackupModernSave(const std::string& appId, const std::string& folderName) const {
  if (auto ok = checkName(folderName); !ok) return ok;
  if (!waitForManifest())
    return fail("save folders are not known yet: the save-path manifest is still loading");
  GameLock lock(lockKey(folderName), dataDir());
  return BackupModernSave(bases(appId, folderName), folderName);
}

Result<void> SaveManager::BackupModernSave(const std::vector<std::string>& all, const std::string& folderName) const {
  if (auto ok = checkName(folderName); !ok) return ok;
  GameLock lock(lockKey(folderName), dataDir());
  for (const auto& base : all) {
    if (isLink(base)) return fail(linkedError(base));
    if (exists(base) && exists(backupOf(base))) {
      return failf("a modern save backup already exists at {}", backupOf(base));
    }
    // A base still marked holds a version's saves: backing it up would take them for the modern ones.
    if (const auto marker = readMarker(base)) {
      return failf("save folder {} still holds the saves of version {}: the modern saves were not restored",
                   base, marker->version);
    }
  }
  std::vector<std::string> made;
  for (const auto& base : all) {
    sweepTemporaries(base);
    if (!exists(base)) continue;
    const std::string building = tempSibling(base, "savebackup");
    Result<void> done = copyTree(base, building);
    // Whole on disk before it takes its name: the setup then leaves it the only copy.
    if (done) done = fsSyncFs(building);
    if (done) {
      if (int e = fsPublish(building, backupOf(base)))
        done = fail(fsError("rename", building, backupOf(base), e));
    }
    if (!done) {
      (void)removeAll(building);
      warn("backup", base, done.error());
      // All or nothing: the session is refused, so no backup of it may stay behind.
      for (const auto& backup : made) (void)retireFolder(backup);
      return failf("failed to backup {}: {}", base, done.error());
    }
    made.push_back(backupOf(base));
  }
  return {};
}

Result<void> SaveManager::SetupIsolatedSave(const std::string& appId, const std::string& folderName,
                                            const std::string& version) const {
  if (auto ok = checkName(folderName); !ok) return ok;
  if (auto ok = checkVersionName(version); !ok) return ok;
  if (!waitForManifest())
    return fail("save folders are not known yet: the save-path manifest is still loading");
  GameLock lock(lockKey(folderName), dataDir());
  return SetupIsolatedSave(bases(appId, folderName), folderName, version);
}

Result<void> SaveManager::SetupIsolatedSave(const std::vector<std::string>& all, const std::string& folderName,
                                            const std::string& version) const {
  if (auto ok = checkName(folderName); !ok) return ok;
  if (auto ok = checkVersionName(version); !ok) return ok;
  GameLock lock(lockKey(folderName), dataDir());
  // Every base is tried; the first failure is returned, so the caller can undo the session.
  std::optional<Error> failed;
  auto warn = [&](std::string_view what, const std::string& path, const Error& error) {
    game::warn(what, path, error);
    if (!failed) failed = Error(fmt::format("{}: {}", path, error.text()));
  };
  for (const auto& base : all) {
    sweepTemporaries(base);
    const bool live = exists(base);
    const bool backedUp = exists(backupOf(base));
    if (live && isLink(base)) {
      warn("setup isolated save", base, linkedError(base));
      continue;
    }
    if (live && !backedUp) {
      // A live save folder is never removed unless its backup exists.
      warn("setup isolated save", base, Error(fmt::format("{} has no modern backup", base)));
      continue;
    }
    if (live) {
      // The backup (and its name) are on disk before the live folder goes.
      Result<void> retired = fsSyncFs(backupOf(base));
      const std::string leaving = tempSibling(parentOf(base) + "/", "retired");
      if (retired) {
        if (int e = fsRename(base, leaving)) retired = fail(fsError("rename", base, leaving, e));
      }
      if (!retired) {
        warn("setup isolated save", base, retired.error());
        continue;
      }
      // Writes that reached B after its backup was copied belong to the modern saves.
      if (auto carried = carryLateWrites(leaving, backupOf(base), base); carried) {
        (void)removeAll(leaving);
      } else {
        warn("keep the late writes to", base, carried.error());
        (void)fsPublish(leaving, backupOf(base) + std::string(kRecoveredInfix) + std::to_string(::time(nullptr)));
      }
    }
    const std::string saved = versionOf(base, version);
    if (exists(saved) && !backedUp) {
      if (auto marked = writeMarker(base, Marker{version, true, false}); !marked) {
        warn("setup isolated save", base, marked.error());
        continue;
      }
    }
    if (exists(saved)) {
      const std::string building = tempSibling(base, "isolate");
      Result<void> done = copyTree(saved, building);
      if (done) {
        if (int e = fsPublish(building, base)) done = fail(fsError("rename", building, base, e));
      }
      // What the marker vouches for is on disk before the marker: a torn B must never be kept as
      // the version's saves.
      if (done) done = fsSyncFs(base);
      if (!done) {
        (void)removeAll(building);
        warn("setup isolated save", base, done.error());
        // No ready marker: whatever this session writes in B is not taken for the version's saves.
        continue;
      }
    }
    if (auto marked = writeMarker(base, Marker{version, !backedUp}); !marked) {
      warn("setup isolated save", base, marked.error());
    }
  }
  if (failed) return fail(*failed);
  return {};
}

namespace {

// Moves the session's saves in B aside under a name of their own, so a restore that follows cannot
// drop them; prints where they went.
void keepAside(const std::string& base, const std::string& version) {
  const std::string stem = versionOf(base, version) + std::string(kRecoveredInfix) + std::to_string(::time(nullptr));
  int e = EEXIST;
  std::string target;
  for (int n = 1; n <= 100 && e == EEXIST; ++n) {
    target = n == 1 ? stem : stem + "-" + std::to_string(n);
    e = fsPublish(base, target);
  }
  if (e != 0) {
    warn("keep the session's saves of", base, fsError("rename", base, target, e));
    return;
  }
  base::logf("Warning: the saves of this session were moved to {}", target);
}

// Carries what reached B after the version's saves were kept (B's old content, now at `old`) into
// them; when that fails, `old` is moved aside as the session's saves are. False: `old` must stay.
bool carryLate(const std::string& old, const std::string& base, const std::optional<Marker>& marker) {
  if (!marker || !marker->ready) return true;  // B held no version's saves
  const std::string kept = versionOf(base, marker->version);
  if (!exists(kept)) return true;
  auto carried = carryLateWrites(old, kept, base);
  if (carried) {
    if (*carried > 0) base::logf("Kept {} late writes to {} with the saves of {}", *carried, base, marker->version);
    return true;
  }
  warn("keep the late writes to", base, carried.error());
  const std::string stem = kept + std::string(kRecoveredInfix) + std::to_string(::time(nullptr));
  if (fsPublish(old, stem) == 0) base::logf("Warning: the saves of this session were moved to {}", stem);
  return false;
}

// The same while B is still marked as the version's, before it steps aside: a restore killed after
// this has nothing of B to lose, as what B held is with the version's saves already (killed
// during it, B is still whole and marked, and the next restore keeps it again). What lands in B
// from here on is carried once B has stepped aside.
void carryWhileMarked(const std::string& base, const std::optional<Marker>& marker) {
  if (!marker || !marker->ready || !exists(base)) return;
  const std::string kept = versionOf(base, marker->version);
  if (!exists(kept)) return;
  auto carried = carryLateWrites(base, kept, base);
  if (!carried) {
    warn("keep the late writes to", base, carried.error());
  } else if (*carried > 0) {
    base::logf("Kept {} late writes to {} with the saves of {}", *carried, base, marker->version);
  }
}

}  // namespace

Result<void> SaveManager::SaveIsolatedSession(const std::string& appId, const std::string& folderName,
                                              const std::string& version) const {
  if (auto ok = checkName(folderName); !ok) return ok;
  if (auto ok = checkVersionName(version); !ok) return ok;
  (void)waitForManifest();
  GameLock lock(lockKey(folderName), dataDir());
  return SaveIsolatedSession(bases(appId, folderName), folderName, version);
}

Result<void> SaveManager::SaveIsolatedSession(const std::vector<std::string>& all, const std::string& folderName,
                                              const std::string& version) const {
  if (auto ok = checkName(folderName); !ok) return ok;
  if (auto ok = checkVersionName(version); !ok) return ok;
  GameLock lock(lockKey(folderName), dataDir());
  for (const auto& base : all) {
    sweepTemporaries(base);
    if (!exists(base)) continue;
    const std::optional<Marker> marker = readMarker(base);
    if (!marker || !marker->ready || marker->version != version) {
      // B was never set up for this version (or still holds the modern saves): keeping it would
      // put other saves in the version's place.
      warn("save isolated session", base,
           Error(fmt::format("{} does not hold the saves of {}", base, version)));
      continue;
    }
    const std::string building = tempSibling(base, "session");
    Result<void> done = copyTree(base, building);
    if (done) done = fsSyncFs(building);
    if (!done) (void)removeAll(building);
    if (done) done = replaceWith(building, versionOf(base, version));
    if (!done) {
      warn("save isolated session", base, done.error());
      keepAside(base, version);
    }
  }
  return {};
}

Result<void> SaveManager::RestoreModernSave(const std::string& appId, const std::string& folderName) const {
  if (auto ok = checkName(folderName); !ok) return ok;
  (void)waitForManifest();
  GameLock lock(lockKey(folderName), dataDir());
  return RestoreModernSave(bases(appId, folderName), folderName);
}

Result<void> SaveManager::RestoreModernSave(const std::vector<std::string>& all, const std::string& folderName) const {
  if (auto ok = checkName(folderName); !ok) return ok;
  GameLock lock(lockKey(folderName), dataDir());
  for (const auto& base : all) {
    sweepTemporaries(base);
    const std::optional<Marker> marker = readMarker(base);
    const std::string backup = backupOf(base);
    if (exists(backup)) {
      const std::string building = tempSibling(base, "restore");
      Result<void> done = copyTree(backup, building);
      if (done) done = fsSyncFs(building);
      if (!done) (void)removeAll(building);
      if (done) carryWhileMarked(base, marker);
      // The marker goes before B turns modern, so B is never marked while it holds modern saves.
      if (done) {
        done = removeMarker(base);
        if (!done) (void)removeAll(building);
      }
      // Writes that reached B after the version's saves were kept go to them before B's old
      // content is dropped.
      if (done) done = replaceWith(building, base, [&](const std::string& old) { return carryLate(old, base, marker); });
      if (!done) {
        warn("restore modern save", base, done.error());
        continue;  // the backup stays for a later restore
      }
      (void)retireFolder(backup);
    } else if (marker) {
      // Without a backup, only a B that the modern game never had is taken away again; its saves
      // were kept as the version's just before. The marker goes only once B has, so B is never left
      // live and unmarked with a version's saves.
      if (marker->modernAbsent && exists(base)) {
        carryWhileMarked(base, marker);
        Result<void> retired = fsSyncFs(parentOf(base));
        const std::string leaving = tempSibling(parentOf(base) + "/", "retired");
        if (retired) {
          if (int e = fsRename(base, leaving)) retired = fail(fsError("rename", base, leaving, e));
        }
        if (!retired) {
          warn("restore modern save", base, retired.error());
          continue;
        }
        if (carryLate(leaving, base, marker)) (void)removeAll(leaving);
      }
      if (auto removed = removeMarker(base); !removed) warn("restore modern save", base, removed.error());
    }
  }
  return {};
}

Result<void> SaveManager::DeleteIsolatedSession(const std::string& appId, const std::string& folderName,
                                                const std::string& version) const {
  if (auto ok = checkName(folderName); !ok) return ok;
  if (auto ok = checkVersionName(version); !ok) return ok;
  (void)waitForManifest();
  GameLock lock(lockKey(folderName), dataDir());
  Result<void> outcome;
  for (const auto& base : bases(appId, folderName)) {
    sweepTemporaries(base);
    const std::string saved = versionOf(base, version);
    if (!exists(saved)) continue;
    // Renamed away first, so a half-removed copy never passes for the version's saves.
    if (auto removed = deleteFolder(saved); !removed) {
      warn("delete isolated save path", saved, removed.error());
      if (outcome) outcome = failf("failed to delete isolated save path {}: {}", saved, removed.error());
    }
  }
  return outcome;
}

std::shared_ptr<SaveManager> NewSaveManager(std::shared_ptr<const game::Manager> manager,
                                            std::shared_ptr<const PCGWResolver> resolver,
                                            SaveSettings settings) {
  return std::make_shared<SaveManager>(std::move(manager), std::move(resolver), settings);
}

}  // namespace game
