#pragma once

// Whose a folder or file is. The install and data folders are the player's alone: another local
// user who can write into them could plant a version (and so a program the player's Steam runs),
// or a link that makes a download write, or an uninstall delete, somewhere else. What is not the
// player's, or is a link where a folder or file is expected, is never trusted.

#include <string>

#include "base/result.h"

namespace base {

// Why `folder` is not the player's alone, or nothing. The folder must be a folder owned by the
// player that no one else may write into; each folder above it must belong to the player or root
// and be writable by no one else, or be sticky (like /tmp: others may add names there, but not
// rename or remove the player's). Group write counts as the player's own only for the player's own
// group. A folder that does not exist yet is judged by the folders above it. Fails with kNotOurs.
Result<void> checkPrivateFolder(const std::string& folder);

// The same for the entries one and two levels below `folder` (game folders and their versions):
// each must belong to the player. Fails with kNotOurs naming the first that does not.
Result<void> checkOwnEntries(const std::string& folder);

// A folder, not a link, owned by the player that no one else may write into.
bool isOwnFolder(const std::string& path);
// A regular file, not a symbolic link, owned by the player.
bool isOwnFile(const std::string& path);

}  // namespace base
