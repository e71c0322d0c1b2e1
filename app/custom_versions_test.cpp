/*
 * Tests the version checks and the store through its file. A table of bad inputs each expects
 * exactly one problem with its field, index and text. A store adds, lists and removes versions,
 * and a second store reads the same file as a restart would. A hand-edited file shows which
 * entries load skips and that an unparseable file is left untouched.
 */
#include "app/custom_versions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file_io.h"
#include "testing/support/temp_dir.h"

namespace app {
namespace {

namespace fs = std::filesystem;

TEST(CustomVersions, RefusalsSayWhatAndWhere) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> depots, manifests;
    std::string field;
    int index;
    std::string text;
  };
  // Each case breaks exactly one rule, so a count other than one means a rule either fired on a
  // valid part or stayed silent.
  const Case cases[] = {
      {"letters in a depot id", "v1", {"1357901", "13579x2"}, {"1", "2"}, "depotIds", 1,
       "depot id \"13579x2\" must be digits only"},
      {"letters in a manifest id", "v1", {"1"}, {"0x1F"}, "manifestIds", 0, "manifest id \"0x1F\" must be digits only"},
      {"unequal counts", "v1", {"1", "2"}, {"3"}, "manifestIds", -1,
       "2 depot ids and 1 manifest ids: give one manifest id per depot"},
      {"slash in the name", "a/b", {"1"}, {"2"}, "name", -1, "the name cannot contain \"/\", \"\\\" or \":\""},
      {"backslash in the name", "a\\b", {"1"}, {"2"}, "name", -1, "the name cannot contain \"/\", \"\\\" or \":\""},
      {"dot dot", " .. ", {"1"}, {"2"}, "name", -1, "the name cannot be \".\" or \"..\""},
      {"blank name", "  \t", {"1"}, {"2"}, "name", -1, "the name is empty"},
      {"kept name", "modernbackup", {"1"}, {"2"}, "name", -1,
       "the name \"modernbackup\" is kept for the modern backup"},
      {"control character", "v\n2", {"1"}, {"2"}, "name", -1, "the name cannot contain control characters"},
      {"long name", std::string(101, 'v'), {"1"}, {"2"}, "name", -1, "the name is longer than 100 bytes"},
      {"taken", "public-14200417", {"1"}, {"2"}, "name", -1, "a version named \"public-14200417\" already exists"},
      {"no depots", "v1", {}, {}, "depotIds", -1, "give at least one depot id"},
      {"depot id over 32 bits", "v1", {"4294967296"}, {"2"}, "depotIds", 0, "depot id 4294967296 is not a depot id"},
      {"depot twice", "v1", {"7", " 7"}, {"1", "2"}, "depotIds", 1, "depot 7 is listed twice"},
      {"manifest id over 64 bits", "v1", {"1"}, {"18446744073709551616"}, "manifestIds", 0,
       "manifest id 18446744073709551616 is not a manifest id"},
  };
  for (const auto& c : cases) {
    // "public-14200417" is passed as taken for every case, and only the "taken" case uses that
    // name.
    auto problems = checkCustomVersion(c.name, c.depots, c.manifests, {"public-14200417"});
    ASSERT_EQ(problems.size(), 1u) << c.what;
    EXPECT_EQ(problems[0].field, c.field) << c.what;
    EXPECT_EQ(problems[0].index, c.index) << c.what;
    EXPECT_EQ(problems[0].text, c.text) << c.what;
  }
  // The name is trimmed to "Season 3 (old)", and parentheses and spaces inside it are allowed. The
  // 19-digit manifest id fits in 64 bits, the depot id is trimmed before it is parsed, and taken
  // defaults to empty.
  EXPECT_TRUE(checkCustomVersion(" Season 3 (old) ", {" 1357901 "}, {"4242135790100000001"}).empty());
}

TEST(CustomVersions, AddedSurviveARestartAndAreRemoved) {
  // The inner block destroys the first store before the file is checked and read again.
  kvtest::TempDir data("custom-versions");
  {
    CustomVersionStore store(data.path.string());
    // The result shows the stored form: the name trimmed to "Season 3" and each depot id trimmed.
    auto added = store.Add("Cinder Lanes", "  Season 3 ", {" 1357901", "1357903 "}, {"11", "12"});
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(added->id, "Season 3");
    EXPECT_EQ(added->depotIds, (std::vector<std::string>{"1357901", "1357903"}));
    ASSERT_TRUE(store.Add("Cinder Lanes", "Season 2", {"1357901"}, {"10"}));
    ASSERT_TRUE(store.Add("Other Game", "Season 3", {"5"}, {"6"}));  // ids are per game
    // Refused because "Season 3" is already in the file for this game. The error text is the
    // problem's text with no label.
    auto again = store.Add("Cinder Lanes", "Season 3", {"1"}, {"2"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "a version named \"Season 3\" already exists");
    auto bad = store.Add("Cinder Lanes", "S4", {"1a"}, {"2"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "depot id \"1a\" must be digits only");
    EXPECT_FALSE(store.Add("../x", "S4", {"1"}, {"2"}));  // the game's folder name obeys the name rule too
  }
  const fs::path file = data.path / "custom_versions.json";
  // save writes the file with mode 0600.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new store has nothing in memory, so this listing comes only from the file on disk.
  CustomVersionStore restarted(data.path.string());
  auto listed = restarted.List("Cinder Lanes");
  // Entries come back in the order they were added. Other Game's entry is left out.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "Season 3");
  EXPECT_EQ(listed[0].manifestIds, (std::vector<std::string>{"11", "12"}));
  EXPECT_EQ(listed[1].name, "Season 2");

  ASSERT_TRUE(restarted.Remove("Cinder Lanes", "Season 3"));
  // Removing a version that is gone is an error that names both the version and the game.
  auto missing = restarted.Remove("Cinder Lanes", "Season 3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no added version \"Season 3\" of Cinder Lanes");
  ASSERT_EQ(restarted.List("Cinder Lanes").size(), 1u);
  // Other Game's version, which has the same name, is untouched by the removal.
  ASSERT_EQ(restarted.List("Other Game").size(), 1u);
}

TEST(CustomVersions, AnEditedFile) {
  kvtest::TempDir data("custom-versions-edited");
  const fs::path file = data.path / "custom_versions.json";
  // Entries that break the rules are passed over; the good one stays and is written back.
  std::ofstream(file) << R"({"versions": [
      {"folderName": "G", "id": "ok", "name": "ok", "depotIds": ["1"], "manifestIds": ["2"]},
      {"folderName": "G", "id": "../up", "name": "../up", "depotIds": ["1"], "manifestIds": ["2"]},
      {"folderName": "G", "id": "n", "name": "n", "depotIds": ["1", "2"], "manifestIds": ["2"]},
      {"folderName": "G", "id": "x", "name": "y", "depotIds": ["1"], "manifestIds": ["2"]},
      {"folderName": "..", "id": "z", "name": "z", "depotIds": ["1"], "manifestIds": ["2"]},
      {"folderName": "G", "id": "w", "name": "w", "depotIds": [1], "manifestIds": ["2"]},
      "not a record"]})";
  CustomVersionStore store(data.path.string());
  auto listed = store.List("G");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "ok");
  // The dropped "n" entry does not count as taken, so adding "n" succeeds. The save then writes
  // back only the valid entries.
  ASSERT_TRUE(store.Add("G", "n", {"1"}, {"2"}));
  EXPECT_EQ(store.List("G").size(), 2u);

  // A file that does not parse is not written over: the user's versions may still be in it.
  std::ofstream(file, std::ios::trunc) << "{\"versions\": [ {\"folderName\": \"G\", ";
  // List reports a failed load as no versions at all.
  EXPECT_TRUE(store.List("G").empty());
  auto refused = store.Add("G", "new", {"1"}, {"2"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "failed to add version: " + file.string() + " does not parse");
  // The file still holds the broken text, because Add returned before save.
  EXPECT_EQ(base::readWholeFile(file), "{\"versions\": [ {\"folderName\": \"G\", ");
}

}  // namespace
}  // namespace app
