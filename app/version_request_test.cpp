// A version's request (folder, path, depots, program) for each kind of listed version and both
// OS settings, and the operation's refusals.

#include "app/version_request.h"

#include <gtest/gtest.h>

#include "app/app_harness_testing.h"

namespace app {
namespace {

using namespace app::testing;
using L = std::vector<std::string>;

// Windows and Linux each get distinct primary depots, additional depots and executables, so every
// case shows which side versionRequest chose.
Game twoDepotGame() {
  Game g;
  g.appId = "730";
  g.folderName = "Game";
  g.depotId = "11";
  g.linuxDepotId = "12";
  g.additionalDepotIds = {"21"};
  g.additionalLinuxDepotIds = {"22"};
  g.executable = "bin/Game.exe";
  g.linuxExecutable = "bin/game";
  return g;
}

TEST(VersionRequest, EachKindOfVersionForBothSystems) {
  GameVersion catalogue;
  catalogue.id = "v1";
  catalogue.manifestId = "111";
  catalogue.linuxManifestId = "112";
  catalogue.additionalManifestIds = {"211"};
  catalogue.additionalLinuxManifestIds = {"212"};
  GameVersion branch;  // a Steam branch or an added version: its own depots
  branch.id = "beta";
  branch.depotIds = {"11", "31"};
  branch.manifestIds = {"5", "6"};
  GameVersion bare;  // no Linux manifest, no additional manifests
  bare.id = "old";
  bare.manifestId = "99";
  Game plain = twoDepotGame();
  // With both executables and the Linux depot cleared, the "bare" cases fall back to
  // kDefaultExecutable and to the Windows depot on Linux.
  plain.executable.clear();
  plain.linuxExecutable.clear();
  plain.linuxDepotId.clear();

  struct Case {
    const char* name;
    Game game;
    GameVersion version;
    bool linux;
    std::string versionName, executable;
    L depots, manifests;
  };
  const std::vector<Case> cases = {
      {"catalogue, windows",
       twoDepotGame(),
       catalogue,
       false,
       "v1",
       "bin/Game.exe",
       {"11", "21"},
       {"111", "211"}},
      {"catalogue, linux",
       twoDepotGame(),
       catalogue,
       true,
       "v1-linux",
       "bin/game",
       {"12", "22"},
       {"112", "212"}},
      {"own depots, windows",
       twoDepotGame(),
       branch,
       false,
       "beta",
       "bin/Game.exe",
       {"11", "31"},
       {"5", "6"}},
      {"own depots, linux", twoDepotGame(), branch, true, "beta-linux", "bin/game", {"11", "31"}, {"5", "6"}},
      // Nothing for Linux: the Windows depot and manifest, and no additional depot without its manifest.
      {"bare, linux", plain, bare, true, "old-linux", std::string(kDefaultExecutable), {"11"}, {"99"}},
      {"bare, windows", plain, bare, false, "old", std::string(kDefaultExecutable), {"11"}, {"99"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trailing slash of the install folder still yields "/games/Game/v1" with a single
    // separator.
    const VersionRequest r = versionRequest(c.game, c.version, Config{"/games/", c.linux});
    EXPECT_EQ(r.appId, "730");
    EXPECT_EQ(r.folderName, "Game");
    EXPECT_EQ(r.versionName, c.versionName);
    EXPECT_EQ(r.path, "/games/Game/" + c.versionName);
    EXPECT_EQ(r.executable, c.executable);
    EXPECT_EQ(r.depotIds, c.depots);
    EXPECT_EQ(r.manifestIds, c.manifests);
  }
}

TEST(VersionRequest, TheOperationFindsListedVersionsOnly) {
  World w;
  w.installGame("585420", "Trailmakers");  // a game of the built-in catalogue
  w.make();
  // An added version carries its own depots, so the request returns depot 585421 with manifest 42
  // as given. The program is kDefaultExecutable, and the folder is "march" because the settings
  // are not Linux.
  ASSERT_TRUE(w.call("AddCustomVersion", Json{"Trailmakers", "march", Json{"585421"}, Json{"42"}}));
  auto r = w.call("GetVersionRequest", Json{"Trailmakers", "march"});
  ASSERT_TRUE(r) << r.error().text();
  const std::string path = (w.installDir() / "Trailmakers" / "march").string();
  EXPECT_EQ(r->dump(), Json({{"appId", "585420"},
                             {"folderName", "Trailmakers"},
                             {"versionName", "march"},
                             {"path", path},
                             {"executable", std::string(kDefaultExecutable)},
                             {"depotIds", Json{"585421"}},
                             {"manifestIds", Json{"42"}}})
                           .dump());

  struct Refusal {
    Json args;
    base::ErrorKind kind;
    std::string field;
  };
  // An unknown version and a folder with no listed game are not_found with no field. The name ".."
  // is refused earlier as an invalid folderName.
  for (const auto& c :
       std::vector<Refusal>{{Json{"Trailmakers", "april"}, base::ErrorKind::kNotFound, ""},
                            {Json{"NotInstalled", "march"}, base::ErrorKind::kNotFound, ""},
                            {Json{"..", "march"}, base::ErrorKind::kInvalidArgument, "folderName"}}) {
    SCOPED_TRACE(c.args.dump());
    auto refused = w.call("GetVersionRequest", c.args);
    ASSERT_FALSE(refused);
    // Kinds are compared by name so that a mismatch prints readably, with the error text beside
    // it.
    EXPECT_EQ(base::kindName(refused.error().kind()), base::kindName(c.kind)) << refused.error().text();
    EXPECT_EQ(refused.error().field(), c.field);
  }
}

}  // namespace
}  // namespace app
