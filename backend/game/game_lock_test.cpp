/*
 * Tests GameLock from four sides: eight threads taking one game's lock never hold it together,
 * while locks on two other games can be held at once; four concurrent Manager backups of one game
 * leave exactly one complete backup; a forked second process blocks on the lock file until the
 * first process lets go; and a thread may take a lock it already holds, with lockFilePath escaping
 * each key into a single file name. The cross-process test steers its two children with single
 * bytes over three pipes.
 */
#include "game/game_lock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "game/manager.h"
#include "game/tree_testing.h"

namespace game {
namespace {

using namespace game::testing;

TEST(GameLock, OneGameAtATimeOthersFreely) {
  TempDir data;
  // inside counts the threads holding the lock right now; most keeps the highest count ever seen,
  // so a final 1 proves that no two holds overlapped.
  std::atomic<int> inside{0}, most{0};
  {
    // The jthreads join when this block ends, so every hold is over before most is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 200; ++j) {
          GameLock lock("Game", data.str());
          int now = ++inside;
          int seen = most.load();
          // Raises most to now unless it is already at least now; a failed compare_exchange_weak
          // reloads seen, so the loop ends once most >= now.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          --inside;
        }
      });
    }
  }
  EXPECT_EQ(most.load(), 1);
  GameLock a("A", data.str());
  // Taken while A is still held: if locks were shared across names, this would block forever.
  GameLock b("B", data.str());  // another game does not wait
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
      // The lock puts the four backups in a row: the first builds the backup, and each later one
      // finds it in place and succeeds without copying.
      threads.emplace_back([&] { ok += m.BackupModernVersion("Game").has_value() ? 1 : 0; });
    }
  }
  EXPECT_EQ(ok.load(), 4);
  // A single, complete backup and no leftover temporary sibling from a building copy.
  EXPECT_EQ(snapshot(root / "Steam/steamapps/common/Game_ModernBackup"), modern);
  EXPECT_EQ(namesIn(root / "Steam/steamapps/common"),
            (std::vector<std::string>{"Game", "Game_ModernBackup"}));
}

}  // namespace
}  // namespace game

namespace game {
namespace {

using namespace game::testing;

// Reads one byte within limit; '\0' when none came.
char readWithin(int fd, int limitMs) {
  // A poll that times out (0) or fails (-1) reads as '\0', the same as no byte, so the test never
  // sends '\0' itself.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, limitMs) != 1) return '\0';
  char c = '\0';
  return ::read(fd, &c, 1) == 1 ? c : '\0';
}

TEST(GameLock, ASecondProcessWaitsForTheFirst) {
  TempDir data;
  int held[2], release[2], second[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  ASSERT_EQ(::pipe(second), 0);
  // Empties stdout's buffer before the forks, so the children start without a copy of it.
  std::fflush(stdout);
  const pid_t first = ::fork();
  if (first == 0) {
    {
      // The first child takes the lock, reports 'A' on held, and keeps the lock until a byte
      // arrives on release.
      GameLock lock("Game", data.str());
      (void)!::write(held[1], "A", 1);
      char c;
      (void)!::read(release[0], &c, 1);
    }
    ::_exit(0);
  }
  ASSERT_EQ(readWithin(held[0], 30000), 'A');
  const pid_t waiter = ::fork();
  // The second child writes 'w' before it asks for the lock and 'B' once it holds it.
  if (waiter == 0) {
    (void)!::write(second[1], "w", 1);
    {
      GameLock lock("Game", data.str());
      (void)!::write(second[1], "B", 1);
    }
    ::_exit(0);
  }
  ASSERT_EQ(readWithin(second[0], 30000), 'w');
  // Half a second with no 'B' while the first child holds the lock: the waiter, which has its own
  // in-process table, is held back by the file lock alone.
  EXPECT_EQ(readWithin(second[0], 500), '\0') << "the second process took the lock while the first held it";
  (void)!::write(release[1], "x", 1);
  EXPECT_EQ(readWithin(second[0], 30000), 'B');
  int status = 0;
  ::waitpid(first, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::waitpid(waiter, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The lock file outlives both holders.
  EXPECT_TRUE(fs::exists(data / "locks/Game.lock"));
  for (int fd : {held[0], held[1], release[0], release[1], second[0], second[1]}) ::close(fd);
}

TEST(GameLock, ReentrantOnItsThreadAndOneFilePerKey) {
  TempDir data;
  {
    GameLock outer("Game", data.str());
    // The same thread takes the same game's lock twice.
    GameLock inner("Game", data.str());  // a session around its own steps: no deadlock
  }
  struct Case {
    const char* key;
    const char* file;
  };
  // ':', '/' and '\' become %XX escapes; a leading '.' is escaped, so ".." cannot name the parent
  // folder; spaces, '-', '_', '.' elsewhere and non-ASCII letters stay as they are.
  const Case cases[] = {
      {"Game", "Game.lock"},
      {"saves:Game", "saves%3AGame.lock"},
      {"Half-Life 2_v1.x", "Half-Life 2_v1.x.lock"},
      {"..", "%2E..lock"},
      {"a/b\\c", "a%2Fb%5Cc.lock"},
      {"Ökami", "Ökami.lock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GameLock::lockFilePath("/d", c.key), std::string("/d/locks/") + c.file) << c.key;
  }
}

}  // namespace
}  // namespace game
