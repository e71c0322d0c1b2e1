// Catalogues of the user's own: their versions join the list under their host's name after the
// maker's, Steam's and the user's, never in place of one; the list never waits for them; a bad or
// unreachable one says why by kind and takes nothing away; each is kept on disk for the next start.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/app_harness_testing.h"
#include "testing/http/fake_https_server.h"
#include "testing/tls/test_pki.h"

namespace app {
namespace {

using namespace app::testing;

// Trailmakers is the built-in catalogue's (app 585420, 32 versions, "2.4" among them).
constexpr const char* kCommunity = R"([
 {"id":"tm","name":"Trailmakers","appId":"585420","depotId":"585421","additionalDepotIds":["585422"],
  "folderName":"Trailmakers","versions":[
   {"id":"2.4","name":"Not the maker's 2.4","manifestId":"1"},
   {"id":"1.9-beta","name":"Community beta","manifestId":"5858","additionalManifestIds":["5859"],"branch":"beta"},
   {"id":"..","name":"Up","manifestId":"2"}]},
 {"id":"alpha","name":"Alpha","appId":"10","depotId":"11","folderName":"Alpha","executable":"../../evil.exe",
  "imageUrl":"http://plain.test/a.jpg","versions":[
   {"id":"1.0","name":"One","manifestId":"111"},
   {"id":"1.1","name":"No manifest","manifestId":"x1"}]},
 {"id":"beta","name":"Beta","appId":"20","depotId":"21","folderName":"Beta","versions":[{"id":"1","manifestId":"3"}]},
 {"id":"gamma","name":"Gamma","appId":"30","depotId":"31","folderName":"Elsewhere","versions":[{"id":"1","manifestId":"3"}]}
])";

void installWithFolder(World& w, const std::string& appId, const std::string& folder) {
  writeFile(w.steam / "steamapps" / ("appmanifest_" + appId + ".acf"),
            "\"AppState\"\n{\n\t\"appid\"\t\t\"" + appId + "\"\n\t\"installdir\"\t\t\"" + folder + "\"\n}\n");
  writeFile(w.gameInstall(folder) / "game.exe", "modern");
}

struct OwnWorld {
  OwnWorld() {
    w.settings.http.caFile = kvtest::testPki().caCertFile;
    w.installGame("585420", "Trailmakers");
    installWithFolder(w, "10", "Alpha");
    installWithFolder(w, "30", "Gamma");
  }
  App& start() {
    App& app = w.make();
    app.startup(w.shell);
    return app;
  }
  base::Result<void> useCatalogues(std::vector<std::string> urls) {
    auto settings = w.call("GetSettings");
    if (!settings) return base::fail(settings.error());
    (*settings)["catalogueUrls"] = urls;
    auto saved = w.call("SaveSettings", Json::array({*settings}));
    if (!saved) return base::fail(saved.error());
    return {};
  }
  Json game(const std::string& folder) {
    auto games = w.call("GetCuratedGames");
    EXPECT_TRUE(games);
    for (const auto& g : *games)
      if (g["folderName"] == folder) return g;
    return Json();
  }
  std::vector<std::string> ids(const std::string& folder, const std::string& source) {
    std::vector<std::string> out;
    const Json g = game(folder);
    for (const auto& v : g["versions"])
      if (v["source"] == source) out.push_back(v["id"]);
    return out;
  }
  Json catalogues() {
    auto c = w.call("GetCatalogues");
    EXPECT_TRUE(c);
    return c ? *c : Json();
  }
  bool settled() {
    const Json c = catalogues();
    return c.size() == 1 && c[0]["state"] != "fetching";
  }

  World w;
};

TEST(OwnCatalogues, AUrlAddsItsVersionsUnderItsHostAfterEveryOtherSourceWithoutHoldingUpTheList) {
  kvtest::FakeHttpsServer server;
  std::atomic<bool> release{false};
  server.Handle("GET", "/lists/community.json", [&](const httplib::Request&, httplib::Response& res) {
    kvtest::eventually([&] { return release.load(); });
    res.set_content(kCommunity, "application/json");
  });
  const std::string url = server.url("/lists/community.json");
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  OwnWorld o;
  o.start();
  ASSERT_TRUE(o.useCatalogues({url}));

  // Asked, not waited for: the maker's versions alone, and the catalogue is being fetched.
  EXPECT_EQ(o.ids("Trailmakers", "catalogue").size(), 32u);
  EXPECT_TRUE(o.ids("Trailmakers", host).empty());
  EXPECT_EQ(o.catalogues()[0]["state"], "fetching");
  release = true;
  ASSERT_TRUE(o.w.shell->waitFor(std::string(kGamesChangedEvent)));
  ASSERT_TRUE(eventually([&] { return o.settled(); }));

  const Json tm = o.game("Trailmakers");
  EXPECT_EQ(o.ids("Trailmakers", "catalogue").size(), 32u);
  EXPECT_EQ(tm["versions"][0]["name"], "Version 2.4");  // the maker's, not the community's
  ASSERT_EQ(o.ids("Trailmakers", host), std::vector<std::string>{"1.9-beta"});
  const Json& beta = tm["versions"][32];
  EXPECT_EQ(beta["depotIds"], Json({"585421", "585422"}));
  EXPECT_EQ(beta["manifestIds"], Json({"5858", "5859"}));
  EXPECT_EQ(beta["branch"], "beta");
  auto request = o.w.call("GetVersionRequest", Json{"Trailmakers", "1.9-beta"});
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ((*request)["manifestIds"], Json({"5858", "5859"}));

  // A game only the community lists: named by it, under Steam's folder, with nothing that breaks
  // the name rules or leaves the folder.
  const Json alpha = o.game("Alpha");
  EXPECT_EQ(alpha["name"], "Alpha");
  EXPECT_EQ(alpha.value("executable", ""), "");
  EXPECT_EQ(alpha["imageUrl"], steamHeaderImage("10"));
  EXPECT_EQ(o.ids("Alpha", host), std::vector<std::string>{"1.0"});
  EXPECT_TRUE(o.ids("Gamma", host).empty());

  const Json state = o.catalogues()[0];
  EXPECT_EQ(state["url"], url);
  EXPECT_EQ(state["name"], host);
  EXPECT_EQ(state["state"], "ready");
  EXPECT_EQ(state["versions"], 2);
  const std::vector<std::string> problems = state["problems"];
  ASSERT_EQ(problems.size(), 4u) << state.dump();
  for (const char* said : {"Gamma (app 30): the game is installed in the folder \"Gamma\", not \"Elsewhere\"",
                           "Trailmakers 2.4: another source lists a version of this id already", "Trailmakers ..: ",
                           "Alpha 1.1: its depot and manifest ids are not all numbers"}) {
    EXPECT_TRUE(std::any_of(problems.begin(), problems.end(), [&](const std::string& p) { return p.starts_with(said); }))
        << said;
  }

  // Kept on disk, for the user alone.
  const fs::path copy = o.w.data / ownCatalogueCacheName(url);
  EXPECT_EQ(readFile(copy), kCommunity);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // "Check for New Games" fetches it again, though the maker's server is missing.
  EXPECT_FALSE(o.w.call("ForceSyncRegistry"));
  EXPECT_EQ(server.requestCount(), 1u);
  (void)o.w.call("GetCuratedGames");
  ASSERT_TRUE(eventually([&] { return server.requestCount() == 2 && o.settled(); }));
  EXPECT_EQ(o.ids("Trailmakers", host), std::vector<std::string>{"1.9-beta"});

  // The next start, its server gone: the disk copy lists its versions at once, and the settings
  // say why it could not be fetched.
  server.Stop();
  o.w.app.reset();
  o.w.shell = std::make_shared<ScriptedShell>();
  o.start();
  EXPECT_EQ(o.ids("Trailmakers", host), std::vector<std::string>{"1.9-beta"});
  ASSERT_TRUE(eventually([&] { return o.settled(); }));
  const Json gone = o.catalogues()[0];
  EXPECT_EQ(gone["state"], "failed");
  EXPECT_EQ(gone["error"]["kind"], "connection_lost") << gone.dump();
  EXPECT_EQ(gone["fromDisk"], true);
  EXPECT_EQ(o.ids("Trailmakers", host), std::vector<std::string>{"1.9-beta"});

  // Taken out of the settings: its versions go.
  ASSERT_TRUE(o.useCatalogues({}));
  EXPECT_TRUE(o.ids("Trailmakers", host).empty());
  EXPECT_TRUE(o.catalogues().empty());
}

TEST(OwnCatalogues, ABadOrUnreachableOneSaysWhyByKindAndTakesNothingFromTheList) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string kind;
    bool trusted = true;  // the test CA is trusted
    bool stopped = false;  // nothing listens on the port
    bool late = false;     // the answer comes after the list was shown: the page hears of it
  };
  const std::vector<Case> cases = {
      {"not there", 404, "no such list", "not_found"},
      {"not there, said late", 404, "no such list", "not_found", true, false, true},
      {"down for now", 503, "", "unavailable"},
      {"a web page", 200, "<html><body>Hello</body></html>", "refused"},
      {"a field of the wrong type", 200, R"([{"id":"tm","appId":585420,"versions":[]}])", "refused"},
      {"too large", 200, std::string(kMaxOwnCatalogueBytes + 1, ' '), "other"},
      {"a certificate nobody trusts", 200, kCommunity, "other", false},
      {"nothing listening", 200, kCommunity, "connection_lost", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::FakeHttpsServer server;
    std::atomic<bool> release{!c.late};
    server.Handle("GET", "/list.json", [&](const httplib::Request&, httplib::Response& res) {
      kvtest::eventually([&] { return release.load(); });
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    if (c.stopped) server.Stop();
    OwnWorld o;
    if (!c.trusted) o.w.settings.http.caFile.clear();
    o.start();
    ASSERT_TRUE(o.useCatalogues({server.url("/list.json")}));
    EXPECT_EQ(o.ids("Trailmakers", "catalogue").size(), 32u);
    if (c.late) {
      EXPECT_EQ(o.catalogues()[0]["state"], "fetching");
      release = true;
      EXPECT_TRUE(o.w.shell->waitFor(std::string(kGamesChangedEvent)));
    }
    ASSERT_TRUE(eventually([&] { return o.settled(); }));
    const Json state = o.catalogues()[0];
    EXPECT_EQ(state["state"], "failed");
    EXPECT_EQ(state["error"]["kind"], c.kind) << state.dump();
    EXPECT_FALSE(state["error"]["text"].get<std::string>().empty());
    EXPECT_EQ(state["versions"], 0);
    const Json tm = o.game("Trailmakers");
    EXPECT_EQ(tm["versions"].size(), 32u);
    EXPECT_FALSE(fs::exists(o.w.data / ownCatalogueCacheName(server.url("/list.json"))));
    o.w.app.reset();
  }
}

TEST(OwnCatalogues, SaveSettingsRefusesAUrlThatCannotBeACatalogueAndNamesIt) {
  OwnWorld o;
  o.start();
  // Nothing listens there: the list asks, and the answer is a failure soon enough.
  const std::string good = "https://127.0.0.1:9/tm.json";
  std::vector<std::string> many;
  for (std::size_t i = 0; i <= kMaxCatalogueUrls; ++i) many.push_back(good + "?" + std::to_string(i));
  struct Case {
    std::vector<std::string> urls;
    std::string field;
  };
  for (const auto& c : std::vector<Case>{
           {{"http://lists.example.org/tm.json"}, "catalogueUrls[0]"},
           {{good, "https://gabe:hunter2@lists.example.org/tm.json"}, "catalogueUrls[1]"},
           {{"https:///tm.json"}, "catalogueUrls[0]"},
           {{"https://lists.example.org:http/tm.json"}, "catalogueUrls[0]"},
           {{"https://lists.example.org/my list.json"}, "catalogueUrls[0]"},
           {{"lists.example.org/tm.json"}, "catalogueUrls[0]"},
           {{good, good}, "catalogueUrls[1]"},
           {{"https://lists.example.org/" + std::string(kMaxCatalogueUrlBytes, 'a')}, "catalogueUrls[0]"},
           {many, "catalogueUrls[16]"},
       }) {
    SCOPED_TRACE(c.field + " " + c.urls.back().substr(0, 60));
    auto refused = o.useCatalogues(c.urls);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(base::ErrorKind::kInvalidArgument)) << refused.error().text();
    EXPECT_EQ(refused.error().field(), c.field);
    EXPECT_EQ((*o.w.call("GetSettings"))["catalogueUrls"], Json::array());
  }
  ASSERT_TRUE(o.useCatalogues({good, "https://[::1]:9/tm.json"}));
  EXPECT_EQ((*o.w.call("GetSettings"))["catalogueUrls"], Json({good, "https://[::1]:9/tm.json"}));
  const Json named = o.catalogues();
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0]["name"], "127.0.0.1:9");
  EXPECT_EQ(named[1]["name"], "[::1]:9");
}

}  // namespace
}  // namespace app
