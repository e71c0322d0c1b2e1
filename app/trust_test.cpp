// What another local user or a planted link can do to the player's install and data folders: a
// folder others can write is refused as the install folder; a version that is not the player's, or
// is a link, is never listed, played, written or removed through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/app.h"
#include "app/app_harness_testing.h"

namespace app {
namespace {

using namespace app::testing;
constexpr uid_t kNobody = 65534;

bool root() { return ::geteuid() == 0; }

struct TrustWorld : World {
  TrustWorld() {
    installGame("730", "Game", "modern");
    writeFile(data / "games_cache.json",
              R"([{"id":"g","name":"Game","appId":"730","depotId":"731","folderName":"Game","versions":[{"id":"v1"}]}])");
  }
};

TEST(Trust, InstallFoldersOthersCanChangeAreRefused) {
  struct Case {
    const char* name;
    mode_t mode;
    bool othersFolder;  // the folder belongs to another user (needs root to set up)
    bool othersGame;    // it holds a game folder of another user
  };
  const Case cases[] = {
      {"world-writable", 0777, false, false},
      {"another user's", 0755, true, false},
      {"holding another user's game folder", 0755, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.othersFolder || c.othersGame) && !root()) continue;
    TrustWorld w;
    App& app = w.make();
    const std::string before = installFolder(app).GetSettings().installDir;
    const fs::path dir = w.root.path() / "games";
    fs::create_directories(dir / "Trailmakers" / "1.9");
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    if (c.othersFolder) {
      ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    }
    if (c.othersGame) {
      ASSERT_EQ(::chown((dir / "Trailmakers").c_str(), kNobody, kNobody), 0);
    }

    Config config = installFolder(app).GetSettings();
    config.installDir = dir.string();
    auto saved = installFolder(app).SaveSettings(config);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().is(base::ErrorKind::kNotOurs)) << saved.error().text();
    EXPECT_NE(saved.error().text().find(c.othersGame ? (dir / "Trailmakers").string() : dir.string()), std::string::npos)
        << saved.error().text();
    EXPECT_EQ(installFolder(app).GetSettings().installDir, before);

    w.downloadedVersion("Game", "v1", "exe");
    auto moved = installFolder(app).MigrateDirectory(dir.string());
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().is(base::ErrorKind::kNotOurs)) << moved.error().text();
    EXPECT_EQ(installFolder(app).GetSettings().installDir, before);
    EXPECT_TRUE(fs::exists(w.installDir() / "Game" / "v1" / "game.exe"));
    EXPECT_FALSE(fs::exists(dir / "Game"));
  }
  // Sticky folders (others may add names, but not touch the player's): a folder of the player's
  // below one, or one of the player's own whose entries are all the player's.
  TrustWorld w;
  App& app = w.make();
  const fs::path shared = w.root.path() / "shared";
  fs::create_directories(shared / "mine" / "Game");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  for (const fs::path& dir : {shared / "mine", shared}) {
    Config config = installFolder(app).GetSettings();
    config.installDir = dir.string();
    auto saved = installFolder(app).SaveSettings(config);
    EXPECT_TRUE(saved) << saved.error().text();
  }
}

// Another user who could write the game folder planted a version of theirs.
TEST(Trust, AnotherUsersVersionIsNeitherListedNorPlayed) {
  if (!root()) GTEST_SKIP() << "needs root to make another user's files";
  TrustWorld w;
  App& app = w.make();
  const fs::path v1 = w.downloadedVersion("Game", "v1", "planted");
  struct Case {
    const char* name;
    fs::path owned;  // given to the other user
  };
  for (const Case& c : {Case{"version folder", v1}, Case{"marker", v1 / ".download_complete"},
                        Case{"game folder", v1.parent_path()}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::lchown(c.owned.c_str(), kNobody, kNobody), 0);
    EXPECT_FALSE(downloads(app).IsVersionDownloaded(v1.string()));
    auto played = LaunchVersion(swap(app), "Game", "v1", v1.string());
    ASSERT_FALSE(played);
    EXPECT_EQ(readFile(w.gameInstall("Game") / "game.exe"), "modern");
    EXPECT_FALSE(fs::exists(w.gameInstall("Game").string() + "_ModernBackup"));
    ASSERT_EQ(::lchown(c.owned.c_str(), 0, 0), 0);
  }
  EXPECT_TRUE(downloads(app).IsVersionDownloaded(v1.string()));
}

// A link planted where a version folder belongs: nothing is written, removed or played through it.
TEST(Trust, ALinkAsTheVersionFolderIsNeverFollowed) {
  TrustWorld w;
  App& app = w.make();
  const fs::path elsewhere = w.root.path() / "elsewhere";
  writeFile(elsewhere / "precious.txt", "keep");
  writeFile(elsewhere / ".download_complete", "1");
  fs::create_directories(w.installDir() / "Game");
  const fs::path v1 = w.installDir() / "Game" / "v1";
  fs::create_directory_symlink(elsewhere, v1);

  EXPECT_FALSE(downloads(app).IsVersionDownloaded(v1.string()));
  auto downloaded = downloads(app).DownloadDepots("730", {"731"}, {"1"}, v1.string());
  ASSERT_FALSE(downloaded);
  EXPECT_TRUE(downloaded.error().is(base::ErrorKind::kNotOurs)) << downloaded.error().text();
  auto removed = downloads(app).UninstallVersion("Game", "v1");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is(base::ErrorKind::kNotOurs)) << removed.error().text();
  auto repaired = downloads(app).RepairVersion("Game", "v1");
  ASSERT_FALSE(repaired);
  EXPECT_EQ(readFile(elsewhere / "precious.txt"), "keep");
  EXPECT_EQ(readFile(elsewhere / ".download_complete"), "1");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 2);

  // The game folder itself as a link.
  fs::remove(v1);
  fs::remove(w.installDir() / "Game");
  fs::create_directories(elsewhere / "v1");
  writeFile(elsewhere / "v1" / "game.exe", "planted");
  writeFile(elsewhere / "v1" / ".download_complete", "1");
  fs::create_directory_symlink(elsewhere, w.installDir() / "Game");
  EXPECT_FALSE(downloads(app).IsVersionDownloaded(v1.string()));
  EXPECT_FALSE(LaunchVersion(swap(app), "Game", "v1", v1.string()));
  EXPECT_EQ(readFile(w.gameInstall("Game") / "game.exe"), "modern");
  EXPECT_FALSE(downloads(app).UninstallVersion("Game", "v1"));
  EXPECT_EQ(readFile(elsewhere / "v1" / "game.exe"), "planted");
}

// The data folder holds the log, the settings and the login: no other user reads them.
TEST(Trust, TheDataFolderIsPrivate) {
  TrustWorld w;
  fs::create_directories(w.data);
  ASSERT_EQ(::chmod(w.data.c_str(), 0755), 0);
  App& app = w.make();
  ASSERT_TRUE(installFolder(app).SaveSettings(installFolder(app).GetSettings()));
  struct stat st {};
  ASSERT_EQ(::stat(w.data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace app
