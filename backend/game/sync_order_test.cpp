// The order of the steps that make a copy durable against a power cut (which no kill test can
// show): every step that retires or exchanges what a new copy replaces comes after a sync of the
// file system, with nothing made in between, and the isolation marker is synced before and after
// it takes its name.

#include <errno.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "game/file_ops.h"
#include "game/manager.h"
#include "game/save.h"
#include "game/tree_testing.h"

namespace game {
namespace {

using namespace game::testing;
using namespace std::chrono_literals;

struct Step {
  FsOp op;
  std::string path;
  bool failed = false;   // refused by the test's fault: it did not happen
  bool scratch = false;  // makes something that no later step relies on
};

// Steps that put new names or bytes on the file system.
bool makes(const Step& s) {
  switch (s.op) {
    case FsOp::Create:
    case FsOp::Write:
    case FsOp::Link:
    case FsOp::Symlink:
    case FsOp::Publish:
    case FsOp::Exchange:
      return true;
    case FsOp::Rename:
      return s.path.find(".kv-retired-") == std::string::npos && s.path.find(".kv-previous-") == std::string::npos;
    default:
      return false;
  }
}

// Steps that take away what a copy stands in for: an exchange, a rename to a retired or previous
// name, the removal of a name that is no temporary of ours, and the publishing of a backup (which
// must be whole whenever it exists).
bool retires(const Step& s) {
  const bool temporary = s.path.find(".kv-") != std::string::npos;
  switch (s.op) {
    case FsOp::Exchange:
      return true;
    case FsOp::Rename:
      return !makes(s);
    case FsOp::Unlink:
    case FsOp::Rmdir:
      return !temporary;
    case FsOp::Publish:
      return s.path.ends_with("_ModernBackup");
    default:
      return false;
  }
}

// Records the steps of `op`; the syncs are recorded, not run. `extra` may fail steps.
std::vector<Step> record(const std::function<void()>& op, std::function<int(FsOp)> extra = {}) {
  std::vector<Step> steps;
  ScopedFsHook hook([&](FsOp o, const std::string& path) {
    steps.push_back({o, path});
    if (extra) {
      if (int e = extra(o)) {
        steps.back().failed = true;
        return e;
      }
    }
    return runSkippingSyncs(o);
  });
  op();
  return steps;
}

// Every retiring step has a sync after the last step that made something.
void expectSyncedBeforeEachRetire(const std::vector<Step>& steps, const std::string& what) {
  bool dirty = false;
  int retiring = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.failed) continue;
    if (retires(s)) {
      ++retiring;
      EXPECT_FALSE(dirty) << what << ": step " << i << " (" << fsOpName(s.op) << " " << s.path
                          << ") retires without a sync after what was made";
    }
    if (s.op == FsOp::SyncFs) dirty = false;
    if (makes(s) && !s.scratch) dirty = true;
  }
  EXPECT_GT(retiring, 0) << what;
}

class SyncOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.SteamPath = (root_ / "Steam").string();
    m_.DataDir = (root_ / "data").string();
    writeModernTree(root_ / "Steam/steamapps/common/Game");
    writeModernTree(root_ / "Downloads/Game/v1", "old");
  }
  TempDir root_;
  Manager m_;
};

TEST_F(SyncOrder, GameFilesByLinksAndByCopies) {
  const std::string version = (root_ / "Downloads/Game/v1").string();
  // The restore by renames, then the restore by copy (its renames refused), and every step again
  // with byte copies in place of links.
  const auto noLinks = [](FsOp o) { return o == FsOp::Link ? EXDEV : 0; };
  // Refuses the first rename (the install folder's, to a retired name) and, with noLinks, links.
  auto firstRenameRefused = [](bool links) {
    return [links, renames = 0](FsOp o) mutable {
      if (o == FsOp::Rename && ++renames == 1) return EXDEV;
      return !links && o == FsOp::Link ? EXDEV : 0;
    };
  };
  struct Case {
    const char* name;
    std::function<int(FsOp)> fault;
    std::function<int(FsOp)> restoreFault;
  };
  const Case cases[] = {
      {"links", {}, {}},
      {"links, restore by copy", {}, firstRenameRefused(true)},
      {"copies", noLinks, noLinks},
      {"copies, restore by copy", noLinks, firstRenameRefused(false)},
  };
  for (const auto& c : cases) {
    // One sequence over the whole session: what one operation made, the next one must not retire
    // anything for before a sync.
    auto steps = record([&] { ASSERT_TRUE(m_.BackupModernVersion("Game")); }, c.fault);
    auto swap = record([&] { ASSERT_TRUE(m_.SwapToVersion("Game", version)); }, c.fault);
    // What the swap puts into the install folder is the session's, thrown away by the restore: it
    // needs no sync (copies of 20,000 small files would cost the restore half a minute of writes).
    const std::string install = (root_ / "Steam/steamapps/common/Game/").string();
    for (auto& s : swap) {
      if (s.path.starts_with(install)) s.scratch = true;
    }
    steps.insert(steps.end(), swap.begin(), swap.end());
    const auto restore = record(
        [&] {
          auto r = m_.RestoreModernVersion("Game");
          ASSERT_TRUE(r) << r.error().text();
        },
        c.restoreFault);
    steps.insert(steps.end(), restore.begin(), restore.end());
    expectSyncedBeforeEachRetire(steps, c.name);
    EXPECT_EQ(namesIn(root_ / "Steam/steamapps/common"), std::vector<std::string>{"Game"}) << c.name;
  }
}

class SaveSyncOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    writeFile(root_ / "data/manifest.yaml",
              "Game:\n  steam: {id: 440}\n  files:\n    \"<home>/Game/Saves\": {tags: [save]}\n"
              "    \"<home>/New/Game/x\": {tags: [save]}\n");
    PCGWSettings s;
    s.dataDir = (root_ / "data").string();
    s.manifestUrl = "https://127.0.0.1:9/manifest.yaml";
    resolver_ = NewPCGWResolver((root_ / "Steam").string(), s);
    ASSERT_TRUE(resolver_->WaitUntilLoaded(30s));
    saves_ = NewSaveManager(NewManager((root_ / "Steam").string(), (root_ / "data").string()), resolver_);
    writeFile(root_ / "home/Game/Saves/a.sav", "modern");
    writeFile(root_ / "home/Game_v1/Saves/a.sav", "v1");        // the version's saves of a base
    writeFile(root_ / "home/New/Game_v1/b.sav", "v1 only");      // and of one the modern game lacks
  }

  // The whole session, each operation's steps checked; noExchange as on a file system without it.
  void session(bool noExchange) {
    auto fault = [noExchange](FsOp o) { return noExchange && o == FsOp::Exchange ? EINVAL : 0; };
    const std::string where = noExchange ? "without exchange: " : "";
    // One sequence over the whole session, as above.
    auto steps = record([&] { ASSERT_TRUE(saves_->BackupModernSave("440", "Game")); }, fault);
    auto setup = record([&] { ASSERT_TRUE(saves_->SetupIsolatedSave("440", "Game", "v1")); }, fault);
    steps.insert(steps.end(), setup.begin(), setup.end());
    // The marker of each base: synced, renamed into place, its folder synced; the base it vouches
    // for synced before it.
    int markers = 0;
    for (size_t i = 0; i + 2 < setup.size(); ++i) {
      if (setup[i + 1].op != FsOp::Rename || !setup[i + 1].path.ends_with(kIsolationMarkerSuffix)) continue;
      ++markers;
      EXPECT_EQ(setup[i].op, FsOp::Sync) << where << setup[i + 1].path;
      EXPECT_EQ(setup[i + 2].op, FsOp::SyncFolder) << where << setup[i + 1].path;
    }
    EXPECT_EQ(markers, 3) << where << "one marker per base, and the pending one before the new base";
    writeFile(root_ / "home/Game/Saves/a.sav", "played");
    writeFile(root_ / "home/New/Game/b.sav", "played too");
    const auto save = record([&] { ASSERT_TRUE(saves_->SaveIsolatedSession("440", "Game", "v1")); }, fault);
    steps.insert(steps.end(), save.begin(), save.end());
    const auto restore = record([&] { ASSERT_TRUE(saves_->RestoreModernSave("440", "Game")); }, fault);
    steps.insert(steps.end(), restore.begin(), restore.end());
    expectSyncedBeforeEachRetire(steps, where + "session");
    EXPECT_EQ(readFile(root_ / "home/Game/Saves/a.sav"), "modern");
    EXPECT_FALSE(fs::exists(root_ / "home/New/Game"));
    EXPECT_EQ(readFile(root_ / "home/Game_v1/Saves/a.sav"), "played");
    EXPECT_EQ(readFile(root_ / "home/New/Game_v1/b.sav"), "played too");
  }

  TempDir root_;
  std::shared_ptr<PCGWResolver> resolver_;
  std::shared_ptr<SaveManager> saves_;
};

TEST_F(SaveSyncOrder, WithExchange) { session(false); }
TEST_F(SaveSyncOrder, WithoutExchange) { session(true); }

}  // namespace
}  // namespace game
