/*
 * Tests the name rules, the readers of the registry tool's output and of libraryfolders.vdf, the
 * search for a Steam folder under a home directory, and Manager's install-path lookup across
 * libraries. The table tests run every case through the function under test and tag each failure
 * with the case's name. makeSteam and the InstallPath fixture build throwaway Steam trees inside a
 * TempDir, so each test starts from an empty folder. The fixture's libraryfolders.vdf lists the
 * main library, Lib2 and Lib3 in that order, and the lookup cases depend on that order.
 */
#include "game/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <utility>

#include "game/file_ops.h"
#include "game/tree_testing.h"

namespace game {
namespace {

using namespace game::testing;

// Each case must get the same verdict from isValidName and checkName, and a rejected name must
// appear in double quotes in the error exactly in its shown form.
TEST(NameRule, Table) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view name;
    bool valid;
    std::string_view shown;  // how an error names it; empty: as it is
  };
  // Names holding a NUL use the sv literal, since a plain char pointer would stop at the NUL and
  // the case would test a shorter name.
  const Case cases[] = {
      {"Portal 2", true, {}},          {"Half-Life_2.v1", true, {}},
      {".hidden", true, {}},           {"...", true, {}},
      {"ünïcode", true, {}},           {"~tilde", true, {}},
      {"", false, {}},                 {".", false, {}},
      {"..", false, {}},               {"a/b", false, {}},
      {"a\\b", false, {}},            {"C:", false, {}},
      {"/", false, {}},                {"\\", false, {}},
      // System calls end a name at a NUL: "1.9\0" would act on "1.9".
      {"1.9\0"sv, false, "1.9\\x00"}, {"\0"sv, false, "\\x00"},
      {"a\nb", false, "a\\x0ab"},   {"tab\there", false, "tab\\x09here"},
      {"\x1f", false, "\\x1f"},      {"del\x7f", false, "del\\x7f"},
      {"\x20lead", true, {}},
  };
  for (const auto& c : cases) {
    // An empty shown field falls back to the raw name, which matches shownName for names with no
    // control character.
    const std::string shown(c.shown.empty() ? c.name : c.shown);
    EXPECT_EQ(isValidName(c.name), c.valid) << shown;
    auto checked = checkName(c.name);
    EXPECT_EQ(checked.has_value(), c.valid) << shown;
    if (!c.valid) {
      EXPECT_NE(checked.error().text().find("\"" + shown + "\""), std::string::npos) << checked.error().text();
      // The text itself carries no control character (it reaches the page and the log).
      for (char ch : checked.error().text()) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << shown;
    }
  }
}

// Version names add one rule to the general one: "ModernBackup" is refused in any letter case,
// while near names such as "ModernBackup2" or "Modern Backup" pass.
TEST(NameRule, VersionNames) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {
      {"1.0.0", true},         {"ModernBackup2", true}, {"Modern Backup", true}, {"ModernBackup", false},
      {"modernbackup", false}, {"MODERNBACKUP", false}, {"..", false},         {"a/b", false},
      {"v1\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidVersionName(c.name), c.valid) << c.name;
    auto checked = checkVersionName(c.name);
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    if (!c.valid) {
      // The expected text is built with shownName itself, so "v1\n" is looked for as "v1\x0a".
      EXPECT_NE(checked.error().text().find("\"" + shownName(c.name) + "\""), std::string::npos);
    }
  }
  // The reserved word limits version names only, not game folder names.
  EXPECT_TRUE(isValidName("ModernBackup"));  // an ordinary game folder name
}

// The cases pin down the reader: the value after REG_SZ on an InstallPath line, spaces inside it
// kept, trailing blanks and carriage returns dropped, an REG_EXPAND_SZ line passed over for a
// later REG_SZ one, and no value at all for an empty value, an error message or empty output.
TEST(RegistryOutput, Table) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"tool output",
       "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Valve\\Steam\r\n    InstallPath    REG_SZ    "
       "D:\\Steam\r\n\r\n",
       "D:\\Steam"},
      {"spaces in the folder", "    InstallPath    REG_SZ    C:\\Program Files (x86)\\Steam\r\n",
       "C:\\Program Files (x86)\\Steam"},
      {"tabs", "\tInstallPath\tREG_SZ\tE:\\S\t\r", "E:\\S"},
      {"no REG_SZ on the first line", "InstallPath REG_EXPAND_SZ x\r\n InstallPath REG_SZ F:\\Steam\r\n",
       "F:\\Steam"},
      {"empty value", "InstallPath REG_SZ   \r\n", std::nullopt},
      {"no such line", "ERROR: The system was unable to find the specified registry key or value.\r\n",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRegInstallPath(c.output), c.want) << c.name;
}

// The cases pin down the reader: the key matches in any letter case, key and value need white
// space between them (a line break counts), doubled backslashes come out single, a 1 MiB value is
// read whole, and empty or unterminated values yield nothing. In "key repeated" the first pair
// takes the second "path" as its value, so "v" is never read.
TEST(LibraryFolderPaths, RegexReader) {
  struct Case {
    const char* name;
    std::string vdf;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"sample",
       "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"C:\\\\Program Files "
       "(x86)\\\\Steam\"\n\t\t\"label\"\t\t\"\"\n"
       "\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"\n\t}\n}\n",
       {"C:\\Program Files (x86)\\Steam", "D:\\SteamLibrary"}},
      {"key in capitals", "\"PATH\" \"/mnt/games\"", {"/mnt/games"}},
      {"pair across a line break", "\"Path\"\n\t\"/mnt/x\"", {"/mnt/x"}},
      {"needs white space", "\"path\"\"/mnt/x\"", {}},
      {"empty value", "\"path\" \"\"", {}},
      {"long value", "\"path\" \"" + std::string(1 << 20, 'x') + "\"", {std::string(1 << 20, 'x')}},
      {"key right after another quote", "\"x\"path\" \"v\"", {"v"}},
      {"key repeated", "\"path\" \"path\" \"v\"", {"path"}},
      {"unterminated value", "\"path\" \"v", {}},
      {"other keys", "\"label\" \"D:\\\\x\" \"contentid\" \"1\"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLibraryFolderPaths(c.vdf), c.want) << c.name;
}

// A Steam folder as Steam leaves it: "steamapps/libraryfolders.vdf" listing the folder itself,
// and the given apps installed.
void makeSteam(const fs::path& steam, const std::vector<std::string>& apps = {}) {
  fs::create_directories(steam / "steamapps");
  // The list names the folder itself as its only library, so the folder counts as a library that
  // holds the apps given.
  std::ofstream(steam / "steamapps" / "libraryfolders.vdf")
      << "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" << steam.string() << "\"\n\t}\n}\n";
  // Each app becomes a manifest file named by its id; the tests give it placeholder content.
  for (const auto& app : apps) std::ofstream(steam / "steamapps" / ("appmanifest_" + app + ".acf")) << "\"AppState\" {}";
}

// With no candidate present the default ".local/share/Steam" comes back with found false; each
// folder added later takes precedence over those added before it, giving the order ".steam/steam",
// then ".local/share/Steam", then the Flatpak folder.
TEST(SteamPath, FirstCandidateWithLibraries) {
  TempDir home;
  const std::string h = home.str();
  EXPECT_EQ(findSteamPathUnder(h), h + "/.local/share/Steam");  // nothing there: the default
  EXPECT_FALSE(findSteamInstallUnder(h).found);
  makeSteam(home / ".var/app/com.valvesoftware.Steam/.local/share/Steam");
  EXPECT_EQ(findSteamPathUnder(h), h + "/.var/app/com.valvesoftware.Steam/.local/share/Steam");
  makeSteam(home / ".local/share/Steam");
  EXPECT_EQ(findSteamPathUnder(h), h + "/.local/share/Steam");
  fs::create_directories(home / ".steam");
  fs::create_directory_symlink(home / ".local/share/Steam", home / ".steam/steam");
  EXPECT_EQ(findSteamPathUnder(h), h + "/.steam/steam");
  // A symlink to a native folder still counts as a native install.
  EXPECT_EQ(findSteamInstallUnder(h).kind, SteamKind::kNative);
  fs::create_directories(home / "other/.steam/steam");  // without steamapps: passed over
  fs::create_directories(home / "other/.local/share/Steam/steamapps");  // without libraryfolders.vdf: too
  // Both bare candidates in "other" are passed over, so the Snap folder is chosen even though it
  // comes later in the order.
  makeSteam(home / "other/snap/steam/common/.local/share/Steam");
  EXPECT_EQ(findSteamPathUnder((home / "other").string()), (home / "other/snap/steam/common/.local/share/Steam").string());
}

// Among several Steam folders one holding a wanted app wins; with no wanted app one holding any
// game beats an empty one; when none holds the wanted app the first candidate that holds games is
// kept.
TEST(SteamPath, TheSteamThatHoldsTheGame) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> steams;  // folder under home, apps
    std::vector<std::string> wanted;
    std::string want;
    SteamKind kind;
  };
  const std::string flatpak = ".var/app/com.valvesoftware.Steam/.local/share/Steam";
  const std::string snap = "snap/steam/common/.local/share/Steam";
  const Case cases[] = {
      {"only a Snap Steam", {{snap, {"620"}}}, {"620"}, snap, SteamKind::kSnap},
      {"only Debian's package", {{".steam/debian-installation", {"620"}}}, {}, ".steam/debian-installation",
       SteamKind::kNative},
      {"empty leftover beside a Flatpak with the game", {{".local/share/Steam", {}}, {flatpak, {"620"}}}, {"620"},
       flatpak, SteamKind::kFlatpak},
      {"the same with any game", {{".local/share/Steam", {}}, {flatpak, {"620"}}}, {}, flatpak, SteamKind::kFlatpak},
      {"both hold games: the one with the wanted app", {{".local/share/Steam", {"440"}}, {snap, {"620"}}}, {"620"},
       snap, SteamKind::kSnap},
      {"neither holds it: the first that counts", {{".steam/root", {"440"}}, {flatpak, {}}}, {"620"}, ".steam/root",
       SteamKind::kNative},
  };
  for (const auto& c : cases) {
    TempDir home;
    for (const auto& [folder, apps] : c.steams) makeSteam(home / folder, apps);
    // Every case builds at least one complete Steam folder, so found must be true in each.
    const SteamInstall got = findSteamInstallUnder(home.str(), c.wanted);
    EXPECT_EQ(got.path, home.str() + "/" + c.want) << c.name;
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_TRUE(got.found) << c.name;
  }
}

// The wanted app counts even when its manifest lies only in a second library that the Steam
// folder's list names.
TEST(SteamPath, GameInASecondLibrary) {
  TempDir home;
  const fs::path library = home / "mnt" / "games";
  makeSteam(home / ".local/share/Steam");
  makeSteam(home / "snap/steam/common/.local/share/Steam");
  // The Snap Steam lists a second library, which holds the game.
  std::ofstream(home / "snap/steam/common/.local/share/Steam/steamapps/libraryfolders.vdf", std::ios::app)
      << "\"1\" { \"path\" \"" << library.string() << "\" }\n";
  fs::create_directories(library / "steamapps");
  std::ofstream(library / "steamapps" / "appmanifest_620.acf") << "x";
  const SteamInstall got = findSteamInstallUnder(home.str(), {"620"});
  EXPECT_EQ(got.path, home.str() + "/snap/steam/common/.local/share/Steam");
  EXPECT_EQ(got.kind, SteamKind::kSnap);
}

class InstallPath : public ::testing::Test {
 protected:
  void SetUp() override {
    steam_ = root_ / "Steam";
    fs::create_directories(steam_ / "steamapps" / "common");
    second_ = root_ / "Lib2";
    third_ = root_ / "Lib3";
    fs::create_directories(second_ / "steamapps" / "common");
    fs::create_directories(third_ / "steamapps" / "common");
    // Library 1 is written with "PATH" and tabs, relying on the reader matching keys in any case
    // and any white space.
    writeFile(steam_ / "steamapps" / "libraryfolders.vdf",
              "\"libraryfolders\"\n{\n \"0\" { \"path\" \"" + steam_.string() +
                  "\" }\n \"1\" { \"PATH\"\t\t\"" + second_.string() + "\" }\n \"2\" { \"path\" \"" +
                  third_.string() + "\" }\n}\n");
    m_.SteamPath = steam_.string();
  }
  std::string common(const fs::path& lib, const std::string& game) {
    return (lib / "steamapps" / "common" / game).string();
  }

  TempDir root_;
  fs::path steam_, second_, third_;
  Manager m_;
};

// The first listed library holding the folder wins ("Both" resolves to Lib2), a library holding
// only the backup twin still resolves to the plain folder name, a dangling symlink counts as
// present, and a game found nowhere gets the main library's path.
TEST_F(InstallPath, LooksThroughTheLibraries) {
  fs::create_directories(common(steam_, "Main"));
  fs::create_directories(common(second_, "Main"));
  fs::create_directories(common(third_, "Third"));
  fs::create_directories(common(second_, "Both"));
  fs::create_directories(common(third_, "Both"));
  fs::create_directories(common(third_, "Backed_ModernBackup"));  // only the backup twin is left
  fs::create_directory_symlink(root_ / "nowhere", common(second_, "Dangling"));
  struct Case {
    const char* game;
    std::string want;
  };
  const Case cases[] = {
      {"Main", common(steam_, "Main")},          {"Third", common(third_, "Third")},
      {"Both", common(second_, "Both")},         {"Backed", common(third_, "Backed")},
      {"Dangling", common(second_, "Dangling")}, {"Nowhere", common(steam_, "Nowhere")},
  };
  for (const auto& c : cases) EXPECT_EQ(m_.GetGameInstallPath(c.game), c.want) << c.game;
}

// Without the library list only the main library is searched, so the folder that exists in Lib2 is
// ignored.
TEST_F(InstallPath, WithoutLibraryListOnlyTheMainOne) {
  fs::remove(steam_ / "steamapps" / "libraryfolders.vdf");
  fs::create_directories(common(second_, "G"));
  EXPECT_EQ(m_.GetGameInstallPath("G"), common(steam_, "G"));
}

TEST(Manager, NewManagerKeepsThePath) { EXPECT_EQ(NewManager("/x/Steam")->SteamPath, "/x/Steam"); }

}  // namespace
}  // namespace game
