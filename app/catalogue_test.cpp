/*
 * Tests the Catalogue loader against a fake HTTPS server that is trusted through the test CA. Each
 * test builds a CatalogueWorld (a temporary data folder, the server, and settings pointed at
 * both), serves canned documents at kCataloguePath, then checks the listed game names, the printed
 * messages, the disk copy and how many requests the server saw. Together they cover loading once,
 * falling back to the disk copy or the built-in document, answers that arrive after loadLimit,
 * lenient parsing, and the ways ForceSync can fail.
 */
#include "app/catalogue.h"

#include <gtest/gtest.h>

#include "app/app_harness_testing.h"
#include "testing/http/fake_https_server.h"
#include "testing/tls/test_pki.h"
#include "testing/support/patience.h"

namespace app {
namespace {

using namespace app::testing;

// Two games: the first has one version and no savePaths, the second has savePaths, so hasSavePaths
// differs between them. kOther has a single game, so whichever source was listed can be told apart
// by name.
constexpr const char* kGood =
    R"([{"id":"a","name":"Alpha","appId":"10","depotId":"11","folderName":"Alpha","imageUrl":"x",)"
    R"("versions":[{"id":"1.0","name":"One","manifestId":"111","isDownloaded":true}]},)"
    R"({"id":"b","name":"Beta","appId":"20","depotId":"21","folderName":"Beta","savePaths":["p"],"versions":[]}])";
constexpr const char* kOther = R"([{"id":"c","name":"Gamma","appId":"30","folderName":"Gamma"}])";

// Members are built in declaration order, so dir and server already exist when the constructor
// reads server.port() and dir.path().
struct CatalogueWorld {
  CatalogueWorld() {
    // Loopback plus the fake server's port, and the test CA as the only trust, so every fetch
    // reaches this server.
    settings.host = "127.0.0.1:" + std::to_string(server.port());
    settings.http.caFile = kvtest::testPki().caCertFile;
    settings.dataDir = (dir.path() / "data").string();
  }
  // The handler copies status, body and type, so the strings outlive the call; calling serve again
  // changes what later requests get, as the sync tests rely on.
  void serve(int status, std::string body, std::string type = "application/json") {
    server.Handle("GET", std::string(kCataloguePath), [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  std::unique_ptr<Catalogue> make() { return std::make_unique<Catalogue>(settings, printed.printer()); }
  fs::path cache() const { return dir.path() / "data" / kCatalogueCacheName; }
  static std::vector<std::string> names(const std::vector<Game>& games) {
    std::vector<std::string> out;
    for (const auto& g : games) out.push_back(g.name);
    return out;
  }

  TempDir dir;
  kvtest::FakeHttpsServer server;
  CatalogueSettings settings;
  Printed printed;
};

// The disk copy must hold the server's bytes unchanged, nothing is printed on success, and the
// second Games() is served from memory: one request in all.
TEST(CatalogueLoad, GoodAnswerIsKeptOnDiskAndLoadedOnce) {
  CatalogueWorld w;
  w.serve(200, kGood);
  auto c = w.make();
  auto games = c->Games();
  EXPECT_EQ(CatalogueWorld::names(games), (std::vector<std::string>{"Alpha", "Beta"}));
  ASSERT_EQ(games[0].versions.size(), 1u);
  EXPECT_EQ(games[0].versions[0].manifestId, "111");
  EXPECT_FALSE(games[0].hasSavePaths);
  EXPECT_TRUE(games[1].hasSavePaths);
  EXPECT_EQ(readFile(w.cache()), kGood);
  EXPECT_EQ(w.printed.text(), "");
  (void)c->Games();
  EXPECT_EQ(w.server.requestCount(), 1u);
}

// The jthreads join when the block ends, so the checks run only after all six calls have returned;
// they share one load and one request.
TEST(CatalogueLoad, OverlappingCallsLoadOnce) {
  CatalogueWorld w;
  w.serve(200, kGood);
  auto c = w.make();
  std::atomic<int> complete{0};
  {
    std::vector<std::jthread> calls;
    for (int i = 0; i < 6; ++i) {
      calls.emplace_back([&] {
        if (c->Games().size() == 2) ++complete;
      });
    }
  }
  EXPECT_EQ(complete, 6);
  EXPECT_EQ(w.server.requestCount(), 1u);
}

// A 404 is printed with its status, and the disk copy written beforehand is what gets listed.
TEST(CatalogueLoad, NotFoundFallsBackToTheDiskCopy) {
  CatalogueWorld w;
  w.serve(404, "nope", "text/plain");
  writeFile(w.cache(), kOther);
  auto c = w.make();
  EXPECT_EQ(CatalogueWorld::names(c->Games()), std::vector<std::string>{"Gamma"});
  EXPECT_EQ(w.printed.text(),
            "Cloud registry returned status: 404\nLoaded games registry from local disk cache.\n");
}

// The handler holds until Stop or 60 s, so only the default 2 s loadLimit can end the wait; 1900
// ms leaves slack for timer rounding, and with no disk copy the built-in Trailmakers document is
// listed.
TEST(CatalogueLoad, SilentServerGivesTheBuiltInCatalogueInTime) {
  CatalogueWorld w;
  w.server.Handle("GET", std::string(kCataloguePath), [&](const httplib::Request&, httplib::Response& res) {
    w.server.HoldUntilStopped(60s);
    res.status = 200;
  });
  auto c = w.make();
  const auto start = std::chrono::steady_clock::now();
  auto games = c->Games();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, kvtest::patient(6s));  // 2 s and the time a loaded machine needs to notice
  EXPECT_EQ(CatalogueWorld::names(games), std::vector<std::string>{"Trailmakers"});
  EXPECT_TRUE(w.printed.text().starts_with("Error fetching cloud registry: ")) << w.printed.text();
  EXPECT_TRUE(w.printed.text().ends_with("Loaded games registry from statically embedded fallback.\n"));
  // Stopping releases the held handler so the server can shut down.
  w.server.Stop();
}

// A slow link: the list is shown from what is at hand, and the server's answer replaces it when it
// comes; a faulty late answer, or one after the catalogue is gone, changes nothing.
TEST(CatalogueLoad, LateAnswerReplacesTheListShownAndSaysSo) {
  // replaced: the late answer should become the list; destroyFirst: the catalogue is gone before
  // the answer is released.
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool destroyFirst;
    bool replaced;
  };
  for (const Case& c : {Case{"good", 200, kGood, false, true}, Case{"html", 200, "<html>busy</html>", false, false},
                        Case{"error", 503, "", false, false}, Case{"after the end", 200, kGood, true, false}}) {
    SCOPED_TRACE(c.name);
    CatalogueWorld w;
    // A short limit makes the first Games() return the built-in list while the handler is still
    // waiting.
    w.settings.loadLimit = 200ms;
    std::atomic<bool> answer{false};
    w.server.Handle("GET", std::string(kCataloguePath), [&](const httplib::Request&, httplib::Response& res) {
      // The answer is held back until the test sets answer, so it always arrives after the load
      // limit.
      kvtest::eventually([&] { return answer.load(); });
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    // The counter is shared so the callback's copy keeps it alive even after the catalogue is
    // reset.
    auto changes = std::make_shared<std::atomic<int>>(0);
    auto cat = std::make_unique<Catalogue>(w.settings, w.printed.printer(), [changes] { ++*changes; });
    EXPECT_EQ(CatalogueWorld::names(cat->Games()), std::vector<std::string>{"Trailmakers"});
    // After this the late answer must change nothing and call nothing.
    if (c.destroyFirst) cat.reset();
    answer = true;
    ASSERT_TRUE(kvtest::eventually([&] { return w.server.requestCount() == 1; }));
    if (c.replaced) {
      ASSERT_TRUE(kvtest::eventually([&] { return changes->load() == 1; }));
      EXPECT_EQ(CatalogueWorld::names(cat->Games()), (std::vector<std::string>{"Alpha", "Beta"}));
      EXPECT_EQ(readFile(w.cache()), kGood);
    } else {
      // Given time to go wrong: the answer is written and the thread has ended by now.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(changes->load(), 0);
      if (cat) {
        EXPECT_EQ(CatalogueWorld::names(cat->Games()), std::vector<std::string>{"Trailmakers"});
      }
      // A faulty or orphaned answer must not write a disk copy either.
      EXPECT_FALSE(fs::exists(w.cache()));
    }
    EXPECT_EQ(w.server.requestCount(), 1u);
    w.server.Stop();
  }
}

// A well-formed 200 that is not JSON is treated as an answer: the list comes out empty instead of
// falling back, no "Loaded" line is printed, and the disk copy stays as it was.
TEST(CatalogueLoad, HtmlAnswerGivesAnEmptyCatalogueAndKeepsTheDiskCopy) {
  CatalogueWorld w;
  w.serve(200, "<html><body>maintenance</body></html>", "text/html");
  writeFile(w.cache(), kOther);
  auto c = w.make();
  EXPECT_TRUE(c->Games().empty());
  EXPECT_TRUE(w.printed.text().starts_with("Warning: Failed to parse cloud registry JSON: ")) << w.printed.text();
  EXPECT_EQ(w.printed.text().find("Loaded"), std::string::npos);
  EXPECT_EQ(readFile(w.cache()), kOther);
}

// appId and a manifestId are numbers and one additionalDepotIds element is a number: each becomes
// "" while its record and neighbours are kept, and only the first fault, game 0.appId, is
// reported.
TEST(CatalogueLoad, WrongTypedFieldLeavesOnlyThatFieldEmpty) {
  CatalogueWorld w;
  const std::string doc =
      R"([{"id":"a","name":"Alpha","appId":10,"folderName":"Alpha","versions":[{"id":"1.0","manifestId":111},{"id":"2.0","manifestId":"222"}]},)"
      R"({"id":"b","name":"Beta","appId":"20","additionalDepotIds":["1",2],"folderName":"Beta"}])";
  w.serve(200, doc);
  writeFile(w.cache(), kOther);
  auto c = w.make();
  auto games = c->Games();
  ASSERT_EQ(games.size(), 2u);
  EXPECT_EQ(games[0].appId, "");
  EXPECT_EQ(games[0].folderName, "Alpha");
  ASSERT_EQ(games[0].versions.size(), 2u);
  EXPECT_EQ(games[0].versions[0].manifestId, "");
  EXPECT_EQ(games[0].versions[1].manifestId, "222");
  EXPECT_EQ(games[1].appId, "20");
  EXPECT_EQ(games[1].additionalDepotIds, (std::vector<std::string>{"1", ""}));
  EXPECT_TRUE(w.printed.text().starts_with("Warning: Failed to parse cloud registry JSON: cannot read game 0.appId"))
      << w.printed.text();
  // A document with faults is not written over the disk copy.
  EXPECT_EQ(readFile(w.cache()), kOther);
}

// An empty host skips the server entirely; with no disk copy the built-in document is listed, and
// ForceSync fails as kUnavailable without sending a request.
TEST(CatalogueLoad, NoServerConfiguredGoesStraightToTheDisk) {
  CatalogueWorld w;
  w.settings.host = "";
  auto c = w.make();
  EXPECT_EQ(CatalogueWorld::names(c->Games()), std::vector<std::string>{"Trailmakers"});
  EXPECT_EQ(w.server.requestCount(), 0u);
  auto none = c->ForceSync();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Could not reach server: no catalogue server is configured");
  EXPECT_EQ(none.error().kind(), base::ErrorKind::kUnavailable);
}

// The first load lists kGood; after ForceSync writes kOther to disk and the server stops, the
// reload falls back to that new disk copy.
TEST(CatalogueSync, ResyncThenServerGoneUsesTheNewDiskCopy) {
  CatalogueWorld w;
  w.serve(200, kGood);
  writeFile(w.cache(), kOther);
  auto c = w.make();
  EXPECT_EQ(CatalogueWorld::names(c->Games()).size(), 2u);
  w.serve(200, kOther);
  ASSERT_TRUE(c->ForceSync());
  EXPECT_EQ(readFile(w.cache()), kOther);
  w.server.Stop();
  EXPECT_EQ(CatalogueWorld::names(c->Games()), std::vector<std::string>{"Gamma"});
  EXPECT_NE(w.printed.text().find("Loaded games registry from local disk cache.\n"), std::string::npos);
}

// Every failed ForceSync must keep the kGood disk copy and the loaded list; the kind follows the
// status (404 kNotFound, 503 kUnavailable, otherwise kOther).
TEST(CatalogueSync, FailuresLeaveTheDiskCopyAndTheListAlone) {
  CatalogueWorld w;
  w.serve(200, kGood);
  auto c = w.make();
  ASSERT_EQ(c->Games().size(), 2u);
  struct Case {
    int status;
    std::string body;
    std::string error;
    base::ErrorKind kind = base::ErrorKind::kOther;
  };
  for (const auto& k :
       std::vector<Case>{{500, "{}", "Server returned error code 500"},
                         {404, "{}", "Server returned error code 404", base::ErrorKind::kNotFound},
                         {503, "{}", "Server returned error code 503", base::ErrorKind::kUnavailable},
                         {200, "<html>", "Server returned invalid JSON format: *"},
                         {200, R"([{"appId":1}])", "Server returned invalid JSON format: *"}}) {
    SCOPED_TRACE(k.error);
    w.serve(k.status, k.body);
    auto r = c->ForceSync();
    ASSERT_FALSE(r);
    // A trailing "*" means only the start of the message is fixed, since the parser's own text
    // follows it.
    if (k.error.ends_with("*")) {
      EXPECT_TRUE(r.error().text().starts_with(k.error.substr(0, k.error.size() - 1))) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), k.error);
    }
    EXPECT_EQ(r.error().kind(), k.kind);
    EXPECT_EQ(readFile(w.cache()), kGood);
  }
  // Still loaded: no new request for the list.
  const auto before = w.server.requestCount();
  EXPECT_EQ(c->Games().size(), 2u);
  EXPECT_EQ(w.server.requestCount(), before);
  w.server.Stop();
  auto gone = c->ForceSync();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("Could not reach server: "));
  // With the server stopped, the failure is a lost connection and not a status code.
  EXPECT_EQ(gone.error().kind(), base::ErrorKind::kConnectionLost);
}

TEST(CatalogueParse, FaultsOfTheWholeDocument) {
  // Empty text, text that is not JSON, an object, a number and broken JSON each give a fault and
  // no games.
  for (const char* text : {"", "not json", "{\"id\":1}", "5", "[{]"}) {
    SCOPED_TRACE(text);
    auto parsed = parseCatalogue(text);
    EXPECT_FALSE(parsed.status);
    EXPECT_TRUE(parsed.games.empty());
  }
  // JSON null is accepted as an empty list without a fault.
  auto none = parseCatalogue("null");
  EXPECT_TRUE(none.status);
  EXPECT_TRUE(none.games.empty());
  auto builtIn = parseCatalogue(builtInCatalogue());
  ASSERT_TRUE(builtIn.status) << builtIn.status.error().text();
  // The built-in document has CRLF line endings, and it still has to parse without a fault.
  EXPECT_NE(builtInCatalogue().find("\r\n"), std::string_view::npos);
}

}  // namespace
}  // namespace app
