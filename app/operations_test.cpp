// The page's operations driven by name through the table, against the loopback fakes: Web API, CM,
// content server and catalogue server.

#include "app/operations.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>

#include <fmt/core.h>

#include "app/app_harness_testing.h"
#include "app/content_fakes_testing.h"
#include "app/signin_fakes_testing.h"
#include "app/version_request.h"
#include "steammessages_clientserver_login.pb.h"
#include "testing/cm/fake_cm.h"
#include "testing/content/content_jobs_script.h"
#include "testing/content/fake_content_server.h"
#include "testing/frames/frames.h"
#include "testing/http/fake_auth_service.h"
#include "testing/tls/test_pki.h"

namespace app {
namespace {

using namespace app::testing;

constexpr const char* kCatalogue =
    R"([{"id":"game","name":"Two Depot Game","appId":"730","depotId":"11","additionalDepotIds":["22"],)"
    R"("folderName":"Game","imageUrl":"https://img.test/game.jpg","versions":[)"
    R"({"id":"v1","name":"First","description":"First","changelog":"","manifestId":"111","additionalManifestIds":["222"]},)"
    R"({"id":"bad/one","name":"Refused","manifestId":"1"}]},)"
    R"({"id":"other","name":"Not Installed","appId":"999","folderName":"Other","versions":[]}])";

// Returns the two depots the catalogue's "game" entry names: the shared small depot and depot 22,
// whose manifest 222 matches the catalogue's additionalManifestIds, so one download of v1 needs
// both.
std::vector<kvtest::ContentFixture> depots() {
  kvtest::ContentFixture b;
  b.depotId = 22;
  b.manifestId = 222;
  b.requestCode = 2222;
  b.chunkSize = 4096;
  b.key = std::vector<std::uint8_t>(32, 0x22);
  b.filenamesEncrypted = true;
  // The backslash name must come out as "data/level1.pak" on disk, as the first test reads it
  // back; its 5000 bytes exceed the 4096-byte chunk size, so the file spans two chunks.
  b.files = {{"data\\level1.pak", std::string(5000, 'y'), 1, false}};
  return {smallDepot(), b};
}

// Adds an HTTPS catalogue server to the content fakes, so both the list of games and the depots
// come from loopback servers.
struct Fakes : ContentFakes {
  Fakes() : ContentFakes(depots()) {
    // The handler is registered in the body because the catalogue member is constructed only after
    // the base.
    catalogue.Handle("GET", "/kavrimonde/games.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kCatalogue, "application/json");
    });
  }
  // The base wiring must run first; the catalogue host and the CA file are then laid over the same
  // settings.
  void wire(AppSettings& s) const {
    ContentFakes::wire(s);
    s.catalogueHost = "127.0.0.1:" + std::to_string(catalogue.port());
    // The catalogue server's certificate comes from the test PKI, so the client is pointed at that
    // CA to accept the loopback HTTPS connection.
    s.http.caFile = kvtest::testPki().caCertFile;
  }

  kvtest::FakeHttpsServer catalogue;
};

// Wraps the positional arguments as one JSON array, the only shape Call accepts; a bare object is
// refused with "arguments must be an array".
Json args(std::initializer_list<Json> list) { return Json(list); }

// The fakes wired in, app 730 installed in "Game", the program started and signed in.
::testing::AssertionResult startSignedIn(const Fakes& fakes, World& w) {
  // Wiring must precede make(), since the App reads its settings when it is built.
  fakes.wire(w.settings);
  w.installGame("730", "Game");
  w.make().startup(w.shell);
  // The call only starts the sign-in and answers null; success is known only from the
  // "steam-logged-in" event awaited next.
  if (auto r = w.call("ConnectToSteam", args({"gabe", "hunter2", "", ""})); !r) {
    return ::testing::AssertionFailure() << "ConnectToSteam: " << r.error().text();
  }
  if (!w.shell->waitFor("steam-logged-in")) return ::testing::AssertionFailure() << "no steam-logged-in event";
  return ::testing::AssertionSuccess();
}

// Runs every registered operation once, in an order where each step leaves the state the next one
// needs: signed in before downloading, downloaded before verifying, launched before restoring.
TEST(Operations, EveryOperationByNameAgainstTheFakes) {
  Fakes fakes;
  World w;
  fakes.wire(w.settings);
  w.installGame("730", "Game");
  writeFile(w.userdata("730") / "save.dat", "modern save");
  App& app = w.make();
  app.startup(w.shell);

  // Compared as sets, so registration order does not matter; a newly registered operation fails
  // here until it is listed, and fails the refusal test until it has a case there.
  const auto listed = app.operations().Names();
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
            (std::set<std::string>{"Greet", "ConnectToSteam", "BeginQRLogin", "CancelLogin", "GetSavedUsername", "Logout", "DisconnectSteam",
                                   "DownloadDepots", "CancelDownload", "GetCuratedGames", "LaunchVersion", "RestoreModern",
                                   "IsVersionDownloaded", "UninstallVersion", "ResetSaveData", "GetGameSavePaths",
                                   "OpenSaveDirectory", "DeleteSaves", "OptimizeStorage", "VerifyVersion",
                                   "RepairVersion", "GetOS", "GetSettings",
                                   "SaveSettings", "ForceSyncRegistry", "PromptDirectoryPicker", "MigrateDirectory",
                                   "GetAppVersion", "AddCustomVersion", "RemoveCustomVersion", "ImportVersions", "GetSteamFolder",
                                   "GetSaveHistory", "RestoreSaveHistory", "GetSteamAppState",
                                   "SetCloudWarningChoice", "QueueDownload", "PauseDownload", "ResumeDownload",
                                   "RemoveFromQueue", "MoveInQueue", "GetQueue", "GetVersionRequest", "DismissDownloadFailure",
                                   "GetCatalogues",
                                   "LoadVersionHeaders"}));

  // A failed call records its error text and yields null Json, so the test goes on and later
  // expectations show what else broke.
  auto ok = [&](std::string_view name, Json a = Json::array()) {
    auto r = w.call(name, std::move(a));
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().text());
    return r ? *r : Json();
  };

  EXPECT_EQ(ok("Greet", args({"Ann"})), "Hello Ann, It's show time!");
  EXPECT_EQ(ok("GetOS"), "linux");
  EXPECT_EQ(ok("GetAppVersion"), "v1.1.2");

  // Sign-in: the outcome arrives as events, the saved login afterwards.
  EXPECT_EQ(ok("GetSavedUsername"), "");
  // A QR sign-in sends its code as an image; cancelled, it leaves the password road free.
  EXPECT_EQ(ok("BeginQRLogin"), nullptr);
  // The QR code arrives as an event rather than as BeginQRLogin's result, which is null.
  ASSERT_TRUE(w.shell->waitFor("steam-qr"));
  EXPECT_TRUE(w.shell->events().back().data["image"].get<std::string>().starts_with("data:image/svg+xml;base64,"));
  EXPECT_EQ(ok("CancelLogin"), nullptr);
  // Exactly one QR session was begun, so the cancel started no new one before the password sign-in
  // below.
  EXPECT_EQ(fakes.auth.qrSessionsBegun(), 1);
  EXPECT_EQ(ok("ConnectToSteam", args({"gabe", "hunter2", "", ""})), nullptr);
  ASSERT_TRUE(w.shell->waitFor("steam-logged-in"));
  EXPECT_EQ(ok("GetSavedUsername"), "gabe");

  // The catalogue as the page sees it: installed games only, valid version names only, keys in order.
  const std::string installDir = w.installDir().string();
  // The keys are listed in the order GetSettings writes them; the ordered Json type keeps that
  // order, and catalogueUrls is empty because none were configured.
  EXPECT_EQ(ok("GetSettings"), Json::parse(R"({"installDir":")" + installDir +
                                           R"(","useNativeLinux":false,"defaultGameLanguage":"english","catalogueUrls":[]})"));
  Json games = ok("GetCuratedGames");
  const Json expected = Json::parse(
      R"([{"id":"game","name":"Two Depot Game","appId":"730","depotId":"11","additionalDepotIds":["22"],)"
      R"("folderName":"Game","imageUrl":"https://img.test/game.jpg","savePaths":null,"versions":[)"
      R"({"id":"v1","name":"First","description":"First","changelog":"","manifestId":"111",)"
      R"("additionalManifestIds":["222"],"isDownloaded":false,"needsRepair":false,"sizeOnDisk":0,"source":"catalogue"}]}])");
  // Comparing the dumped text also checks key order. "other" is missing because app 999 is not
  // installed, and "bad/one" is missing because its id holds a slash; the page fields savePaths,
  // isDownloaded, needsRepair, sizeOnDisk and source are added.
  EXPECT_EQ(games.dump(), expected.dump());

  // Download both depots of v1 by the request the page and the command line ask for.
  const std::string v1 = (w.installDir() / "Game" / "v1").string();
  // The request joins the main and additional depots and manifests in catalogue order, so depot 11
  // pairs with manifest 111 and depot 22 with manifest 222.
  const Json request = ok("GetVersionRequest", args({"Game", "v1"}));
  EXPECT_EQ(request.dump(), Json({{"appId", "730"},
                                  {"folderName", "Game"},
                                  {"versionName", "v1"},
                                  {"path", v1},
                                  {"executable", std::string(kDefaultExecutable)},
                                  {"depotIds", Json{"11", "22"}},
                                  {"manifestIds", Json{"111", "222"}}})
                                .dump());
  EXPECT_EQ(ok("IsVersionDownloaded", args({v1})), false);
  // The arguments are taken straight from the request, so the request's shape and DownloadDepots'
  // argument order must stay in step.
  EXPECT_EQ(ok("DownloadDepots", args({request["appId"], request["depotIds"], request["manifestIds"], request["path"]})),
            nullptr);
  EXPECT_EQ(readFile(fs::path(v1) / ".download_complete"), "1");
  EXPECT_EQ(readFile(fs::path(v1) / "readme.txt"), "hello\n");
  EXPECT_EQ(readFile(fs::path(v1) / "data/level1.pak"), std::string(5000, 'y'));
  EXPECT_EQ(ok("IsVersionDownloaded", args({v1})), true);
  EXPECT_EQ(ok("GetCuratedGames")[0]["versions"][0]["isDownloaded"], true);
  // The download's manifests gave the build its date and size: nothing is fetched for it.
  const int manifestsFetched = fakes.content.manifestRequests();
  EXPECT_EQ(ok("LoadVersionHeaders", args({"Game"})), nullptr);
  // LoadVersionHeaders answers before its work is done, so the test waits for it before reading
  // the list.
  library(app).WaitForVersionHeaders();
  EXPECT_EQ(fakes.content.manifestRequests(), manifestsFetched);
  const Json built = ok("GetCuratedGames")[0]["versions"][0];
  EXPECT_EQ(built.value("buildTime", Json()), 1700000000);
  // Once the version is on disk, its entry carries no bytes still to fetch.
  EXPECT_FALSE(built.contains("bytesToFetch"));
  auto events = w.shell->events();
  // The queue tells of the download's end too: the last progress event is the one to look at.
  std::erase_if(events, [](const PageEvent& e) { return e.name != "download-progress"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().data["filename"], "Done!");

  // Checked against its kept manifests, mended, and clean again.
  EXPECT_EQ(ok("VerifyVersion", args({"Game", "v1"})).dump(), R"({"checked":3,"damaged":[]})");
  writeFile(fs::path(v1) / "readme.txt", "HELLO\n");
  // Both the changed content and the ".needs_repair" list name readme.txt, and the verify reports
  // it as damaged.
  writeFile(fs::path(v1) / ".needs_repair", "readme.txt\n");
  EXPECT_EQ(ok("VerifyVersion", args({"Game", "v1"})).dump(), R"({"checked":3,"damaged":["readme.txt"]})");
  // A version found damaged no longer counts as downloaded until it is repaired.
  EXPECT_EQ(ok("IsVersionDownloaded", args({v1})), false);
  EXPECT_EQ(ok("RepairVersion", args({"Game", "v1"})), nullptr);
  EXPECT_EQ(readFile(fs::path(v1) / "readme.txt"), "hello\n");
  EXPECT_EQ(ok("IsVersionDownloaded", args({v1})), true);

  // Save folders of the game: Steam's userdata folder of the app.
  const std::string base = w.userdata("730").string();
  // Only the installed game has a userdata folder; "Other" has none, so its list is empty rather
  // than an error.
  EXPECT_EQ(ok("GetGameSavePaths", args({"Game"})), Json{base});
  EXPECT_EQ(ok("GetGameSavePaths", args({"Other"})), Json::array());
  // Index 0 opens the version's own copy, the userdata path with "_v1" appended, not the live
  // folder.
  EXPECT_EQ(ok("OpenSaveDirectory", args({"Game", "v1", 0})), nullptr);
  EXPECT_EQ(w.opener->opened(), std::vector<std::string>{base + "_v1"});
  // The game has one save path, so index 1 is out of range.
  EXPECT_EQ(w.call("OpenSaveDirectory", args({"Game", "v1", 1})).error().text(), "invalid save path index");

  // The swap-in and the restore, alone.
  EXPECT_EQ(ok("LaunchVersion", args({"Game", "v1", v1})), nullptr);
  EXPECT_EQ(readFile(w.gameInstall("Game") / "readme.txt"), "hello\n");
  writeFile(w.userdata("730") / "save.dat", "v1 save");
  // The restore puts back the modern executable and the modern save, and moves v1's save into its
  // "_v1" copy.
  EXPECT_EQ(ok("RestoreModern", args({"Game", "v1"})), nullptr);
  EXPECT_EQ(readFile(w.gameInstall("Game") / "game.exe"), "modern");
  EXPECT_EQ(readFile(w.userdata("730") / "save.dat"), "modern save");
  EXPECT_EQ(readFile(base + "_v1/save.dat"), "v1 save");
  EXPECT_EQ(ok("DeleteSaves", args({"Game", "v1"})), nullptr);
  EXPECT_FALSE(fs::exists(base + "_v1"));
  // Both sides of that swap are in the save history, and the deleted saves of v1 come back from it.
  const Json history = ok("GetSaveHistory", args({"Game"}));
  ASSERT_EQ(history.size(), 2u) << history.dump();
  EXPECT_EQ(history[1]["owner"], "modern");
  // The restore answers an object naming the version, and v1's deleted save copy reappears with
  // its contents.
  EXPECT_EQ(ok("RestoreSaveHistory", args({"Game", history[0]["id"]}))["version"], "v1");
  EXPECT_EQ(readFile(base + "_v1/save.dat"), "v1 save");
  EXPECT_EQ(ok("ResetSaveData", args({"Game", "v1"})), nullptr);

  EXPECT_EQ(ok("OptimizeStorage", args({"Game"})), "Successfully optimized storage for Game!");
  EXPECT_EQ(ok("ForceSyncRegistry"), nullptr);
  // The registry sync stores the catalogue text byte for byte as the cache.
  EXPECT_EQ(readFile(w.data / "games_cache.json"), kCatalogue);

  // Settings, the chooser and the move of the install folder.
  w.shell->answerPicker((w.root.path() / "moved").string());
  // The picker's answer was queued on the fake shell beforehand, so the call returns it without
  // waiting.
  const std::string moved = ok("PromptDirectoryPicker");
  EXPECT_EQ(moved, (w.root.path() / "moved").string());
  // The migration moves the versions under the new folder and removes them from the old one.
  EXPECT_EQ(ok("MigrateDirectory", args({moved})), nullptr);
  EXPECT_EQ(readFile(fs::path(moved) / "Game/v1/readme.txt"), "hello\n");
  EXPECT_FALSE(fs::exists(v1));
  const std::string movedV1 = (fs::path(moved) / "Game" / "v1").string();
  EXPECT_EQ(ok("IsVersionDownloaded", args({movedV1})), true);
  EXPECT_EQ(ok("SaveSettings", args({Json{{"installDir", moved}, {"useNativeLinux", true}}})), nullptr);
  EXPECT_EQ(ok("GetSettings")["useNativeLinux"], true);
  // With the native Linux choice on, the list looks for a "v1-linux" folder, which does not exist;
  // the next call switches the choice back.
  EXPECT_EQ(ok("GetCuratedGames")[0]["versions"][0]["isDownloaded"], false);  // "v1-linux" is not there
  EXPECT_EQ(ok("SaveSettings", args({Json{{"installDir", moved}, {"useNativeLinux", false}}})), nullptr);

  EXPECT_EQ(ok("UninstallVersion", args({"Game", "v1"})), nullptr);
  EXPECT_FALSE(fs::exists(movedV1));
  EXPECT_EQ(ok("IsVersionDownloaded", args({movedV1})), false);

  // Disconnecting keeps the saved username; only Logout clears it.
  EXPECT_EQ(ok("DisconnectSteam"), nullptr);
  EXPECT_EQ(ok("GetSavedUsername"), "gabe");
  EXPECT_EQ(ok("Logout"), nullptr);
  EXPECT_EQ(ok("GetSavedUsername"), "");
  // The fake auth service found nothing wrong with any request it was sent.
  EXPECT_TRUE(fakes.auth.problems().empty());
}

// The list keeps each version's install state between calls (a change behind the program's back
// does not show), and each operation that changes it on disk refreshes it. Rows run in order.
TEST(Operations, TheListsInstallStateIsRefreshedByEachOperationThatChangesIt) {
  Fakes fakes;
  World w;
  ASSERT_TRUE(startSignedIn(fakes, w));

  const fs::path a = w.installDir();
  const fs::path b = w.root.path() / "elsewhere";
  const fs::path c = w.root.path() / "empty";
  auto v1In = [](const fs::path& dir) { return dir / "Game" / "v1"; };
  // Reduces the first version's list entry to a short state string. 14006 is the sum of the three
  // file bodies read back elsewhere (6 + 9000 + 5000), so "sized" means a size above that and
  // "small" any other nonzero size.
  auto listed = [&] {
    auto games = w.call("GetCuratedGames");
    EXPECT_TRUE(games);
    const Json& v = (*games)[0]["versions"][0];
    const std::uint64_t size = v["sizeOnDisk"].get<std::uint64_t>();
    return fmt::format("{}{}{}", v["isDownloaded"].get<bool>() ? "downloaded" : "-",
                       v["needsRepair"].get<bool>() ? " needs repair" : "", size > 14006 ? " sized" : size ? " small" : "");
  };
  // A call whose result matters only for the state it changes; a failure is recorded with its
  // error text.
  auto must = [&](std::string_view name, Json a) {
    auto r = w.call(name, std::move(a));
    EXPECT_TRUE(r) << name << ": " << r.error().text();
  };
  // Always into the first install folder a, whatever the current setting is.
  auto download = [&] { must("DownloadDepots", args({"730", Json{"11", "22"}, Json{"111", "222"}, v1In(a).string()})); };
  auto settings = [&](const fs::path& dir) { must("SaveSettings", args({Json{{"installDir", dir.string()}}})); };

  // A change made on disk without the program, the state the list must still show, the operation
  // under test, and the state it must show afterwards.
  struct Row {
    const char* operation;
    std::function<void()> behindTheBack;  // a change the list must not see before the operation
    std::string before;                   // what the list shows after that change
    std::function<void()> run;
    std::string after;
  };
  // Each row starts from the state the previous row left, so rows cannot be reordered or removed
  // one at a time.
  const Row rows[] = {
      {"download end", [] {}, "-", download, "downloaded sized"},
      {"verify finding damage", [&] { writeFile(v1In(a) / "readme.txt", "HELLO\n"); }, "downloaded sized",
       [&] { must("VerifyVersion", args({"Game", "v1"})); }, "- needs repair sized"},
      {"repair", [] {}, "- needs repair sized", [&] { must("RepairVersion", args({"Game", "v1"})); }, "downloaded sized"},
      // The restore after a session marks what the game changed (here by hand, during the session).
      {"play restore",
       [&] {
         // The launch is part of the setup; only the restore that follows is expected to notice
         // the marker written during the session.
         must("LaunchVersion", args({"Game", "v1", v1In(a).string()}));
         writeFile(v1In(a) / ".needs_repair", "readme.txt\n");
       },
       "downloaded sized", [&] { must("RestoreModern", args({"Game", "v1"})); }, "- needs repair sized"},
      {"download end of a repair", [] {}, "- needs repair sized", download, "downloaded sized"},
      {"cancel", [&] { fs::remove(v1In(a) / ".download_complete"); }, "downloaded sized",
       [&] { (void)w.call("CancelDownload", args({"Game", "v1"})); }, "-"},
      {"download end of a resume", [] {}, "-", download, "downloaded sized"},
      {"uninstall", [] {}, "downloaded sized", [&] { must("UninstallVersion", args({"Game", "v1"})); }, "-"},
      {"download again", [] {}, "-", download, "downloaded sized"},
      // Away and back, with a change in the other folder meanwhile.
      {"migration",
       [&] {
         // The move away is setup; the marker removed in b afterwards makes the move back arrive
         // without a completed download.
         must("MigrateDirectory", args({b.string()}));
         fs::remove(v1In(b) / ".download_complete");
       },
       "-", [&] { must("MigrateDirectory", args({a.string()})); }, "-"},
      {"download after the move", [] {}, "-", download, "downloaded sized"},
      {"folder change",
       [&] {
         // While the setting points at the empty folder c, the list shows nothing installed; the
         // marker written in a shows only once the setting returns to a.
         settings(c);
         writeFile(v1In(a) / ".needs_repair", "readme.txt\n");
       },
       "-", [&] { settings(a); }, "- needs repair sized"},
      // The page asks before each Download and Play; a change made by hand shows from then on.
      {"asked whether downloaded", [&] { fs::remove(v1In(a) / ".needs_repair"); }, "- needs repair sized",
       [&] { must("IsVersionDownloaded", args({v1In(a).string()})); }, "downloaded sized"},
      {"check for new games", [&] { fs::remove(v1In(a) / ".download_complete"); }, "downloaded sized",
       [&] { must("ForceSyncRegistry", Json::array()); }, "-"},
  };
  // SCOPED_TRACE names the row in any failure; each row checks the list both before and after its
  // operation.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    row.behindTheBack();
    EXPECT_EQ(listed(), row.before);
    row.run();
    EXPECT_EQ(listed(), row.after);
  }
}

// Each case must be refused with exactly its text and leave the files, the settings, the save
// copies and the opener untouched.
TEST(Operations, WrongArgumentsAreRefusedAndTouchNothing) {
  World w;
  w.installGame("585420", "Trailmakers");
  const fs::path v1 = w.downloadedVersion("Trailmakers", "2.4", "old");
  App& app = w.make();
  // The settings are saved directly, bypassing the table, so config.json exists to be compared at
  // the end.
  ASSERT_TRUE(installFolder(app).SaveSettings({w.installDir().string(), false}));
  const std::string configBefore = readFile(w.data / "config.json");

  struct Case {
    const char* name;
    Json args;
    const char* error;
  };
  // At least one case for every registered name; a wrong count is reported before any argument's
  // type, and the path-name and snapshot cases show checks that run after decoding and still
  // refuse.
  const std::vector<Case> cases = {
      {"Greet", Json::array(), "Greet: expected 1 argument, got 0"},
      {"Greet", args({5}), "Greet: argument 1 must be a string"},
      {"GetOS", args({"x"}), "GetOS: expected 0 arguments, got 1"},
      {"UninstallVersion", args({"Trailmakers", 24}), "UninstallVersion: argument 2 must be a string"},
      {"UninstallVersion", args({"Trailmakers", "2.4", "x"}), "UninstallVersion: expected 2 arguments, got 3"},
      {"UninstallVersion", args({"Trailmakers", nullptr}), "UninstallVersion: argument 2 must be a string"},
      {"DownloadDepots", args({"585420", "585421", Json{"1"}, v1.string()}),
       "DownloadDepots: argument 2 must be a list of strings"},
      {"DownloadDepots", args({"585420", Json{585421}, Json{"1"}, v1.string()}),
       "DownloadDepots: argument 2 must be a list of strings"},
      {"DownloadDepots", args({585420, Json{"1"}, Json{2}, v1.string()}), "DownloadDepots: argument 1 must be a string"},
      {"OpenSaveDirectory", args({"Trailmakers", "2.4", "0"}), "OpenSaveDirectory: argument 3 must be an integer"},
      {"OpenSaveDirectory", args({"Trailmakers", "2.4", 0.5}), "OpenSaveDirectory: argument 3 must be an integer"},
      {"SaveSettings", args({"/elsewhere"}), "SaveSettings: argument 1 must be a settings object"},
      {"SaveSettings", args({Json{{"installDir", 5}}}), "SaveSettings: argument 1: installDir must be a string"},
      {"SaveSettings", args({Json{{"installDir", "/x"}, {"useNativeLinux", "yes"}}}),
       "SaveSettings: argument 1: useNativeLinux must be a boolean"},
      {"MigrateDirectory", args({Json{"/x"}}), "MigrateDirectory: argument 1 must be a string"},
      {"CancelDownload", args({"Trailmakers"}), "CancelDownload: expected 2 arguments, got 1"},
      {"CancelDownload", args({"Trailmakers", 2.4}), "CancelDownload: argument 2 must be a string"},
      {"CancelDownload", args({"..", "2.4"}),
       R"(invalid download folder: invalid name "..": a name must not be empty, "." or ".." nor hold \, /, : or a control character)"},
      {"DismissDownloadFailure", args({"Trailmakers", "../2.4"}),
       R"(invalid download folder: invalid name "../2.4": a name must not be empty, "." or ".." nor hold \, /, : or a control character)"},
      {"LaunchVersion", args({"Trailmakers", "2.4"}), "LaunchVersion: expected 3 arguments, got 2"},
      {"LaunchVersion", args({"Trailmakers", "2.4", Json{v1.string()}}), "LaunchVersion: argument 3 must be a string"},
      {"DeleteSaves", args({"Trailmakers", Json{"2.4"}}), "DeleteSaves: argument 2 must be a string"},
      {"DeleteSaves", args({"Trailmakers"}), "DeleteSaves: expected 2 arguments, got 1"},
      {"ResetSaveData", args({"Trailmakers", 2.4}), "ResetSaveData: argument 2 must be a string"},
      {"RestoreModern", args({Json::object(), "2.4"}), "RestoreModern: argument 1 must be a string"},
      {"ConnectToSteam", args({"user", "password", "", 0}), "ConnectToSteam: argument 4 must be a string"},
      {"GetGameSavePaths", args({true}), "GetGameSavePaths: argument 1 must be a string"},
      {"IsVersionDownloaded", args({Json{v1.string()}}), "IsVersionDownloaded: argument 1 must be a string"},
      {"OptimizeStorage", args({nullptr}), "OptimizeStorage: argument 1 must be a string"},
      {"VerifyVersion", args({"Trailmakers"}), "VerifyVersion: expected 2 arguments, got 1"},
      {"RepairVersion", args({"Trailmakers", 2}), "RepairVersion: argument 2 must be a string"},
      {"GetSavedUsername", args({"x"}), "GetSavedUsername: expected 0 arguments, got 1"},
      {"BeginQRLogin", args({"x"}), "BeginQRLogin: expected 0 arguments, got 1"},
      {"CancelLogin", args({false}), "CancelLogin: expected 0 arguments, got 1"},
      {"Logout", args({"x"}), "Logout: expected 0 arguments, got 1"},
      {"DisconnectSteam", args({"x"}), "DisconnectSteam: expected 0 arguments, got 1"},
      {"GetCuratedGames", args({"x"}), "GetCuratedGames: expected 0 arguments, got 1"},
      {"GetSettings", args({"x"}), "GetSettings: expected 0 arguments, got 1"},
      {"ForceSyncRegistry", args({"x"}), "ForceSyncRegistry: expected 0 arguments, got 1"},
      {"PromptDirectoryPicker", args({"x"}), "PromptDirectoryPicker: expected 0 arguments, got 1"},
      {"GetAppVersion", args({"x"}), "GetAppVersion: expected 0 arguments, got 1"},
      {"AddCustomVersion", args({"Trailmakers", "old", Json{"1"}}), "AddCustomVersion: expected 4 arguments, got 3"},
      {"AddCustomVersion", args({"Trailmakers", "old", Json{1}, Json{"2"}}),
       "AddCustomVersion: argument 3 must be a list of strings"},
      {"AddCustomVersion", args({"Trailmakers", 7, Json{"1"}, Json{"2"}}), "AddCustomVersion: argument 2 must be a string"},
      {"RemoveCustomVersion", args({"Trailmakers"}), "RemoveCustomVersion: expected 2 arguments, got 1"},
      {"RemoveCustomVersion", args({"Trailmakers", Json{"old"}}), "RemoveCustomVersion: argument 2 must be a string"},
      {"ImportVersions", args({"Trailmakers", "1,2"}), "ImportVersions: expected 3 arguments, got 2"},
      {"ImportVersions", args({"Trailmakers", "1,2", "yes"}), "ImportVersions: argument 3 must be true or false"},
      {"GetSteamFolder", args({"x"}), "GetSteamFolder: expected 0 arguments, got 1"},
      {"GetVersionRequest", args({"Trailmakers"}), "GetVersionRequest: expected 2 arguments, got 1"},
      {"GetVersionRequest", args({"Trailmakers", 2.4}), "GetVersionRequest: argument 2 must be a string"},
      {"LoadVersionHeaders", args({Json{"Trailmakers"}}), "LoadVersionHeaders: argument 1 must be a string"},
      {"GetSaveHistory", args({7}), "GetSaveHistory: argument 1 must be a string"},
      {"GetSteamAppState", args({"Trailmakers", 1}), "GetSteamAppState: expected 1 argument, got 2"},
      {"SetCloudWarningChoice", args({"Trailmakers", "yes"}), "SetCloudWarningChoice: argument 2 must be true or false"},
      {"RestoreSaveHistory", args({"Trailmakers", "../../x"}), R"("../../x" is not a snapshot of the save history)"},
      {"QueueDownload", args({"585420", Json{"1"}, "1", v1.string()}), "QueueDownload: argument 3 must be a list of strings"},
      {"PauseDownload", args({"Trailmakers"}), "PauseDownload: expected 2 arguments, got 1"},
      {"ResumeDownload", args({"Trailmakers", 2.4}), "ResumeDownload: argument 2 must be a string"},
      {"RemoveFromQueue", args({"Trailmakers", "2.4", 1}), "RemoveFromQueue: argument 3 must be true or false"},
      {"MoveInQueue", args({"Trailmakers", "2.4", "first"}), "MoveInQueue: argument 3 must be an integer"},
      {"GetQueue", args({"x"}), "GetQueue: expected 0 arguments, got 1"},
      {"GetCatalogues", args({"x"}), "GetCatalogues: expected 0 arguments, got 1"},
      {"NoSuchOperation", Json::array(), "unknown method NoSuchOperation"},
  };
  // A version's save copies, which a call that slipped through would delete.
  const fs::path saveCopy = w.userdata("585420").string() + "_2.4";
  // Two saves whose contents prove that no delete or reset slipped through.
  writeFile(saveCopy / "slot.sav", "kept");
  writeFile(w.userdata("585420") / "slot.sav", "live");
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    covered.insert(c.name);
    auto r = w.call(c.name, c.args);
    // A call that succeeds stops the test, since it may already have changed what the later checks
    // read.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Every operation is in the table above.
  for (const auto& name : app.operations().Names()) EXPECT_TRUE(covered.count(name)) << name;
  EXPECT_EQ(readFile(saveCopy / "slot.sav"), "kept");
  // With the userdata folder gone, the game has no save paths, which the float-index call at the
  // end relies on.
  fs::remove_all(saveCopy);
  fs::remove_all(w.userdata("585420"));
  // Called on the table directly, because this refusal comes before any argument is decoded.
  EXPECT_EQ(app.operations().Call("Greet", Json::object()).error().text(), "Greet: arguments must be an array");
  EXPECT_EQ(readFile(v1 / "game.exe"), "old");
  EXPECT_EQ(readFile(w.data / "config.json"), configBefore);
  EXPECT_TRUE(w.opener->opened().empty());
  // A list may arrive as null: it is the empty list (and here the counts then differ).
  EXPECT_EQ(w.call("DownloadDepots", args({"585420", nullptr, Json{"1"}, v1.string()})).error().text(),
            "mismatched depot and manifest counts");
  // A whole number sent as a float is the integer.
  EXPECT_EQ(w.call("OpenSaveDirectory", args({"Trailmakers", "2.4", 3.0})).error().text(),
            "no save paths known for this game");
}

// A version whose ".download_complete" cannot be written is not downloaded, and the call says so
// (it answered success, and the page offered Play of a version that never counts as downloaded).
TEST(Operations, ADownloadThatCannotBeMarkedCompleteFails) {
  Fakes fakes;
  World w;
  ASSERT_TRUE(startSignedIn(fakes, w));
  const fs::path v1 = w.installDir() / "Game" / "v1";
  // A non-empty directory at the marker's path makes the rename onto it fail while every content
  // file is still written.
  fs::create_directories(v1 / ".download_complete" / "in the way");  // the marker's rename fails
  auto r = w.call("DownloadDepots", args({"730", Json{"11", "22"}, Json{"111", "222"}, v1.string()}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to mark the download complete: ")) << r.error().text();
  EXPECT_EQ(readFile(v1 / "readme.txt"), "hello\n");  // the files arrived
  // If the call itself fails, value_or supplies true, which also fails the expectation.
  EXPECT_EQ(w.call("IsVersionDownloaded", args({v1.string()})).value_or(Json(true)), false);
}

// A download in progress can be cancelled by its game and version and resumed; while it runs the
// install folder does not move; its end is told to a person looking elsewhere, its cancel is not.
TEST(Operations, CancelResumeAndTheDesktopNotice) {
  Fakes fakes;
  World w;
  ASSERT_TRUE(startSignedIn(fakes, w));
  const fs::path v1 = w.installDir() / "Game" / "v1";
  auto download = [&] {
    return w.call("DownloadDepots", args({"730", Json{"11", "22"}, Json{"111", "222"}, v1.string()}));
  };

  // With nothing running, the cancel is refused and names the folder it looked for.
  EXPECT_EQ(w.call("CancelDownload", args({"Game", "v1"})).error().text(),
            "no download into " + v1.string() + " is running");
  // Holding game.exe keeps the download running, so the cancel and the refused migration happen
  // mid-download.
  fakes.content.HoldFile("game.exe");
  auto running = std::async(std::launch::async, download);
  // readme.txt on disk shows the download has started before the migration is tried.
  ASSERT_TRUE(eventually([&] { return fs::exists(v1 / "readme.txt"); }));
  auto migration = w.call("MigrateDirectory", args({(w.root.path() / "moved").string()}));
  ASSERT_FALSE(migration);
  EXPECT_EQ(migration.error().text(),
            "cannot move the install folder now: a download is running: finish or cancel the download first");
  // The refused migration did not even create the target folder.
  EXPECT_FALSE(fs::exists(w.root.path() / "moved"));
  EXPECT_EQ(w.call("CancelDownload", args({"Game", "v1"})).value_or(Json("failed")), nullptr);
  // The download answers only after the cancel takes effect, and the wait is bounded so a hung
  // download fails the test.
  ASSERT_EQ(running.wait_for(kvtest::patient(20s)), std::future_status::ready);
  auto cancelled = running.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "download cancelled");
  EXPECT_FALSE(fs::exists(v1 / ".download_complete"));
  // A cancel produces no desktop notice.
  EXPECT_TRUE(w.shell->notices().empty());

  fakes.content.ReleaseFile("game.exe");
  ASSERT_TRUE(download());
  EXPECT_EQ(readFile(v1 / "game.exe"), std::string(9000, 'x'));
  // Across the cancelled and the resumed run, readme.txt was fetched only once: the resume skips
  // files already finished.
  EXPECT_EQ(fakes.content.chunkRequests(11, "readme.txt"), 1) << "a finished file was fetched again";
  EXPECT_EQ(w.shell->notices(), std::vector<std::string>{"Download complete: Two Depot Game v1 is ready to play."});

  ASSERT_TRUE(w.call("UninstallVersion", args({"Game", "v1"})));
  ASSERT_TRUE(w.call("DisconnectSteam"));
  // Disconnected, the fresh download fails, and its notice carries the same error text the call
  // answered with.
  auto failed = download();
  ASSERT_FALSE(failed);
  const auto notices = w.shell->notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1], "Download failed: Two Depot Game v1: " + failed.error().text());
}

}  // namespace
}  // namespace app
