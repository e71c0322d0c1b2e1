#pragma once

#include <string>

#include "base/fd.h"

namespace game {

// Keeps the operations on one game (backup, swap, restore, de-duplication, save isolation) from
// overlapping: within the process through a table of busy games, and across processes through an
// advisory lock (flock) on the game's file "<dataDir>/locks/<game>.lock", so two running copies of
// the program never change one game's folders at the same time. Games with other names run freely.
//
// The lock is re-entrant on the thread that holds it: an operation may take it around steps that
// take it again (a play session around its backup and swap). A lock file that cannot be opened or
// locked leaves only the in-process lock, with a warning line.
class GameLock {
 public:
  // dataDir: the program's data folder; empty means utils::GetDataDir().
  explicit GameLock(std::string game, std::string dataDir = {});
  ~GameLock();
  GameLock(const GameLock&) = delete;
  GameLock& operator=(const GameLock&) = delete;

  // The game this holds.
  const std::string& game() const { return game_; }

  // The lock file of a game in a data folder (names are escaped so any key is one file name).
  static std::string lockFilePath(const std::string& dataDir, const std::string& game);
  // A key as one file name (the escaping above), for other per-game files.
  static std::string fileNameFor(const std::string& game);

 private:
  std::string game_;
  bool outer_ = false;  // the first hold on this thread: it owns the file lock
  base::UniqueFd file_;
};

}  // namespace game
