#include "game/save_history.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "game/file_ops.h"
#include "game/tree_testing.h"

namespace {

namespace fs = std::filesystem;
namespace gt = game::testing;
using game::SaveHistory;

struct HistoryWorld {
  gt::TempDir root;
  fs::path data = root / "data";
  fs::path live = root / "home/.local/share/Studio/Game";
  fs::path other = root / "home/.config/Game";
  SaveHistory history{{.dataDir = data.string(), .keep = 20}};

  std::vector<std::string> folders() const { return {live.string(), other.string()}; }
  void saves(const std::string& flavour) {
    fs::remove_all(live);
    fs::remove_all(other);
    gt::writeFile(live / "slot1.sav", flavour + " slot 1");
    gt::writeFile(live / "sub" / "slot2.sav", flavour + " slot 2", 0600);
    fs::create_symlink("slot1.sav", live / "latest");
    gt::writeFile(other / "settings.ini", flavour + " settings");
  }
  std::pair<gt::Snapshot, gt::Snapshot> now() const { return {gt::snapshot(live), gt::snapshot(other)}; }
};

TEST(SaveHistory, TakeListAndRestoreByteForByteKeepingWhatWasThere) {
  HistoryWorld w;
  w.saves("modern");
  const auto modern = w.now();
  auto first = w.history.Take("Game", w.folders(), "modern", "", "before-session");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_FALSE(first->id.empty());
  // Copies, never links to a live file.
  const fs::path copy = fs::path(w.history.gameFolder("Game")) / first->id / "0" / "slot1.sav";
  EXPECT_FALSE(gt::sameFile(copy, w.live / "slot1.sav"));
  EXPECT_EQ(first->bytes, std::string("modern slot 1modern slot 2modern settings").size());

  // Someone else's saves land in the folders, and one folder goes.
  w.saves("cloud");
  fs::remove_all(w.other);
  const auto cloud = w.now();
  auto second = w.history.Take("Game", w.folders(), "version", "2.4", "after-session");
  ASSERT_TRUE(second) << second.error().text();

  auto list = w.history.List("Game");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, second->id);  // newest first
  EXPECT_EQ(list[0].owner, "version");
  EXPECT_EQ(list[0].version, "2.4");
  EXPECT_FALSE(list[0].folders[1].present);
  EXPECT_EQ(list[1].owner, "modern");
  EXPECT_EQ(list[1].date.size(), 24u);

  auto restored = w.history.Restore("Game", first->id, w.folders());
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(w.now(), modern);
  // The restore kept what it replaced: putting that back gives the cloud state, the absent folder included.
  list = w.history.List("Game");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].reason, "before-restore");
  ASSERT_TRUE(w.history.Restore("Game", list[0].id, w.folders()));
  EXPECT_EQ(w.now(), cloud);
  EXPECT_FALSE(fs::exists(w.other));
  // Nothing of the work is left beside the save folders.
  EXPECT_EQ(gt::namesIn(w.live.parent_path()), std::vector<std::string>{"Game"});
}

TEST(SaveHistory, RefusalsChangeNothing) {
  HistoryWorld w;
  w.saves("modern");
  auto taken = w.history.Take("Game", w.folders(), "modern", "", "before-session");
  ASSERT_TRUE(taken);
  w.saves("now");
  const auto now = w.now();
  struct Case {
    const char* name;
    std::string id;
    std::vector<std::string> allowed;
    base::ErrorKind kind;
  } cases[] = {
      {"folder no longer the game's", taken->id, {w.live.string()}, base::ErrorKind::kRefused},
      {"unknown snapshot", "20000101T000000.000Z", w.folders(), base::ErrorKind::kNotFound},
      {"a path for an id", "../../etc", w.folders(), base::ErrorKind::kInvalidArgument},
  };
  for (const auto& c : cases) {
    auto r = w.history.Restore("Game", c.id, c.allowed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().text();
    EXPECT_EQ(w.now(), now) << c.name;
    EXPECT_EQ(w.history.List("Game").size(), 1u) << c.name;
  }
  // No folder there: nothing to keep, nothing written.
  HistoryWorld empty;
  auto none = empty.history.Take("Game", empty.folders(), "modern", "", "before-session");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->id.empty());
  EXPECT_FALSE(fs::exists(empty.data / "save_history"));
}

TEST(SaveHistory, PrunesOldestFirstButKeepsTheNewestOfEachOwner) {
  HistoryWorld w;
  SaveHistory history({.dataDir = w.data.string(), .keep = 3});
  w.saves("v");
  std::vector<std::string> ids;
  auto take = [&](const char* owner, const char* version) {
    auto s = history.Take("Game", w.folders(), owner, version, "x");
    EXPECT_TRUE(s);
    ids.push_back(s ? s->id : "");
  };
  take("version", "1.0");  // 0: the only copy of 1.0's saves
  take("modern", "");      // 1
  take("modern", "");      // 2
  take("modern", "");      // 3
  take("version", "2.0");  // 4
  std::vector<std::string> left;
  for (const auto& s : history.List("Game")) left.push_back(s.id);
  EXPECT_EQ(left, (std::vector<std::string>{ids[4], ids[3], ids[0]}));
}

// The steps a history restore takes, from a run in a child that is not killed.
std::vector<game::FsOp> stepsOf(const std::function<void()>& op) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    game::ScopedFsHook hook([&](game::FsOp o, const std::string&) {
      char c = static_cast<char>(o);
      (void)!::write(pipefd[1], &c, 1);
      return gt::runSkippingSyncs(o);
    });
    op();
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::vector<game::FsOp> steps;
  char c;
  while (::read(pipefd[0], &c, 1) == 1) steps.push_back(static_cast<game::FsOp>(c));
  ::close(pipefd[0]);
  ::waitpid(pid, nullptr, 0);
  return steps;
}

bool killedAt(int k, const std::function<void()>& op) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    int count = 0;
    game::ScopedFsHook hook([&](game::FsOp o, const std::string&) {
      if (++count == k) ::raise(SIGKILL);
      return gt::runSkippingSyncs(o);
    });
    op();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Killed before any one of its steps, a history restore loses neither the saves it puts back nor
// those it replaces: both stay in the history or in the folders, and a restore run again finishes.
TEST(SaveHistory, KilledAtEveryStepOfARestoreLosesNothing) {
  game::ScopedFsHook skipSyncs([](game::FsOp op, const std::string&) { return gt::runSkippingSyncs(op); });
  std::string chosen;
  std::pair<gt::Snapshot, gt::Snapshot> old, now;
  std::unique_ptr<HistoryWorld> w;
  auto fresh = [&] {
    w = std::make_unique<HistoryWorld>();
    w->saves("old");
    old = w->now();
    auto s = w->history.Take("Game", w->folders(), "modern", "", "before-session");
    ASSERT_TRUE(s);
    chosen = s->id;
    w->saves("now");
    now = w->now();
  };
  auto restore = [&] { (void)w->history.Restore("Game", chosen, w->folders()); };
  fresh();
  const auto steps = stepsOf(restore);
  ASSERT_GT(steps.size(), 10u);
  for (int k = 1; k <= static_cast<int>(steps.size()) + 1; ++k) {
    fresh();
    ASSERT_EQ(killedAt(k, restore), k <= static_cast<int>(steps.size())) << "step " << k;
    // What was there is either still there or in a complete snapshot of its own.
    bool nowKept = w->now() == now;
    for (const auto& s : w->history.List("Game")) {
      if (s.id == chosen) continue;
      const fs::path dir = fs::path(w->history.gameFolder("Game")) / s.id;
      if (std::pair{gt::snapshot(dir / "0"), gt::snapshot(dir / "1")} == now) nowKept = true;
    }
    ASSERT_TRUE(nowKept) << "step " << k;
    // The chosen snapshot is intact, and the restore done again gives its saves exactly.
    auto again = w->history.Restore("Game", chosen, w->folders());
    ASSERT_TRUE(again) << "step " << k << ": " << again.error().text();
    ASSERT_EQ(w->now(), old) << "step " << k;
    ASSERT_EQ(gt::namesIn(w->live.parent_path()), std::vector<std::string>{"Game"}) << "step " << k;
  }
}

}  // namespace
