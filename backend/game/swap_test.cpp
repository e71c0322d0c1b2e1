#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <chrono>
#include <set>
#include <thread>

#include "game/file_ops.h"
#include "game/manager.h"
#include "game/tree_testing.h"
#include "game/version_check.h"
#include "testing/support/unprivileged.h"

namespace game {
namespace {

using namespace game::testing;
using kvtest::runUnprivileged;

// A Steam folder with one installed game and one downloaded version of it.
class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.SteamPath = (root_ / "Steam").string();
    m_.DataDir = (root_ / "data").string();
    writeModernTree(install());
    writeModernTree(version(), "old");
    writeFile(version() / ".download_complete", "1");
    modern_ = snapshot(install());
    old_ = snapshot(version());
  }
  fs::path install() const { return root_ / "Steam/steamapps/common/Game"; }
  fs::path backup() const { return root_ / "Steam/steamapps/common/Game_ModernBackup"; }
  fs::path version() const { return root_ / "Downloads/Game/v1"; }
  std::vector<std::string> common() const { return namesIn(root_ / "Steam/steamapps/common"); }

  TempDir root_;
  Manager m_;
  Snapshot modern_, old_;
};

TEST_F(Swap, FullCycleRestoresTheModernTreeExactly) {
  ASSERT_TRUE(m_.BackupModernVersion("Game"));
  EXPECT_EQ(snapshot(backup()), modern_);
  EXPECT_TRUE(sameFile(install() / "data/a.pak", backup() / "data/a.pak"));
  EXPECT_EQ(lstatOf(install() / "data/a.pak").st_nlink, 2u);
  EXPECT_EQ(snapshot(install()), modern_);

  ASSERT_TRUE(m_.SwapToVersion("Game", version().string()));
  EXPECT_EQ(snapshot(install()), old_);  // exactly the version, its marker included
  // Small files are the game's to write: copies, never the version's own files.
  EXPECT_FALSE(sameFile(install() / "game.exe", version() / "game.exe"));
  EXPECT_EQ(lstatOf(version() / "data/a.pak").st_nlink, 1u);
  EXPECT_EQ(lstatOf(backup() / "data/a.pak").st_nlink, 1u);  // only the backup holds the modern file now
  EXPECT_EQ(readFile(backup() / "only_modern.txt"), "modern");

  ASSERT_TRUE(m_.RestoreModernVersion("Game"));
  EXPECT_EQ(snapshot(install()), modern_);
  EXPECT_EQ(snapshot(version()), old_);
  EXPECT_EQ(lstatOf(install() / "data/a.pak").st_nlink, 1u);
  EXPECT_EQ(lstatOf(version() / "data/a.pak").st_nlink, 1u);
  EXPECT_EQ(common(), std::vector<std::string>{"Game"});  // the backup and every temporary are gone
}

// Writes into a file in place, the way games rewrite configs and append to logs and packs.
void writeInPlace(const fs::path& p, const std::string& bytes, bool append) {
  const int fd = ::open(p.c_str(), O_WRONLY | (append ? O_APPEND : 0));
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// The copies of a version of many folders are made on several threads, and the session's tree
// goes on several threads at the restore; the swapped tree is the version's all the same, with each
// folder's mode (read-only ones among them) set once its files are in.
TEST_F(Swap, ManyFoldersAreCopiedAndRemovedOnSeveralThreads) {
  for (int d = 0; d < 8; ++d) {
    for (int f = 0; f < 16; ++f) writeFile(version() / fmt::format("d{}/f{:02}.dat", d, f), fmt::format("{}-{}", d, f));
  }
  ASSERT_EQ(::chmod((version() / "d3").c_str(), 0555), 0);
  old_ = snapshot(version());
  ASSERT_TRUE(m_.BackupModernVersion("Game"));
  std::set<std::thread::id> copiers, removers;
  const std::string inside = install().string() + "/";
  auto watched = [&] {
    // Each step of the session's tree takes a while, so that one thread alone would take it all
    // only if the others never got to run.
    return ScopedFsHook([&](FsOp op, const std::string& path) {
      if (op == FsOp::Create && path.starts_with(inside)) {
        copiers.insert(std::this_thread::get_id());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (op == FsOp::Unlink && path.find(".kv-retired-") != std::string::npos && path.ends_with(".dat")) {
        removers.insert(std::this_thread::get_id());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return runSkippingSyncs(op);
    });
  };
  {
    auto hook = watched();
    ASSERT_TRUE(m_.SwapToVersion("Game", version().string()));
  }
  EXPECT_EQ(snapshot(install()), old_);
  EXPECT_GT(copiers.size(), 1u);
  removers.clear();
  {
    auto hook = watched();
    ASSERT_TRUE(m_.RestoreModernVersion("Game"));
  }
  EXPECT_EQ(snapshot(install()), modern_);
  EXPECT_EQ(common(), std::vector<std::string>{"Game"});
  EXPECT_GT(removers.size(), 1u);
  ASSERT_EQ(::chmod((version() / "d3").c_str(), 0755), 0);
}

TEST_F(Swap, PlayingNeverChangesAStoredVersionUnnoticed) {
  // Two versions share a pack just over the copy limit (de-duplication linked them).
  const std::string pack(kSwapCopyLimit + 1, 'p');
  const fs::path v2 = root_ / "Downloads/Game/v2";
  writeFile(version() / "big.pak", pack);
  writeFile(version() / "small.cfg", "volume=3");
  writeModernTree(v2, "older");
  writeFile(v2 / "renamed.pak", pack);
  (void)m_.DeduplicateGameVersions((root_ / "Downloads/Game").string());
  ASSERT_TRUE(sameFile(version() / "big.pak", v2 / "renamed.pak"));
  old_ = snapshot(version());
  const Snapshot older = snapshot(v2);

  // A session that writes nothing leaves nothing marked.
  ASSERT_TRUE(m_.BackupModernVersion("Game"));
  ASSERT_TRUE(m_.SwapToVersion("Game", version().string()));
  ASSERT_TRUE(m_.RestoreModernVersion("Game"));
  EXPECT_FALSE(needsRepair(version().string()));
  EXPECT_FALSE(needsRepair(v2.string()));

  // The stand-in game appends to the pack, rewrites a small file in place and makes a new one.
  ASSERT_TRUE(m_.BackupModernVersion("Game"));
  ASSERT_TRUE(m_.SwapToVersion("Game", version().string()));
  writeInPlace(install() / "big.pak", "appended", true);
  writeInPlace(install() / "small.cfg", "volume=9", false);
  writeInPlace(install() / "data/a.pak", "PLAYED", false);
  writeFile(install() / "new.sav", "new");
  ::testing::internal::CaptureStdout();
  auto restored = m_.RestoreModernVersion("Game");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(snapshot(install()), modern_);

  // Every stored file is as downloaded, or its version is marked for it.
  for (const auto& [dir, was] : {std::pair{version(), old_}, std::pair{v2, older}}) {
    const Snapshot now = snapshot(dir);
    const std::vector<std::string> marked = filesNeedingRepair(dir.string());
    for (const auto& [rel, entry] : was) {
      const bool same = now.count(rel) && now.at(rel) == entry;
      EXPECT_TRUE(same || std::find(marked.begin(), marked.end(), rel) != marked.end()) << dir / rel;
    }
  }
  if (snapshot(version()).at("big.pak") != old_.at("big.pak")) {
    // No clones here: the pack was linked, and both versions holding it are marked for it alone.
    EXPECT_EQ(filesNeedingRepair(version().string()), std::vector<std::string>{"big.pak"});
    EXPECT_EQ(filesNeedingRepair(v2.string()), std::vector<std::string>{"renamed.pak"});
    ASSERT_TRUE(m_.BackupModernVersion("Game"));
    auto r = m_.SwapToVersion("Game", v2.string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("needs repair"), std::string::npos) << r.error().text();
    ASSERT_TRUE(m_.RestoreModernVersion("Game"));
    EXPECT_EQ(snapshot(install()), modern_);
  }
  EXPECT_EQ(snapshot(version()).at("small.cfg"), old_.at("small.cfg"));
  EXPECT_EQ(snapshot(version()).at("data/a.pak"), old_.at("data/a.pak"));
  EXPECT_FALSE(fs::exists(version() / "new.sav"));
  // The record has been used up.
  EXPECT_FALSE(fs::exists(swapRecordPath(m_.DataDir, "Game")));
}

// Whether files in this folder can be cloned (btrfs, XFS with reflink; not ext4 or tmpfs).
bool canClone(const fs::path& dir) {
  writeFile(dir / "clone-probe", "probe");
  const int from = ::open((dir / "clone-probe").c_str(), O_RDONLY | O_CLOEXEC);
  const int to = ::open((dir / "clone-probe.copy").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const bool works = from >= 0 && to >= 0 && ::ioctl(to, FICLONE, from) == 0;
  if (from >= 0) ::close(from);
  if (to >= 0) ::close(to);
  fs::remove(dir / "clone-probe");
  fs::remove(dir / "clone-probe.copy");
  return works;
}

// Where the file system clones, every file of the version is cloned, large ones too: nothing is
// shared with the game, so writes in place change no stored file and mark nothing.
TEST_F(Swap, WhereTheFileSystemClonesNothingIsLinked) {
  if (!canClone(root_.path())) GTEST_SKIP() << "this file system cannot clone (run with TMPDIR on btrfs or XFS)";
  const std::string pack(kSwapCopyLimit + 1, 'p');
  writeFile(version() / "big.pak", pack);
  old_ = snapshot(version());
  int clones = 0;
  ScopedFsHook count([&](FsOp op, const std::string&) {
    if (op == FsOp::Clone) ++clones;
    return 0;
  });
  ASSERT_TRUE(m_.BackupModernVersion("Game"));
  ASSERT_TRUE(m_.SwapToVersion("Game", version().string()));
  EXPECT_EQ(snapshot(install()), old_);
  EXPECT_FALSE(sameFile(install() / "big.pak", version() / "big.pak"));
  EXPECT_EQ(lstatOf(version() / "big.pak").st_nlink, 1u);
  EXPECT_GE(clones, 4);  // game.exe, data/a.pak, data/b.pak, big.pak at least
  writeInPlace(install() / "big.pak", "appended", true);
  writeInPlace(install() / "data/a.pak", "PLAYED", false);
  ASSERT_TRUE(m_.RestoreModernVersion("Game"));
  EXPECT_EQ(snapshot(install()), modern_);
  EXPECT_EQ(snapshot(version()), old_);
  EXPECT_FALSE(needsRepair(version().string()));
}

// The manifests a version keeps for itself stay with it: the game's folder gets the game's files.
TEST_F(Swap, KeptManifestsStayInTheVersion) {
  writeFile(version() / ".manifests/11_111.manifest", "kept");
  writeFile(version() / "data/.manifests", "a game file of that name");  // only the top level is ours
  const Snapshot stored = snapshot(version());
  ASSERT_TRUE(m_.BackupModernVersion("Game"));
  ASSERT_TRUE(m_.SwapToVersion("Game", version().string()));
  EXPECT_FALSE(fs::exists(install() / ".manifests"));
  EXPECT_EQ(readFile(install() / "data/.manifests"), "a game file of that name");
  EXPECT_TRUE(fs::exists(install() / ".download_complete"));
  ASSERT_TRUE(m_.RestoreModernVersion("Game"));
  EXPECT_EQ(snapshot(install()), modern_);
  EXPECT_EQ(snapshot(version()), stored);
}

TEST_F(Swap, ReadOnlyFoldersSwappedAndRestoredAsANormalUser) {
  // Both trees hold a 0555 folder; the install folder itself is read-only too.
  ::chmod(install().c_str(), 0555);
  modern_ = snapshot(install());
  const bool ran = runUnprivileged({root_.path()}, [&] {
    ASSERT_NE(::geteuid(), 0u);
    auto r = m_.BackupModernVersion("Game");
    ASSERT_TRUE(r) << r.error().text();
    r = m_.SwapToVersion("Game", version().string());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(snapshot(install()), old_);
    r = m_.RestoreModernVersion("Game");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(snapshot(install()), modern_);
    EXPECT_EQ(snapshot(version()), old_);
    EXPECT_EQ(common(), std::vector<std::string>{"Game"});
    // Emptied by hand as well, the read-only folder and the read-only install folder go.
    ASSERT_TRUE(emptyDir(install().string()));
    EXPECT_TRUE(namesIn(install()).empty());
  });
  if (!ran) GTEST_SKIP() << "cannot drop privileges here";
}

TEST_F(Swap, AnExistingBackupIsKeptAndPutBack) {
  ASSERT_TRUE(m_.BackupModernVersion("Game"));
  ASSERT_TRUE(m_.SwapToVersion("Game", version().string()));
  // A session that was never restored: the next backup keeps the first one.
  ASSERT_TRUE(m_.BackupModernVersion("Game"));
  EXPECT_EQ(snapshot(backup()), modern_);
  EXPECT_EQ(snapshot(install()), old_);
  ASSERT_TRUE(m_.RestoreModernVersion("Game"));
  EXPECT_EQ(snapshot(install()), modern_);
}

TEST_F(Swap, MissingBackupRefusesAndChangesNothing) {
  for (auto r : {m_.SwapToVersion("Game", version().string()), m_.RestoreModernVersion("Game")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no modern backup found at " + backup().string());
  }
  EXPECT_EQ(snapshot(install()), modern_);
}

TEST_F(Swap, BadVersionFolderChangesNothing) {
  ASSERT_TRUE(m_.BackupModernVersion("Game"));
  writeFile(root_ / "file", "x");
  fs::create_directory_symlink(version(), root_ / "vlink");
  for (auto v : {root_ / "missing", root_ / "file", root_ / "vlink"}) {
    EXPECT_FALSE(m_.SwapToVersion("Game", v.string())) << v;
    EXPECT_EQ(snapshot(install()), modern_) << v;
  }
}

TEST_F(Swap, InvalidNamesAreRefusedBeforeAnythingIsTouched) {
  for (const char* name : {"..", ".", "", "a\\b", "../Game", "C:"}) {
    for (auto r : {m_.BackupModernVersion(name), m_.SwapToVersion(name, version().string()),
                   m_.RestoreModernVersion(name)}) {
      ASSERT_FALSE(r) << name;
      EXPECT_NE(r.error().text().find(std::string("\"") + name + "\""), std::string::npos)
          << r.error().text();
    }
  }
  EXPECT_EQ(common(), std::vector<std::string>{"Game"});
}

TEST_F(Swap, ANameWithANulNeverActsOnTheShorterName) {
  // The system would see "Game": the live install folder.
  const std::string cut("Game\0", 5);
  EXPECT_FALSE(m_.BackupModernVersion(cut));
  EXPECT_EQ(common(), std::vector<std::string>{"Game"});
  ASSERT_TRUE(m_.BackupModernVersion("Game"));
  EXPECT_FALSE(m_.SwapToVersion(cut, version().string()));
  EXPECT_FALSE(m_.RestoreModernVersion(cut));
  EXPECT_EQ(snapshot(install()), modern_);
  // A version path cut short by a NUL names another folder than the one checked.
  EXPECT_FALSE(m_.SwapToVersion("Game", version().string() + std::string("\0/x", 3)));
  EXPECT_EQ(snapshot(install()), modern_);
  EXPECT_EQ(snapshot(version()), old_);
}

TEST_F(Swap, BackupRefusesMissingLinkedOrPlainInstallPaths) {
  auto r = m_.BackupModernVersion("Other");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "game install path not found at " + (root_ / "Steam/steamapps/common/Other").string());

  fs::create_directory_symlink(install(), root_ / "Steam/steamapps/common/Linked");
  r = m_.BackupModernVersion("Linked");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("symbolic link"), std::string::npos) << r.error().text();

  writeFile(root_ / "Steam/steamapps/common/Plain", "x");
  EXPECT_FALSE(m_.BackupModernVersion("Plain"));
  EXPECT_EQ(common(), (std::vector<std::string>{"Game", "Linked", "Plain"}));
}

TEST_F(Swap, SwapReplacesALinkedInstallFolderWithoutTouchingItsTarget) {
  // The junction case: the install folder is a link elsewhere, the backup exists from before.
  fs::rename(install(), root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", install());
  ASSERT_TRUE(fastCopyDir((root_ / "elsewhere").string(), backup().string()));
  ASSERT_TRUE(m_.SwapToVersion("Game", version().string()));
  EXPECT_FALSE(S_ISLNK(lstatOf(install()).st_mode));
  EXPECT_EQ(snapshot(root_ / "elsewhere"), modern_);
  ASSERT_TRUE(m_.RestoreModernVersion("Game"));
  EXPECT_EQ(snapshot(install()), modern_);
}

TEST_F(Swap, WorksAcrossFileSystemsByCopying) {
  // No hard links at all: backup, swap and restore fall back to copies, modes kept.
  ScopedFsHook hook([](FsOp op, const std::string&) { return op == FsOp::Link ? EXDEV : 0; });
  ASSERT_TRUE(m_.BackupModernVersion("Game"));
  EXPECT_FALSE(sameFile(install() / "game.exe", backup() / "game.exe"));
  ASSERT_TRUE(m_.SwapToVersion("Game", version().string()));
  EXPECT_EQ(snapshot(install()), old_);
  EXPECT_EQ(lstatOf(install() / "game.exe").st_mode & 07777, 0755u);
  ASSERT_TRUE(m_.RestoreModernVersion("Game"));
  EXPECT_EQ(snapshot(install()), modern_);
  EXPECT_EQ(snapshot(version()), old_);
}

// Every step of a backup fails in turn: either the backup is complete or there is none, and
// the live folder is never changed.
TEST_F(Swap, BackupFailingAtAnyStep) {
  for (int k = 1;; ++k) {
    FaultAt fault(k, EIO);
    base::Result<void> r = [&] {
      ScopedFsHook hook(fault.hook());
      return m_.BackupModernVersion("Game");
    }();
    ASSERT_EQ(snapshot(install()), modern_) << "step " << k;
    if (fs::exists(backup())) {
      ASSERT_EQ(snapshot(backup()), modern_) << "step " << k;
    }
    if (!r) {
      EXPECT_FALSE(fs::exists(backup())) << "step " << k << ": " << r.error().text();
      continue;
    }
    // Success: no step failed, or a failed link was made up for by a copy.
    ASSERT_TRUE(fs::exists(backup())) << "step " << k;
    if (k > fault.count()) break;
    fs::remove_all(backup());
  }
}

TEST_F(Swap, SwapFailingAtAnyStepLeavesTheBackupWhole) {
  ASSERT_TRUE(m_.BackupModernVersion("Game"));
  for (int k = 1;; ++k) {
    FaultAt fault(k, EIO);
    base::Result<void> r = [&] {
      ScopedFsHook hook(fault.hook());
      return m_.SwapToVersion("Game", version().string());
    }();
    ASSERT_EQ(snapshot(backup()), modern_) << "step " << k;
    ASSERT_EQ(snapshot(version()), old_) << "step " << k;
    if (r) {
      ASSERT_EQ(snapshot(install()), old_);
      break;
    }
    ASSERT_TRUE(m_.RestoreModernVersion("Game")) << "step " << k;
    ASSERT_EQ(snapshot(install()), modern_) << "step " << k;
    ASSERT_TRUE(m_.BackupModernVersion("Game"));
  }
}

TEST_F(Swap, RestoreFailingAtAnyStepCanBeRepeated) {
  for (int k = 1;; ++k) {
    ASSERT_TRUE(m_.BackupModernVersion("Game"));
    ASSERT_TRUE(m_.SwapToVersion("Game", version().string()));
    FaultAt fault(k, EIO);
    base::Result<void> r = [&] {
      ScopedFsHook hook(fault.hook());
      return m_.RestoreModernVersion("Game");
    }();
    ASSERT_EQ(snapshot(version()), old_) << "step " << k;
    if (!r) {
      ASSERT_EQ(snapshot(backup()), modern_) << "step " << k << ": " << r.error().text();
      ASSERT_TRUE(m_.RestoreModernVersion("Game")) << "step " << k;
    }
    ASSERT_EQ(snapshot(install()), modern_) << "step " << k;
    // A retirement whose rename failed leaves the backup whole; the next session keeps it.
    if (fs::exists(backup())) {
      ASSERT_EQ(snapshot(backup()), modern_) << "step " << k;
    }
    if (k > fault.count()) break;
  }
  // Failed removals of a retired backup are swept by the next run.
  EXPECT_TRUE(m_.BackupModernVersion("Game"));
  EXPECT_TRUE(m_.RestoreModernVersion("Game"));
  EXPECT_EQ(common(), std::vector<std::string>{"Game"});
}

}  // namespace
}  // namespace game
