/*
 * Tests the Steam state readers against small trees written into temporary folders and against
 * key-values text parsed in place. Each test builds the files Steam would write, calls one
 * function and checks its result, including the cases where a file is missing or unparsable, or
 * holds a path that would leave its root.
 */
#include "game/steam_state.h"

#include <gtest/gtest.h>

#include "game/tree_testing.h"

namespace {

namespace fs = std::filesystem;
namespace gt = game::testing;

// A minimal manifest for app 585420 with the given StateFlags; "4" stands for fully installed,
// other values for an update.
std::string acf(const std::string& flags) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"585420\"\n\t\"StateFlags\"\t\t\"" + flags + "\"\n}\n";
}

// A downloading folder beside a fully installed manifest must still be pending, while a missing or
// broken manifest must not.
TEST(SteamState, PendingUpdateFromTheAppManifestOrTheDownloadingFolder) {
  struct Case {
    const char* name;
    std::string manifest;  // empty: none
    bool downloading;
    bool pending;
  } cases[] = {
      {"fully installed", acf("4"), false, false},
      {"update required", acf("6"), false, true},
      {"update running", acf("1030"), false, true},
      {"update started, paused", acf("516"), false, true},
      {"downloading folder", acf("4"), true, true},
      {"no manifest", "", false, false},
      {"manifest that does not parse", "\"AppState\" {", false, false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder, so no file from an earlier case is seen.
    gt::TempDir t;
    const fs::path steamapps = t / "steamapps";
    fs::create_directories(steamapps);
    if (!c.manifest.empty()) gt::writeFile(steamapps / "appmanifest_585420.acf", c.manifest);
    if (c.downloading) fs::create_directories(steamapps / "downloading/585420");
    auto p = game::steamUpdatePending(steamapps.string(), "585420");
    EXPECT_EQ(p.pending, c.pending) << c.name;
    // why is filled exactly when pending is set.
    EXPECT_EQ(p.why.empty(), !c.pending) << c.name;
  }
}

TEST(SteamState, LaunchOptionsOfEachAccount) {
  gt::TempDir t;
  // Sets app 585420 to the given options and app 730 to "-novid", so only the asked app's value
  // may come back.
  auto localconfig = [&](const std::string& account, const std::string& options) {
    gt::writeFile(t / "userdata" / account / "config/localconfig.vdf",
                  "\"UserLocalConfigStore\"\n{\n\"Software\"\n{\n\"Valve\"\n{\n\"Steam\"\n{\n\"apps\"\n{\n"
                  "\"585420\"\n{\n\"LaunchOptions\"\t\"" + options + "\"\n}\n"
                  "\"730\"\n{\n\"LaunchOptions\"\t\"-novid\"\n}\n}\n}\n}\n}\n}\n");
  };
  localconfig("111", "savetool wrap -- %command% -windowed");
  // Whitespace-only options are dropped, so two of the three accounts remain.
  localconfig("222", "  ");
  localconfig("333", "-skipintro");
  auto got = game::steamLaunchOptions(t.str(), "585420");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].account, "111");
  EXPECT_EQ(got[0].options, "savetool wrap -- %command% -windowed");
  EXPECT_TRUE(got[0].wrapsGame);
  EXPECT_EQ(got[1].options, "-skipintro");
  EXPECT_FALSE(got[1].wrapsGame);
  // A non-decimal id gives nothing at all.
  EXPECT_TRUE(game::steamLaunchOptions(t.str(), "../x").empty());
}

TEST(SteamState, AutoCloudSaveFoldersStayInsideTheirRoots) {
  // Entries 3 to 6 must all drop: ".." leaves the root, "/etc" is absolute, an empty path is the
  // root itself, and MacAppSupport maps to no Linux folder.
  auto kv = utils::ParseKeyValues(R"("appinfo" { "ufs" {
      "quota" "100000000" "maxnumfiles" "500"
      "savefiles" {
        "0" { "root" "WinAppDataLocalLow" "path" "Studio/Game/" "pattern" "*.sav" "recursive" "1" }
        "1" { "root" "gameinstall" "path" "saves" "pattern" "*" }
        "2" { "root" "WinMyDocuments" "path" "My Games\Game\{64BitSteamID}" "pattern" "*" }
        "3" { "root" "LinuxHome" "path" "../../etc" "pattern" "*" }
        "4" { "root" "WinAppDataRoaming" "path" "/etc" "pattern" "*" }
        "5" { "root" "LinuxXdgDataHome" "path" "" "pattern" "*" }
        "6" { "root" "MacAppSupport" "path" "Game" "pattern" "*" }
      }
      "rootoverrides" {
        "0" { "root" "WinAppDataLocalLow" "os" "Linux" "oscompare" "=" "useinstead" "LinuxXdgDataHome" "addpath" "unity3d" }
      } } })");
  ASSERT_TRUE(kv) << kv.error().text();
  const game::CloudInfo info = game::cloudInfoOf(*kv->child("appinfo"));
  EXPECT_TRUE(info.declared);
  EXPECT_EQ(info.quota, 100000000u);
  ASSERT_EQ(info.saveFiles.size(), 7u);
  EXPECT_TRUE(info.saveFiles[0].recursive);
  const std::string prefix = "/s/steamapps/compatdata/585420/pfx/drive_c/users/steamuser";
  // Expected order: entry 0 through its Linux override, then entry 0 through the prefix, entry 1
  // in the install folder, and entry 2 cut before its token.
  EXPECT_EQ(game::cloudSaveFolders(info, "/home/ann", prefix, "/s/steamapps/common/Game"),
            (std::vector<std::string>{"/home/ann/.local/share/unity3d/Studio/Game",
                                      prefix + "/AppData/LocalLow/Studio/Game", "/s/steamapps/common/Game/saves",
                                      prefix + "/Documents/My Games/Game"}));
  // Without a prefix (a native build) only the Linux folders.
  EXPECT_EQ(game::cloudSaveFolders(info, "/home/ann", "", "/g"),
            (std::vector<std::string>{"/home/ann/.local/share/unity3d/Studio/Game", "/g/saves"}));
  // Without a "ufs" section nothing is declared.
  auto none = utils::ParseKeyValues(R"("appinfo" { "common" { "name" "x" } })");
  EXPECT_FALSE(game::cloudInfoOf(*none->child("appinfo")).declared);
}

TEST(SteamState, CloudSignsOnDisk) {
  gt::TempDir t;
  // Account 111 has a remote cache and 222 only the app's folder; saves/a holds the Auto-Cloud
  // marker and saves/b does not.
  gt::writeFile(t / "userdata/111/585420/remotecache.vdf", "\"585420\" {}");
  fs::create_directories(t / "userdata/222/585420");
  gt::writeFile(t / "saves/a/steam_autocloud.vdf", "\"steam_autocloud.vdf\" { \"accountid\" \"1\" }");
  fs::create_directories(t / "saves/b");
  auto signs = game::steamCloudSigns(t.str(), "585420", {(t / "saves/a").string(), (t / "saves/b").string()});
  EXPECT_EQ(signs.remoteCaches, std::vector<std::string>{(t / "userdata/111/585420/remotecache.vdf").string()});
  EXPECT_EQ(signs.autoCloudFolders, std::vector<std::string>{(t / "saves/a").string()});
  EXPECT_TRUE(signs.any());
  // App 730 has no caches, and no save folders are passed.
  EXPECT_FALSE(game::steamCloudSigns(t.str(), "730", {}).any());
}

}  // namespace
