/*
 * Tests the swap record: any file name survives writing and reading back, a missing record reads
 * as none, and a damaged one reads as an error. It also checks that changedLinkedFiles tells
 * writes to a linked file apart from names being added or dropped.
 */
#include "game/version_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "game/tree_testing.h"

namespace game {
namespace {

using namespace game::testing;

// The LinkedFile a swap would record for the file now at version/rel, taken by lstat so a link is
// not followed.
LinkedFile seen(const fs::path& version, const std::string& rel) {
  const struct stat st = lstatOf(version / rel);
  return LinkedFile{rel, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, st.st_nlink};
}

TEST(SwapRecord, KeepsAnyFileNameThroughTheDisk) {
  TempDir t;
  SwapRecord record;
  record.versionPath = (t / "Game/v 1%").string();
  // Names with a space, a percent sign, a newline, a tab and DEL, each of which the record must
  // carry through one line.
  for (const char* rel : {"plain.pak", "with space/and%percent", "new\nline", "tab\tand\x7f"}) {
    record.files.push_back(LinkedFile{rel, 1, 2, 3, {4, 5}, {6, 7}, 8});
  }
  const std::string path = swapRecordPath(t.str(), "Game");
  ASSERT_TRUE(writeSwapRecord(path, record));
  EXPECT_EQ(lstatOf(path).st_mode & 07777, 0644u);
  auto back = readSwapRecord(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->versionPath, record.versionPath);
  ASSERT_EQ((*back)->files.size(), record.files.size());
  for (size_t i = 0; i < record.files.size(); ++i) {
    const auto& a = (*back)->files[i];
    const auto& b = record.files[i];
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.ino, b.ino);
    EXPECT_EQ(a.mtime.tv_nsec, b.mtime.tv_nsec);
    EXPECT_EQ(a.ctime.tv_sec, b.ctime.tv_sec);
    EXPECT_EQ(a.nlink, b.nlink);
  }
  auto none = readSwapRecord(swapRecordPath(t.str(), "Other"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A valid header and version line, but a letter where the size should be.
  writeFile(path, "kavrimonde swap record 1\n/v\n1 2 x 4 5 6 7 8 a\n");
  EXPECT_FALSE(readSwapRecord(path));  // damaged: an error, never an empty record
}

TEST(SwapRecord, TellsWritesFromLinkChanges) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::function<void(const fs::path& file, const fs::path& other)> act;
    bool changed;
  };
  const Case cases[] = {
      {"untouched", [](const fs::path&, const fs::path&) {}, false},
      // The restore and de-duplication add and drop names: the change time moves, the data does not.
      {"another name dropped", [](const fs::path&, const fs::path& other) { fs::remove(other); }, false},
      {"appended",
       [](const fs::path& f, const fs::path&) {
         const int fd = ::open(f.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(::write(fd, "x", 1), 1);
         ::close(fd);
       },
       true},
      {"rewritten in place, its time put back",
       [](const fs::path& f, const fs::path&) {
         // The write keeps the size. utimensat then puts back the old modification time but moves
         // the change time again, so only the change time under an unchanged link count shows the
         // write.
         const struct stat before = lstatOf(f);
         std::this_thread::sleep_for(20ms);
         const int fd = ::open(f.c_str(), O_WRONLY);
         ASSERT_EQ(::write(fd, "Z", 1), 1);
         ::close(fd);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       },
       true},
      {"replaced by another file", [](const fs::path& f, const fs::path&) { writeFile(f.string() + ".n", "other");
         // The rename gives the version's name a new inode, while the install's name keeps the old
         // one.
         fs::rename(f.string() + ".n", f); },
       true},
      {"removed", [](const fs::path& f, const fs::path&) { fs::remove(f); }, true},
  };
  for (const auto& c : cases) {
    TempDir t;
    const fs::path version = t / "Game/v1";
    writeFile(version / "big.pak", "stored data");
    fs::create_directories(t / "install");
    // Two names for one file, as a swap's link makes them, so the recorded link count is 2.
    ASSERT_EQ(::link((version / "big.pak").c_str(), (t / "install/big.pak").c_str()), 0);
    SwapRecord record{version.string(), {seen(version, "big.pak")}};
    std::this_thread::sleep_for(20ms);  // so that a change time can differ
    // `other` is the install's name, so dropping it takes the link count from 2 to 1.
    c.act(version / "big.pak", t / "install/big.pak");
    EXPECT_EQ(changedLinkedFiles(record).size(), c.changed ? 1u : 0u) << c.what;
  }
}

}  // namespace
}  // namespace game
