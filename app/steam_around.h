#pragma once

// What Steam does around a session, for the play session and the page: an update Steam has queued
// or runs for the game refuses a session; the user's launch options and the game's use of the
// Steam Cloud are shown before one, and the player's "don't ask again" for the cloud warning is
// kept per game ("steam_cloud_choices.json" in the data folder).
//
// Reads Steam's files as they are; safe from any thread.

#include <string>

#include "app/added_parts.h"
#include "app/operations.h"
#include "app/swap_session.h"
#include "base/result.h"

namespace app {

inline constexpr std::string_view kCloudChoicesFileName = "steam_cloud_choices.json";

// Refused (kind busy, nothing touched) while Steam updates the game or has an update queued.
base::Result<void> refuseWhileSteamUpdates(const SwapSession& swap, const std::string& appId,
                                           const std::string& folderName);
// Whether Steam has started updating the game (the watch asks during a session).
bool steamUpdating(const SwapSession& swap, const std::string& appId, const std::string& folderName);

// "GetSteamAppState"(folder): {updatePending, updateWhy, launchOptions: [{account, options,
// wrapsGame}], cloud: {uses, productInfo, remoteCaches, autoCloudFolders, dontAsk}};
// "SetCloudWarningChoice"(folder, dontAsk).
void registerSteamStateOperations(const AddedParts& parts, OperationTable& table);

}  // namespace app
