#pragma once

#include <string>

namespace game {

// Keeps the operations on one game (backup, swap, restore, de-duplication) from overlapping within
// the process: a healing restore, a play session and a de-duplication after a download may all be
// started on their own tasks. Games with other names run freely.
class GameLock {
 public:
  explicit GameLock(std::string game);
  ~GameLock();
  GameLock(const GameLock&) = delete;
  GameLock& operator=(const GameLock&) = delete;

 private:
  std::string game_;
};

}  // namespace game
