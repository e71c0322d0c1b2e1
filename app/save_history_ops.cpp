#include "app/save_history_ops.h"

#include "game/manager.h"

namespace app {
namespace {

Json snapshotJson(const game::Snapshot& s) {
  Json j;
  j["id"] = s.id;
  j["date"] = s.date;
  j["owner"] = s.owner;
  j["version"] = s.version;
  j["reason"] = s.reason;
  j["bytes"] = s.bytes;
  Json folders = Json::array();
  for (const auto& f : s.folders) {
    Json o;
    o["path"] = f.path;
    o["present"] = f.present;
    o["bytes"] = f.bytes;
    o["files"] = f.files;
    folders.push_back(std::move(o));
  }
  j["folders"] = std::move(folders);
  return j;
}

}  // namespace

void registerSaveHistoryOperations(const AddedParts& parts, OperationTable& table) {
  const AddedParts* a = &parts;
  using S = std::string;
  table.Add<S>("GetSaveHistory", [a](S folder) -> base::Result<Json> {
    if (auto ok = game::checkName(folder); !ok) return base::fail(base::ErrorKind::kInvalidArgument, ok.error().text());
    Json list = Json::array();
    if (const auto& history = a->swap->history()) {
      for (const auto& s : history->List(folder)) list.push_back(snapshotJson(s));
    }
    return list;
  });
  table.Add<S, S>("RestoreSaveHistory", [a](S folder, S id) -> base::Result<Json> {
    if (auto ok = game::checkName(folder); !ok) return base::fail(base::ErrorKind::kInvalidArgument, ok.error().text());
    const auto& history = a->swap->history();
    if (!history) return base::fail(base::ErrorKind::kNotFound, "no save history is kept");
    // During a session the live folders hold a version's saves and the modern ones wait in their
    // backup: a restore now would be undone, or undo the session's own. Asked before the lock too,
    // which a session holds throughout.
    auto sessionInWay = [&]() -> base::Result<void> {
      if (a->activity->playing() > 0 || a->swap->markerPresent()) {
        return base::fail(base::ErrorKind::kBusy,
                          "a play session is running or not fully restored yet; restore saves after it has ended");
      }
      return {};
    };
    if (auto ok = sessionInWay(); !ok) return base::fail(ok.error());
    auto lock = a->swap->lockGame(folder);
    if (auto ok = sessionInWay(); !ok) return base::fail(ok.error());
    // A snapshot may only go back to a save folder of the game, and the save-path manifest names
    // most of them: asked while it still loads (a fresh start), a known folder would be refused.
    if (!a->swap->saveFoldersKnown()) {
      return base::fail("save folders are not known yet: the save-path manifest is still loading; nothing was restored");
    }
    const std::string appId = a->appIdByFolder(folder);
    auto restored = history->Restore(folder, id, a->swap->sessionSaveFolders(appId, folder));
    if (!restored) return base::fail(restored.error());
    return snapshotJson(*restored);
  });
}

}  // namespace app
