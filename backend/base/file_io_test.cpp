/*
 * Tests the durable writes and TempFile, each in a fresh folder made by mkdtemp. They check the
 * content and mode after a replace, that the old file stays and no temporary is left when a write
 * fails, that temporaries are removed unless committed, and the error texts that name the path and
 * the system's cause.
 */
#include "base/file_io.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace base {
namespace {

namespace fs = std::filesystem;

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kv-base-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions are added back first, so that remove_all can enter and empty the folder
    // even if a test narrowed them.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Counts the names in the test folder, temporaries included, which is how the tests see that
  // none were left behind.
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

TEST_F(FileIo, DurableWriteReplacesContentWithTheGivenMode) {
  const fs::path target = dir_ / "config.json";
  // Three writes go over one name. The mode changes each time (0644, then 0600, then 0644 again),
  // and the last write has zero bytes, which must still leave an empty file rather than the older
  // text.
  for (auto [text, wanted] : {std::pair{"first", 0644u}, {"second, longer", 0600u}, {"", 0644u}}) {
    ASSERT_TRUE(writeFileDurably(target, std::string_view(text), wanted));
    EXPECT_EQ(read(target), text);
    EXPECT_EQ(mode(target), wanted);
    EXPECT_EQ(entries(), 1u) << "no temporary file left behind";
  }
}

TEST_F(FileIo, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  const fs::path target = dir_ / "keep.txt";
  ASSERT_TRUE(writeFileDurably(target, std::string_view("old")));
  // A folder in the target's place cannot be replaced by a file.
  const fs::path folder = dir_ / "sub";
  fs::create_directory(folder);
  auto r = writeFileDurably(folder, std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("failed to write " + folder.string()), std::string::npos) << r.error().text();
  EXPECT_EQ(read(target), "old");
  // Only keep.txt and sub remain, so the failed write left no temporary beside them.
  EXPECT_EQ(entries(), 2u);

  auto missing = writeFileDurably(dir_ / "no" / "such" / "f", std::string_view("x"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos) << missing.error().text();
}

TEST_F(FileIo, TempFileIsRemovedUnlessCommitted) {
  fs::path kept;
  {
    auto temp = TempFile::Create(dir_, ".part-");
    ASSERT_TRUE(temp);
    kept = temp->path();
    EXPECT_EQ(kept.filename().string().rfind(".part-", 0), 0u);
    ASSERT_TRUE(temp->Write(std::string_view("abc")));
    EXPECT_EQ(temp->size(), 3u);
    EXPECT_TRUE(fs::exists(kept));
  }
  // The object went without Commit, so its destructor removed the file.
  EXPECT_FALSE(fs::exists(kept));

  // A closed file keeps its name, and goes with its object, until it is committed.
  {
    auto temp = TempFile::Create(dir_, ".part-");
    ASSERT_TRUE(temp);
    kept = temp->path();
    ASSERT_TRUE(temp->Write(std::string_view("abc")));
    ASSERT_TRUE(temp->Close(0640));
    EXPECT_LT(temp->fd(), 0);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_FALSE(temp->Close()) << "a closed file cannot be closed again";
  }
  EXPECT_FALSE(fs::exists(kept));

  // Six commits go over the same out.bin, each from a moved-to object. With closeFirst the file
  // was closed with 0755, so Commit's 0600 is not applied, and the mode is 0755 either way.
  for (bool closeFirst : {false, true}) {
    for (auto durability : {Durability::kSynced, Durability::kFolderDeferred, Durability::kDeferred}) {
      auto temp = TempFile::Create(dir_, ".part-");
      ASSERT_TRUE(temp);
      ASSERT_TRUE(temp->Write(std::string_view("payload")));
      TempFile moved = std::move(*temp);
      if (closeFirst) {
        ASSERT_TRUE(moved.Close(0755));
      }
      ASSERT_TRUE(moved.Commit(dir_ / "out.bin", closeFirst ? 0600 : 0755, durability));
      EXPECT_TRUE(moved.empty());
      EXPECT_EQ(read(dir_ / "out.bin"), "payload");
      EXPECT_EQ(mode(dir_ / "out.bin"), 0755u) << "closed first: " << closeFirst;
      EXPECT_FALSE(moved.Commit(dir_ / "again", 0644)) << "a committed file cannot be committed twice";
    }
  }
  // Each commit replaced out.bin, so it is the only name left.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileIo, CreateInAMissingFolderNamesIt) {
  auto temp = TempFile::Create(dir_ / "gone", ".part-");
  // rfind(..., 0) == 0 tests that the error text begins with this phrase.
  ASSERT_FALSE(temp);
  EXPECT_EQ(temp.error().text().rfind("failed to create a temporary file in " + (dir_ / "gone").string(), 0), 0u)
      << temp.error().text();
}

}  // namespace
}  // namespace base
