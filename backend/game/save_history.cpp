/*
 * Keeps dated snapshots of a game's save folders under the data folder and puts them back on
 * request. Take copies each existing folder into a temporary sibling, writes a JSON info file
 * there, syncs it and renames it to a time-based id; pruning then trims old snapshots. List reads
 * the info of every id-shaped folder, newest first. Restore checks every recorded folder against
 * the caller's allowed bases before changing anything, snapshots the current content as
 * "before-restore", then replaces or removes each folder in turn. Take and Restore run while
 * holding the game's GameLock.
 */
#include "game/save_history.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/path.h"
#include "game/file_ops.h"
#include "game/game_lock.h"
#include "game/manager.h"
#include "utils/paths.h"

namespace game {
namespace {

using base::fail;
using base::failf;
using base::Result;

// parseSnapshotInfo rejects any other value, so changing it makes List skip, with a warning, every
// snapshot written before.
constexpr int kInfoFormat = 1;

// Uses lstat, so a link is judged itself and never followed; any outcome but "no entry" or "not a
// directory" counts as present, a permission error included.
bool exists(const std::string& path) {
  struct stat st;
  const int e = fsLstat(path, st);
  return e != ENOENT && e != ENOTDIR;
}

// Bytes and files below a path (a folder or one file), never following a link.
void measure(const std::string& path, std::uint64_t& bytes, std::uint64_t& files) {
  struct stat st;
  if (fsLstat(path, st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ++files;
    if (S_ISREG(st.st_mode)) bytes += static_cast<std::uint64_t>(st.st_size);
    return;
  }
  std::vector<std::string> names;
  if (fsListDir(path, names) != 0) return;
  for (const auto& n : names) measure(path + "/" + n, bytes, files);
}

// A sortable id and its date text, both from one moment (UTC, milliseconds).
std::pair<std::string, std::string> stampNow() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ms / 1000);
  struct tm t {};
  gmtime_r(&secs, &t);
  const int milli = static_cast<int>(ms % 1000);
  std::string id = fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                               t.tm_hour, t.tm_min, t.tm_sec, milli);
  std::string date = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.tm_year + 1900, t.tm_mon + 1,
                                 t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, milli);
  return {std::move(id), std::move(date)};
}

// Positions 8, 15 and 19 are fixed and all others digits, so an id carries no slash and cannot
// leave the history folder when joined into a path. A suffix is '-' plus one to five digits;
// length 21, a bare '-', is refused.
bool isSnapshotId(std::string_view id) {
  // 20261216T164512.123Z, with "-<n>" when two were taken in one millisecond.
  if (id.size() < 20 || id.size() > 26) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool ok = i == 8 ? c == 'T' : i == 15 ? c == '.' : i == 19 ? c == 'Z' : i == 20 ? c == '-' : c >= '0' && c <= '9';
    if (!ok) return false;
  }
  return id.size() != 21;
}

// Requires at least two slashes, so "/" and a top-level folder such as "/home" are refused while
// "/home/a" passes; control characters and uncleaned forms such as a trailing slash fail too.
bool cleanAbsolute(const std::string& path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return !path.empty() && path.front() == '/' && base::cleanPath(path) == path &&
         std::count(path.begin(), path.end(), '/') >= 2;
}

}  // namespace

// The id is not written: it is the snapshot folder's name. Invalid UTF-8 in a path is replaced
// rather than throwing.
std::string snapshotInfoText(const Snapshot& s) {
  nlohmann::ordered_json j;
  j["format"] = kInfoFormat;
  j["date"] = s.date;
  j["owner"] = s.owner;
  j["version"] = s.version;
  j["reason"] = s.reason;
  j["bytes"] = s.bytes;
  auto folders = nlohmann::ordered_json::array();
  for (const auto& f : s.folders) {
    nlohmann::ordered_json o;
    o["path"] = f.path;
    o["present"] = f.present;
    o["bytes"] = f.bytes;
    o["files"] = f.files;
    folders.push_back(std::move(o));
  }
  j["folders"] = std::move(folders);
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parsing runs with exceptions off, so bad JSON shows up as a discarded value. "folders" and each
// folder's "path" and "present" are required: the at() calls throw when they are absent, and that
// ends in the wrong-type message. Other fields default to empty or zero. The caller sets the id.
Result<Snapshot> parseSnapshotInfo(std::string_view text) {
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("snapshot info is not a JSON object");
  Snapshot s;
  try {
    if (j.value("format", 0) != kInfoFormat) return fail("snapshot info has an unknown format");
    s.date = j.value("date", std::string());
    s.owner = j.value("owner", std::string());
    s.version = j.value("version", std::string());
    s.reason = j.value("reason", std::string());
    s.bytes = j.value("bytes", std::uint64_t{0});
    const auto& folders = j.at("folders");
    if (!folders.is_array()) return fail("snapshot info: folders is not a list");
    for (const auto& f : folders) {
      SnapshotFolder folder;
      folder.path = f.at("path").get<std::string>();
      folder.present = f.at("present").get<bool>();
      folder.bytes = f.value("bytes", std::uint64_t{0});
      folder.files = f.value("files", std::uint64_t{0});
      if (!cleanAbsolute(folder.path)) return failf("snapshot info: {:?} is not a clean absolute path", folder.path);
      s.folders.push_back(std::move(folder));
    }
  } catch (const nlohmann::json::exception&) {
    return fail("snapshot info has a field of the wrong type");
  }
  if (s.owner != "modern" && s.owner != "version") return failf("snapshot info: unknown owner {:?}", s.owner);
  if (s.owner == "version") {
    if (auto ok = checkVersionName(s.version); !ok) return fail(ok.error());
  }
  return s;
}

// A limit below one is raised to one, so prune always leaves at least the newest snapshot.
SaveHistory::SaveHistory(SaveHistorySettings settings) : settings_(std::move(settings)) {
  if (settings_.keep < 1) settings_.keep = 1;
}

// The folder is <dataDir>/<kSaveHistoryFolder>/<GameLock's file name for the game>, one per game.
std::string SaveHistory::gameFolder(const std::string& folderName) const {
  return base::joinPath(base::joinPath(settings_.dataDir, kSaveHistoryFolder), GameLock::fileNameFor(folderName));
}

// Removal errors are ignored; a leftover that stays is retried by the next sweep.
void SaveHistory::sweep(const std::string& folderName) const {
  const std::string dir = gameFolder(folderName);
  std::vector<std::string> names;
  if (fsListDir(dir, names) != 0) return;
  for (const auto& n : names) {
    // A snapshot that was being built or removed when the program ended.
    if (isTempSiblingName(n, "", "building") || isTempSiblingName(n, "", "retired")) (void)removeAll(dir + "/" + n);
  }
}

// The names are checked before the lock is taken. A version name is required only for owner
// "version"; other owners store an empty version.
Result<Snapshot> SaveHistory::Take(const std::string& folderName, const std::vector<std::string>& saveFolders,
                                   const std::string& owner, const std::string& version,
                                   const std::string& reason) const {
  if (auto ok = checkName(folderName); !ok) return fail(ok.error());
  if (owner == "version") {
    if (auto ok = checkVersionName(version); !ok) return fail(ok.error());
  }
  GameLock lock(folderName, settings_.dataDir);
  Snapshot s;
  s.owner = owner;
  s.version = owner == "version" ? version : std::string();
  s.reason = reason;
  bool any = false;
  for (const auto& path : saveFolders) {
    SnapshotFolder f;
    f.path = base::cleanPath(path);
    f.present = exists(f.path);
    any = any || f.present;
    s.folders.push_back(std::move(f));
  }
  // Callers tell a snapshot that was written from this case by its non-empty id.
  if (!any) return s;  // nothing to keep; s.id stays empty

  const std::string dir = gameFolder(folderName);
  if (auto made = utils::MakeFolders(dir); !made) return fail(made.error());
  sweep(folderName);
  const std::string building = tempSibling(dir + "/", "building");
  auto undo = [&](const base::Error& e) {
    (void)removeAll(building);
    return failf("failed to snapshot the saves of {}: {}", folderName, e.text());
  };
  if (int e = fsMkdir(building, 0700)) return undo(fsError("mkdir", building, e));
  // Each copy is named by its index in folders, absent folders included, so index i always matches
  // folder i; Restore looks copies up by that index.
  for (std::size_t i = 0; i < s.folders.size(); ++i) {
    auto& f = s.folders[i];
    if (!f.present) continue;
    if (auto copied = copyTreeExact(f.path, building + "/" + std::to_string(i)); !copied) return undo(copied.error());
    measure(building + "/" + std::to_string(i), f.bytes, f.files);
    s.bytes += f.bytes;
  }
  auto [id, date] = stampNow();
  // A clash within one millisecond takes a fresh stamp plus "-2", "-3" and so on; the loop stops
  // once n reaches 100.
  for (int n = 2; exists(dir + "/" + id) && n < 100; ++n) id = stampNow().first + "-" + std::to_string(n);
  s.id = id;
  s.date = date;
  const std::string info = snapshotInfoText(s);
  {
    // The info file is written under a temporary name and committed with deferred durability; the
    // file-system sync below makes it durable.
    auto file = fsCreateTemp(building + "/" + std::string(kSnapshotInfoName));
    if (!file) return undo(file.error());
    if (int e = fsWriteAll(file->fd(), file->path().string(), info.data(), info.size()))
      return undo(fsError("write", file->path().string(), e));
    if (auto done = fsCommitTemp(*file, building + "/" + std::string(kSnapshotInfoName), 0600,
                                 base::Durability::kDeferred);
        !done)
      return undo(done.error());
  }
  // Whole on disk before it takes its name: from then on it may be what a restore relies on.
  if (auto synced = fsSyncFs(building); !synced) return undo(synced.error());
  if (int e = fsPublish(building, dir + "/" + id)) return undo(fsError("rename", building, dir + "/" + id, e));
  // The snapshot already has its name here, so a failed sync is reported without removing it.
  if (auto synced = fsSyncFolder(dir); !synced) return fail(synced.error());
  // The new id is passed so pruning can never drop the snapshot just taken.
  prune(folderName, id);
  return s;
}

// Entries whose info file cannot be read are skipped silently; only info that fails to parse is
// logged.
std::vector<Snapshot> SaveHistory::List(const std::string& folderName) const {
  std::vector<Snapshot> out;
  if (!isValidName(folderName)) return out;
  const std::string dir = gameFolder(folderName);
  std::vector<std::string> names;
  if (fsListDir(dir, names) != 0) return out;
  for (const auto& n : names) {
    if (!isSnapshotId(n)) continue;
    auto text = base::readWholeFile(dir + "/" + n + "/" + std::string(kSnapshotInfoName));
    if (!text) continue;
    auto s = parseSnapshotInfo(*text);
    if (!s) {
      base::logf("Warning: ignoring snapshot {}/{}: {}", dir, n, s.error().text());
      continue;
    }
    s->id = n;
    out.push_back(std::move(*s));
  }
  // Fixed-width ids sort by time as text, and "…Z-2" sorts after "…Z"; reversing an ascending
  // listing therefore gives newest first.
  std::reverse(out.begin(), out.end());
  return out;
}

// Walks from the oldest, skipping keepId and the newest snapshot of each owner/version, and counts
// only removals that succeed, so the limit can be passed. With keep 1 and, newest first, [modern
// m3, modern m2, version v1], m2 is removed, v1 and m3 stay: two are left.
void SaveHistory::prune(const std::string& folderName, const std::string& keepId) const {
  std::vector<Snapshot> all = List(folderName);  // newest first
  if (static_cast<int>(all.size()) <= settings_.keep) return;
  // The newest snapshot of each owner stays whatever the limit: it may be the only copy of those saves.
  std::map<std::string, std::string> newest;
  // emplace keeps the first entry per key, and the list is newest first, so each key maps to its
  // newest id.
  for (const auto& s : all) newest.emplace(s.owner + "/" + s.version, s.id);
  int count = static_cast<int>(all.size());
  for (auto it = all.rbegin(); it != all.rend() && count > settings_.keep; ++it) {
    if (it->id == keepId || newest[it->owner + "/" + it->version] == it->id) continue;
    if (retireFolder(gameFolder(folderName) + "/" + it->id)) --count;
  }
}

namespace {

// Puts the tree `from` (a snapshot's copy) in place of `target`: built beside the target, on disk,
// then exchanged with it in one step where the file system can.
Result<void> putBack(const std::string& from, const std::string& target) {
  // The copy is built and synced beside the target before anything replaces it, so the target is
  // never left half-written.
  const std::string building = tempSibling(target, "history");
  if (auto copied = copyTreeExact(from, building); !copied) {
    (void)removeAll(building);
    return copied;
  }
  if (auto synced = fsSyncFs(building); !synced) {
    (void)removeAll(building);
    return synced;
  }
  if (!exists(target)) {
    if (int e = fsPublish(building, target)) {
      (void)removeAll(building);
      return fail(fsError("rename", building, target, e));
    }
    return fsSyncFolder(base::cleanPath(target + "/.."));
  }
  // After a successful exchange, building holds the replaced content, which is removed below.
  int x = fsExchange(building, target);
  if (x == EINVAL || x == ENOSYS) {
    // No exchange here: the current content steps aside (it is in the snapshot taken just before).
    const std::string aside = tempSibling(target, "historyold");
    if (int e = fsRename(target, aside)) {
      (void)removeAll(building);
      return fail(fsError("rename", target, aside, e));
    }
    // If publishing fails, the stepped-aside content is renamed back so the target is not left
    // missing.
    if (int e = fsPublish(building, target)) {
      (void)fsRename(aside, target);
      (void)removeAll(building);
      return fail(fsError("rename", building, target, e));
    }
    (void)fsSyncFolder(base::cleanPath(target + "/.."));
    (void)removeAll(aside);
    return {};
  }
  if (x != 0) {
    (void)removeAll(building);
    return fail(fsError("exchange", building, target, x));
  }
  (void)fsSyncFolder(base::cleanPath(target + "/.."));
  (void)removeAll(building);  // now the content that was replaced
  return {};
}

// What a restore that was cut off left beside a save folder: copies under construction, the content
// it had stepped aside (kept in the snapshot taken before), and folders being removed.
void sweepBeside(const std::string& target) {
  // Only the "history" and "historyold" leftovers of this target's own name are removed, but
  // "retired" leftovers of any name in the parent go too.
  const std::string parent = base::cleanPath(target + "/..");
  const std::string own = target.substr(target.find_last_of('/') + 1);
  std::vector<std::string> names;
  if (fsListDir(parent, names) != 0) return;
  for (const auto& n : names) {
    if (isTempSiblingName(n, own, "history") || isTempSiblingName(n, own, "historyold") ||
        isTempSiblingName(n, "", "retired")) {
      (void)removeAll(parent + "/" + n);
    }
  }
}

}  // namespace

// `allowed` holds save bases B; every recorded folder must be one of them, or B + "_" + version
// for a version's snapshot, else the restore is refused.
Result<Snapshot> SaveHistory::Restore(const std::string& folderName, const std::string& id,
                                      const std::vector<std::string>& allowed) const {
  if (auto ok = checkName(folderName); !ok) return fail(ok.error());
  if (!isSnapshotId(id)) return failf(base::ErrorKind::kInvalidArgument, "{:?} is not a snapshot of the save history", id);
  GameLock lock(folderName, settings_.dataDir);
  const std::string dir = gameFolder(folderName) + "/" + id;
  auto text = base::readWholeFile(dir + "/" + std::string(kSnapshotInfoName));
  if (!text) return failf(base::ErrorKind::kNotFound, "no snapshot {} in the save history of {}", id, folderName);
  auto chosen = parseSnapshotInfo(*text);
  if (!chosen) return fail(chosen.error());
  chosen->id = id;
  std::vector<std::string> targets;
  // A version's snapshot goes back to that version's own saves beside each save folder.
  const std::string suffix = chosen->owner == "version" ? "_" + chosen->version : std::string();
  // Every folder and every copy is checked before anything changes, so a refusal or a missing copy
  // leaves all folders untouched.
  for (const auto& f : chosen->folders) {
    const bool known = std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return a + suffix == f.path; });
    if (!known) {
      return failf(base::ErrorKind::kRefused, "{} is not a save folder of {} now; nothing was restored", f.path,
                   folderName);
    }
    // The pointer difference is the folder's index, which names its copy as in Take.
    if (f.present && !exists(dir + "/" + std::to_string(&f - chosen->folders.data()))) {
      return failf("snapshot {} lacks its copy of {}; nothing was restored", id, f.path);
    }
    targets.push_back(f.path);
  }
  // What is there now is kept first, so the restore itself can be undone from the history.
  auto before = Take(folderName, targets, chosen->owner, chosen->version, "before-restore");
  if (!before) return fail(before.error());
  // Folders are handled in order and the first failure stops the loop, so earlier folders stay
  // restored; the error names the before-restore snapshot holding their former content.
  for (std::size_t i = 0; i < chosen->folders.size(); ++i) {
    const auto& f = chosen->folders[i];
    sweepBeside(f.path);
    // A folder recorded absent that is already absent keeps the default success result.
    Result<void> done;
    if (f.present) {
      done = putBack(dir + "/" + std::to_string(i), f.path);
    } else if (exists(f.path)) {
      done = retireFolder(f.path);
    }
    if (!done) {
      return failf("failed to restore {} from snapshot {}: {} (what it held is in snapshot {})", f.path, id,
                   done.error().text(), before->id);
    }
  }
  return *chosen;
}

}  // namespace game
