// What Steam does around a session, as the page and the play session see it.

#include <gtest/gtest.h>

#include <thread>

#include "app/play_fixture_testing.h"
#include "testing/support/patience.h"

namespace app::testing {
namespace {

// The app manifest path is <steam>/steamapps/appmanifest_<appid>.acf.
fs::path appManifest(const PlayWorld& w) { return w.steam / "steamapps" / (std::string("appmanifest_") + kAppId + ".acf"); }

// Each call replaces the whole manifest with an AppState that holds only appid and StateFlags.
void setStateFlags(const PlayWorld& w, const std::string& flags) {
  writeFile(appManifest(w), std::string("\"AppState\"\n{\n\t\"appid\"\t\t\"") + kAppId + "\"\n\t\"StateFlags\"\t\t\"" +
                                flags + "\"\n}\n");
}

TEST(SteamAround, APendingUpdateRefusesTheSessionAndTouchesNothing) {
  // The two cases set up a pending update in different ways: a StateFlags value in the manifest,
  // or a folder for the app under steamapps/downloading.
  for (const char* how : {"state-flags", "downloading"}) {
    SCOPED_TRACE(how);
    PlayWorld w;
    w.versionScript("exit 0\n");
    if (std::string(how) == "state-flags") {
      setStateFlags(w, "6");
    } else {
      fs::create_directories(w.steam / "steamapps/downloading" / kAppId);
    }
    // The snapshots are taken before makePlay, so the comparisons below also cover anything the
    // refused play might have touched.
    const auto steamBefore = snapshot(w.steam);
    const auto versionBefore = snapshot(w.version());
    w.makePlay();
    auto state = w.call("GetSteamAppState", Json::array({kGame}));
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ((*state)["updatePending"], true);
    auto r = w.play();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kBusy);
    EXPECT_NE(r.error().text().find("Let Steam finish the update"), std::string::npos) << r.error().text();
    EXPECT_EQ(snapshot(w.steam), steamBefore);
    EXPECT_EQ(snapshot(w.version()), versionBefore);
    // No marker and no save history: the refusal came before any swap or backup began.
    EXPECT_FALSE(fs::exists(w.marker()));
    EXPECT_FALSE(fs::exists(w.data / "save_history"));
  }
}

TEST(SteamAround, AnUpdateStartedDuringTheSessionIsNoticed) {
  PlayWorld w;
  setStateFlags(w, "4");
  // The session is joined only after the test writes go, the file holdGame returned. Until then
  // the game stays running while the flags change.
  const fs::path go = w.holdGame();
  w.options.timings.gameStartLimit = 60s;
  w.makePlay();
  base::Result<Json> played = Json();
  std::thread session([&] { played = w.play(); });
  ASSERT_TRUE(eventually([&] {
    auto s = w.call("GetPlaySession");
    return s && !s->is_null() && (*s)["state"] == "running";
  }));
  // The flags change while the session runs. The session must report steamUpdating, yet it still
  // ends successfully.
  setStateFlags(w, "1030");
  const bool noticed = eventually([&] {
    auto s = w.call("GetPlaySession");
    return s && !s->is_null() && (*s)["steamUpdating"] == true;
  });
  writeFile(go, "");
  session.join();
  EXPECT_TRUE(noticed);
  ASSERT_TRUE(played) << played.error().text();
}

TEST(SteamAround, LaunchOptionsAndCloudSignsAreShownBeforeTheSession) {
  PlayWorld w;
  writeFile(w.steam / "userdata/777/config/localconfig.vdf",
            std::string("\"UserLocalConfigStore\"\n{\n\"Software\"\n{\n\"Valve\"\n{\n\"Steam\"\n{\n\"apps\"\n{\n\"") + kAppId +
                "\"\n{\n\"LaunchOptions\"\t\"savetool restore -- %command%\"\n}\n}\n}\n}\n}\n}\n");
  // A remotecache.vdf in the save folder is one of the on-disk cloud signs.
  writeFile(w.saves() / "remotecache.vdf", "\"585420\"\n{\n}\n");
  w.makePlay();
  auto state = w.call("GetSteamAppState", Json::array({kGame}));
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ((*state)["updatePending"], false);
  EXPECT_EQ((*state)["launchOptions"],
            Json::parse(R"([{"account":"777","options":"savetool restore -- %command%","wrapsGame":true}])"));
  EXPECT_EQ((*state)["cloud"]["uses"], true);
  EXPECT_EQ((*state)["cloud"]["dontAsk"], false);
  // The choice makes a round trip: true turns dontAsk on, and false brings back the default of
  // false.
  ASSERT_TRUE(w.call("SetCloudWarningChoice", Json::array({kGame, true})));
  EXPECT_EQ((*w.call("GetSteamAppState", Json::array({kGame})))["cloud"]["dontAsk"], true);
  ASSERT_TRUE(w.call("SetCloudWarningChoice", Json::array({kGame, false})));
  EXPECT_EQ((*w.call("GetSteamAppState", Json::array({kGame})))["cloud"]["dontAsk"], false);
}

}  // namespace
}  // namespace app::testing
