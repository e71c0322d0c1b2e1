#pragma once

// The rules for the names the program puts into paths as one component: game folders, version
// folders, executables. Pure functions; safe from any thread.

#include <string>
#include <string_view>

#include "base/result.h"

namespace game {

// A game folder, version or executable name used as one path component: not empty, neither "."
// nor "..", and free of "\", "/", ":" and control characters (NUL, below 0x20, 0x7f).
bool isValidName(std::string_view name);
// The same rule as an error that names the rejected name (control characters as "\xHH").
base::Result<void> checkName(std::string_view name);
// A name as error texts show it: control characters as "\xHH".
std::string shownName(std::string_view name);

// The name given to a save folder's modern backup (B + "_ModernBackup"): a version of that name
// would make its isolated saves the same folder as the backup.
inline constexpr std::string_view kReservedVersionName = "ModernBackup";
// A version folder name: the name rule, and not "ModernBackup" in any letter case (Windows
// compares folder names without regard to case). The catalogue drops versions that fail it.
bool isValidVersionName(std::string_view name);
base::Result<void> checkVersionName(std::string_view name);

}  // namespace game
