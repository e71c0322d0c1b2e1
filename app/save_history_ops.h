#pragma once

// The page's save history: "GetSaveHistory" lists a game's snapshots, "RestoreSaveHistory" puts one
// back (what is there first becomes a snapshot of its own), under the game's lock and never while
// a session of any game has something to put back.
//
// Registered once into the App's table; the operations run on page-call threads.

#include "app/added_parts.h"
#include "app/operations.h"

namespace app {

void registerSaveHistoryOperations(const AddedParts& parts, OperationTable& table);

}  // namespace app
