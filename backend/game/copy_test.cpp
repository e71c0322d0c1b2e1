/*
 * Tests the file operations that copy, empty and remove game folders. fastCopyDir hard-links each
 * file and falls back to a byte copy when a link fails; copyDirectory copies bytes and follows
 * links; copyFile replaces one file. Faults are injected with ScopedFsHook, whose callback gets
 * each FsOp and returns an errno to fail it or 0 to let it run. FaultAt fails only the n-th step
 * of one kind. Results are compared through snapshot against the tree that writeModernTree builds.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "game/file_ops.h"
#include "game/manager.h"
#include "game/tree_testing.h"

namespace game {
namespace {

using namespace game::testing;

TEST(FastCopyDir, LinksEveryFileAndKeepsFolderModes) {
  TempDir t;
  writeModernTree(t / "src");
  CopyStats stats;
  auto r = fastCopyDir((t / "src").string(), (t / "a/b/dst").string(), &stats);
  ASSERT_TRUE(r) << r.error().text();
  // The missing parents a/b are created on the way.
  EXPECT_EQ(snapshot(t / "a/b/dst"), snapshot(t / "src"));
  for (const char* f :
       {"game.exe", "data/a.pak", "data/b.pak", "data/deep/er/c.bin", "link.pak", "dangling"}) {
    // The symlinks link.pak and dangling count as linked too, not recreated.
    EXPECT_TRUE(sameFile(t / "src" / f, t / "a/b/dst" / f)) << f;
  }
  // Two names: the source and its one link, with no extra temporary name left holding the data.
  EXPECT_EQ(lstatOf(t / "src/data/a.pak").st_nlink, 2u);
  // Folders cannot be linked; they are made anew with the source folder's mode, here 0750.
  EXPECT_EQ(lstatOf(t / "a/b/dst/data/deep").st_mode & 07777, 0750u);
  EXPECT_EQ(stats.copies, 0u);
  EXPECT_EQ(stats.bytesCopied, 0u);
  // All eight non-folder entries were linked and no byte was copied.
  EXPECT_EQ(stats.links, 8u);
}

TEST(FastCopyDir, CopiesWhatCannotBeLinkedAndKeepsModes) {
  TempDir t;
  writeModernTree(t / "src");
  // Every link fails with EXDEV, as across file systems, so every file takes the copy path.
  ScopedFsHook hook([](FsOp op, const std::string&) { return op == FsOp::Link ? EXDEV : 0; });
  CopyStats stats;
  auto r = fastCopyDir((t / "src").string(), (t / "dst").string(), &stats);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(snapshot(t / "dst"), snapshot(t / "src"));  // modes, contents and link targets
  // The copy is a separate file, not a second name.
  EXPECT_FALSE(sameFile(t / "src/game.exe", t / "dst/game.exe"));
  EXPECT_EQ(lstatOf(t / "dst/game.exe").st_mode & 07777, 0755u);
  EXPECT_EQ(lstatOf(t / "dst/data/b.pak").st_mode & 07777, 0600u);
  // A symlink is recreated as a symlink even though its target does not exist.
  EXPECT_TRUE(S_ISLNK(lstatOf(t / "dst/dangling").st_mode));
  EXPECT_EQ(stats.copies, 8u);
  // No temporary names are left beside the copied files.
  EXPECT_EQ(namesIn(t / "dst/data"), (std::vector<std::string>{"a.pak", "b.pak", "deep"}));  // no leftovers
}

TEST(FastCopyDir, CopiesAcrossFileSystems) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir shm("/dev/shm");
  TempDir disk;
  // Both folders on one device would let links succeed and prove nothing.
  if (lstatOf(shm.path()).st_dev == lstatOf(disk.path()).st_dev) GTEST_SKIP() << "same file system";
  writeModernTree(shm / "src");
  CopyStats stats;
  auto r = fastCopyDir((shm / "src").string(), (disk / "dst").string(), &stats);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(snapshot(disk / "dst"), snapshot(shm / "src"));
  // No hook here: the real link fails across devices and all eight entries are copied.
  EXPECT_EQ(stats.links, 0u);
  EXPECT_EQ(stats.copies, 8u);
}

TEST(FastCopyDir, FallbackNeverRewritesAFileSharedWithAnotherName) {
  TempDir t;
  writeFile(t / "src/f", "new content");
  writeFile(t / "other/f", "version data");
  fs::create_directories(t / "dst");
  // Replacing dst/f must put a new file in place. Writing into the existing one would change
  // other/f, which shares its data.
  fs::create_hard_link(t / "other/f", t / "dst/f");  // the target shares its data with another version
  auto r = fastCopyDir((t / "src").string(), (t / "dst").string());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readFile(t / "dst/f"), "new content");
  EXPECT_EQ(readFile(t / "other/f"), "version data");
}

TEST(FastCopyDir, StopsAtTheFirstError) {
  TempDir t;
  writeModernTree(t / "src");
  struct Case {
    const char* name;
    FsOp op;
    int err;
  };
  // Link always fails, so the copy path runs and reaches open, write, rename and chmod. Each case
  // fails one of them.
  const Case cases[] = {
      {"mkdir", FsOp::Mkdir, EACCES}, {"open after a failed link", FsOp::Open, EIO},
      {"write", FsOp::Write, ENOSPC}, {"rename of the copy", FsOp::Rename, EIO},
      {"chmod", FsOp::Chmod, EPERM},
  };
  for (const auto& c : cases) {
    // Each case starts from no target, so an earlier case's partial output cannot change the run.
    fs::remove_all(t / "dst");
    ScopedFsHook hook([&](FsOp op, const std::string&) {
      if (op == FsOp::Link) return EXDEV;
      return op == c.op ? c.err : 0;
    });
    auto r = fastCopyDir((t / "src").string(), (t / "dst").string());
    EXPECT_FALSE(r) << c.name;
  }
  // The source is never touched.
  fs::remove_all(t / "dst");
  // A freshly written tree is compared, to show that no failing run wrote into the source.
  TempDir fresh;
  writeModernTree(fresh / "src");
  EXPECT_EQ(snapshot(t / "src"), snapshot(fresh / "src"));
}

TEST(FastCopyDir, MissingSourceFails) {
  TempDir t;
  auto r = fastCopyDir((t / "none").string(), (t / "dst").string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("no such file or directory"), std::string::npos) << r.error().text();
  // The target is not created when the source is missing.
  EXPECT_FALSE(fs::exists(t / "dst"));
}

TEST(RemoveAll, APathHoldingANulIsRefusedNotCut) {
  // "v/1.9\0" reaches the system as "v/1.9": the removal would take the wrong folder, and its walk
  // ("v/1.9\0/x" is "v/1.9" again) would never end.
  TempDir t;
  writeModernTree(t / "v/1.9");
  const Snapshot before = snapshot(t / "v");
  // The same path with one NUL appended.
  const std::string cut = (t / "v/1.9").string() + std::string(1, '\0');
  auto r = removeAll(cut);
  ASSERT_FALSE(r);
  // Every entry point must refuse the NUL, whether it sits in the source or the target.
  EXPECT_FALSE(emptyDir(cut));
  EXPECT_FALSE(retireFolder(cut));
  EXPECT_FALSE(fastCopyDir(cut, (t / "copy").string()));
  EXPECT_FALSE(copyDirectory((t / "v/1.9").string(), (t / "copy").string() + std::string(1, '\0')));
  EXPECT_EQ(snapshot(t / "v"), before);
  EXPECT_FALSE(fs::exists(t / "copy"));
}

TEST(EmptyDir, RemovesContentOnly) {
  TempDir t;
  // A missing folder counts as already empty.
  EXPECT_TRUE(emptyDir((t / "missing").string()));
  fs::create_directories(t / "empty");
  EXPECT_TRUE(emptyDir((t / "empty").string()));
  EXPECT_TRUE(fs::is_directory(t / "empty"));

  writeModernTree(t / "full");
  writeFile(t / "outside/keep.txt", "kept");
  fs::create_directory_symlink(t / "outside", t / "full/dirlink");
  ::chmod((t / "full").c_str(), 0751);
  ASSERT_TRUE(emptyDir((t / "full").string()));
  EXPECT_TRUE(namesIn(t / "full").empty());
  EXPECT_EQ(lstatOf(t / "full").st_mode & 07777, 0751u);
  EXPECT_EQ(readFile(t / "outside/keep.txt"), "kept");  // a link inside is removed, not followed
}

TEST(EmptyDir, ReturnsTheFirstFailureAndKeepsTheRest) {
  TempDir t;
  writeFile(t / "d/a", "a");
  writeFile(t / "d/b", "b");
  writeFile(t / "d/c", "c");
  // Fails the second unlink with EBUSY.
  FaultAt second(2, EBUSY, FsOp::Unlink);
  ScopedFsHook hook(second.hook());
  auto r = emptyDir((t / "d").string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("device or resource busy"), std::string::npos) << r.error().text();
  // Only a was removed. Emptying stopped at the failure on b, so c was never tried, and the
  // errno's message is in the error.
  EXPECT_EQ(namesIn(t / "d"), (std::vector<std::string>{"b", "c"}));
}

TEST(CopyDirectory, ByteCopyFollowingLinks) {
  TempDir t;
  writeFile(t / "src/save1.dat", "one", 0600);
  writeFile(t / "src/sub/save2.dat", "two");
  writeFile(t / "elsewhere.dat", "linked");
  fs::create_symlink(t / "elsewhere.dat", t / "src/link.dat");
  auto r = copyDirectory((t / "src").string(), (t / "x/dst").string());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readFile(t / "x/dst/save1.dat"), "one");
  EXPECT_EQ(readFile(t / "x/dst/sub/save2.dat"), "two");
  EXPECT_EQ(readFile(t / "x/dst/link.dat"), "linked");
  // The symlink in the source becomes a regular file holding its target's bytes.
  EXPECT_TRUE(S_ISREG(lstatOf(t / "x/dst/link.dat").st_mode));
  EXPECT_FALSE(sameFile(t / "src/save1.dat", t / "x/dst/save1.dat"));
  // The source's mode 0600 is carried over.
  EXPECT_EQ(lstatOf(t / "x/dst/save1.dat").st_mode & 07777, 0600u);

  EXPECT_FALSE(copyDirectory((t / "none").string(), (t / "y").string()));
  // A missing source fails before any target folder is made.
  EXPECT_FALSE(fs::exists(t / "y"));  // nothing created when the source cannot be listed
}

TEST(CopyFile, ReplacesTheTargetWithoutRewritingSharedData) {
  TempDir t;
  writeFile(t / "src", "fresh", 0640);
  writeFile(t / "v1/f", "old");
  // dst shares its data with v1/f, so copyFile must replace the name, not rewrite the data.
  fs::create_hard_link(t / "v1/f", t / "dst");
  ASSERT_TRUE(copyFile((t / "src").string(), (t / "dst").string()));
  EXPECT_EQ(readFile(t / "dst"), "fresh");
  EXPECT_EQ(readFile(t / "v1/f"), "old");
  EXPECT_EQ(lstatOf(t / "dst").st_mode & 07777, 0640u);
  // No temporary sibling is left after the replace.
  EXPECT_EQ(namesIn(t.path()), (std::vector<std::string>{"dst", "src", "v1"}));
}

TEST(CopyFile, Failures) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
  // Large enough to need more than one read, so the second read can be failed.
  writeFile(t / "src", std::string(3 << 20, 'x'));
  EXPECT_FALSE(copyFile((t / "fifo").string(), (t / "a").string()));  // fails, never blocks
  EXPECT_FALSE(copyFile((t / "missing").string(), (t / "b").string()));
  {
    FaultAt secondRead(2, EIO, FsOp::Read);
    ScopedFsHook hook(secondRead.hook());
    auto r = copyFile((t / "src").string(), (t / "c").string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("read"), std::string::npos) << r.error().text();
  }
  // No failed copy left a target or temporary file behind.
  EXPECT_EQ(namesIn(t.path()), (std::vector<std::string>{"fifo", "src"}));  // no half copies
}

}  // namespace
}  // namespace game
