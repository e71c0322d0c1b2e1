// The save history around play sessions, through the operation table.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/play_fixture_testing.h"
#include "testing/http/fake_https_server.h"
#include "testing/support/patience.h"
#include "testing/tls/test_pki.h"

namespace app::testing {
namespace {

TEST(SaveHistoryOps, SessionsKeepSnapshotsAndARestoreBringsTheModernSavesBack) {
  PlayWorld w;
  w.versionScript("echo played > '" + (w.saves() / "remote" / "new.sav").string() + "'\nsleep 0.2\n");
  const auto modern = snapshot(w.saves());
  w.makePlay();
  auto played = w.play();
  ASSERT_TRUE(played) << played.error().text() << w.printed.text();

  auto list = w.call("GetSaveHistory", Json::array({kGame}));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u) << list->dump();
  const Json& after = (*list)[0];
  const Json& before = (*list)[1];
  EXPECT_EQ(after["owner"], "version");
  EXPECT_EQ(after["version"], kVersion);
  EXPECT_EQ(after["folders"][0]["path"], w.versionSaves().string());
  EXPECT_EQ(before["owner"], "modern");
  EXPECT_EQ(before["reason"], "before-session");
  EXPECT_EQ(before["bytes"], std::string("modern save 1modern settings").size());

  // Steam brings the version's saves down over the modern ones after the session.
  fs::remove_all(w.saves());
  writeFile(w.saves() / "remote" / "slot1.sav", "version save 1");
  writeFile(w.saves() / "remote" / "new.sav", "played\n");
  const auto overwritten = snapshot(w.saves());

  auto restored = w.call("RestoreSaveHistory", Json::array({kGame, before["id"]}));
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(snapshot(w.saves()), modern);
  // What the restore replaced is the newest snapshot now, and can itself come back.
  list = w.call("GetSaveHistory", Json::array({kGame}));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["reason"], "before-restore");
  ASSERT_TRUE(w.call("RestoreSaveHistory", Json::array({kGame, (*list)[0]["id"]})));
  EXPECT_EQ(snapshot(w.saves()), overwritten);
}

TEST(SaveHistoryOps, RestoreIsRefusedDuringASession) {
  PlayWorld w;
  const fs::path go = w.holdGame();
  w.options.timings.gameStartLimit = 60s;
  const auto modern = snapshot(w.saves());
  w.makePlay();
  // A snapshot to ask for: the one the session takes before it starts.
  base::Result<Json> played = Json();
  std::thread session([&] { played = w.play(); });
  ASSERT_TRUE(eventually([&] {
    auto state = w.call("GetPlaySession");
    return state && !state->is_null() && (*state)["state"] == "running";
  }));
  auto list = w.call("GetSaveHistory", Json::array({kGame}));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  auto refused = w.call("RestoreSaveHistory", Json::array({kGame, (*list)[0]["id"]}));
  writeFile(go, "");
  session.join();
  ASSERT_TRUE(played) << played.error().text();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::kBusy) << refused.error().text();
  // The session's own restore was not disturbed.
  EXPECT_EQ(snapshot(w.saves()), modern);
}

// The command line starts the program for each command: a restore asked at once must wait for the
// save-path manifest, which names the folder the snapshot goes back to.
TEST(SaveHistoryOps, ARestoreRightAfterTheStartWaitsForTheSaveManifest) {
  PlayWorld w;
  HomeGuard home(w.home());
  const fs::path saves = w.unstartedSaves();
  writeFile(saves / "slot1.sav", "modern");
  w.versionScript("sleep 0.2\n");
  w.makePlay();
  auto played = w.play();
  ASSERT_TRUE(played) << played.error().text() << w.printed.text();
  auto list = w.call("GetSaveHistory", Json::array({kGame}));
  ASSERT_TRUE(list) << list.error().text();
  std::string id;
  for (const auto& s : *list) {
    if (s["owner"] == "modern" && s["reason"] == "before-session") id = s["id"];
  }
  ASSERT_FALSE(id.empty()) << list->dump();
  w.app.reset();
  writeFile(saves / "slot1.sav", "brought down by the cloud");

  // The next start finds no manifest on disk and fetches it from a server that answers late.
  const std::string manifest = readFile(w.data / "manifest.yaml");
  fs::remove(w.data / "manifest.yaml");
  kvtest::FakeHttpsServer server;
  std::atomic<bool> answer{false};
  server.Handle("GET", "/manifest.yaml", [&](const httplib::Request&, httplib::Response& res) {
    while (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.set_content(manifest, "application/yaml");
  });
  w.settings.resolver.manifestUrl = server.url("/manifest.yaml");
  w.settings.resolver.http.caFile = kvtest::testPki().caCertFile;
  AppServices services;
  services.opener = w.opener;
  services.print = w.printed.printer();
  addPlayServices(services, w.options);
  w.app = NewApp(w.settings, services);
  std::thread late([&] {
    (void)kvtest::eventually([&] { return server.requestCount() > 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    answer = true;
  });
  auto restored = w.call("RestoreSaveHistory", Json::array({kGame, id}));
  answer = true;
  late.join();
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ(readFile(saves / "slot1.sav"), "modern");
}

}  // namespace
}  // namespace app::testing
