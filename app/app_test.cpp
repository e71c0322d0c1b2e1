/*
 * Tests of the app layer, each built on a World harness that makes an App over a temporary root
 * with data and install folders, a fake shell and opener, and a captured printer. They cover the
 * parsing of unsigned ids, the input checks of depot downloads, the curated catalogue read from an
 * embedded registry or a disk copy, the manifest cache, and uninstall and storage linking under a
 * per-game lock. The play road swaps a version's files and saves in and puts the modern ones back.
 * Healing tests leave a session marker behind and then call startup, checking whether it acts on
 * the marker, waits for processes in the game folder, or is stopped when the App ends.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <fmt/core.h>

#include <fstream>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <future>

#include "app/app_harness_testing.h"
#include "game/file_ops.h"
#include "utils/process_list.h"
#include "utils/process.h"

namespace app {
namespace {

using namespace app::testing;

// Each case gives a text and a bit width, then either the value or the exact error text. Only
// plain decimal digits pass: an empty text, a sign, a leading space or a trailing letter is
// invalid syntax, while leading zeros are accepted ("007" gives 7). The range follows the width:
// 4294967295 fits 32 bits and 4294967296 is out of range, and at 64 bits 18446744073709551615 is
// the largest value accepted.
TEST(ParseUnsigned, DigitsOnlyWithinTheWidth) {
  struct Case {
    const char* text;
    int bits;
    std::optional<std::uint64_t> value;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"", 32, std::nullopt, "parsing \"\": invalid syntax"},
      {"-1", 32, std::nullopt, "parsing \"-1\": invalid syntax"},
      {" 1", 32, std::nullopt, "parsing \" 1\": invalid syntax"},
      {"+1", 32, std::nullopt, "parsing \"+1\": invalid syntax"},
      {"12a", 32, std::nullopt, "parsing \"12a\": invalid syntax"},
      {"4294967296", 32, std::nullopt, "parsing \"4294967296\": value out of range"},
      {"4294967295", 32, 4294967295u, ""},
      {"007", 32, 7u, ""},
      {"18446744073709551615", 64, 18446744073709551615u, ""},
      {"18446744073709551616", 64, std::nullopt, "parsing \"18446744073709551616\": value out of range"},
  };
  for (const auto& c : cases) {
    // Tags any failure with the input text, so the failing row of the table can be told apart.
    SCOPED_TRACE(c.text);
    auto r = parseUnsigned(c.text, c.bits);
    if (c.value) {
      // ASSERT ends this iteration before an empty result would be dereferenced on the next line.
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// Every case must be refused, and the messages show the order of the checks: the app id first,
// then equal counts of depots and manifests, then each depot and manifest id, then the target
// folder, which must not contain ".." and must lie under the install directory.
TEST(DownloadDepots, RefusalsComeBeforeAnyDownload) {
  World w;
  App& app = w.make();
  // A well-formed folder under the install directory, so that in most rows only the field under
  // test can make the call fail.
  const std::string target = (w.installDir() / "Game" / "v1").string();
  struct Case {
    std::string appId;
    std::vector<std::string> depots, manifests;
    std::string target;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"12a", {"1"}, {"2"}, target, "invalid app ID: parsing \"12a\": invalid syntax"},
      {"4294967296", {"1"}, {"2"}, target, "invalid app ID: parsing \"4294967296\": value out of range"},
      // The count is checked before the ids.
      {"730", {"1", "x"}, {"2"}, target, "mismatched depot and manifest counts"},
      {"730", {"1", "4294967296"}, {"2", "3"}, target,
       "invalid depot ID 4294967296: parsing \"4294967296\": value out of range"},
      {"730", {"1"}, {" 2"}, target, "invalid manifest ID  2: parsing \" 2\": invalid syntax"},
      {"730", {"1"}, {"2"}, (w.installDir() / "Game" / "..").string(), "invalid download folder: *"},
      {"730", {"1"}, {"2"}, (w.root.path() / "elsewhere" / "Game" / "v1").string(), "refusing to download into *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = downloads(app).DownloadDepots(c.appId, c.depots, c.manifests, c.target);
    ASSERT_FALSE(r);
    // A trailing "*" marks a message whose tail holds a system path or reason, so only the text
    // before the star is compared as a prefix.
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(r.error().text().starts_with(c.error.substr(0, c.error.size() - 1))) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // Checked once all the cases have run: no refusal created the install directory or the outside
  // folder.
  EXPECT_FALSE(fs::exists(w.installDir()));
  EXPECT_FALSE(fs::exists(w.root.path() / "elsewhere"));
}

TEST(Catalogue, BuiltInShowsOnlyInstalledGamesWithTheirInstallState) {
  World w;
  App& app = w.make();
  // The printed line confirms that the statically embedded registry was loaded, and its game stays
  // hidden until it is installed.
  EXPECT_TRUE(library(app).GetCuratedGames().empty());  // 585420 is not installed
  EXPECT_NE(w.printed.text().find("Loaded games registry from statically embedded fallback.\n"), std::string::npos);

  // downloadedVersion makes a completed version folder named by its second argument, with the
  // third argument as the content of game.exe.
  w.installGame("585420", "Trailmakers");
  w.downloadedVersion("Trailmakers", "2.4", "v2.4");
  w.downloadedVersion("Trailmakers", "alpha-linux", "linux");  // counts only with Linux depots
  // Here .download_complete is a directory rather than a file, so version 1.0.0 must still count
  // as not downloaded.
  fs::create_directories(w.installDir() / "Trailmakers/1.0.0/.download_complete");  // a folder: not downloaded
  auto games = library(app).GetCuratedGames();
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0].appId, "585420");
  EXPECT_EQ(games[0].depotId, "585421");
  // The embedded entry lists 32 versions in catalogue order: 2.4 comes first, 0.4.0 is at index
  // 30, and the demo "alpha" is last.
  ASSERT_EQ(games[0].versions.size(), 32u);
  EXPECT_EQ(games[0].versions.front().id, "2.4");
  EXPECT_EQ(games[0].versions[30].id, "0.4.0");
  EXPECT_EQ(games[0].versions.back().id, "alpha");
  EXPECT_EQ(games[0].versions.back().name, "Demo");
  for (const auto& v : games[0].versions) {
    // Only 2.4 counts as downloaded: the alpha-linux folder is ignored while Linux depots are off,
    // and the 1.0.0 marker is a folder.
    EXPECT_EQ(v.isDownloaded, v.id == "2.4") << v.id;
    if (v.id == "1.0.0") {
      EXPECT_EQ(v.name, "1.0 Release");
    }
  }

  // With Linux depots the "-linux" folder counts.
  ASSERT_TRUE(installFolder(app).SaveSettings({w.installDir().string(), true}));
  // With Linux depots saved as on, version alpha is looked up in its "-linux" folder, and the
  // plain 2.4 folder no longer counts.
  games = library(app).GetCuratedGames();
  EXPECT_FALSE(games[0].versions.front().isDownloaded);
  EXPECT_TRUE(games[0].versions.back().isDownloaded);

  // The folder name is matched case-sensitively, and an unknown folder gives an empty string.
  EXPECT_EQ(library(app).AppIdByFolder("Trailmakers"), "585420");
  EXPECT_EQ(library(app).AppIdByFolder("trailmakers"), "");
}

// A manifest read once is kept only while the file is the same: each way Steam or a person changes
// it is seen on the next read.
TEST(AppManifestCache, AChangedManifestIsReadAgain) {
  // Each case changes the manifest between two reads through the same cache and names the result
  // the second read must give.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* expected;  // the name read after the change; null: the read fails
  };
  // Builds a minimal manifest in Steam's text format with a single name field. "Old2" is as long
  // as "Old1", so in the rename case the file size alone cannot show the change.
  const auto manifest = [](const std::string& name) { return "\"AppState\"\n{\n\t\"name\"\t\"" + name + "\"\n}\n"; };
  const std::vector<Case> cases = {
      {"rewritten in place, other size", [&](const fs::path& p) { writeFile(p, manifest("Renamed game")); }, "Renamed game"},
      {"replaced by a rename, same size",
       [&](const fs::path& p) {
         writeFile(p.string() + ".tmp", manifest("Old2"));
         fs::rename(p.string() + ".tmp", p);
       },
       "Old2"},
      {"removed", [](const fs::path& p) { fs::remove(p); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "appmanifest_730.acf";
    writeFile(file, manifest("Old1"));
    // A zero settle time keeps the first read at once, so the second read tests change detection
    // rather than the settle rule.
    AppManifests manifests(0ms);  // kept at once
    auto first = manifests.Read(file.string());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "Old1");
    c.change(file);
    auto again = manifests.Read(file.string());
    // A null expectation means the removed file must make the read fail rather than hand back the
    // copy read earlier.
    if (c.expected == nullptr) {
      EXPECT_FALSE(again);
    } else {
      ASSERT_TRUE(again);
      EXPECT_EQ(again->name, c.expected);
    }
  }
  // Kept only once it has settled: a same-size rewrite in place right after a read, within one tick
  // of the file system's clock, is still seen.
  TempDir dir;
  const fs::path file = dir.path() / "appmanifest_730.acf";
  writeFile(file, manifest("Old1"));
  // Default settle time, unlike the zero used in the loop above.
  AppManifests manifests;
  ASSERT_TRUE(manifests.Read(file.string()));
  // "New1" has the same length as "Old1" and is written at once, so it may carry the same
  // modification time as the first write.
  writeFile(file, manifest("New1"));
  auto read = manifests.Read(file.string());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, "New1");
}

// The disk copy lists five versions. ".." and both casings of ModernBackup, the suffix the play
// road gives its backups, cannot be version folders and are dropped. 1.0 and v2 remain, in their
// listed order.
TEST(Catalogue, VersionsWhoseFolderCouldNotExistAreDropped) {
  World w;
  // No catalogue server in these settings: the disk copy is read.
  std::ofstream(w.data / "games_cache.json")
      << R"([{"id":"g","name":"G","appId":"730","depotId":"731","folderName":"G","versions":[)"
      << R"({"id":"1.0","name":"1.0","manifestId":"1"},{"id":"ModernBackup","name":"x","manifestId":"2"},)"
      << R"({"id":"modernbackup","name":"x","manifestId":"3"},{"id":"..","name":"x","manifestId":"4"},)"
      << R"({"id":"v2","name":"v2","manifestId":"5"}]}])";
  // The game must be installed, or it would be left out before its versions were looked at.
  w.installGame("730", "G");
  App& app = w.make();
  auto games = library(app).GetCuratedGames();
  ASSERT_EQ(games.size(), 1u);
  std::vector<std::string> ids;
  for (const auto& v : games[0].versions) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1.0", "v2"}));
}

// Every entry is an installed game, so the catalogue's folderName is the only thing that differs
// between them; only "Good" reaches the page, and AppIdByFolder also finds nothing for "..".
TEST(Catalogue, GamesWhoseFolderNameBreaksTheRuleNeverReachThePage) {
  World w;
  // Installed games all, so only the name decides.
  std::string doc = "[";
  // JSON escapes: a NUL would cut ".." short for every system call, a control character reaches the page.
  const std::vector<std::string> names = {"..", ".", "", "a/b", "C:x", R"(..\u0000)", R"(a\u0001b)", R"(del\u007f)", "Good"};
  // Nine entries with app ids 700 to 708, each installed under its own folder Dir<id>.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string appId = std::to_string(700 + i);
    w.installGame(appId, "Dir" + appId);
    // The doubled braces make fmt emit literal JSON braces, and the comma is left off before the
    // first entry.
    doc += fmt::format(R"({}{{"id":"g{}","name":"G","appId":"{}","depotId":"1","folderName":"{}","versions":[]}})",
                       i ? "," : "", i, appId, names[i]);
  }
  std::ofstream(w.data / "games_cache.json") << doc << "]";
  App& app = w.make();
  std::vector<std::string> shown;
  // Goes through the page-facing call and reads the JSON it returns, so the filter is checked on
  // the road the page uses.
  auto page = w.call("GetCuratedGames");
  ASSERT_TRUE(page);
  for (const auto& g : *page) shown.push_back(g["folderName"].get<std::string>());
  EXPECT_EQ(shown, std::vector<std::string>{"Good"});
  EXPECT_EQ(library(app).AppIdByFolder(".."), "");
}

// Greet inserts the name as given, even when it is empty. A saved username is reported only when
// the credentials carry a token, and Logout removes credentials.bin.
TEST(SmallOperations, TextsAndTheSavedLogin) {
  World w;
  App& app = w.make();
  EXPECT_EQ(Greet("Ann"), "Hello Ann, It's show time!");
  EXPECT_EQ(Greet(""), "Hello , It's show time!");
  EXPECT_EQ(GetOS(), "linux");
  EXPECT_EQ(GetAppVersion(), "v1.1.2");
  EXPECT_EQ(account(app).GetSavedUsername(), "");
  ASSERT_TRUE(steam::SaveCredentials(w.settings.session.credentials, "gabe", ""));
  EXPECT_EQ(account(app).GetSavedUsername(), "");
  ASSERT_TRUE(steam::SaveCredentials(w.settings.session.credentials, "gabe", "token"));
  EXPECT_EQ(account(app).GetSavedUsername(), "gabe");
  account(app).Logout();
  EXPECT_FALSE(fs::exists(w.data / "credentials.bin"));
  account(app).Logout();  // nothing to delete: still fine
  EXPECT_EQ(account(app).GetSavedUsername(), "");
  // Before startup has handed over a shell, the picker returns an empty string.
  EXPECT_EQ(installFolder(app).PromptDirectoryPicker(), "");  // no shell yet
}

// Only the named version folder is removed; its sibling v2 and its game.exe are kept.
TEST(Uninstall, RemovesTheVersionAndRefusesBadNames) {
  World w;
  App& app = w.make();
  const fs::path v1 = w.downloadedVersion("Game", "v1", "one");
  w.downloadedVersion("Game", "v2", "two");
  ASSERT_TRUE(downloads(app).UninstallVersion("Game", "v1"));
  EXPECT_FALSE(fs::exists(v1));
  EXPECT_TRUE(fs::exists(w.installDir() / "Game/v2/game.exe"));
  // A version that has no folder is treated as already uninstalled, so the call succeeds.
  EXPECT_TRUE(downloads(app).UninstallVersion("Game", "never-downloaded"));
  // Each pair breaks the name rules: an empty name, "..", a path through a separator, a drive-like
  // colon, or the reserved ModernBackup in either casing. Every one must fail and leave v2 in
  // place.
  for (const auto& [folder, version] : std::vector<std::pair<std::string, std::string>>{
           {"Game", ""}, {"Game", ".."}, {"..", "Game"}, {"Game", "v2/.."}, {"", "v2"}, {"Game", "C:v2"},
           {"Game", "ModernBackup"}, {"Game", "modernbackup"}}) {
    SCOPED_TRACE(folder + "|" + version);
    EXPECT_FALSE(downloads(app).UninstallVersion(folder, version));
  }
  EXPECT_TRUE(fs::exists(w.installDir() / "Game/v2/game.exe"));
}

// The lock is held per game folder. While the test holds Game's lock, an uninstall or optimize of
// Game on another thread blocks, while work on Other goes ahead at once.
TEST(GameLock, UninstallAndOptimizeWaitWhileTheGameIsBusy) {
  World w;
  App& app = w.make();
  w.downloadedVersion("Game", "v1", "same");
  w.downloadedVersion("Game", "v2", "same");
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which ? "OptimizeStorage" : "UninstallVersion");
    // lockGame returns a holder, and resetting the holder releases the lock.
    auto held = swap(app).lockGame("Game");
    std::atomic<bool> done{false};
    std::thread call([&] {
      if (which) {
        auto r = downloads(app).OptimizeStorage("Game");
        EXPECT_TRUE(r);
        if (r) {
          EXPECT_EQ(*r, "Successfully optimized storage for Game!");
        }
      } else {
        EXPECT_TRUE(downloads(app).UninstallVersion("Game", "v1"));
      }
      done = true;
    });
    // Another game is not held up meanwhile.
    EXPECT_TRUE(downloads(app).UninstallVersion("Other", "v1"));
    // Gives the blocked call 300 ms in which it would have finished had the lock not stopped it.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done);
    if (!which) {
      // While the uninstall is blocked, v1 must still be on disk.
      EXPECT_TRUE(fs::exists(w.installDir() / "Game/v1"));
    }
    // Releasing the lock lets the waiting call go on; join then waits for it to finish.
    held.reset();
    call.join();
    EXPECT_TRUE(done);
  }
  // The uninstall from the first pass has removed v1 by now, while the optimize pass left it
  // alone.
  EXPECT_FALSE(fs::exists(w.installDir() / "Game/v1"));
}

// Two versions share identical game.exe content. After OptimizeStorage both paths have the same
// inode number, so they are hard links to one file.
TEST(Optimize, LinksIdenticalFilesAndRefusesBadNames) {
  World w;
  App& app = w.make();
  w.downloadedVersion("Game", "v1", "identical content");
  w.downloadedVersion("Game", "v2", "identical content");
  auto r = downloads(app).OptimizeStorage("Game");
  ASSERT_TRUE(r);
  struct stat a, b;
  ASSERT_EQ(::stat((w.installDir() / "Game/v1/game.exe").c_str(), &a), 0);
  ASSERT_EQ(::stat((w.installDir() / "Game/v2/game.exe").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // Bad game names are refused here too: ".." and the empty name.
  EXPECT_FALSE(downloads(app).OptimizeStorage(".."));
  EXPECT_FALSE(downloads(app).OptimizeStorage(""));
}

// ---- play road pieces and healing ----

struct PlayWorld : World {
  // Installs app 730 in the folder Game with modern files and a modern save. An empty
  // catalogueHost means no server, so the App reads the catalogue from its disk copy.
  PlayWorld() {
    installGame("730", "Game", "modern");
    writeFile(userdata("730") / "save.dat", "modern save");
    settings.catalogueHost = "";
  }
  // The test game in the catalogue: a disk copy that the App loads (no server configured).
  void catalogue() {
    // A one-game catalogue with the single version v1, given by its id alone.
    writeFile(data / "games_cache.json",
              R"([{"id":"g","name":"Game","appId":"730","depotId":"731","folderName":"Game","versions":[{"id":"v1"}]}])");
  }
};

// LaunchVersion swaps v1's files in and leaves the live save folder empty. RestoreModern brings
// back the modern files and saves, keeps the session's saves in the "_v1" copy, and leaves no
// "_ModernBackup" folder behind.
TEST(PlayRoad, LaunchThenRestorePutsEverythingBack) {
  PlayWorld w;
  w.catalogue();
  App& app = w.make();
  const fs::path v1 = w.downloadedVersion("Game", "v1", "old");
  ASSERT_TRUE(LaunchVersion(swap(app), "Game", "v1", v1.string()));
  EXPECT_EQ(readFile(w.gameInstall("Game") / "game.exe"), "old");
  EXPECT_FALSE(fs::exists(w.userdata("730") / "save.dat"));  // the version's (no) saves are live
  // Stands in for the game writing a save while the version is live.
  writeFile(w.userdata("730") / "save.dat", "old save");

  ASSERT_TRUE(RestoreModern(swap(app), "Game", "v1"));
  EXPECT_EQ(readFile(w.gameInstall("Game") / "game.exe"), "modern");
  EXPECT_EQ(readFile(w.userdata("730") / "save.dat"), "modern save");
  EXPECT_EQ(readFile(w.userdata("730").string() + "_v1/save.dat"), "old save");
  EXPECT_FALSE(fs::exists(w.gameInstall("Game").string() + "_ModernBackup"));

  // Only the version folder under the install folder may be swapped in.
  auto refused = LaunchVersion(swap(app), "Game", "v1", (w.root.path() / "elsewhere").string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("refusing to play ")) << refused.error().text();
  // A version name of ".." is refused as well; the next line confirms the modern game.exe never
  // moved.
  EXPECT_FALSE(LaunchVersion(swap(app), "Game", "..", (w.installDir() / "Game").string()));
  EXPECT_EQ(readFile(w.gameInstall("Game") / "game.exe"), "modern");
}

// Only a complete, unchanged download is played: no ".download_complete", or a ".needs_repair"
// (files a session changed), refuses before anything moves; the page sees such a version as not
// downloaded.
TEST(PlayRoad, IncompleteOrChangedVersionsAreNotPlayed) {
  // Each case breaks v1 in one way and expects a refusal whose text contains the given phrase.
  PlayWorld w;
  w.catalogue();
  App& app = w.make();
  struct Case {
    const char* what;
    bool complete, needsRepair;
    const char* says;
  } cases[] = {
      {"never finished", false, false, "is not completely downloaded"},
      {"changed by a session", true, true, "download it again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path v1 = w.downloadedVersion("Game", "v1", "old");
    // Removing the marker makes the download count as never finished; a ".needs_repair" listing
    // game.exe marks files a session changed.
    if (!c.complete) fs::remove(v1 / ".download_complete");
    if (c.needsRepair) writeFile(v1 / ".needs_repair", "game.exe\n");
    // The same check the page uses, so such a version is shown as not downloaded.
    EXPECT_FALSE(downloads(app).IsVersionDownloaded(v1.string()));
    auto r = LaunchVersion(swap(app), "Game", "v1", v1.string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.says), std::string::npos) << r.error().text();
    EXPECT_EQ(readFile(w.gameInstall("Game") / "game.exe"), "modern");
    // No session marker is written, because the refusal comes before anything moves.
    EXPECT_FALSE(fs::exists(w.data / "active_session.json"));
    // Clears v1 so the next case starts again from a fresh download.
    fs::remove_all(v1);
  }
}

TEST(PlayRoad, ALinkedVersionFolderIsRefusedBeforeTheSaves) {
  PlayWorld w;
  w.catalogue();
  App& app = w.make();
  // The version folder is a link (anyone who could write the game folder may have made it): it is
  // refused before the saves or the game's files are touched.
  const fs::path real = w.downloadedVersion("Game", "real", "old");
  // v1 is a directory symlink to a real, complete version folder.
  fs::create_directory_symlink(real, w.installDir() / "Game/v1");
  auto r = LaunchVersion(swap(app), "Game", "v1", (w.installDir() / "Game/v1").string());
  ASSERT_FALSE(r);
  // The refusal carries the kNotOurs error kind rather than only a message.
  EXPECT_TRUE(r.error().is(base::ErrorKind::kNotOurs)) << r.error().text();
  EXPECT_EQ(readFile(w.gameInstall("Game") / "game.exe"), "modern");
  EXPECT_EQ(readFile(w.userdata("730") / "save.dat"), "modern save");
  // No backup of the modern saves was made, which shows the link was refused before the saves were
  // touched.
  EXPECT_FALSE(fs::exists(w.userdata("730").string() + "_ModernBackup"));
  EXPECT_FALSE(fs::exists(w.data / "active_session.json"));
}

// The swap-in takes the game's lock as a value: another game's lock changes nothing.
TEST(PlayRoad, ASwapInUnderAnotherGamesLockIsRefused) {
  PlayWorld w;
  w.catalogue();
  App& app = w.make();
  const fs::path v1 = w.downloadedVersion("Game", "v1", "old");
  auto other = swap(app).lockGame("Other");
  // Launch takes a lock holder as its first argument. Passing Other's holder for Game must be
  // refused and must leave the files and marker unchanged.
  auto refused = swap(app).Launch(*other, "Game", "v1", v1.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(readFile(w.gameInstall("Game") / "game.exe"), "modern");
  EXPECT_FALSE(fs::exists(w.data / "active_session.json"));
}

// A session cut off after the swap-in: the version's files and saves are live, the modern ones wait
// in their backups, and the marker names the session.
void interruptedSession(PlayWorld& w, const std::string& marker) {
  // Loads the catalogue and makes the App, so a test can later call startup on w.app to heal the
  // session.
  w.catalogue();
  App& app = w.make();
  const fs::path v1 = w.downloadedVersion("Game", "v1", "old");
  // Inside a void helper, ASSERT returns from the helper only, and the caller goes on.
  ASSERT_TRUE(LaunchVersion(swap(app), "Game", "v1", v1.string()));
  writeFile(w.userdata("730") / "save.dat", "old save");
  // Replaces any marker with the case's own text, so each case controls exactly what healing
  // reads.
  writeFile(w.data / "active_session.json", marker);
}

// Only a well-formed marker is healed. It must be a JSON object whose gameFolderName and
// versionName are strings that pass the name rules. The fuller form must also have format 2, a
// valid appId, an array saveFolders naming the game's save folder, and a known step, and
// createdFolders, when present, must be an array of folders above the save folders. A rejected
// marker is kept unchanged and only warned about.
TEST(Healing, OnlyAValidMarkerIsActedOn) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{}", false},
      {"null", false},
      {"not json", false},
      {"[]", false},
      {R"({"gameFolderName":5,"versionName":"v1"})", false},
      {R"({"gameFolderName":"Game","versionName":["v1"]})", false},
      {R"({"gameFolderName":"..","versionName":"v1"})", false},
      {R"({"gameFolderName":"Game","versionName":"a/b"})", false},
      {R"({"gameFolderName":"Game"})", false},
      {R"({"gameFolderName":"Game","versionName":"v1"})", true},
      {R"({"versionName":"v1","extra":1,"gameFolderName":"Game"})", true},
      // The marker of this version: what healing needs, all of it checked.
      {R"({"format":2,"appId":"730","gameFolderName":"Game","versionName":"v1","saveFolders":["@"],"step":"running"})", true},
      {R"({"format":2,"appId":"730","gameFolderName":"Game","versionName":"v1","saveFolders":["rel/x"],"step":"running"})", false},
      {R"({"format":2,"appId":"730","gameFolderName":"Game","versionName":"v1","saveFolders":["/"],"step":"running"})", false},
      {R"({"format":2,"appId":"730","gameFolderName":"Game","versionName":"v1","saveFolders":"@","step":"running"})", false},
      {R"({"format":2,"appId":"7/30","gameFolderName":"Game","versionName":"v1","saveFolders":["@"],"step":"running"})", false},
      {R"({"format":2,"appId":"730","gameFolderName":"Game","versionName":"v1","saveFolders":["@"],"step":"bogus"})", false},
      {R"({"format":3,"appId":"730","gameFolderName":"Game","versionName":"v1","saveFolders":["@"],"step":"running"})", false},
      {R"({"format":2,"appId":"730","gameFolderName":"..","versionName":"v1","saveFolders":["@"],"step":"running"})", false},
      // Folders the session made above its save folders ("%": the save folder's parent), and only those.
      {R"({"format":2,"appId":"730","gameFolderName":"Game","versionName":"v1","saveFolders":["@"],"createdFolders":["%"],"step":"running"})", true},
      {R"({"format":2,"appId":"730","gameFolderName":"Game","versionName":"v1","saveFolders":["@"],"createdFolders":"%","step":"running"})", false},
      {R"({"format":2,"appId":"730","gameFolderName":"Game","versionName":"v1","saveFolders":["@"],"createdFolders":["/var/lib/x"],"step":"running"})", false},
      {R"({"format":2,"appId":"730","gameFolderName":"Game","versionName":"v1","saveFolders":["@"],"createdFolders":["@"],"step":"running"})", false},
  };
  for (auto [marker, heals] : cases) {
    SCOPED_TRACE(marker);
    PlayWorld w;
    // Every "@" becomes this world's save folder, since that path depends on the temporary root.
    for (auto at = marker.find('@'); at != std::string::npos; at = marker.find('@')) marker.replace(at, 1, w.userdata("730").string());
    // The first "%" becomes the save folder's parent, as the createdFolders cases need.
    if (auto at = marker.find('%'); at != std::string::npos) marker.replace(at, 1, w.userdata("730").parent_path().string());
    interruptedSession(w, marker);
    // startup is where healing runs.
    w.app->startup(w.shell);
    EXPECT_EQ(fs::exists(w.data / "active_session.json"), !heals);
    if (heals) {
      EXPECT_NE(w.printed.text().find("Healing orphaned session for Game v1...\n"), std::string::npos);
      EXPECT_EQ(readFile(w.gameInstall("Game") / "game.exe"), "modern");
      EXPECT_EQ(readFile(w.userdata("730") / "save.dat"), "modern save");
      EXPECT_EQ(readFile(w.userdata("730").string() + "_v1/save.dat"), "old save");
    } else {
      // A rejected marker is left byte for byte as it was written.
      EXPECT_EQ(readFile(w.data / "active_session.json"), marker);
      EXPECT_EQ(readFile(w.gameInstall("Game") / "game.exe"), "old");
      EXPECT_EQ(w.printed.text().find("Healing"), std::string::npos);
      EXPECT_NE(w.printed.text().find("Warning: ignoring the session marker "), std::string::npos) << w.printed.text();
    }
  }
}

// A process working in a folder; killed when the test ends, however it ends.
class ChildIn {
 public:
  // Runs "sleep 300" with dir as its working directory, so a scan of the processes inside dir
  // finds it. The pid stays 0 when the start fails.
  explicit ChildIn(const fs::path& dir) {
    utils::Command sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"300"};
    sleeper.dir = dir.string();
    auto pid = utils::Start(sleeper);
    EXPECT_TRUE(pid) << pid.error().text();
    if (pid) pid_ = *pid;
  }
  ~ChildIn() { end(); }
  bool started() const { return pid_ > 0; }
  // SIGKILL cannot be ignored. Setting the pid to 0 makes a second call, or the destructor after
  // an explicit end, do nothing.
  void end() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    pid_ = 0;
  }

 private:
  int pid_ = 0;
};

TEST(Healing, WaitsWhileAProcessRunsInsideTheGameFolder) {
  PlayWorld w;
  interruptedSession(w, R"({"gameFolderName":"Game","versionName":"v1"})");
  ChildIn game(w.gameInstall("Game"));
  ASSERT_TRUE(game.started());
  // Waits until the process scan sees the child, so startup cannot run before the child has
  // started.
  ASSERT_TRUE(eventually([&] {
    return !utils::ProcessesInside({{w.gameInstall("Game").string()}, std::nullopt}).value_or(std::vector<int>{}).empty();
  }));

  // startup runs on its own thread, because it blocks while a process is inside the game folder.
  auto started = std::async(std::launch::async, [&] { w.app->startup(w.shell); });
  ASSERT_TRUE(eventually([&] { return w.printed.text().find("Waiting for Game") != std::string::npos; }));
  // After 300 ms startup is still waiting, and neither the marker nor the version's files have
  // changed.
  EXPECT_EQ(started.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(w.data / "active_session.json"));
  EXPECT_EQ(readFile(w.gameInstall("Game") / "game.exe"), "old");

  game.end();
  // Once the child is killed, healing must finish within 60 s and restore the modern files and
  // save.
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(fs::exists(w.data / "active_session.json"));
  EXPECT_EQ(readFile(w.gameInstall("Game") / "game.exe"), "modern");
  EXPECT_EQ(readFile(w.userdata("730") / "save.dat"), "modern save");
}

TEST(Healing, TheAppsEndStopsAWaitingHealingAndKeepsTheMarker) {
  PlayWorld w;
  interruptedSession(w, R"({"gameFolderName":"Game","versionName":"v1"})");
  ChildIn game(w.gameInstall("Game"));
  ASSERT_TRUE(game.started());
  auto started = std::async(std::launch::async, [&] { w.app->startup(w.shell); });
  ASSERT_TRUE(eventually([&] { return w.printed.text().find("Waiting for Game") != std::string::npos; }));
  // Destroying the App while startup waits ends the wait. startup then returns without healing, so
  // the marker and the version's files stay.
  w.app.reset();  // waits for startup to return
  EXPECT_EQ(started.wait_for(60s), std::future_status::ready);
  game.end();
  EXPECT_TRUE(fs::exists(w.data / "active_session.json"));
  EXPECT_EQ(readFile(w.gameInstall("Game") / "game.exe"), "old");
}

// Builds a fake process tree in which each pid folder holds cwd and exe links. Only a process
// whose cwd or exe lies inside the game folder must match: namesakes such as GameTwo or
// Game_ModernBackup must not.
TEST(Healing, ProcessScanMatchesTheFolderNotItsNamesakes) {
  TempDir t;
  const fs::path proc = t.path() / "proc";
  auto fakeProcess = [&](const std::string& pid, const std::string& cwd, const std::string& exe) {
    fs::create_directories(proc / pid);
    fs::create_symlink(cwd, proc / pid / "cwd");
    fs::create_symlink(exe, proc / pid / "exe");
  };
  const fs::path game = t.path() / "common" / "Game";
  fs::create_directories(game);
  // 100 works inside the game folder. 101's exe is inside it and carries the " (deleted)" suffix
  // the kernel adds to removed files.
  fakeProcess("100", game / "bin", "/usr/bin/wine");
  fakeProcess("101", "/home", (game / "game.exe").string() + " (deleted)");
  fakeProcess("102", t.path() / "common" / "GameTwo", "/usr/bin/x");
  fakeProcess("103", "/", game.string() + "_ModernBackup/game.exe");
  fs::create_directories(proc / "self");
  auto inside = [&](const std::string& folder) {
    // Scans the fake tree instead of the system's process folder.
    return utils::ProcessesInside({{folder}, std::nullopt}, proc).value_or(std::vector<int>{});
  };
  // The folder is matched the same way with or without a trailing slash, and the folder "self",
  // which has no links, never appears.
  EXPECT_EQ(inside(game.string()), (std::vector<int>{100, 101}));
  EXPECT_EQ(inside(game.string() + "/"), (std::vector<int>{100, 101}));
}

// startup removes the previous executable and update leftovers, hands its shell to the picker, and
// starts the update task. Destroying the App stops that task.
TEST(Startup, HandsOverTheContextRemovesTheOldExecutableAndStartsTheUpdateTask) {
  struct Update : UpdateTask {
    std::atomic<int> runs{0};
    std::atomic<bool> stopped{false};
    // Counts each run, then polls the stop token every 5 ms until the App asks it to stop.
    void Run(const AddedParts&, std::stop_token stop) override {
      ++runs;
      while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
      stopped = true;
    }
  };
  auto update = std::make_shared<Update>();
  World w;
  writeFile(w.settings.executablePath, "new");
  writeFile(w.settings.executablePath + ".old", "previous");
  // What an update download killed part-way left; a link of that form and other names stay.
  writeFile(w.settings.executablePath + ".update.a1B2c3", "half a download");
  writeFile(w.root.path() / "elsewhere.txt", "keep");
  // A symlink that takes a leftover's name is kept, and so is the file it points to.
  fs::create_symlink(w.root.path() / "elsewhere.txt", w.settings.executablePath + ".update.zzzzzz");
  writeFile(w.settings.executablePath + ".update.notes", "not ours");
  AppServices services;
  services.updater = update;
  services.print = w.printed.printer();
  // NewApp is given these services instead of make, so the test controls the updater and the
  // printer.
  w.app = NewApp(w.settings, services);
  // The picker's answer is queued before startup, which hands the shell over.
  w.shell->answerPicker("/chosen");
  // startup removes ".old" and the regular-file update leftover, and keeps the link, the
  // ".update.notes" file and the executable itself.
  w.app->startup(w.shell);
  EXPECT_FALSE(fs::exists(w.settings.executablePath + ".old"));
  EXPECT_FALSE(fs::exists(w.settings.executablePath + ".update.a1B2c3"));
  EXPECT_TRUE(fs::is_symlink(w.settings.executablePath + ".update.zzzzzz"));
  EXPECT_EQ(readFile(w.root.path() / "elsewhere.txt"), "keep");
  EXPECT_TRUE(fs::exists(w.settings.executablePath + ".update.notes"));
  EXPECT_TRUE(fs::exists(w.settings.executablePath));
  EXPECT_EQ(installFolder(*w.app).PromptDirectoryPicker(), "/chosen");
  EXPECT_EQ(w.shell->pickerTitles(), std::vector<std::string>{"Select New Install Directory"});
  // The update task runs exactly once after startup.
  ASSERT_TRUE(eventually([&] { return update->runs == 1; }));
  // stopped is already true once reset returns, so destroying the App waits for Run to end.
  w.app.reset();
  EXPECT_TRUE(update->stopped);
}

// ---- save folders ----

TEST(SaveFolders, ListOpenAndDeleteAVersionsCopies) {
  PlayWorld w;
  w.catalogue();
  App& app = w.make();
  const std::string base = w.userdata("730").string();
  // Save paths come from the catalogue's app id, here the world's userdata folder for 730, and a
  // game missing from the catalogue has none.
  EXPECT_EQ(saveFolders(app).GetGameSavePaths("Game"), std::vector<std::string>{base});
  EXPECT_TRUE(saveFolders(app).GetGameSavePaths("NotInCatalogue").empty());

  // The index must fall within the list of save paths: with one path only 0 is valid, and both 1
  // and -1 are refused.
  EXPECT_EQ(saveFolders(app).OpenSaveDirectory("Game", "v1", 1).error().text(), "invalid save path index");
  EXPECT_EQ(saveFolders(app).OpenSaveDirectory("Game", "v1", -1).error().text(), "invalid save path index");
  EXPECT_EQ(saveFolders(app).OpenSaveDirectory("NotInCatalogue", "v1", 0).error().text(), "no save paths known for this game");
  EXPECT_FALSE(saveFolders(app).OpenSaveDirectory("Game", "../v1", 0));
  EXPECT_TRUE(w.opener->opened().empty());
  // A version never played: its copy is made empty and opened.
  ASSERT_TRUE(saveFolders(app).OpenSaveDirectory("Game", "v1", 0));
  // A version's copy is the save path with "_" and the version name appended.
  EXPECT_EQ(w.opener->opened(), std::vector<std::string>{base + "_v1"});
  EXPECT_TRUE(fs::is_directory(base + "_v1"));

  writeFile(base + "_v1/save.dat", "v1 save");
  writeFile(base + "_ModernBackup/save.dat", "backup");
  // Deleting saves for a version that has no copy succeeds.
  EXPECT_TRUE(saveFolders(app).DeleteSaves("Game", "v2"));  // no copies: fine
  ASSERT_TRUE(saveFolders(app).DeleteSaves("Game", "v1"));
  EXPECT_FALSE(fs::exists(base + "_v1"));
  EXPECT_EQ(readFile(w.userdata("730") / "save.dat"), "modern save");
  EXPECT_TRUE(fs::exists(base + "_ModernBackup/save.dat"));
  EXPECT_EQ(saveFolders(app).DeleteSaves("NotInCatalogue", "v1").error().text(), "no save paths known for this game");
  // A name that breaks the rule is refused in the rule's own words, before any save folder is looked up.
  EXPECT_EQ(saveFolders(app).DeleteSaves("..", "v1").error().text(), game::checkName("..").error().text());
  EXPECT_EQ(saveFolders(app).DeleteSaves("Game", "../v1").error().text(), game::checkVersionName("../v1").error().text());
  EXPECT_EQ(saveFolders(app).DeleteSaves("Game", "v1/..").error().text(), game::checkVersionName("v1/..").error().text());

  // Failures are reported: a copy that cannot be removed, a folder that cannot be made.
  writeFile(base + "_v4/save.dat", "v4 save");
  {
    // Returns EIO for each rename whose path lacks "_v4" and 0 otherwise, until the hook leaves
    // scope. The failed delete names the copy in its error, and the copy survives.
    game::ScopedFsHook hold([&](game::FsOp op, const std::string& path) {
      return op == game::FsOp::Rename && path.find("_v4") == std::string::npos ? EIO : 0;
    });
    auto held = saveFolders(app).DeleteSaves("Game", "v4");
    ASSERT_FALSE(held);
    EXPECT_NE(held.error().text().find(base + "_v4"), std::string::npos) << held.error().text();
  }
  EXPECT_EQ(readFile(base + "_v4/save.dat"), "v4 save");
  // A file sitting where the copy's folder should go makes folder creation fail.
  writeFile(base + "_v5", "a file where the folder goes");
  auto notMade = saveFolders(app).OpenSaveDirectory("Game", "v5", 0);
  ASSERT_FALSE(notMade);
  EXPECT_TRUE(notMade.error().text().starts_with("failed to create " + base + "_v5")) << notMade.error().text();

  writeFile(base + "_v3/save.dat", "v3 save");
  // ResetSaveData removes the version's copy, and an empty version name is refused.
  ASSERT_TRUE(saveFolders(app).ResetSaveData("Game", "v3"));
  EXPECT_FALSE(fs::exists(base + "_v3"));
  EXPECT_FALSE(saveFolders(app).ResetSaveData("Game", ""));
}

}  // namespace
}  // namespace app
