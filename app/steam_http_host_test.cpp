// Product information that Steam leaves on its HTTP host instead of inline (a large app's): it is
// fetched, unpacked and checked against the SHA-1 the answer gave, and the game gets its Steam
// versions; a file that does not have that SHA-1 gives none and says why.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "app/app_harness_testing.h"
#include "app/signin_fakes_testing.h"
#include "testing/cm/product_info_script.h"
#include "testing/http/fake_https_server.h"

namespace app {
namespace {

using namespace app::testing;

std::string fixtureText() {
  std::ifstream in(KV_PRODUCT_INFO_FIXTURE, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SteamHttpHost, ProductInformationOnlyOnTheHttpHostGivesTheGameItsVersionsWhenItsSha1Matches) {
  for (bool tampered : {false, true}) {
    SCOPED_TRACE(tampered ? "tampered" : "as Steam gave it");
    kvtest::FakeHttpsServer host;
    const kvtest::AppInfoFile file = kvtest::appInfoFile(1357900, fixtureText());
    const std::string served = tampered ? kvtest::appInfoFile(1357900, fixtureText() + "\n").gzip : file.gzip;
    std::atomic<int> fetched = 0;  // counted on the server's thread
    host.Handle("GET", file.path, [&](const httplib::Request&, httplib::Response& res) {
      ++fetched;
      res.set_content(served, "application/octet-stream");
    });
    kvtest::ProductInfoAnswers answers;
    answers.texts[1357900] = fixtureText();
    answers.viaHttpHost = {1357900};
    answers.httpHost = "127.0.0.1:" + std::to_string(host.port());
    SignInFakes fakes;
    (void)kvtest::answerProductInfo(fakes.cm, answers);
    World w;
    fakes.wire(w.settings);
    w.settings.http.caFile = kvtest::testPki().caCertFile;
    writeFile(w.steam / "steamapps/appmanifest_1357900.acf",
              "\"AppState\"\n{\n\t\"appid\"\t\t\"1357900\"\n\t\"installdir\"\t\t\"Cinder Lanes\"\n}\n");
    App& app = w.make();
    app.startup(w.shell);
    ASSERT_TRUE(w.call("ConnectToSteam", Json{"gabe", "hunter2", "", ""}));
    ASSERT_TRUE(w.shell->waitFor("steam-logged-in"));
    (void)w.call("GetCuratedGames");
    ASSERT_TRUE(w.shell->waitFor(std::string(kGamesChangedEvent)));
    library(app).WaitForProductFetches();
    auto games = w.call("GetCuratedGames");
    ASSERT_TRUE(games);
    Json cinder;
    for (const auto& g : *games)
      if (g["appId"] == "1357900") cinder = g;
    ASSERT_FALSE(cinder.is_null());
    EXPECT_EQ(fetched.load(), 1);
    if (tampered) {
      EXPECT_TRUE(cinder["versions"].empty());
      EXPECT_NE(cinder.value("notice", "").find("does not have its sha-1"), std::string::npos) << cinder.dump();
    } else {
      ASSERT_EQ(cinder["versions"].size(), 2u) << cinder.dump();
      EXPECT_EQ(cinder["versions"][0]["id"], "public-14200417");
      EXPECT_EQ(cinder["versions"][0]["source"], "steam");
    }
    w.app.reset();
  }
}

}  // namespace
}  // namespace app
