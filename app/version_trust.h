#pragma once

// A stored version counts only when it is the player's own: its game folder and version folder are
// folders (not links) owned by the player that no one else may write, and its marker is the
// player's regular file. Anything else another user or a link may have put there.
//
// Pure checks of the disk; safe from any thread.

#include <string>

#include "base/result.h"

namespace app {

// The version folder and the folder of its game are the player's (see above); the marker is not looked at.
bool ownVersionFolder(const std::string& versionPath);
// ownVersionFolder, and the completion marker is the player's regular file.
bool ownCompleteVersion(const std::string& versionPath);

// An install folder the player may choose: checkPrivateFolder, and every game and version folder
// already in it is the player's (base::checkOwnEntries).
base::Result<void> ownInstallFolder(const std::string& installDir);

// Before anything is written into or removed from a version folder: the install folder is the
// player's alone (base::checkPrivateFolder), and the game and version folders, where they exist,
// are the player's folders and not links. Fails with kNotOurs saying which is not.
base::Result<void> checkVersionPlace(const std::string& installDir, const std::string& versionPath);

}  // namespace app
