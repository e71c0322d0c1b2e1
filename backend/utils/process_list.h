#pragma once

// Whether a program runs, by its name, from a scan of /proc. Stands in for the task list of the
// Windows build: a Windows game under a compatibility layer shows as "C:\...\Game.exe" in its
// argv[0], a native one by its command name.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Ids of the live processes (other than this one) whose working folder or executable lies in one of
// the folders or below it, from the cwd and exe links under procRoot; with `user` set, only that
// user's. Processes whose links cannot be read are not seen; a scan that cannot list procRoot fails.
struct ProcessFilter {
  std::vector<std::string> folders;
  std::optional<uid_t> user;
};
base::Result<std::vector<int>> ProcessesInside(const ProcessFilter& filter,
                                               const std::filesystem::path& procRoot = "/proc");

}  // namespace utils
