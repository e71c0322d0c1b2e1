#include "game/game_lock.h"

#include <condition_variable>
#include <mutex>
#include <set>

namespace game {
namespace {

struct Busy {
  std::mutex mu;
  std::condition_variable freed;
  std::set<std::string> games;
};

Busy& busy() {
  static Busy b;
  return b;
}

}  // namespace

GameLock::GameLock(std::string game) : game_(std::move(game)) {
  Busy& b = busy();
  std::unique_lock lock(b.mu);
  b.freed.wait(lock, [&] { return b.games.count(game_) == 0; });
  b.games.insert(game_);
}

GameLock::~GameLock() {
  Busy& b = busy();
  {
    std::lock_guard lock(b.mu);
    b.games.erase(game_);
  }
  b.freed.notify_all();
}

}  // namespace game
