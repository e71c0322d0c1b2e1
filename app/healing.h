#pragma once

// Healing a play session that an earlier run left unfinished: the session marker and the processes
// that still run from the game's folder.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// "active_session.json": the names of the game folder and of the version played.
struct ActiveSession {
  std::string gameFolderName;
  std::string versionName;
};

// The marker as written: compact, game folder first.
std::string sessionMarkerText(const ActiveSession& session);
// A JSON object (or null) whose two keys, where present, hold strings; unknown keys are ignored.
// Anything else does not parse.
std::optional<ActiveSession> parseSessionMarker(std::string_view text);

// Ids of the processes (other than this one) whose working folder or executable lies in `folder`
// or below it, from the cwd and exe links under procDir. Processes whose links cannot be read are
// not seen.
std::vector<int> processesInside(const std::string& procDir, const std::string& folder);

}  // namespace app
