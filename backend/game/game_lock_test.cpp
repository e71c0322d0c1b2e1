#include "game/game_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "game/manager.h"
#include "game/test_tree.h"

namespace game {
namespace {

using namespace game::testing;

TEST(GameLock, OneGameAtATimeOthersFreely) {
  std::atomic<int> inside{0}, most{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 200; ++j) {
          GameLock lock("Game");
          int now = ++inside;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          --inside;
        }
      });
    }
  }
  EXPECT_EQ(most.load(), 1);
  GameLock a("A");
  GameLock b("B");  // another game does not wait
}

TEST(GameLock, ConcurrentBackupsOfOneGameMakeOneCompleteBackup) {
  TempDir root;
  Manager m;
  m.SteamPath = (root / "Steam").string();
  m.DataDir = (root / "data").string();
  writeModernTree(root / "Steam/steamapps/common/Game");
  const Snapshot modern = snapshot(root / "Steam/steamapps/common/Game");
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] { ok += m.BackupModernVersion("Game").has_value() ? 1 : 0; });
    }
  }
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(snapshot(root / "Steam/steamapps/common/Game_ModernBackup"), modern);
  EXPECT_EQ(namesIn(root / "Steam/steamapps/common"),
            (std::vector<std::string>{"Game", "Game_ModernBackup"}));
}

}  // namespace
}  // namespace game
