// Which language's depots a Steam version downloads: the setting, else the Steam client's language
// (its registry.vdf), else English; depots for every language are always taken.

#include <gtest/gtest.h>

#include "app/app_harness_testing.h"
#include "app/cinder_lanes_testing.h"
#include "app/signin_fakes_testing.h"
#include "testing/cm/product_info_script.h"

namespace app {
namespace {

using namespace app::testing;

// Cinder Lanes with a German and a French depot beside its depot for every language.
std::string withLanguageDepots() {
  std::string text = cinderProductInfo();
  // Each "%c" in this block becomes the depot's digit, and the two "%s" become its name and then
  // its language; with '3' the id reads "1357903".
  const std::string depot = R"(
		"135790%c"
		{
			"name"		"Cinder Lanes %s"
			"config"
			{
				"oslist"		"windows"
				"language"		"%s"
			}
			"manifests"
			{
				"public"		"4242135790%c00000003"
				"legacy"		"4242135790%c00000001"
			}
		}
)";
  auto one = [&](char digit, const char* name, const char* language) {
    std::string out = depot;
    // Every "%c" is replaced: the id and both manifests. Each "%s" replace takes the first one
    // left, so the name must be filled before the language.
    for (auto at = out.find("%c"); at != std::string::npos; at = out.find("%c")) out.replace(at, 2, 1, digit);
    out.replace(out.find("%s"), 2, name);
    out.replace(out.find("%s"), 2, language);
    return out;
  };
  // The two depots go in just before the "branches" key, beside the product's own depots.
  const auto branches = text.find("\t\t\"branches\"");
  EXPECT_NE(branches, std::string::npos);
  // The German depot spells its language capitalised and the French one lower case; the client's
  // "german" case below still expects the German depot.
  text.insert(branches, one('3', "German", "German") + one('4', "French", "french"));
  return text;
}

// A registry.vdf text whose HKCU/Software/Valve/Steam key holds the signed-in user and the
// client's language.
const char* registry(const char* language) {
  static std::string text;
  text = std::string("\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n\t\t\t{\n") +
         "\t\t\t\t\"Steam\"\n\t\t\t\t{\n\t\t\t\t\t\"AutoLoginUser\"\t\t\"gabe\"\n\t\t\t\t\t\"language\"\t\t\"" + language +
         "\"\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
  return text.c_str();
}

TEST(GameLanguage, ASteamVersionTakesTheDepotsOfTheSettingElseOfTheSteamClientElseEnglish) {
  struct Case {
    const char* name;
    const char* registry;  // nullptr: no registry.vdf
    const char* setting;
    std::vector<std::string> depots;
    std::string defaultLanguage;
  };
  // Depot 1357901 is expected in every case. defaultGameLanguage reports the client's language, or
  // english when there is none or Steam does not know it, and a setting does not change it.
  const std::vector<Case> cases = {
      {"nothing said", nullptr, "", {"1357901"}, "english"},
      {"the client's", registry("german"), "", {"1357901", "1357903"}, "german"},
      {"a language Steam does not know", registry("klingon"), "", {"1357901"}, "english"},
      {"the setting over the client's", registry("german"), "french", {"1357901", "1357904"}, "german"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInFakes fakes;
    kvtest::ProductInfoAnswers answers;
    answers.texts[1357900] = withLanguageDepots();
    auto counts = kvtest::answerProductInfo(fakes.cm, answers);
    World w;
    fakes.wire(w.settings);
    // The registry file lies under the test's own root; the first case leaves it absent.
    w.settings.steamRegistryFile = (w.root.path() / "home/.steam/registry.vdf").string();
    if (c.registry) writeFile(w.settings.steamRegistryFile, c.registry);
    installCinder(w);
    App& app = w.make();
    app.startup(w.shell);
    auto settings = w.call("GetSettings");
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["defaultGameLanguage"], c.defaultLanguage);
    // Only a case with a setting saves one; the others keep the settings as read.
    if (*c.setting) {
      (*settings)["gameLanguage"] = c.setting;
      auto saved = w.call("SaveSettings", Json::array({*settings}));
      ASSERT_TRUE(saved) << saved.error().text();
    }
    ASSERT_TRUE(signInAndFetchProducts(w));
    // The version asked for takes each depot's legacy manifest, as built below.
    auto request = w.call("GetVersionRequest", Json{"Cinder Lanes", "legacy-9100233"});
    ASSERT_TRUE(request) << request.error().text();
    EXPECT_EQ((*request)["depotIds"], Json(c.depots));
    std::vector<std::string> manifests;
    // The legacy manifest of each depot: "1357903" gives "4242135790" + "3" + "00000001".
    for (const auto& d : c.depots) manifests.push_back("4242135790" + d.substr(6) + "00000001");
    EXPECT_EQ((*request)["manifestIds"], Json(manifests));
    // The depots "Add version" asks a manifest for are the same.
    std::vector<std::string> asked;
    const Json game = cinder(w);
    for (const auto& d : game["depots"]) asked.push_back(d["id"]);
    EXPECT_EQ(asked, c.depots);
    w.app.reset();  // before the fakes go
  }
}

TEST(GameLanguage, SaveSettingsRefusesALanguageSteamDoesNotName) {
  World w;
  w.make();
  auto settings = w.call("GetSettings");
  ASSERT_TRUE(settings);
  (*settings)["gameLanguage"] = "German";  // Steam's names are lower case
  auto refused = w.call("SaveSettings", Json::array({*settings}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(base::ErrorKind::kInvalidArgument));
  EXPECT_EQ(refused.error().field(), "gameLanguage");
  // A refused save stores nothing: the key stays absent.
  EXPECT_FALSE((*w.call("GetSettings")).contains("gameLanguage"));
}

}  // namespace
}  // namespace app
