/*
 * Decides from Steam's own files whether Steam is updating a game or has an update queued for it,
 * and gives the page what Steam will do around a session. refuseWhileSteamUpdates and
 * steamUpdating both find the library's steamapps folder through steamappsOf and ask
 * game::steamUpdatePending. GetSteamAppState puts that same check together with the launch
 * options, the cloud signs and the stored choice into one JSON object. SetCloudWarningChoice
 * rewrites the per-game choice map that readChoices reads back.
 */
#include "app/steam_around.h"

#include <filesystem>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "game/manager.h"
#include "game/steam_state.h"

namespace app {
namespace fs = std::filesystem;


namespace {

// Two parent_path steps strip "common/<folder>" from the install path, so
// "/lib/steamapps/common/Cinder Lanes" gives "/lib/steamapps".
std::string steamappsOf(const SwapSession& swap, const std::string& folderName) {
  // <library>/steamapps/common/<folder>
  return fs::path(swap.installPath(folderName)).parent_path().parent_path().string();
}

std::string choicesPath(const AddedParts& parts) { return (fs::path(parts.dataDir) / kCloudChoicesFileName).string(); }

// A missing file, text that does not parse (parse runs with exceptions off) or JSON that is not an
// object all read as an empty object. A damaged file therefore counts as no choices made, not as
// an error.
nlohmann::json readChoices(const AddedParts& app) {
  auto text = base::readWholeFile(choicesPath(app));
  if (!text) return nlohmann::json::object();
  auto j = nlohmann::json::parse(*text, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

}  // namespace

base::Result<void> refuseWhileSteamUpdates(const SwapSession& swap, const std::string& appId,
                                           const std::string& folderName) {
  const game::PendingUpdate p = game::steamUpdatePending(steamappsOf(swap, folderName), appId);
  if (!p.pending) return {};
  // The check runs before anything is written, which is why the text can say nothing was changed.
  return base::failf(base::ErrorKind::kBusy,
                     "Steam is updating {} or has an update queued for it ({}); a launch now would let Steam write "
                     "the current version over the one chosen. Let Steam finish the update (or remove it from "
                     "Steam's Downloads), then play again. Nothing was changed.",
                     folderName, p.why);
}

bool steamUpdating(const SwapSession& swap, const std::string& appId, const std::string& folderName) {
  return game::steamUpdatePending(steamappsOf(swap, folderName), appId).pending;
}

void registerSteamStateOperations(const AddedParts& parts, OperationTable& table) {
  // The lambdas keep a pointer, not a copy, so parts must stay alive for as long as the table can
  // call them.
  const AddedParts* a = &parts;
  using S = std::string;
  table.Add<S>("GetSteamAppState", [a](S folder) -> base::Result<Json> {
    // The folder name is checked before it is used to build any path or look anything up.
    if (auto ok = game::checkName(folder); !ok) return base::fail(base::ErrorKind::kInvalidArgument, ok.error().text());
    const std::string appId = a->appIdByFolder(folder);
    const SwapSession& swap = *a->swap;
    Json j;
    const game::PendingUpdate p = game::steamUpdatePending(steamappsOf(swap, folder), appId);
    j["updatePending"] = p.pending;
    j["updateWhy"] = p.why;
    Json options = Json::array();
    for (const auto& o : game::steamLaunchOptions(swap.steamPath(), appId)) {
      options.push_back({{"account", o.account}, {"options", o.options}, {"wrapsGame", o.wrapsGame}});
    }
    j["launchOptions"] = std::move(options);
    const bool declared = game::cloudInfoOfText(swap.productInfoText(appId)).declared;
    const game::CloudSigns signs = game::steamCloudSigns(swap.steamPath(), appId, swap.sessionSaveFolders(appId, folder));
    Json cloud;
    // A game counts as using the cloud if its product information declares it or if any sign of
    // the cloud is found on disk.
    cloud["uses"] = declared || signs.any();
    cloud["productInfo"] = declared;
    cloud["remoteCaches"] = signs.remoteCaches;
    cloud["autoCloudFolders"] = signs.autoCloudFolders;
    // A game with no entry in the file reads as false.
    cloud["dontAsk"] = readChoices(*a).value(folder, false);
    j["cloud"] = std::move(cloud);
    return j;
  });
  table.Add<S, bool>("SetCloudWarningChoice", [a](S folder, bool dontAsk) -> base::Result<void> {
    if (auto ok = game::checkName(folder); !ok) return base::fail(base::ErrorKind::kInvalidArgument, ok.error().text());
    // The lock stays held until return, so the read, the change and the durable write happen as
    // one step for this game.
    auto lock = a->swap->lockGame(folder);
    nlohmann::json j = readChoices(*a);
    if (dontAsk) {
      j[folder] = true;
    } else {
      // Clearing erases the key instead of storing false, so the file holds only true entries and
      // an absent key means "ask".
      j.erase(folder);
    }
    return base::writeFileDurably(choicesPath(*a), j.dump(2), 0644);
  });
}

}  // namespace app
