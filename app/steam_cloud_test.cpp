// A session of an old version launched through a stand-in Steam that synchronises the game's saves
// with its cloud, and a later launch of the modern game through it: whatever the cloud brings down
// over the modern saves, they come back byte for byte from the save history. The player was told
// beforehand that the game uses Steam Cloud, and the restore started only after the exit upload.

#include <gtest/gtest.h>

#include "app/play_fixture_testing.h"
#include "testing/steam/stand_in_steam.h"
#include "testing/support/path_guard.h"

namespace app::testing {
namespace {

TEST(SteamCloud, ModernSavesOverwrittenByTheCloudComeBackFromTheSaveHistory) {
  PlayWorld w;
  writeFile(w.version() / exeName(), std::string("MZ\x90\x00 windows game", 18));
  // Steam Cloud's record of the game's files, in the account's folder of the app.
  writeFile(w.saves() / "remotecache.vdf", "\"585420\"\n{\n}\n");
  const fs::path cloud = w.root.path() / "cloud";
  // The cloud holds the modern saves, as last uploaded (older than the files on disk).
  fs::create_directories(cloud);
  fs::copy(w.saves(), cloud, fs::copy_options::recursive);
  for (auto& e : fs::recursive_directory_iterator(cloud)) {
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(24));
  }
  const fs::path game = w.root.path() / "game.sh";
  writeFile(game, "#!/bin/sh\nprintf 'played by 2.4' > '" + (w.saves() / "remote" / "slot1.sav").string() + "'\nsleep 0.6\n", true);
  kvtest::StandInSteam steam;
  steam.binDir = w.root.path() / "steambin";
  steam.steamDir = w.steam;
  steam.install = w.install();
  steam.game = game;
  steam.logDir = w.root.path() / "steamlog";
  steam.clouds = {{cloud, w.saves()}};
  steam.uploadDelaySeconds = 0.3;
  steam.uploadSeconds = 0.5;
  steam.write();
  kvtest::PathGuard path(steam.binDir.string() + ":/usr/bin:/bin");

  w.options.timings.quietPeriod = 100ms;
  w.options.timings.quietLimit = 20s;
  bool uploadedAtRestore = false;
  w.options.onStep = [&](PlayStep s) {
    if (s == PlayStep::kQuiet) uploadedAtRestore = fs::exists(steam.logDir / "upload-done");
  };
  const auto modern = snapshot(w.saves());
  w.makePlay();
  auto told = w.call("GetSteamAppState", Json::array({kGame}));
  ASSERT_TRUE(told) << told.error().text();
  EXPECT_EQ((*told)["cloud"]["uses"], true);

  auto played = w.play();
  ASSERT_TRUE(played) << played.error().text() << w.printed.text();
  EXPECT_TRUE(fs::exists(steam.logDir / "game-done"));
  EXPECT_TRUE(uploadedAtRestore) << "the restore began before Steam's exit upload had finished";
  EXPECT_EQ(snapshot(w.saves()), modern);
  // The old version's save reached the cloud.
  EXPECT_EQ(readFile(cloud / "remote" / "slot1.sav"), "played by 2.4");

  // The modern game launched through Steam later: the cloud brings the old version's save down.
  writeFile(game, "#!/bin/sh\nexit 0\n", true);
  fs::remove(steam.logDir / "upload-done");
  ASSERT_EQ(std::system((steam.binDir / "steam").string().append(" -applaunch 585420").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(steam.logDir / "upload-done"); }));
  ASSERT_EQ(readFile(w.saves() / "remote" / "slot1.sav"), "played by 2.4");

  auto history = w.call("GetSaveHistory", Json::array({kGame}));
  ASSERT_TRUE(history);
  Json before;
  for (const auto& s : *history) {
    if (s["reason"] == "before-session") before = s;
  }
  ASSERT_FALSE(before.is_null()) << history->dump();
  ASSERT_TRUE(w.call("RestoreSaveHistory", Json::array({kGame, before["id"]})));
  EXPECT_EQ(snapshot(w.saves()), modern);
}

// A game whose only saves are in a folder that Steam's product information names for Auto-Cloud
// (no manifest entry, no userdata folder). Launched through the stand-in Steam, which brings the
// cloud's modern saves down into that folder and uploads it after the exit: the version plays on
// its own saves, keeps what it wrote, and the modern saves come back byte for byte.
TEST(SteamCloud, AFolderOnlyTheCloudNamesIsIsolatedAndComesBackExactly) {
  PlayWorld w;
  fs::remove_all(w.saves());
  fs::remove_all(w.versionSaves());
  w.addCloudSaveFolder();
  writeFile(w.cloudVersionSaves() / "Saves" / "slot1.sav", "version cloud save 1");
  writeFile(w.version() / exeName(), std::string("MZ\x90\x00 windows game", 18));
  const fs::path cloud = w.root.path() / "cloud";
  fs::create_directories(cloud);
  fs::copy(w.cloudSaves() / "Saves", cloud, fs::copy_options::recursive);
  for (auto& e : fs::recursive_directory_iterator(cloud)) {
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(24));
  }
  const fs::path live = w.cloudSaves() / "Saves";
  const fs::path game = w.root.path() / "game.sh";
  writeFile(game, "#!/bin/sh\ncat '" + (live / "slot1.sav").string() + "' > '" + (w.root.path() / "seen").string() +
                      "'\nprintf 'played by 2.4' > '" + (live / "slot1.sav").string() + "'\nsleep 0.3\n", true);
  kvtest::StandInSteam steam;
  steam.binDir = w.root.path() / "steambin";
  steam.steamDir = w.steam;
  steam.install = w.install();
  steam.game = game;
  steam.logDir = w.root.path() / "steamlog";
  steam.clouds = {{cloud, live}};
  steam.write();
  kvtest::PathGuard path(steam.binDir.string() + ":/usr/bin:/bin");
  w.options.timings.quietPeriod = 100ms;
  w.options.timings.quietLimit = 20s;

  const auto modern = snapshot(w.cloudSaves());
  w.makePlay();
  auto listed = w.call("GetGameSavePaths", Json::array({kGame}));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, Json::array({w.cloudSaves().string()}));

  auto played = w.play();
  ASSERT_TRUE(played) << played.error().text() << w.printed.text();
  ASSERT_TRUE(fs::exists(steam.logDir / "game-done"));
  // The game saw its own saves, not the modern ones.
  EXPECT_EQ(readFile(w.root.path() / "seen"), "version cloud save 1");
  EXPECT_EQ(snapshot(w.cloudSaves()), modern);
  EXPECT_FALSE(fs::exists(w.cloudSaves().string() + "_ModernBackup"));
  EXPECT_EQ(readFile(w.cloudVersionSaves() / "Saves" / "slot1.sav"), "played by 2.4");
  EXPECT_FALSE(fs::exists(w.marker()));
}

}  // namespace
}  // namespace app::testing
