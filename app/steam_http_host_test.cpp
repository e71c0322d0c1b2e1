// Product information that Steam leaves on its HTTP host instead of inline (a large app's): it is
// fetched, unpacked and checked against the SHA-1 the answer gave, and the game gets its Steam
// versions; a file that does not have that SHA-1 gives none and says why.

#include <gtest/gtest.h>

#include <atomic>

#include "app/app_harness_testing.h"
#include "app/cinder_lanes_testing.h"
#include "app/signin_fakes_testing.h"
#include "testing/cm/product_info_script.h"
#include "testing/http/fake_https_server.h"

namespace app {
namespace {

using namespace app::testing;

TEST(SteamHttpHost, ProductInformationOnlyOnTheHttpHostGivesTheGameItsVersionsWhenItsSha1Matches) {
  for (bool tampered : {false, true}) {
    SCOPED_TRACE(tampered ? "tampered" : "as Steam gave it");
    kvtest::FakeHttpsServer host;
    const kvtest::AppInfoFile file = kvtest::appInfoFile(1357900, cinderProductInfo());
    const std::string served = tampered ? kvtest::appInfoFile(1357900, cinderProductInfo() + "\n").gzip : file.gzip;
    std::atomic<int> fetched = 0;  // counted on the server's thread
    host.Handle("GET", file.path, [&](const httplib::Request&, httplib::Response& res) {
      ++fetched;
      res.set_content(served, "application/octet-stream");
    });
    kvtest::ProductInfoAnswers answers;
    answers.texts[1357900] = cinderProductInfo();
    answers.viaHttpHost = {1357900};
    answers.httpHost = "127.0.0.1:" + std::to_string(host.port());
    SignInFakes fakes;
    (void)kvtest::answerProductInfo(fakes.cm, answers);
    World w;
    fakes.wire(w.settings);
    w.settings.http.caFile = kvtest::testPki().caCertFile;
    installCinder(w);
    App& app = w.make();
    app.startup(w.shell);
    ASSERT_TRUE(signInAndFetchProducts(w));
    const Json game = cinder(w);
    ASSERT_FALSE(game.is_null());
    EXPECT_EQ(fetched.load(), 1);
    if (tampered) {
      EXPECT_TRUE(game["versions"].empty());
      EXPECT_EQ(game.value("notice", ""), "Steam's version list could not be fetched.") << game.dump();
      EXPECT_NE(readFile(w.data / "debug.log").find("does not have its sha-1"), std::string::npos);
    } else {
      ASSERT_EQ(game["versions"].size(), 2u) << game.dump();
      EXPECT_EQ(game["versions"][0]["id"], "public-14200417");
      EXPECT_EQ(game["versions"][0]["source"], "steam");
    }
    w.app.reset();
  }
}

}  // namespace
}  // namespace app
