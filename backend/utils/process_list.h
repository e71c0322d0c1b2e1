#pragma once

// Whether a program runs, by its name, from a scan of /proc. Stands in for the task list of the
// Windows build: a Windows game under a compatibility layer shows as "C:\...\Game.exe" in its
// argv[0], a native one by its command name.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace utils {

// The kernel keeps this many bytes of a command name.
inline constexpr std::size_t kCommandNameBytes = 15;

// A process matches when its command name equals the name's first 15 bytes, or when the last
// component of its argv[0] (split at "/" and "\") equals the name exactly. An empty name matches nothing.
bool processNameMatches(std::string_view commandName, std::string_view argv0, std::string_view name);

// Whether any live (not zombie) process under procRoot matches the name. Fails only when the folder
// cannot be listed; processes that end during the scan are passed over.
base::Result<bool> FindProcess(std::string_view name, const std::filesystem::path& procRoot = "/proc");

// FindProcess with a failed scan counted as not running.
bool IsProcessRunning(std::string_view name);

}  // namespace utils
