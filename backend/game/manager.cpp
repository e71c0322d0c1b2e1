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
#include "game/tree.h"
#include "game/version_check.h"
#include "utils/process.h"

namespace game {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::fail;
using base::failf;
using base::Result;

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

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

// Fills the install folder from the version and records what it linked, once every link is made
// (each link changes a file's link count and change time). The record is on disk before the
// swap succeeds, so a crash during the session still leaves it for the check.
Result<void> swapIn(const Manager& m, const std::string& folderName, const std::string& versionPath,
                    const std::string& install) {
  auto linked = fillForSwap(versionPath, install);
  if (!linked) return fail(linked.error());
  const std::string recordPath = swapRecordPath(m.DataDir, folderName);
  if (linked->empty()) {
    // Nothing shared with the version: no record (the swap settled any earlier one already).
    if (!lexists(recordPath)) return {};
    if (int e = fsUnlink(recordPath); e != 0 && e != ENOENT) return fail(fsError("remove", recordPath, e));
    return {};
  }
  SwapRecord record;
  record.versionPath = versionPath;
  for (const auto& rel : *linked) {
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
  const std::string parent = base::parentOf(install);
  std::vector<std::string> names;
  if (fsListDir(parent, names) != 0) return;
  const std::string game = baseName(install);
  for (const auto& name : names) {
    if (isTempSiblingName(name, game, "backup") || isRetiredName(name)) (void)removeAll(parent + "/" + name);
  }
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
    const std::string retired = tempSibling(base::parentOf(install) + "/", "retired");
    if (fsRename(install, retired) == 0) {
      std::jthread remover([retired] { (void)removeAllOnThreads(retired); });  // what stays is swept later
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
    const std::string retired = tempSibling(base::parentOf(install) + "/", "retired");
    if (fsRename(install, retired) == 0) {
      if (fsPublish(backup, install) == 0) {
        (void)removeAllOnThreads(retired);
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
