/*
 * Exercises Manager::DeduplicateGameVersions on a game folder that holds several version folders.
 * It checks that byte-identical regular files with the same mode end up as hard links to one file,
 * while every name keeps its content and mode. Each fixture test builds the same tree, snapshots
 * it, runs the deduplication with stdout captured, and then compares the printed summary, the
 * returned DedupeSummary and the tree afterwards. Faults injected through ScopedFsHook show that a
 * failed link, rename or open leaves the tree as it was. Separate tests cover files still being
 * written, a missing folder, and calculateHash against sha256sum.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/file_io.h"
#include "game/file_ops.h"
#include "game/manager.h"
#include "game/tree_testing.h"
#include "utils/process.h"

namespace game {
namespace {

using namespace game::testing;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Deterministic filler: byte i is seed plus (i * 7919) % 251, so equal size and seed give equal
// content, and different seeds give different content of the same size.
std::string pattern(size_t size, char seed) {
  std::string s(size, '\0');
  // 7919 and 251 share no factor, so the pattern repeats every 251 bytes; for i = 1, 7919 % 251 is
  // 138, so the second byte is seed + 138.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7919) % 251);
  return s;
}

// Three versions of one game.
class Dedupe : public ::testing::Test {
 protected:
  // Each of v1, v2 and v3 gets the same 1 MiB big.bin, a one-byte .download_complete and an empty
  // file; the remaining files pair content and mode in ways that must or must not be linked.
  void SetUp() override {
    const std::string big = pattern(1048576, 'a');
    for (const char* v : {"v1", "v2", "v3"}) {
      writeFile(game() / v / "big.bin", big);
      writeFile(game() / v / ".download_complete", "1");
      writeFile(game() / v / "empty.txt", "");
    }
    writeFile(game() / "v1/same.txt", "hello");
    writeFile(game() / "v2/same.txt", "hello");
    writeFile(game() / "v3/same.txt", "HELLO");  // same size, other content
    writeFile(game() / "v1/unique.dat", pattern(100, 'x'));
    writeFile(game() / "v2/unique.dat", pattern(100, 'y'));
    writeFile(game() / "v1/run.sh", "#!/bin/sh\n", 0755);
    writeFile(game() / "v2/run.sh", "#!/bin/sh\n", 0644);  // same bytes, other mode: kept apart
    writeFile(game() / "v1/sub/x.dat", pattern(5000, 'q'));
    writeFile(game() / "v2/sub/x.dat", pattern(5000, 'q'));
    fs::create_directories(game() / "v3/sub");
    // v3/sub/x.dat already shares v1's inode, so linking it again would save nothing and it is not
    // counted.
    fs::create_hard_link(game() / "v1/sub/x.dat", game() / "v3/sub/x.dat");  // already one file
    // A symbolic link to big.bin, which must remain a link rather than become the file it names.
    fs::create_symlink("big.bin", game() / "v3/link.bin");
    // Taken only once the tree is complete, as the baseline each test compares the tree against
    // after deduplication.
    before_ = snapshot(game());
  }
  fs::path game() const { return root_ / "Game"; }

  TempDir root_;
  Manager m_;
  Snapshot before_;
};

TEST_F(Dedupe, LinksEqualFilesAndReportsTheSaving) {
  CaptureStdout();
  DedupeSummary s = m_.DeduplicateGameVersions(game().string());
  // 2102159 = 2 × 1048576 (big.bin in v2 and v3) + 5 (same.txt in v2) + 2 (.download_complete in
  // v2 and v3) + 5000 (sub/x.dat in v2); the six files are those same two, one, two and one.
  EXPECT_EQ(GetCapturedStdout(), "Deduplication complete for Game. Saved 2102159 bytes across 6 files.\n");
  EXPECT_EQ(s.savedBytes, 2u * 1048576 + 5 + 2 + 5000);
  EXPECT_EQ(s.files, 6u);
  EXPECT_EQ(snapshot(game()), before_);  // every name keeps its content and mode

  // v1, v2 and v3 now name one inode for big.bin.
  EXPECT_EQ(lstatOf(game() / "v1/big.bin").st_nlink, 3u);
  EXPECT_TRUE(sameFile(game() / "v1/big.bin", game() / "v3/big.bin"));  // the first in walk order stays
  EXPECT_TRUE(sameFile(game() / "v1/same.txt", game() / "v2/same.txt"));
  EXPECT_FALSE(sameFile(game() / "v1/same.txt", game() / "v3/same.txt"));
  EXPECT_TRUE(sameFile(game() / "v1/.download_complete", game() / "v3/.download_complete"));
  EXPECT_FALSE(sameFile(game() / "v1/unique.dat", game() / "v2/unique.dat"));
  EXPECT_FALSE(sameFile(game() / "v1/run.sh", game() / "v2/run.sh"));
  // Empty files stay separate even though their content is equal.
  EXPECT_FALSE(sameFile(game() / "v1/empty.txt", game() / "v2/empty.txt"));
  // Three names: v1, v3 (linked in SetUp) and now v2.
  EXPECT_EQ(lstatOf(game() / "v1/sub/x.dat").st_nlink, 3u);
  EXPECT_TRUE(S_ISLNK(lstatOf(game() / "v3/link.bin").st_mode));
  EXPECT_EQ(namesIn(game() / "v2"), (std::vector<std::string>{".download_complete", "big.bin", "empty.txt",
                                                              "run.sh", "same.txt", "sub", "unique.dat"}));

  CaptureStdout();
  // A second run over the already linked tree, with a trailing slash, still names the game Game
  // and finds nothing left to link.
  s = m_.DeduplicateGameVersions(game().string() + "/");
  EXPECT_EQ(GetCapturedStdout(), "Deduplication complete for Game. Saved 0 bytes across 0 files.\n");
  EXPECT_EQ(s.files, 0u);
}

TEST_F(Dedupe, WithoutHardLinksEveryDuplicateWarnsAndStays) {
  // Every Link step fails with EXDEV while all other steps run normally, as when the names lie on
  // different file systems.
  ScopedFsHook hook([](FsOp op, const std::string&) { return op == FsOp::Link ? EXDEV : 0; });
  CaptureStdout();
  DedupeSummary s = m_.DeduplicateGameVersions(game().string());
  std::string out = GetCapturedStdout();
  EXPECT_EQ(s.files, 0u);
  size_t warnings = 0;
  for (size_t at = out.find("Warning: failed to hardlink "); at != std::string::npos;
       at = out.find("Warning: failed to hardlink ", at + 1)) {
    ++warnings;
  }
  // One warning for each of the six duplicates the first test links; none of them is counted in
  // files.
  EXPECT_EQ(warnings, 6u) << out;
  // The message names the kept file first and the duplicate second, and says the duplicate was
  // restored from its backup.
  EXPECT_NE(out.find("Warning: failed to hardlink " + (game() / "v1/big.bin").string() + " -> " +
                     (game() / "v2/big.bin").string() + ", restored from backup. Err: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Deduplication complete for Game. Saved 0 bytes across 0 files.\n"), std::string::npos);
  EXPECT_EQ(snapshot(game()), before_);
}

TEST_F(Dedupe, AFailedRenameWarnsAndLeavesTheFile) {
  // The first Rename step fails with EBUSY; five of the six duplicates are still linked.
  FaultAt firstRename(1, EBUSY, FsOp::Rename);
  ScopedFsHook hook(firstRename.hook());
  CaptureStdout();
  DedupeSummary s = m_.DeduplicateGameVersions(game().string());
  std::string out = GetCapturedStdout();
  EXPECT_EQ(s.files, 5u);
  EXPECT_NE(out.find("Warning: failed to rename duplicate file "), std::string::npos) << out;
  EXPECT_EQ(snapshot(game()), before_);  // no temporary name left behind either
}

TEST_F(Dedupe, UnreadableFilesArePassedOver) {
  // The first Open step fails with EIO; fewer than six duplicates are linked, and the content and
  // mode of every name stay as they were.
  FaultAt firstOpen(1, EIO, FsOp::Open);
  ScopedFsHook hook(firstOpen.hook());
  CaptureStdout();
  DedupeSummary s = m_.DeduplicateGameVersions(game().string());
  GetCapturedStdout();
  EXPECT_LT(s.files, 6u);
  EXPECT_EQ(snapshot(game()), before_);
}

// A download of one version while another is de-duplicated: the download's temporary file is full
// size from the start and may hold a finished twin's bytes; linking it would send the bytes written
// after the run to a file that has lost its name, and the twin's bytes would be committed. Entries
// that other steps build under temporary names are left alone as well.
TEST(DedupeInFlight, FilesStillBeingWrittenAreLeftAlone) {
  TempDir root;
  const fs::path game = root / "Game";
  const std::string twin = pattern(8192, 'a');
  writeFile(game / "v1/data.bin", twin);
  fs::create_directories(game / "v2");
  // The downloader's own writer, as far as the first chunks.
  auto part = base::TempFile::Create(game / "v2", base::kPartialFilePrefix);
  ASSERT_TRUE(part) << part.error().text();
  // The partial file has its full 8192-byte size and the twin's bytes before the download is done,
  // so by size and content it matches v1/data.bin.
  ASSERT_EQ(::ftruncate(part->fd(), 8192), 0);
  ASSERT_EQ(::pwrite(part->fd(), twin.data(), twin.size(), 0), 8192);
  const struct stat partBefore = lstatOf(part->path());
  // Names in other temporary patterns: a hidden .tmp file, a hidden download name and a .kv-copy-
  // sibling, each holding the twin's bytes.
  const std::vector<std::string> others = {"v2/.settings.json.tmp-Zq81xA", "v2/.download-a1B2c3",
                                           "v2/copied.bin.kv-copy-0123456789ab"};
  for (const auto& name : others) writeFile(game / name, twin);
  writeFile(game / "v3.kv-backup-00000000abcd/data.bin", twin);  // a folder being built

  Manager m;
  CaptureStdout();
  DedupeSummary s = m.DeduplicateGameVersions(game.string());
  GetCapturedStdout();
  // No candidate is linked: the partial file keeps its inode with a single link, and so do the
  // other temporaries and the file in the folder under construction.
  EXPECT_EQ(s.files, 0u);
  const struct stat partAfter = lstatOf(part->path());
  EXPECT_EQ(partAfter.st_ino, partBefore.st_ino);
  EXPECT_EQ(partAfter.st_nlink, 1u);
  for (const auto& name : others) EXPECT_EQ(lstatOf(game / name).st_nlink, 1u) << name;
  EXPECT_EQ(lstatOf(game / "v3.kv-backup-00000000abcd/data.bin").st_nlink, 1u);

  // The download goes on with bytes of its own version and takes its name.
  const std::string own = pattern(8192, 'b');
  // Overwriting through the still-open descriptor and then committing must change only v2/data.bin
  // and leave v1's twin bytes intact.
  ASSERT_EQ(::pwrite(part->fd(), own.data(), own.size(), 0), 8192);
  ASSERT_TRUE(part->Commit(game / "v2/data.bin"));
  EXPECT_EQ(readFile(game / "v2/data.bin"), own);
  EXPECT_EQ(readFile(game / "v1/data.bin"), twin);
}

TEST(DedupeMissing, AMissingFolderGivesAnEmptySummary) {
  Manager m;
  CaptureStdout();
  // The summary names the game by the last component of the path even when nothing exists there.
  DedupeSummary s = m.DeduplicateGameVersions("/no/such/place/Portal");
  EXPECT_EQ(GetCapturedStdout(), "Deduplication complete for Portal. Saved 0 bytes across 0 files.\n");
  EXPECT_EQ(s.savedBytes, 0u);
}

TEST(CalculateHash, MatchesSha256sum) {
  TempDir t;
  writeFile(t / "abc", "abc");
  writeFile(t / "empty", "");
  writeFile(t / "big", pattern(3 * 1048576 + 17, 'z'));
  auto abc = calculateHash((t / "abc").string());
  ASSERT_TRUE(abc);
  // calculateHash returns the lowercase hex digest of the whole file; the two fixed digests cover
  // a three-byte file and an empty one.
  EXPECT_EQ(*abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*calculateHash((t / "empty").string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The 3 MiB + 17 byte file is checked against the first 64 characters of sha256sum's output,
  // which hold the hex digest.
  utils::Command sum;
  sum.program = "sha256sum";
  sum.args = {(t / "big").string()};
  auto out = utils::Run(sum);
  ASSERT_TRUE(out && out->succeeded());
  EXPECT_EQ(*calculateHash((t / "big").string()), out->out.substr(0, 64));
  // A missing file gives an empty result rather than a digest.
  EXPECT_FALSE(calculateHash((t / "missing").string()));
}

}  // namespace
}  // namespace game
