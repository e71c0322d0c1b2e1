// A pasted list of builds through ImportVersions: the preview names every problem by its line and
// writes nothing; applying adds the versions, which come back after a restart and can be removed.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/app_harness_testing.h"
#include "app/signin_fakes_testing.h"
#include "testing/cm/product_info_script.h"

namespace app {
namespace {

using namespace app::testing;

std::string fixtureText() {
  std::ifstream in(KV_PRODUCT_INFO_FIXTURE, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void installCinder(World& w) {
  writeFile(w.steam / "steamapps/appmanifest_1357900.acf",
            "\"AppState\"\n{\n\t\"appid\"\t\t\"1357900\"\n\t\"installdir\"\t\t\"Cinder Lanes\"\n}\n");
  writeFile(w.gameInstall("Cinder Lanes") / "CinderLanes.exe", "MZ modern");
}

Json cinder(World& w) {
  auto games = w.call("GetCuratedGames");
  EXPECT_TRUE(games);
  for (const auto& g : *games)
    if (g["appId"] == "1357900") return g;
  ADD_FAILURE() << "Cinder Lanes is not listed";
  return Json();
}

// Three builds of two depots each, as a guide gives them, with a line of another app and a depot
// Cinder Lanes does not have.
constexpr const char* kGuide =
    "# 1.0\n"
    "download_depot 1357900 1357901 101\n"
    "download_depot 1357900 1357902 102\n"
    "# 1.1\n"
    "download_depot 1357900 1357901 111\n"
    "download_depot 1357900 1357902 112\n"
    "download_depot 440 441 5\n"
    "# 1.2\n"
    "download_depot 1357900 1357901 121\n"
    "download_depot 1357900 1357999 122\n";

TEST(ImportVersions, APreviewNamesProblemsByLineAndWritesNothingThenApplyKeepsTheVersionsAcrossARestart) {
  kvtest::ProductInfoAnswers answers;
  answers.texts[1357900] = fixtureText();
  World w;
  {
    SignInFakes fakes;
    auto counts = kvtest::answerProductInfo(fakes.cm, answers);
    fakes.wire(w.settings);
    installCinder(w);
    App& app = w.make();
    app.startup(w.shell);
    // Not signed in: the depots cannot be checked, which is said.
    auto unchecked = w.call("ImportVersions", Json{"Cinder Lanes", "1357901,5\n", false});
    ASSERT_TRUE(unchecked) << unchecked.error().text();
    ASSERT_EQ((*unchecked)["problems"].size(), 1u);
    EXPECT_EQ((*unchecked)["problems"][0]["line"], 0);

    ASSERT_TRUE(w.call("ConnectToSteam", Json{"gabe", "hunter2", "", ""}));
    ASSERT_TRUE(w.shell->waitFor("steam-logged-in"));
    (void)cinder(w);
    ASSERT_TRUE(w.shell->waitFor(std::string(kGamesChangedEvent)));
    library(app).WaitForProductFetches();

    auto preview = w.call("ImportVersions", Json{"Cinder Lanes", kGuide, false});
    ASSERT_TRUE(preview) << preview.error().text();
    EXPECT_EQ((*preview)["versions"], Json::parse(R"([
      {"name":"1.0","branch":"public","depotIds":["1357901","1357902"],"manifestIds":["101","102"]},
      {"name":"1.1","branch":"public","depotIds":["1357901","1357902"],"manifestIds":["111","112"]},
      {"name":"1.2","branch":"public","depotIds":["1357901","1357999"],"manifestIds":["121","122"]}])"));
    EXPECT_EQ((*preview)["problems"], Json::parse(R"J([
      {"line":7,"text":"this line is for app 440, not this game's app 1357900"},
      {"line":10,"text":"depot 1357999 is not a depot of app 1357900 (kept in \"1.2\")"}])J"));
    EXPECT_FALSE(fs::exists(w.data / kCustomVersionsFileName));

    // A list naming a version the game has: refused by its label's line, the others still go in.
    auto applied = w.call("ImportVersions", Json{"Cinder Lanes", std::string(kGuide) + "# legacy-9100233\n1357901,9\n", true});
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ((*applied)["versions"].size(), 3u);
    EXPECT_EQ((*applied)["problems"].back()["line"], 11);
    EXPECT_EQ(counts->infoRequests.load(), 1);
  }
  w.app.reset();
  w.make();
  const Json g = cinder(w);
  std::vector<std::string> imported;
  for (const auto& v : g["versions"]) {
    if (v["source"] == "imported") imported.push_back(v["id"].get<std::string>() + "@" + v["branch"].get<std::string>());
  }
  EXPECT_EQ(imported, (std::vector<std::string>{"1.0@public", "1.1@public", "1.2@public"}));
  // Applying the same list again adds nothing twice.
  auto again = w.call("ImportVersions", Json{"Cinder Lanes", kGuide, true});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(base::ErrorKind::kInvalidArgument));
  ASSERT_TRUE(w.call("RemoveCustomVersion", Json{"Cinder Lanes", "1.1"}));
  EXPECT_EQ(cinder(w)["versions"].size(), g["versions"].size() - 1);
  auto refused = w.call("ImportVersions", Json{"Not Installed", kGuide, false});
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace app
