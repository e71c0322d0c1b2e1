#pragma once

// Waiting until a set of folders has stopped changing: after a game's exit Steam may still be
// bringing cloud files down or the game's last writes may still land, and a restore started then
// would race them.
//
// Pure functions of the disk and /proc, run on the restoring thread; they own nothing.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace app {

// Every entry below the folders with its kind, size, change time and inode, in one text: equal
// texts mean nothing was written, added, renamed or removed in between.
std::string folderState(const std::vector<std::string>& folders);

// Whether a live (not zombie) process of the group `pgid` is listed under procDir: what the
// session's launch started (Steam's launcher, or a Steam client it started) still works.
bool processGroupAlive(int pgid, const std::string& procDir);

// Returns true once the folders have not changed for `period` (and `busy`, when given, says no), false when `limit` passed first or
// `sleep` (which waits, returning true when the wait should stop early) asked to stop.
bool waitForQuiet(const std::vector<std::string>& folders, std::chrono::milliseconds period,
                  std::chrono::milliseconds limit, const std::function<bool(std::chrono::milliseconds)>& sleep,
                  const std::function<bool()>& busy = {});

}  // namespace app
