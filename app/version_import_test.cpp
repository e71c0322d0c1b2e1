// A pasted list of builds through ImportVersions: the preview names every problem by its line and
// writes nothing; applying adds the versions, which come back after a restart and can be removed.

#include <gtest/gtest.h>


#include "app/app_harness_testing.h"
#include "app/cinder_lanes_testing.h"
#include "app/signin_fakes_testing.h"
#include "testing/cm/product_info_script.h"

namespace app {
namespace {

using namespace app::testing;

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
  answers.texts[1357900] = cinderProductInfo();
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

    ASSERT_TRUE(signInAndFetchProducts(w));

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

    // A version wrong twice over is named twice by its line, not only for its first fault.
    const char* twiceWrong = "\n" R"([{"name":"public-14200417","branch":"no way","depots":{"1357901":"5"}}])";
    auto twice = w.call("ImportVersions", Json{"Cinder Lanes", twiceWrong, false});
    ASSERT_TRUE(twice) << twice.error().text();
    EXPECT_EQ((*twice)["versions"], Json::array());
    EXPECT_EQ((*twice)["problems"], Json::parse(R"J([
      {"line":2,"text":"version \"public-14200417\": a version named \"public-14200417\" already exists"},
      {"line":2,"text":"version \"public-14200417\": \"no way\" is not a branch name"}])J"));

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
