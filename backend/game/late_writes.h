#pragma once

// What reached a save folder after its copy was made: when a restore exchanges the live folder
// (a version's saves) for the modern saves, the folder that steps aside may hold files written or
// changed after the version's saves were kept (Steam Cloud bringing files down, a game's last
// write, a save tool). They are carried into the version's kept saves before that folder goes, so
// no write ends up nowhere. Files only ever get added or replaced by a newer content there, never
// removed.

#include <string>

#include "base/result.h"

namespace game {

// Copies every entry of `from` that `into` lacks or holds with other bytes into `into`, then syncs.
// Each entry is built whole under a temporary name made from `scratch` (tempSibling: "<scratch>.kv-
// late-<hex>", which must lie on the file system of `into`), synced, and only then renamed into
// its place, so a carry cut short leaves every entry of `into` as it was or as carried, and its
// temporaries beside `scratch`, where the save folders' sweep removes them. The number of entries
// carried over.
base::Result<int> carryLateWrites(const std::string& from, const std::string& into, const std::string& scratch);

}  // namespace game
