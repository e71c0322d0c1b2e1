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

// Copies every entry of `from` that `into` lacks or holds with other bytes into `into` (each file
// built beside its target and renamed over it), then syncs. The number of entries carried over.
base::Result<int> carryLateWrites(const std::string& from, const std::string& into);

}  // namespace game
