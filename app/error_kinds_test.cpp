// Every error kind the page branches on (frontend/errors.js) is one the program can send: each is
// produced here by the page's own operations against the loopback fakes, and seen by its name as
// the page sees it (a rejected call's kind, or a failure event's "kind"). The table also holds kinds
// the page shows by their text, where a source of its own sets them.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "app/app_harness_testing.h"
#include "app/content_fakes_testing.h"

namespace app {
namespace {

using namespace app::testing;

// The values of the page's Kind table: `name: 'kind_name',`.
std::set<std::string> pageKinds() {
  std::ifstream in(KV_PAGE_ERRORS_JS);
  std::stringstream text;
  text << in.rdbuf();
  const std::string js = text.str();
  std::set<std::string> kinds;
  const std::regex entry(R"(\b[A-Za-z]+:\s*'([a-z_]+)')");
  for (auto it = std::sregex_iterator(js.begin(), js.end(), entry); it != std::sregex_iterator(); ++it) {
    kinds.insert((*it)[1]);
  }
  return kinds;
}

struct Fakes : ContentFakes {
  Fakes() : ContentFakes({smallDepot()}) {}
};

struct Seen {
  std::string kind;
  std::string field;
};

Json args(std::initializer_list<Json> list) { return Json(list); }

Seen ofCall(const base::Result<Json>& r) {
  if (r) return {"(succeeded)", ""};
  return {std::string(base::kindName(r.error().kind())), r.error().field()};
}

// The first "steam-login-failed" event after a password sign-in.
Seen ofSignIn(const std::string& password, const kvtest::FakeAuthService::Script& script,
              const std::function<void(AppSettings&)>& change = {}) {
  Fakes fakes;
  fakes.auth.setScript(script);
  World w;
  fakes.wire(w.settings);
  if (change) change(w.settings);
  w.make().startup(w.shell);
  if (!w.call("ConnectToSteam", args({"gabe", password, "", ""}))) return {"(refused the call)", ""};
  if (!w.shell->waitFor("steam-login-failed", kvtest::patient(30s))) return {"(no failure event)", ""};
  for (const auto& e : w.shell->events()) {
    if (e.name != "steam-login-failed") continue;
    return {e.data.value("kind", std::string("(no kind)")), e.data.value("field", std::string())};
  }
  return {};
}

// How the program comes to fail with each kind, and the field it names.
const std::map<std::string, std::function<Seen()>>& producers() {
  static const std::map<std::string, std::function<Seen()>> all = {
      {"cancelled",
       [] {
         Fakes fakes;
         World w;
         fakes.wire(w.settings);
         w.installGame("730", "Game");
         w.make().startup(w.shell);
         if (!w.call("ConnectToSteam", args({"gabe", "hunter2", "", ""})) || !w.shell->waitFor("steam-logged-in")) {
           return Seen{"(not signed in)", ""};
         }
         const fs::path v1 = w.installDir() / "Game" / "v1";
         fakes.content.HoldFile("game.exe");
         auto running = std::async(std::launch::async, [&] {
           return w.call("DownloadDepots", args({"730", Json{"11"}, Json{"111"}, v1.string()}));
         });
         EXPECT_TRUE(eventually([&] { return fs::exists(v1 / "readme.txt"); }));
         EXPECT_TRUE(w.call("CancelDownload", args({"Game", "v1"})));
         if (running.wait_for(kvtest::patient(20s)) != std::future_status::ready) {
           fakes.content.ReleaseFile("game.exe");
           return Seen{"(the download did not end)", ""};
         }
         fakes.content.ReleaseFile("game.exe");
         return ofCall(running.get());
       }},
      {"wrong_password", [] { return ofSignIn("not-the-password", {}); }},
      {"connection_lost",
       [] {
         return ofSignIn("hunter2", {}, [](AppSettings& s) {
           s.session.client.cmUrl = "wss://127.0.0.1:9/cmsocket/";  // nothing listens there
           s.session.reconnectDelays.clear();
         });
       }},
      {"timed_out",
       [] {
         kvtest::FakeAuthService::Script script;
         script.pendingPolls = 1000;  // approval never comes
         return ofSignIn("hunter2", script, [](AppSettings& s) { s.session.pollTries = 2; });
       }},
      {"not_signed_in",
       [] {
         World w;
         w.installGame("730", "Game");
         w.make();
         return ofCall(w.call("DownloadDepots",
                              args({"730", Json{"11"}, Json{"111"}, (w.installDir() / "Game" / "v1").string()})));
       }},
      {"needs_guard_code",
       [] {
         kvtest::FakeAuthService::Script script;
         script.confirmations = {2};  // an email code
         script.tokensOnlyAfterCode = true;
         return ofSignIn("hunter2", script);
       }},
      {"invalid_argument",
       [] {
         kvtest::FakeHttpsServer catalogue;
         catalogue.Handle("GET", "/kavrimonde/games.json", [](const httplib::Request&, httplib::Response& res) {
           res.set_content(R"([{"id":"game","name":"Game","appId":"730","depotId":"11","folderName":"Game",)"
                           R"("versions":[]}])",
                           "application/json");
         });
         World w;
         w.settings.catalogueHost = "127.0.0.1:" + std::to_string(catalogue.port());
         w.settings.http.caFile = kvtest::testPki().caCertFile;
         w.installGame("730", "Game");
         w.make().startup(w.shell);
         return ofCall(w.call("AddCustomVersion", args({"Game", "march", Json{"11", "1x"}, Json{"1", "2"}})));
       }},
      {"unavailable",
       [] {
         World w;  // no catalogue server
         w.make();
         return ofCall(w.call("ForceSyncRegistry"));
       }},
      {"not_found",
       [] {
         kvtest::FakeHttpsServer catalogue;
         catalogue.Handle("GET", "/kavrimonde/games.json",
                          [](const httplib::Request&, httplib::Response& res) {
                            res.status = 404;
                            res.set_content("<html>gone</html>", "text/html");
                          });
         World w;
         w.settings.catalogueHost = "127.0.0.1:" + std::to_string(catalogue.port());
         w.settings.http.caFile = kvtest::testPki().caCertFile;
         w.make();
         return ofCall(w.call("ForceSyncRegistry"));
       }},
      {"no_space",
       [] {
         // The disk fills during a move of the install folder: the joined failure is of its kind.
         World w;
         App& app = w.make();
         w.downloadedVersion("Game", "v1", "exe");
         installFolder(app).setRenameForTests([](const fs::path&, const fs::path&) { return ENOSPC; });
         return ofCall(w.call("MigrateDirectory", args({(w.root.path() / "moved").string()})));
       }},
  };
  return all;
}

// What each kind must come with: the field the page puts the text under.
const std::map<std::string, std::string> kExpectedField = {
    {"needs_guard_code", "email"},
    {"invalid_argument", "depotIds[1]"},
};

TEST(ErrorKinds, EveryKindThePageHandlesIsOneTheProgramSends) {
  const auto kinds = pageKinds();
  ASSERT_FALSE(kinds.empty()) << "no kinds read from " << KV_PAGE_ERRORS_JS;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(base::kindFromName(kind)) << "the page names a kind the program does not have";
    EXPECT_TRUE(producers().contains(kind)) << "nothing here produces a kind the page handles";
  }
  for (const auto& [kind, produce] : producers()) {
    SCOPED_TRACE(kind);
    const Seen seen = produce();
    EXPECT_EQ(seen.kind, kind);
    auto field = kExpectedField.find(kind);
    EXPECT_EQ(seen.field, field == kExpectedField.end() ? "" : field->second);
  }
}

}  // namespace
}  // namespace app
