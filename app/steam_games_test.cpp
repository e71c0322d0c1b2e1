// Every installed game with the versions Steam lists for it and the versions the user added: the
// list itself (pure), Steam's product information fetched in the background once per sign-in
// through the fake CM, and the operations that add and remove a version.

#include <sys/stat.h>

#include <gtest/gtest.h>


#include "app/app_harness_testing.h"
#include "app/cinder_lanes_testing.h"
#include "app/signin_fakes_testing.h"
#include "steammessages_clientserver_login.pb.h"
#include "testing/cm/fake_cm.h"
#include "testing/cm/product_info_script.h"
#include "testing/frames/frames.h"
#include "testing/http/fake_auth_service.h"
#include "testing/tls/test_pki.h"

namespace base {
// A failed comparison shows the entries, not their bytes.
inline void PrintTo(const FieldProblem& p, std::ostream* os) { *os << p.field << ": " << p.text; }
}  // namespace base

namespace app {
namespace {

using namespace app::testing;

// Each entry is "id/source", so one comparison checks order, ids and the origin of every version.
std::vector<std::string> ids(const Game& g) {
  std::vector<std::string> out;
  for (const auto& v : g.versions) out.push_back(v.id + "/" + v.source);
  return out;
}

// Gives nullptr when no game has the folder; callers assert on that before dereferencing.
const Game* byFolder(const std::vector<Game>& games, const std::string& folder) {
  for (const auto& g : games)
    if (g.folderName == folder) return &g;
  return nullptr;
}

// With an empty catalogue, only Steam's product information supplies the versions. The test runs
// once for Windows and once for Linux to check that only that OS's depot is kept.
TEST(SteamGames, AGameAbsentFromTheCatalogueListsItsOpenBranchesNewestFirstWithTheDepotsOfTheOs) {
  auto info = steam::ParseProductInfo(cinderProductInfo());
  ASSERT_TRUE(info) << info.error().text();
  const std::vector<Game> catalogue;
  // The empty third entry is the app manifest's missing name, which leaves the listing to take
  // Steam's name.
  const std::vector<steam::InstalledApp> installed = {{"1357900", "/lib", "", "Cinder Lanes", "14200417"}};
  struct Case {
    bool linux;
    std::string depot, depotName, publicManifest, legacyManifest, executable;
  } cases[] = {
      {false, "1357901", "Cinder Lanes Windows", "4242135790100000003", "4242135790100000001", "CinderLanes.exe"},
      {true, "1357902", "Cinder Lanes Linux", "4242135790200000003", "4242135790200000001", "CinderLanes.sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linux ? "linux" : "windows");
    GameSources src;
    src.catalogue = &catalogue;
    src.installed = &installed;
    src.linux = c.linux;
    // The callback also checks that the only app asked about is the installed one.
    src.product = [&](std::uint32_t app) {
      EXPECT_EQ(app, 1357900u);
      return KnownProduct{*info, {}, std::nullopt};
    };
    const auto games = listGames(src);
    ASSERT_EQ(games.size(), 1u);
    const Game& g = games[0];
    // The app manifest gave no name: Steam's.
    EXPECT_EQ(g.name, "Cinder Lanes");
    EXPECT_EQ(g.id, "steam-1357900");
    EXPECT_EQ(g.folderName, "Cinder Lanes");
    EXPECT_EQ(g.imageUrl, "https://cdn.cloudflare.steamstatic.com/steam/apps/1357900/header.jpg");
    // The password branch "staging" (the newest) and the shared redistributable depot are left out.
    ASSERT_EQ(ids(g), (std::vector<std::string>{"public-14200417/steam", "legacy-9100233/steam"}));
    EXPECT_EQ(g.versions[0].name, "public (build 14200417)");
    EXPECT_EQ(g.versions[1].description, "Before the 2.0 track rework");
    EXPECT_EQ(g.versions[0].depotIds, std::vector<std::string>{c.depot});
    EXPECT_EQ(g.versions[0].manifestIds, std::vector<std::string>{c.publicManifest});
    EXPECT_EQ(g.versions[1].manifestIds, std::vector<std::string>{c.legacyManifest});
    ASSERT_EQ(g.depots.size(), 1u);
    EXPECT_EQ(g.depots[0].id, c.depot);
    EXPECT_EQ(g.depots[0].name, c.depotName);
    // Only the executable field for the OS under test is checked.
    EXPECT_EQ(c.linux ? g.linuxExecutable : g.executable, c.executable);
    EXPECT_TRUE(g.notice.empty());
  }
}

// The merge order is catalogue, then Steam, then the user's own. An id already taken by an earlier
// source is dropped.
TEST(SteamGames, CatalogueVersionsComeFirstThenSteamsThenTheUsersWithoutTwoOfOneId) {
  auto info = steam::ParseProductInfo(cinderProductInfo());
  ASSERT_TRUE(info);
  Game listed;
  listed.id = "cinder";
  listed.name = "Cinder (catalogue)";
  listed.appId = "1357900";
  listed.folderName = "Cinder Lanes";
  listed.executable = "bin/../../evil.exe";  // not a path inside the install folder: dropped
  for (const char* id : {"legacy-9100233", "1.0"}) {
    GameVersion v;
    v.id = id;
    v.name = id;
    listed.versions.push_back(v);
  }
  const std::vector<Game> catalogue = {listed};
  // There are three installed apps: one in the catalogue, one that Steam describes as a Config (a
  // tool), and one that Steam does not answer for.
  const std::vector<steam::InstalledApp> installed = {{"1357900", "/lib", "Cinder Lanes", "Cinder Lanes", ""},
                                                      {"228980", "/lib", "Steamworks Common Redistributables",
                                                       "Steamworks Shared", ""},
                                                      {"440", "/lib", "", "Team Fortress 2", ""}};
  steam::ProductInfo tool;
  tool.type = "Config";
  GameSources src;
  src.catalogue = &catalogue;
  src.installed = &installed;
  src.product = [&](std::uint32_t app) -> KnownProduct {
    if (app == 1357900) return {*info, {}, std::nullopt};
    if (app == 228980) return {tool, {}, std::nullopt};
    // This raw Steam error ends up in the log. The game's notice uses the plain words checked at
    // the end.
    return {std::nullopt, {}, base::Error(base::ErrorKind::kTimedOut, "no reply to job 7 within 30000 ms")};
  };
  src.custom = [](const std::string& folder) {
    std::vector<CustomVersion> out;
    if (folder == "Cinder Lanes") {
      // "1.0" repeats a catalogue id and is dropped. Steam's "legacy-9100233" is dropped for the
      // same reason. That leaves legacy-9100233/catalogue, 1.0/catalogue, public-14200417/steam,
      // mine/custom.
      out.push_back({folder, "1.0", "1.0", {"1"}, {"2"}, "public", "custom", ""});  // the catalogue has it
      out.push_back({folder, "mine", "mine", {"1357901"}, {"77"}, "public", "custom", ""});
    }
    return out;
  };
  const auto games = listGames(src);
  // The redistributable is a tool, not a game; the game Steam did not answer for is listed by folder.
  ASSERT_EQ(games.size(), 2u);
  const Game* cinder = byFolder(games, "Cinder Lanes");
  ASSERT_NE(cinder, nullptr);
  EXPECT_EQ(cinder->name, "Cinder (catalogue)");
  EXPECT_EQ(ids(*cinder), (std::vector<std::string>{"legacy-9100233/catalogue", "1.0/catalogue",
                                                    "public-14200417/steam", "mine/custom"}));
  // The kept custom version comes last and keeps the depot list it was added with.
  EXPECT_EQ(cinder->versions.back().depotIds, std::vector<std::string>{"1357901"});
  // The catalogue's executable leaves the install folder, so Steam's executable is used in its
  // place.
  EXPECT_EQ(cinder->executable, "CinderLanes.exe");
  const Game* tf2 = byFolder(games, "Team Fortress 2");
  ASSERT_NE(tf2, nullptr);
  EXPECT_EQ(tf2->name, "Team Fortress 2");
  EXPECT_TRUE(tf2->versions.empty());
  // In words; Steam's own text is for the log.
  EXPECT_EQ(tf2->notice, "Steam did not answer with this game's version list; it is asked again at the next sign-in.");
}

// The Web API and a CM that signs in and answers product information from the given texts.
struct SteamFakes : SignInFakes {
  // answerProductInfo sets the product information handler on the CM and returns shared counters
  // that the test reads afterwards.
  explicit SteamFakes(kvtest::ProductInfoAnswers answers) { counts = kvtest::answerProductInfo(cm, std::move(answers)); }
  std::shared_ptr<kvtest::ProductInfoCounts> counts;
};

// Counts the events with the given name that the shell has recorded so far.
std::size_t eventCount(const ScriptedShell& shell, const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : shell.events()) n += e.name == name;
  return n;
}

std::vector<std::string> versionIds(const Json& game) {
  std::vector<std::string> out;
  for (const auto& v : game["versions"]) out.push_back(v["id"]);
  return out;
}

TEST(SteamGames, ProductInformationIsFetchedOncePerSignInWithoutHoldingUpTheListAndKeptOnDisk) {
  kvtest::ProductInfoAnswers answers;
  answers.texts[1357900] = cinderProductInfo();
  World w;
  {
    SteamFakes fakes(answers);
    fakes.wire(w.settings);
    installCinder(w);
    App& app = w.make();
    app.startup(w.shell);
    // Before signing in nothing is asked of Steam.
    EXPECT_TRUE(versionIds(cinder(w)).empty());
    ASSERT_TRUE(w.call("ConnectToSteam", Json{"gabe", "hunter2", "", ""}));
    ASSERT_TRUE(w.shell->waitFor("steam-logged-in"));
    // The first list after signing in does not wait for Steam: the page hears when it has come.
    EXPECT_TRUE(versionIds(cinder(w)).empty());
    ASSERT_TRUE(w.shell->waitFor(std::string(kGamesChangedEvent)));
    // Waiting for the games-changed event and then for every fetch to finish means the next list
    // reflects the answer.
    library(app).WaitForProductFetches();
    const Json g = cinder(w);
    EXPECT_EQ(versionIds(g), (std::vector<std::string>{"public-14200417", "legacy-9100233"}));
    EXPECT_EQ(g["versions"][0]["source"], "steam");
    EXPECT_EQ(g["versions"][0]["depotIds"], Json{"1357901"});
    EXPECT_EQ(g["executable"], "CinderLanes.exe");
    EXPECT_EQ(g["depots"], Json::parse(R"([{"id":"1357901","name":"Cinder Lanes Windows"}])"));
    (void)cinder(w);
    library(app).WaitForProductFetches();
    EXPECT_EQ(fakes.counts->infoRequests.load(), 1);
    EXPECT_EQ(eventCount(*w.shell, std::string(kGamesChangedEvent)), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((w.data / kSteamProductsFileName).c_str(), &st), 0);
    // The product cache on disk is readable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600);
  }
  w.app.reset();
  // A new shell, so that events from the first run are not counted in the second.
  w.shell = std::make_shared<ScriptedShell>();

  // The next start: the disk copy shows at once; Steam now knows nothing of the app, which is said
  // once, and the copy stays.
  SteamFakes fakes(kvtest::ProductInfoAnswers{});
  fakes.wire(w.settings);
  App& app = w.make();
  app.startup(w.shell);
  // The list from disk shows before any sign-in.
  EXPECT_EQ(versionIds(cinder(w)), (std::vector<std::string>{"public-14200417", "legacy-9100233"}));
  ASSERT_TRUE(signInAndFetchProducts(w));
  const Json g = cinder(w);
  EXPECT_EQ(versionIds(g), (std::vector<std::string>{"public-14200417", "legacy-9100233"}));
  // The page gets the plain words, the log gets Steam's detail, and the file on disk still holds
  // the last fetched list.
  EXPECT_EQ(g["notice"], "Steam shows this account no version list for this game. The list is shown as last fetched.");
  EXPECT_NE(readFile(w.data / "debug.log").find("steam does not know app 1357900"), std::string::npos);
  EXPECT_NE(readFile(w.data / kSteamProductsFileName).find("Cinder Lanes Windows"), std::string::npos);
  w.app.reset();  // before the fakes go
}

TEST(SteamGames, AVersionAddedByManifestIdIsCheckedKeptAcrossARestartAndRemoved) {
  World w;
  installCinder(w);
  w.make();
  // A bad entry is an invalid_argument whose field names it; the text goes under that field.
  struct Refusal {
    Json args;
    std::string error;
    std::string field;
  } refusals[] = {
      {Json{"Cinder Lanes", "old", Json{"13579x1"}, Json{"5"}}, "depot id \"13579x1\" must be digits only", "depotIds[0]"},
      {Json{"Cinder Lanes", "old", Json{"1", "2"}, Json{"5", "6x"}}, "manifest id \"6x\" must be digits only",
       "manifestIds[1]"},
      {Json{"Cinder Lanes", "old", Json{"1", "2"}, Json{"5"}},
       "2 depot ids and 1 manifest ids: give one manifest id per depot", "manifestIds"},
      {Json{"Cinder Lanes", "a/b", Json{"1"}, Json{"5"}}, "the name cannot contain \"/\", \"\\\" or \":\"", "name"},
      {Json{"Cinder Lanes", " .. ", Json{"1"}, Json{"5"}}, "the name cannot be \".\" or \"..\"", "name"},
      {Json{"Not Installed", "old", Json{"1"}, Json{"5"}}, "no installed game has the folder Not Installed", ""},
      {Json{"..", "old", Json{"1"}, Json{"5"}}, "*", ""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args.dump());
    auto added = w.call("AddCustomVersion", r.args);
    ASSERT_FALSE(added);
    if (r.error != "*") {
      EXPECT_EQ(added.error().text(), r.error);
    }
    EXPECT_EQ(added.error().field(), r.field);
    if (!r.field.empty()) {
      EXPECT_TRUE(added.error().is(base::ErrorKind::kInvalidArgument));
    }
  }
  // None of the refusals created the file of added versions.
  EXPECT_FALSE(fs::exists(w.data / kCustomVersionsFileName));

  // The name is trimmed, so the second add with "march build" collides with it even though its
  // manifest id differs.
  ASSERT_TRUE(w.call("AddCustomVersion", Json{"Cinder Lanes", "  march build ", Json{"1357901"}, Json{"4242"}}));
  auto taken = w.call("AddCustomVersion", Json{"Cinder Lanes", "march build", Json{"1357901"}, Json{"1"}});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), base::Error(base::ErrorKind::kInvalidArgument, "a version named \"march build\" already exists", "name"));

  // A new start of the program reads it back.
  w.app.reset();
  // A fresh App reads the added version back from disk.
  w.make();
  const Json g = cinder(w);
  ASSERT_EQ(g["versions"].size(), 1u);
  EXPECT_EQ(g["versions"][0]["id"], "march build");
  EXPECT_EQ(g["versions"][0]["source"], "custom");
  EXPECT_EQ(g["versions"][0]["depotIds"], Json{"1357901"});
  EXPECT_EQ(g["versions"][0]["manifestIds"], Json{"4242"});
  // A version that was only added is not downloaded.
  EXPECT_EQ(g["versions"][0]["isDownloaded"], false);
  struct stat st {};
  ASSERT_EQ(::stat((w.data / kCustomVersionsFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  ASSERT_TRUE(w.call("RemoveCustomVersion", Json{"Cinder Lanes", "march build"}));
  EXPECT_TRUE(cinder(w)["versions"].empty());
  // Removing the same version twice fails with a text that names it.
  auto again = w.call("RemoveCustomVersion", Json{"Cinder Lanes", "march build"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "no added version \"march build\" of Cinder Lanes");
}

TEST(SteamGames, AVersionWithSeveralBadEntriesIsRefusedNamingEveryOneInOrder) {
  World w;
  installCinder(w);
  w.make();
  // Every bad entry is reported in argument order. In the second case, " 7" repeats "7" once
  // trimmed, 4294967296 is 2^32 (one past 32 bits) and 18446744073709551616 is 2^64 (one past 64
  // bits). The third case shows that the count mismatch is reported even with no depots.
  struct Refusal {
    Json args;
    std::vector<base::FieldProblem> fields;
  } refusals[] = {
      {Json{"Cinder Lanes", "a/b", Json{"13579x1"}, Json::array()},
       {{"name", "the name cannot contain \"/\", \"\\\" or \":\""},
        {"depotIds[0]", "depot id \"13579x1\" must be digits only"},
        {"manifestIds", "1 depot ids and 0 manifest ids: give one manifest id per depot"}}},
      {Json{"Cinder Lanes", "old", Json{"7", " 7", "4294967296"}, Json{"5x", "6", "18446744073709551616"}},
       {{"depotIds[1]", "depot 7 is listed twice"},
        {"depotIds[2]", "depot id 4294967296 is not a depot id"},
        {"manifestIds[0]", "manifest id \"5x\" must be digits only"},
        {"manifestIds[2]", "manifest id 18446744073709551616 is not a manifest id"}}},
      {Json{"Cinder Lanes", "  ", Json::array(), Json{"5"}},
       {{"name", "the name is empty"},
        {"depotIds", "give at least one depot id"},
        {"manifestIds", "0 depot ids and 1 manifest ids: give one manifest id per depot"}}},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args.dump());
    auto added = w.call("AddCustomVersion", r.args);
    ASSERT_FALSE(added);
    EXPECT_TRUE(added.error().is(base::ErrorKind::kInvalidArgument));
    EXPECT_EQ(added.error().fields(), r.fields);
    // A caller that shows one text shows the first.
    EXPECT_EQ(added.error().text(), r.fields[0].text);
    EXPECT_EQ(added.error().field(), r.fields[0].field);
  }
  // No refused add wrote the file.
  EXPECT_FALSE(fs::exists(w.data / kCustomVersionsFileName));
}

}  // namespace
}  // namespace app
