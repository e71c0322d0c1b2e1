/*
 * Tests the line parser against a vdf sample and small cases, and the library lookups against fake
 * Steam trees built in the temp folder by the FakeSteam fixture. The fixture makes a fresh root
 * with Steam/steamapps for each test and removes it afterwards; library() adds further libraries
 * and writeVdf writes the main folder's libraryfolders.vdf. The file tests cover which names count
 * as manifests, library order and repeats, a link to the main folder, missing folders, and what
 * GetInstalledApps and InstallFolderOf take from manifests.
 */
#include "steam/library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/support/temp_name.h"

namespace steam {
namespace {

namespace fs = std::filesystem;

// A raw string, so each doubled backslash reaches the parser as two characters and must come out
// single.
constexpr const char* kSampleVdf = R"("libraryfolders"
{
	"0"
	{
		"path"		"C:\\Program Files (x86)\\Steam"
		"label"		""
		"contentid"		"3014144528484839187"
		"apps"
		{
			"228980"		"461516716"
		}
	}
	"1"
	{
		"path"		"D:\\SteamLibrary"
		"apps"
		{
			"440"		"23434"
		}
	}
}
)";

TEST(LibraryFolders, LineParser) {
  struct Case {
    const char* name;
    std::string vdf;
    std::vector<std::string> want;
  };
  // "key alone" and "key and no value" lack the value's opening quote; "other key" shows that
  // neither "pathx" nor a value of "path" makes a key.
  const Case cases[] = {
      {"sample", kSampleVdf, {"C:\\Program Files (x86)\\Steam", "D:\\SteamLibrary"}},
      {"key in capitals", "\t\t\"PATH\"\t\t\"E:\\\\Games\"\r\n", {"E:\\Games"}},
      {"linux path", "\"path\" \"/home/u/.local/share/Steam\"", {"/home/u/.local/share/Steam"}},
      {"value keeps inner quotes", "\"path\" \"a\"b\"", {"a\"b"}},
      {"value without closing quote", "\"path\" \"D:\\\\x", {"D:\\x"}},
      {"old format without a path key", "\"1\"\t\t\"D:\\\\Lib\"", {}},
      {"key alone", "\"path\"", {}},
      {"key and no value", "\"path\"  ", {}},
      {"empty value", "\"path\" \"\"", {}},
      {"other key", "\"pathx\" \"D:\\\\x\"\n\"label\" \"path\"", {}},
      {"empty text", "", {}},
  };
  // The case name labels any failure.
  for (const auto& c : cases) EXPECT_EQ(parseLibraryFolderLines(c.vdf), c.want) << c.name;
}

class FakeSteam : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("kv-library-" + std::to_string(::getpid()) + "-" +
             kvtest::testFileName());
    // Clears what an earlier run may have left under the same name.
    fs::remove_all(root_);
    fs::create_directories(steam() / "steamapps");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path steam() const { return root_ / "Steam"; }
  fs::path library(const std::string& name) {
    fs::path p = root_ / name;
    // Each library gets a steamapps folder, which appIDsIn lists.
    fs::create_directories(p / "steamapps");
    return p;
  }
  // The contents do not matter to the id listing, only the name.
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  void writeVdf(const std::string& text) {
    std::ofstream(steam() / "steamapps" / "libraryfolders.vdf") << text;
  }

  fs::path root_;
};

TEST_F(FakeSteam, OnlyManifestFilesCount) {
  auto apps = steam() / "steamapps";
  touch(apps / "appmanifest_440.acf");
  touch(apps / "appmanifest_70.acf");
  touch(apps / "appmanifest_440.acf.bak");
  touch(apps / "xappmanifest_5.acf");
  touch(apps / "appmanifest_.acf");
  fs::create_directories(apps / "appmanifest_999.acf");
  // The backup, the prefixed name, the empty id and the folder are left out, and "440" sorts
  // before "70".
  EXPECT_EQ(GetInstalledAppIDs(steam().string()), (std::vector<std::string>{"440", "70"}));
}

TEST_F(FakeSteam, LibrariesInListOrderWithoutTheMainOneTwice) {
  touch(steam() / "steamapps" / "appmanifest_10.acf");
  auto second = library("Second");
  touch(second / "steamapps" / "appmanifest_570.acf");
  touch(second / "steamapps" / "appmanifest_20.acf");
  auto third = library("Third");
  touch(third / "steamapps" / "appmanifest_730.acf");
  // The main library under another letter case and with a trailing separator, the second library
  // twice (with a capitalised key), the third, and one that cannot be listed.
  std::string mainUpper = steam().string();
  for (char& c : mainUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The uppercased main folder with a trailing "/" is dropped, the second library listed twice
  // gives its ids twice, and Missing gives none; the uppercased path can match only by text, where
  // the file system keeps case.
  writeVdf("\"libraryfolders\"\n{\n\"0\"\n{\n\"path\"\t\t\"" + mainUpper + "/\"\n}\n\"1\"\n{\n\"path\"\t\"" +
           second.string() + "\"\n}\n\"2\"\n{\n\"PATH\"\t\"" + second.string() + "\"\n\"path\"\t\"" +
           third.string() + "\"\n\"path\"\t\"" + (root_ / "Missing").string() + "\"\n}\n}\n");
  // Main library's 10, then Second's 20 and 570 in file-name order, again for its second listing,
  // then Third's 730.
  EXPECT_EQ(GetInstalledAppIDs(steam().string()),
            (std::vector<std::string>{"10", "20", "570", "20", "570", "730"}));
}

TEST_F(FakeSteam, MainLibraryReachedThroughALinkIsNotListedTwice) {
  touch(steam() / "steamapps" / "appmanifest_10.acf");
  fs::create_directory_symlink(steam(), root_ / "steam-link");
  writeVdf("\"path\" \"" + steam().string() + "\"\n");
  // The Steam path is the link and the vdf names the real folder: the texts differ, so only
  // fs::equivalent can drop the entry.
  EXPECT_EQ(GetInstalledAppIDs((root_ / "steam-link").string()), std::vector<std::string>{"10"});
}

TEST_F(FakeSteam, MissingPiecesGiveWhatIsThere) {
  EXPECT_TRUE(GetInstalledAppIDs("").empty());
  EXPECT_TRUE(GetInstalledAppIDs((root_ / "nowhere").string()).empty());
  touch(steam() / "steamapps" / "appmanifest_1.acf");
  // Empty path, a folder that does not exist, and a Steam folder without a vdf.
  EXPECT_EQ(GetInstalledAppIDs(steam().string()), std::vector<std::string>{"1"});  // no vdf
}

// A game missing from the catalogue is named by its manifest; its folder is the manifest's installdir.
TEST_F(FakeSteam, InstalledAppsWithWhatTheirManifestsSay) {
  std::ofstream(steam() / "steamapps" / "appmanifest_1357900.acf")
      << "\"AppState\"\n{\n\t\"appid\"\t\t\"1357900\"\n\t\"name\"\t\t\"Cinder Lanes\"\n"
         "\t\"installdir\"\t\t\"Cinder Lanes\"\n\t\"buildid\"\t\t\"14200417\"\n"
         // Steam's own layout; entries that are not numbers are not believed.
         "\t\"InstalledDepots\"\n\t{\n"
         "\t\t\"1357901\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"7617088375292372759\"\n\t\t\t\"size\"\t\t\"42\"\n\t\t}\n"
         "\t\t\"1357902\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"18446744073709551615\"\n\t\t}\n"
         "\t\t\"1357903\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"12x\"\n\t\t}\n"
         "\t\t\"depot\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"5\"\n\t\t}\n"
         "\t\t\"1357904\"\t\t\"9\"\n"
         "\t}\n}\n";
  // Cut text: ReadAppManifest fails, so app 20 is listed with empty fields.
  std::ofstream(steam() / "steamapps" / "appmanifest_20.acf") << "\"AppState\" { \"name\" \"cut";
  // The appid names app 31, so the manifest is not taken for app 30.
  std::ofstream(steam() / "steamapps" / "appmanifest_30.acf") << "\"AppState\" { \"appid\" \"31\" \"name\" \"Other\" }";
  auto second = library("Second");
  // A second copy of 1357900 in Second, which is listed after the main library.
  std::ofstream(second / "steamapps" / "appmanifest_1357900.acf") << "\"AppState\" { \"name\" \"again\" }";
  std::ofstream(second / "steamapps" / "appmanifest_620.acf")
      << "\"AppState\" { \"appid\" \"620\" \"name\" \"Portal 2\" \"installdir\" \"Portal 2\" }";
  writeVdf("\"libraryfolders\"\n{\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" + second.string() + "\"\n\t}\n}\n");

  const auto apps = GetInstalledApps(steam().string());
  // Four apps: 1357900, 20 and 30 from the main library in byte order, then 620 from Second.
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(apps[0].appId, "1357900");
  EXPECT_EQ(apps[0].name, "Cinder Lanes");
  EXPECT_EQ(apps[0].installDir, "Cinder Lanes");
  EXPECT_EQ(apps[0].buildId, "14200417");
  EXPECT_EQ(apps[0].library, steam().string());
  // The second manifest is the largest uint64, which still parses; 1357903, "depot" and the plain
  // 1357904 are left out.
  const std::map<std::uint32_t, std::uint64_t> depots = {{1357901, 7617088375292372759ull},
                                                         {1357902, 18446744073709551615ull}};
  EXPECT_EQ(apps[0].installedDepots, depots);
  // App 620's manifest has no InstalledDepots.
  EXPECT_TRUE(apps[3].installedDepots.empty());
  EXPECT_EQ(apps[1].appId, "20");  // cut: installed all the same, nothing known of it
  EXPECT_EQ(apps[1].name, "");
  EXPECT_EQ(apps[2].appId, "30");  // names another app: not believed
  EXPECT_EQ(apps[2].name, "");
  EXPECT_EQ(apps[3].appId, "620");  // the second copy of 1357900 is passed over
  EXPECT_EQ(apps[3].installDir, "Portal 2");
  EXPECT_EQ(apps[3].library, second.string());

  EXPECT_EQ(InstallFolderOf(apps[3]), (second / "steamapps" / "common" / "Portal 2").string());
  // App 20's manifest did not read, so its installDir is empty.
  EXPECT_EQ(InstallFolderOf(apps[1]), "");  // names no folder
  // A folder name from a file anyone may edit must not lead out of the library's common folder.
  for (const char* bad : {"..", ".", "../../etc", "a/b", "a\\b"}) {
    InstalledApp app = apps[3];
    app.installDir = bad;
    EXPECT_EQ(InstallFolderOf(app), "") << bad;
  }

  auto cut = ReadAppManifest((steam() / "steamapps" / "appmanifest_20.acf").string());
  ASSERT_FALSE(cut);
  // The parser's own message is carried inside ReadAppManifest's error.
  EXPECT_NE(cut.error().text().find("key-values text is cut"), std::string::npos) << cut.error().text();
}

}  // namespace
}  // namespace steam
