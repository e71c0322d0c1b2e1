/*
 * Runs a play session of an older game version in place of the installed one and puts everything
 * back afterwards, with a JSON marker file in the data folder as the durable record. Launch writes
 * the marker before changing anything, then keeps the modern saves in history, backs them up,
 * makes missing parent folders, isolates the saves, backs up the installed files and swaps the
 * version in; a failure undoes what was done. Restore reverses the steps, carrying on past errors,
 * and removes the marker only once no backup is left. Heal runs at start, waits until no process
 * runs from the game's folders, then restores what a marker names.
 */
#include "app/swap_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/syserror.h"
#include "game/version_check.h"
#include "utils/paths.h"
#include "utils/process_list.h"

namespace app {
namespace fs = std::filesystem;

namespace {

// Markers with a "format" key must carry exactly this number; markers without one are read as
// legacy.
constexpr int kMarkerFormat = 2;

// The only steps a modern marker may record; any other value makes the whole marker invalid.
bool isStep(std::string_view step) {
  return step == "starting" || step == "running" || step == "waiting" || step == "restoring";
}

// Empty text and more than ten characters are refused, and no sign is allowed, so "440" passes but
// "-440" and "" do not.
bool isDecimal(std::string_view text) {
  return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A save folder as a session records it: absolute, clean, below at least two folders, plain text.
base::Result<void> checkSaveFolder(const std::string& path) {
  // Bytes from 0x80 up pass, so UTF-8 names are allowed; only ASCII control bytes and DEL are
  // refused.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return base::failf("save folder {:?} holds a control character", path);
  }
  if (path.empty() || path.front() != '/' || base::cleanPath(path) != path)
    return base::failf("save folder {:?} is not a clean absolute path", path);
  // Two slashes at least: "/home" is refused, "/home/u" accepted.
  if (std::count(path.begin(), path.end(), '/') < 2) return base::failf("save folder {:?} is too near the root", path);
  return {};
}

// lstat, so a dangling symbolic link also counts as present.
bool present(const fs::path& p) {
  struct stat st;
  // A path that cannot be examined counts as there: nothing is taken as restored on a doubt.
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// The folders above the save folders that do not exist, outermost first: a game never started has
// no "~/.config/unity3d/<maker>" yet, and its save folder's bookkeeping lives beside the folder.
std::vector<std::string> missingFoldersAbove(const std::vector<std::string>& saves) {
  std::vector<std::string> missing;
  for (const auto& save : saves) {
    std::vector<std::string> chain;
    // Walks up from the save folder's parent until an existing folder or the root, whose path has
    // no relative part; the chain is gathered innermost first and reversed, and a folder already
    // listed for an earlier save is not added twice. Example: with /home/u/.config present and
    // unity3d/Maker missing, save .../unity3d/Maker/Game gives .../unity3d then .../unity3d/Maker.
    for (fs::path p = fs::path(save).parent_path(); p.has_relative_path() && !present(p); p = p.parent_path()) {
      chain.push_back(p.string());
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (std::find(missing.begin(), missing.end(), *it) == missing.end()) missing.push_back(*it);
    }
  }
  return missing;
}

}  // namespace

// A legacy marker is written with only its two names, as legacy markers are read; createdFolders
// is left out when empty, which the parser reads as none. Invalid UTF-8 is replaced rather than
// throwing.
std::string sessionMarkerText(const SessionMarker& m) {
  nlohmann::ordered_json j;
  if (m.legacy) {
    j["gameFolderName"] = m.gameFolderName;
    j["versionName"] = m.versionName;
  } else {
    j["format"] = kMarkerFormat;
    j["appId"] = m.appId;
    j["gameFolderName"] = m.gameFolderName;
    j["versionName"] = m.versionName;
    j["saveFolders"] = m.saveFolders;
    if (!m.createdFolders.empty()) j["createdFolders"] = m.createdFolders;
    j["step"] = m.step;
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<SessionMarker> parseSessionMarker(std::string_view text) {
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return base::fail("it is not JSON");
  SessionMarker m;
  // The literal null reads as an object with no keys, so it is judged by the checks below like an
  // empty marker.
  if (j.is_null()) j = nlohmann::json::object();
  if (!j.is_object()) return base::fail("it is not a JSON object");
  // An absent or null key leaves the field as it was (empty); any other non-string value fails the
  // marker.
  auto text_of = [&](const char* key, std::string& out) -> base::Result<void> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return base::failf("{} is not a string", key);
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, out] : {std::pair{"gameFolderName", &m.gameFolderName}, std::pair{"versionName", &m.versionName}}) {
    if (auto ok = text_of(key, *out); !ok) return base::fail(ok.error());
  }
  auto format = j.find("format");
  // The marker's kind rests only on whether "format" is present; legacy markers skip every check
  // after the two names.
  m.legacy = format == j.end();
  if (!m.legacy) {
    if (!format->is_number_integer() || format->get<int>() != kMarkerFormat)
      return base::failf("its format is not {}", kMarkerFormat);
    if (auto ok = text_of("appId", m.appId); !ok) return base::fail(ok.error());
    if (auto ok = text_of("step", m.step); !ok) return base::fail(ok.error());
    auto folders = j.find("saveFolders");
    if (folders == j.end() || !folders->is_array()) return base::fail("saveFolders is not a list");
    for (const auto& f : *folders) {
      if (!f.is_string()) return base::fail("saveFolders holds something other than a path");
      m.saveFolders.push_back(f.get<std::string>());
    }
    // Absent in markers of earlier versions: nothing was made.
    if (auto made = j.find("createdFolders"); made != j.end() && !made->is_null()) {
      if (!made->is_array()) return base::fail("createdFolders is not a list");
      for (const auto& f : *made) {
        if (!f.is_string()) return base::fail("createdFolders holds something other than a path");
        m.createdFolders.push_back(f.get<std::string>());
      }
    }
  }
  if (auto ok = game::checkName(m.gameFolderName); !ok) return base::fail(ok.error());
  if (auto ok = game::checkVersionName(m.versionName); !ok) return base::fail(ok.error());
  if (m.legacy) return m;
  if (!m.appId.empty() && !isDecimal(m.appId)) return base::failf("app id {:?} is not a number", m.appId);
  if (!isStep(m.step)) return base::failf("step {:?} is unknown", m.step);
  for (const auto& f : m.saveFolders) {
    if (auto ok = checkSaveFolder(f); !ok) return base::fail(ok.error());
  }
  // Only folders above a save folder of the session: a marker never names another folder to remove.
  for (const auto& f : m.createdFolders) {
    if (auto ok = checkSaveFolder(f); !ok) return base::fail(ok.error());
    const bool above = std::any_of(m.saveFolders.begin(), m.saveFolders.end(), [&](const std::string& save) {
      // The '/' after the prefix keeps "/a/b" from counting as above "/a/bc"; it does count as
      // above "/a/b/c".
      return save.size() > f.size() && save.starts_with(f) && save[f.size()] == '/';
    });
    if (!above) return base::failf("created folder {:?} is not above a save folder of the session", f);
  }
  return m;
}

SwapSession::SwapSession(SwapSessionParts parts) : parts_(std::move(parts)) {}

void SwapSession::print(std::string_view text) const {
  if (parts_.print) parts_.print(text);
}

std::unique_ptr<game::GameLock> SwapSession::lockGame(const std::string& folderName) const {
  return std::make_unique<game::GameLock>(folderName, parts_.dataDir);
}

// Returns the expected path built from the configured install folder, not the caller's text, and
// only when the version folder is fully downloaded and is neither a link nor shared.
base::Result<std::string> SwapSession::playableVersion(const std::string& folderName, const std::string& versionName,
                                                       const std::string& versionPath) const {
  if (auto ok = game::checkName(folderName); !ok) return base::fail(ok.error());
  if (auto ok = game::checkVersionName(versionName); !ok) return base::fail(ok.error());
  // Only the downloaded version folder may become the game's files, whatever the caller sends.
  const std::string expected = versionFolder(parts_.config->Load().installDir, folderName, versionName);
  if (base::cleanPath(versionPath) != expected) {
    return base::failf("refusing to play {}: the version folder is {}", versionPath, expected);
  }
  switch (versionState(expected)) {
    case VersionState::kNeedsRepair:
      return base::failf("refusing to play {}: files of this version were changed by a session; download it again",
                         expected);
    case VersionState::kIncomplete:
      return base::failf("refusing to play {}: the version is not completely downloaded", expected);
    case VersionState::kNotOurs:
      return base::fail(base::ErrorKind::kNotOurs,
                        fmt::format("refusing to play {}: the version folder is a link or not yours alone", expected));
    case VersionState::kDownloaded:
      break;
  }
  return expected;
}

std::string SwapSession::installPath(const std::string& folderName) const {
  return parts_.manager->GetGameInstallPath(folderName);
}

// The install folder, plus the compatdata folder when the app id is decimal:
// /lib/steamapps/common/Game with 440 adds /lib/steamapps/compatdata/440.
std::vector<std::string> SwapSession::gameFolders(const std::string& folderName, const std::string& appId) const {
  const fs::path install = installPath(folderName);
  std::vector<std::string> folders{install.string()};
  // <library>/steamapps/common/<folder> -> <library>/steamapps/compatdata/<appid>
  if (isDecimal(appId)) folders.push_back((install.parent_path().parent_path() / "compatdata" / appId).string());
  return folders;
}

std::string SwapSession::markerPath() const { return (fs::path(parts_.dataDir) / kSessionMarkerName).string(); }

base::Result<void> SwapSession::writeMarker(const SessionMarker& marker) const {
  // The private data folder is made first, since the marker is written inside it.
  if (auto made = utils::MakePrivateFolder(parts_.dataDir); !made) return made;
  return base::writeFileDurably(markerPath(), sessionMarkerText(marker), 0600);
}

void SwapSession::removeMarker() const {
  // The folder is synced only when the unlink succeeded, so the removal itself is durable.
  if (::unlink(markerPath().c_str()) == 0) (void)base::syncFolder(parts_.dataDir);
}

std::optional<SessionMarker> SwapSession::readMarker() const {
  auto text = base::readWholeFile(markerPath());
  // An unreadable or invalid marker reads as none here; only Heal reports it.
  if (!text) return std::nullopt;
  auto marker = parseSessionMarker(*text);
  if (!marker) return std::nullopt;
  return *marker;
}

SessionMarker SwapSession::recordOf(const std::string& folderName, const std::string& versionName) const {
  // A modern marker for the same game is the record; otherwise a legacy one is built from the save
  // paths known now, after waiting for the resolver without requiring it to finish.
  if (auto m = readMarker(); m && !m->legacy && m->gameFolderName == folderName) return *m;
  SessionMarker m;
  m.legacy = true;
  m.gameFolderName = folderName;
  m.versionName = versionName;
  m.appId = parts_.appIdByFolder(folderName);
  (void)saveFoldersKnown();
  m.saveFolders = sessionSaveFolders(m.appId, folderName);
  return m;
}

bool SwapSession::saveFoldersKnown() const {
  // True at once without a resolver; otherwise waits up to manifestWait for it to load.
  return !parts_.saves->Resolver || parts_.saves->Resolver->WaitUntilLoaded(parts_.manifestWait);
}

std::vector<std::string> SwapSession::sessionSaveFolders(const std::string& appId, const std::string& folderName) const {
  return parts_.saves->GetSavePaths(appId, folderName);
}

bool SwapSession::markerPresent() const { return present(markerPath()); }

base::Result<void> SwapSession::Launch(const game::GameLock& held, const std::string& folderName,
                                       const std::string& versionName, const std::string& versionPath,
                                       const SwapStepHook& stepped) {
  // The caller must already hold this game's lock; Launch only checks that it names the same game.
  if (held.game() != folderName) {
    return base::failf("the swap-in of {} needs that game's lock, not the lock of {}", folderName, held.game());
  }
  auto version = playableVersion(folderName, versionName, versionPath);
  if (!version) return base::fail(version.error());
  // A marker left by a restore that did not complete names files still to be put back.
  if (auto left = readMarker()) {
    return base::failf("the play session of {} {} is not fully restored yet; restart the program to restore it",
                       left->gameFolderName, left->versionName);
  }

  SessionMarker marker;
  marker.appId = parts_.appIdByFolder(folderName);
  marker.gameFolderName = folderName;
  marker.versionName = versionName;
  marker.step = "starting";
  // Refused before the marker is written, so nothing needs undoing.
  if (!saveFoldersKnown()) {
    return base::fail("failed to backup save: save folders are not known yet: the save-path manifest is still loading");
  }
  marker.saveFolders = sessionSaveFolders(marker.appId, folderName);
  // Recorded before they are made, so that whatever becomes of this run they go again.
  marker.createdFolders = missingFoldersAbove(marker.saveFolders);
  // Without the marker a crash would leave the modern install in its backup with nothing to bring
  // it back: no marker, no session.
  if (auto written = writeMarker(marker); !written) {
    return base::failf("failed to write the session marker: {}", written.error());
  }
  auto step = [&](SwapStep s) {
    if (stepped) stepped(s);
  };
  // The optional hook is told each milestone as it is passed.
  step(SwapStep::kMarkerWritten);

  const auto& saves = marker.saveFolders;
  // Whatever happens to the saves from here on (Steam Cloud, a save tool, this session), the modern
  // ones can come back from the history.
  if (parts_.history) {
    if (auto kept = parts_.history->Take(folderName, saves, "modern", "", "before-session"); !kept) {
      // Nothing has been changed yet, so removing the marker is all the undo needed.
      removeMarker();
      return base::failf("failed to keep the modern saves in the save history: {}", kept.error());
    }
  }
  if (auto r = parts_.saves->BackupModernSave(saves, folderName); !r) {
    removeMarker();  // nothing was changed
    return base::failf("failed to backup save: {}", r.error());
  }
  // keepSaves true is used once the game files may have been touched and calls the full Restore;
  // false puts back only the modern saves and made folders, and keeps the marker unless
  // FullyRestored finds no backup left. Either way the error returned has kind kUndone.
  auto undo = [&](std::string_view what, const base::Error& cause, bool keepSaves) {
    if (keepSaves) {
      (void)Restore(folderName, versionName);
    } else {
      // The version never ran: only the modern saves go back.
      if (auto r = parts_.saves->RestoreModernSave(saves, folderName); !r) {
        print(fmt::format("Error restoring save: {}\n", r.error()));
      }
      removeMadeFolders(marker.createdFolders);
      if (FullyRestored(folderName, saves)) removeMarker();
    }
    return base::failf(base::ErrorKind::kUndone, "{}: {}", what, cause);
  };
  for (const auto& folder : marker.createdFolders) {
    // Made outermost first so each parent exists; a folder that appeared meanwhile (EEXIST) is
    // fine.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      return undo("failed to setup isolated save", base::Error(fmt::format("failed to create {}: {}", folder, base::sysError(errno))), false);
    }
  }
  if (!marker.createdFolders.empty()) {
    (void)base::syncFolder(fs::path(marker.createdFolders.front()).parent_path().string());
    step(SwapStep::kSaveFoldersMade);
  }
  // The saves are isolated before the game files move, and undone without Restore because the
  // files are still the modern ones.
  if (auto r = parts_.saves->SetupIsolatedSave(saves, folderName, versionName); !r) {
    return undo("failed to setup isolated save", r.error(), false);
  }
  if (auto r = parts_.manager->BackupModernVersion(folderName); !r) {
    return undo("failed to backup game files", r.error(), true);
  }
  if (auto r = parts_.manager->SwapToVersion(folderName, *version); !r) {
    return undo("failed to swap to version", r.error(), true);
  }
  return {};
}

void SwapSession::setStep(const std::string& folderName, const std::string& step) {
  auto m = readMarker();
  // Only a modern marker of the same game is rewritten, and only when the step changes; a failed
  // write is ignored.
  if (!m || m->legacy || m->gameFolderName != folderName || m->step == step) return;
  m->step = step;
  (void)writeMarker(*m);
}

void SwapSession::removeMadeFolders(const std::vector<std::string>& made) const {
  // Innermost first, since rmdir removes only empty folders; a folder already gone or not empty (a
  // game's files inside) is left without a warning.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    if (::rmdir(it->c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST) {
      print(fmt::format("Warning: failed to remove the folder {} made for the session: {}\n", *it, base::sysError(errno)));
    }
  }
}

bool SwapSession::Restore(const std::string& folderName, const std::string& versionName, const SwapStepHook& stepped) {
  // Invalid names restore nothing; every later step runs even when an earlier one fails, printing
  // the error, so as much as possible comes back.
  if (!game::isValidName(folderName) || !game::isValidVersionName(versionName)) return false;
  // Recorded first so a crash from here on is known to have happened mid-restore.
  setStep(folderName, "restoring");
  const SessionMarker record = recordOf(folderName, versionName);
  if (auto r = parts_.saves->SaveIsolatedSession(record.saveFolders, folderName, versionName); !r) {
    print(fmt::format("Warning: failed to save isolated session: {}\n", r.error()));
  }
  if (parts_.history) {
    std::vector<std::string> kept;
    // The version's saves are taken from each save folder's path plus "_" and the version: /s/Game
    // and 1.2 give /s/Game_1.2.
    for (const auto& base : record.saveFolders) kept.push_back(base + "_" + versionName);
    if (auto r = parts_.history->Take(folderName, kept, "version", versionName, "after-session"); !r) {
      print(fmt::format("Warning: failed to keep the saves of {} in the save history: {}\n", versionName, r.error()));
    }
  }
  if (auto r = parts_.saves->RestoreModernSave(record.saveFolders, folderName); !r) {
    print(fmt::format("Error restoring save: {}\n", r.error()));
  }
  if (stepped) stepped(SwapStep::kSavesRestored);
  if (auto r = parts_.manager->RestoreModernVersion(folderName); !r) {
    print(fmt::format("Error restoring files: {}\n", r.error()));
  }
  // Told after the files step whatever its result.
  if (parts_.filesRestored) parts_.filesRestored(folderName);
  // Only once the saves' bookkeeping beside the save folders has gone can they be empty.
  if (FullyRestored(folderName, record.saveFolders)) {
    removeMadeFolders(record.createdFolders);
    if (stepped && !record.createdFolders.empty()) stepped(SwapStep::kFoldersRemoved);
  }
  if (!FullyRestored(folderName, record.saveFolders)) {
    // The marker stays, so the next start tries the restore again.
    print(fmt::format("Warning: {} is not fully restored; the next start of the program tries again\n", folderName));
    return false;
  }
  // Removed only if the marker still names this game, so a marker of another game is left alone.
  if (auto m = readMarker(); m && m->gameFolderName == folderName) removeMarker();
  return true;
}

// Not restored while a backup sibling of the install folder or of any save folder exists; a path
// that cannot be examined counts as existing.
bool SwapSession::FullyRestored(const std::string& folderName, const std::vector<std::string>& saveFolders) const {
  const std::string suffix(game::kModernBackupSuffix);
  const fs::path install = installPath(folderName);
  if (present(install.parent_path() / (folderName + suffix))) return false;
  for (const auto& base : saveFolders) {
    if (present(base + suffix)) return false;
  }
  return true;
}

void SwapSession::Heal(std::stop_token stop) {
  const std::string path = markerPath();
  // No marker means no interrupted session: nothing to do.
  if (!present(path)) return;
  auto text = base::readWholeFile(path);
  if (!text) {
    print(fmt::format("Warning: ignoring the session marker {}: it cannot be read\n", path));
    return;
  }
  auto marker = parseSessionMarker(*text);
  if (!marker) {
    // Touch nothing on a doubt: a marker that does not hold names no folder to put back.
    print(fmt::format("Warning: ignoring the session marker {}: {}\n", path, marker.error()));
    return;
  }
  // A legacy marker has no app id, so it is looked up from the game folder.
  const std::string appId = marker->legacy ? parts_.appIdByFolder(marker->gameFolderName) : marker->appId;

  // Open files can be removed here, so a restore under the old game's feet would "succeed" and the
  // game would then write into the restored modern saves: wait until nothing runs from its folders.
  utils::ProcessFilter filter{gameFolders(marker->gameFolderName, appId), ::getuid()};
  bool told = false;
  // A failed process listing counts as no process running, so the restore goes ahead.
  while (!utils::ProcessesInside(filter, parts_.procDir).value_or(std::vector<int>{}).empty()) {
    if (!told) {
      print(fmt::format("Waiting for {} to close before restoring it...\n", marker->gameFolderName));
      told = true;
    }
    // A stop request ends the wait without restoring; the marker stays for the next start.
    if (!base::sleepFor(stop, parts_.healingPoll)) return;
  }

  print(fmt::format("Healing orphaned session for {} {}...\n", marker->gameFolderName, marker->versionName));
  // The game's lock is held for the whole Restore and released when lock leaves scope.
  auto lock = lockGame(marker->gameFolderName);
  (void)Restore(marker->gameFolderName, marker->versionName);
}

}  // namespace app
