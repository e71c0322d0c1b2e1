// A helper process runs one operation and is killed with SIGKILL right before its k-th file-system
// step, for every k: the first and last file, every step in between, and both sides of each
// publishing rename. Whatever is left must hold every byte of the modern install and the version.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <errno.h>

#include <cstdio>
#include <functional>

#include "game/file_ops.h"
#include "game/manager.h"
#include "game/tree_testing.h"

namespace game {
namespace {

using namespace game::testing;

// The steps `op` takes, from a run that is not killed (in a child, so nothing changes here).
std::vector<FsOp> stepsOf(const std::function<void()>& op) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    ScopedFsHook hook([&](FsOp o, const std::string&) {
      char c = static_cast<char>(o);
      (void)!::write(pipefd[1], &c, 1);
      return runSkippingSyncs(o);
    });
    op();
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::vector<FsOp> steps;
  char c;
  while (::read(pipefd[0], &c, 1) == 1) steps.push_back(static_cast<FsOp>(c));
  ::close(pipefd[0]);
  ::waitpid(pid, nullptr, 0);
  return steps;
}

// Runs `op` in a child killed before its k-th step; true when it was killed.
bool killedAt(int k, const std::function<void()>& op) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    int count = 0;
    ScopedFsHook hook([&](FsOp o, const std::string&) {
      if (++count == k) ::raise(SIGKILL);
      return runSkippingSyncs(o);
    });
    op();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class Crash : public ::testing::Test {
 protected:
  // A fresh Steam folder with the game, and its version downloaded.
  void fresh() {
    root_ = std::make_unique<TempDir>();
    m_.SteamPath = (root_->path() / "Steam").string();
    m_.DataDir = (root_->path() / "data").string();
    writeModernTree(install());
    writeModernTree(version(), "old");
    writeFile(version() / ".download_complete", "1");
  }
  fs::path install() const { return root_->path() / "Steam/steamapps/common/Game"; }
  fs::path backup() const { return root_->path() / "Steam/steamapps/common/Game_ModernBackup"; }
  fs::path version() const { return root_->path() / "Downloads/Game/v1"; }

  // Runs the operation killed at every step in turn, each time on a fresh tree brought to the
  // operation's starting state by `prepare`, and checks what is left with `check`.
  void everyStep(const std::function<void()>& prepare, const std::function<void()>& op,
                 const std::function<void(int)>& check, bool expectPublish) {
    fresh();
    const Snapshot modern = snapshot(install()), old = snapshot(version());
    prepare();
    auto steps = stepsOf(op);
    ASSERT_FALSE(steps.empty());
    if (expectPublish) {
      EXPECT_NE(std::find(steps.begin(), steps.end(), FsOp::Publish), steps.end());
    }
    for (int k = 1; k <= static_cast<int>(steps.size()) + 1; ++k) {
      fresh();
      prepare();
      const bool killed = killedAt(k, op);
      ASSERT_EQ(killed, k <= static_cast<int>(steps.size())) << "step " << k;
      ASSERT_EQ(snapshot(version()), old) << "step " << k;
      if (fs::exists(backup())) {
        ASSERT_EQ(snapshot(backup()), modern) << "step " << k;
      }
      check(k);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // One restore (when a backup is left) gives the modern tree back exactly.
  void expectOneRestoreGivesModern(const Snapshot& modern, int k) {
    if (fs::exists(backup())) {
      ASSERT_TRUE(m_.RestoreModernVersion("Game")) << "step " << k;
    }
    ASSERT_EQ(snapshot(install()), modern) << "step " << k;
    ASSERT_FALSE(fs::exists(backup())) << "step " << k;
    ASSERT_EQ(namesIn(install().parent_path()), std::vector<std::string>{"Game"}) << "step " << k;
  }

  std::unique_ptr<TempDir> root_;
  Manager m_;
  // The preparing and checking runs here skip the syncs too; the harness runs hundreds of them.
  ScopedFsHook skipSyncs_{[](FsOp op, const std::string&) { return runSkippingSyncs(op); }};
};

Snapshot modernTree() {
  TempDir t;
  writeModernTree(t / "Game");
  return snapshot(t / "Game");
}

TEST_F(Crash, Backup) {
  const Snapshot modern = modernTree();
  everyStep([] {}, [&] { (void)m_.BackupModernVersion("Game"); },
            [&](int k) {
              ASSERT_EQ(snapshot(install()), modern) << "step " << k;
              // The session starts again: backup (sweeping what the killed one left), swap, restore.
              ASSERT_TRUE(m_.BackupModernVersion("Game"));
              ASSERT_TRUE(m_.SwapToVersion("Game", version().string()));
              expectOneRestoreGivesModern(modern, k);
            },
            true);
}

TEST_F(Crash, Swap) {
  const Snapshot modern = modernTree();
  everyStep([&] { ASSERT_TRUE(m_.BackupModernVersion("Game")); },
            [&] { (void)m_.SwapToVersion("Game", version().string()); },
            [&](int k) {
              ASSERT_TRUE(fs::exists(backup())) << "step " << k;
              expectOneRestoreGivesModern(modern, k);
            },
            false);
}

TEST_F(Crash, Restore) {
  const Snapshot modern = modernTree();
  everyStep(
      [&] {
        ASSERT_TRUE(m_.BackupModernVersion("Game"));
        ASSERT_TRUE(m_.SwapToVersion("Game", version().string()));
      },
      [&] { (void)m_.RestoreModernVersion("Game"); },
      [&](int k) {
        if (!fs::exists(backup())) {
          // Killed after the backup was renamed away: the install folder is already whole; the
          // next run sweeps the half-removed temporary.
          ASSERT_EQ(snapshot(install()), modern) << "step " << k;
          ASSERT_TRUE(m_.BackupModernVersion("Game"));
        }
        expectOneRestoreGivesModern(modern, k);
      },
      false);
}

TEST_F(Crash, Deduplication) {
  everyStep(
      [&] {
        // Two more versions: one all equal to v1, one with a single changed file.
        // Separate copies (no shared files), links kept as links.
        ScopedFsHook noLinks([](FsOp op, const std::string&) { return op == FsOp::Link ? EXDEV : 0; });
        ASSERT_TRUE(fastCopyDir(version().string(), (version().parent_path() / "v2").string()));
        ASSERT_TRUE(fastCopyDir(version().string(), (version().parent_path() / "v3").string()));
        writeFile(version().parent_path() / "v3/data/b.pak", "old B", 0600);
      },
      [&] { (void)m_.DeduplicateGameVersions(version().parent_path().string()); },
      [&](int k) {
        // Every name of every version still holds its own bytes.
        TempDir expect;
        writeModernTree(expect / "v", "old");
        writeFile(expect / "v/.download_complete", "1");
        const Snapshot v = snapshot(expect / "v");
        Snapshot v3 = v;
        v3["data/b.pak"].content = "old B";
        const Snapshot v2Now = snapshot(version().parent_path() / "v2");
        const Snapshot v3Now = snapshot(version().parent_path() / "v3");
        for (const auto& [rel, entry] : v) {
          ASSERT_EQ(v2Now.count(rel), 1u) << "step " << k << ": " << rel;
          ASSERT_EQ(v2Now.at(rel), entry) << "step " << k << ": " << rel;
          ASSERT_EQ(v3Now.at(rel), v3.at(rel)) << "step " << k << ": " << rel;
        }
        // A second run finishes the job and leaves no temporary name behind.
        (void)m_.DeduplicateGameVersions(version().parent_path().string());
        ASSERT_EQ(snapshot(version().parent_path() / "v2"), v) << "step " << k;
        ASSERT_EQ(snapshot(version().parent_path() / "v3"), v3) << "step " << k;
        ASSERT_TRUE(sameFile(version() / "data/a.pak", version().parent_path() / "v3/data/a.pak"));
      },
      false);
}

}  // namespace
}  // namespace game
