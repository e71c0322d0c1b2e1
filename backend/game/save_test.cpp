#include "game/save.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "game/file_ops.h"
#include "game/tree_testing.h"
#include "testing/http/fake_https_server.h"
#include "testing/support/unprivileged.h"
#include "testing/tls/test_pki.h"

namespace game {
namespace {

using namespace game::testing;
using kvtest::runUnprivileged;
using namespace std::chrono_literals;

constexpr PathStyle W = PathStyle::Windows;

TEST(SaveBases, CutAtTheDeepestFolderName) {
  struct Case {
    const char* path;
    const char* folder;
    const char* base;
  };
  const Case cases[] = {
      {"C:\\Users\\U\\AppData\\Roaming\\Studio\\GameFolder\\Saves", "gamefolder",
       "C:\\Users\\U\\AppData\\Roaming\\Studio\\GameFolder"},
      {"C:\\Games\\Game\\Data\\GAME\\Saves\\", "Game", "C:\\Games\\Game\\Data\\GAME"},
      {"C:\\Users\\U\\Documents\\My Games\\Other\\\\Saves\\", "Game",
       "C:\\Users\\U\\Documents\\My Games\\Other\\Saves"},
      {"C:/Users/U/./Saved Games/Ökami/x/..", "ÖKAMI", "C:\\Users\\U\\Saved Games\\Ökami"},
      {"\\\\nas\\share\\Game\\s", "game", "\\\\nas\\share\\Game"},
  };
  for (const auto& c : cases) EXPECT_EQ(getBaseIsolationPath(W, c.path, c.folder), c.base) << c.path;
  EXPECT_EQ(getBaseIsolationPath(PathStyle::Posix, "/home/u/.config/game/x/", "Game"),
            "/home/u/.config/game");
}

TEST(SaveBases, OnlyFoldersSpecificToTheGame) {
  const std::string steam = "C:\\Program Files (x86)\\Steam";
  const PlaceholderTable table = windowsPlaceholders("C:\\Users\\U", steam);
  const std::vector<std::string> resolved = {
      "C:\\Users\\U\\AppData\\Roaming\\Studio\\GameFolder\\Saves",             // kept
      "C:\\Users\\U\\Documents",                                               // a table folder itself
      "C:\\Users\\U",                                                          // the home folder
      "C:\\Users",                                                             // above the home folder
      "C:\\",                                                                  // a drive root
      "D:\\Games\\Other",                                                      // kept: no table folder
      "\\\\nas\\share",                                                        // a share's root
      "Saves\\GameFolder",                                                     // relative
      "<base>\\GameFolder\\saves",                                             // a placeholder left
      "C:\\Program Files (x86)\\Steam\\steamapps\\common\\GameFolder\\saves",  // inside Steam
      "c:\\users\\u\\appdata\\roaming\\studio\\gamefolder\\other",             // the same base in other case
      "C:\\Users\\U\\AppData\\Roaming\\Studio\\GameFolder\\Saves",             // a repeat
  };
  const std::vector<std::string> userdata = {
      steam + "\\userdata\\111\\440", steam + "\\userdata\\222\\440",
      steam + "\\userdata\\333\\GameFolder",  // cut would leave it unchanged: kept
  };
  EXPECT_EQ(saveBases(W, resolved, userdata, "GameFolder", table, steam),
            (std::vector<std::string>{
                "C:\\Users\\U\\AppData\\Roaming\\Studio\\GameFolder",
                "D:\\Games\\Other",
                "c:\\users\\u\\appdata\\roaming\\studio\\gamefolder",
                steam + "\\userdata\\111\\440",
                steam + "\\userdata\\222\\440",
                steam + "\\userdata\\333\\GameFolder",
            }));
  // A userdata path that the cut shortens lies inside Steam like any other.
  EXPECT_TRUE(saveBases(W, {}, {steam + "\\userdata\\111\\440\\remote"}, "111", table, steam).empty());
  // With no home folder the home-based table values are relative and protect nothing.
  const PlaceholderTable noHome = windowsPlaceholders("", steam);
  EXPECT_EQ(saveBases(W, {"C:\\Users\\U\\Documents\\Game"}, {}, "Game", noHome, steam),
            std::vector<std::string>{"C:\\Users\\U\\Documents\\Game"});
}

// Fails every write of a file below `dir`.
FsHook failWritesUnder(const fs::path& dir, int err) {
  const std::string prefix = dir.string() + "/";
  return [prefix, err](FsOp op, const std::string& path) {
    return op == FsOp::Write && path.starts_with(prefix) ? err : 0;
  };
}

// A snapshot of a tree or a single file; empty when the path is absent.
Snapshot snap(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return Snapshot{{".", Entry{'f', st.st_mode & 07777, readFile(p)}}};
  return snapshot(p);
}

constexpr const char* kManifest = R"(Game:
  steam:
    id: 440
  files:
    "<home>/Studio/gamefolder/Saves/*.sav": {tags: [save]}
    "<home>/Studio/gamefolder/settings.ini": {tags: [config]}
    "<home>/Other/config.ini": {tags: [config]}
    "<winDocuments>": {tags: [save]}
    "<base>/saves": {tags: [save]}
)";

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    ::setenv("HOME", home().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    writeFile(root_ / "data/manifest.yaml", kManifest);
    PCGWSettings s;
    s.dataDir = (root_ / "data").string();
    s.manifestUrl = "https://127.0.0.1:9/manifest.yaml";  // never asked: the cache is fresh
    resolver_ = NewPCGWResolver(steam().string(), s);
    ASSERT_TRUE(resolver_->WaitUntilLoaded(30s));
    saves_ = NewSaveManager(NewManager(steam().string(), locks_.str()), resolver_);
    fs::create_directories(steam() / "userdata/333");  // an account that never ran the game
    writeFile(steam() / "userdata/notes.txt", "not an account");
    fs::create_directories(ud1());
    fs::create_directories(ud2());
  }

  fs::path home() const { return root_ / "home"; }
  fs::path steam() const { return root_ / "Steam"; }
  fs::path fileBase() const { return home() / "Other/config.ini"; }
  fs::path gameBase() const { return home() / "Studio/gamefolder"; }
  fs::path ud1() const { return steam() / "userdata/111/440"; }
  fs::path ud2() const { return steam() / "userdata/222/440"; }
  std::vector<fs::path> bases() const { return {fileBase(), gameBase(), ud1(), ud2()}; }
  static fs::path with(const fs::path& base, const std::string& suffix) { return base.string() + suffix; }

  void writeModern() {
    writeFile(fileBase(), "modern config");
    writeFile(gameBase() / "Saves/slot1.sav", "modern slot 1");
    writeFile(gameBase() / "settings.ini", "modern settings", 0600);
    writeFile(ud1() / "remote/a.dat", "modern a");
    writeFile(ud2() / "remote/b.dat", "modern b");
  }
  // The version's saves from an earlier session, for two of the bases.
  void writeVersionSaves() {
    writeFile(with(gameBase(), "_v1") / "Saves/slot1.sav", "v1 slot 1");
    writeFile(with(ud1(), "_v1") / "remote/a.dat", "v1 a");
  }
  // What the old version does while it runs.
  void play() {
    writeFile(fileBase(), "played config");
    writeFile(gameBase() / "Saves/slot2.sav", "v1 slot 2");
    writeFile(ud1() / "remote/a.dat", "v1 a, played");
    writeFile(ud2() / "remote/new.dat", "v1 new");
  }

  std::map<fs::path, Snapshot> snaps(const std::string& suffix = "") const {
    std::map<fs::path, Snapshot> m;
    for (const auto& b : bases()) m[b] = snap(with(b, suffix));
    return m;
  }

  void expectNoLeftovers() const {
    for (const auto& b : bases()) {
      for (const auto& name : namesIn(b.parent_path())) {
        EXPECT_EQ(name.find(".kv-"), std::string::npos) << b.parent_path() / name;
        EXPECT_FALSE(name.ends_with("_ModernBackup")) << b.parent_path() / name;
      }
    }
  }

  TempDir root_;
  TempDir locks_;  // the data folder of the game locks, apart from the tree the tests compare
  std::shared_ptr<PCGWResolver> resolver_;
  std::shared_ptr<SaveManager> saves_;
};

TEST_F(SaveTest, SavePathsInAStableOrder) {
  std::vector<std::string> want;
  for (const auto& b : bases()) want.push_back(b.string());
  EXPECT_EQ(saves_->GetSavePaths("440", "GameFolder"), want);
  EXPECT_EQ(saves_->GetSavePaths("440", "GameFolder"), want);
  // No app id: nothing from userdata (and the resolver knows no game without one).
  EXPECT_TRUE(saves_->GetSavePaths("", "GameFolder").empty());
  // An app id that is no number never becomes part of a userdata path.
  fs::create_directories(steam() / "userdata/111/..x");
  EXPECT_TRUE(saves_->GetSavePaths("..x", "GameFolder").empty());
  EXPECT_TRUE(saves_->GetSavePaths("440", "..").empty());
  EXPECT_TRUE(saves_->GetSavePaths("440", "a/b").empty());
}

TEST_F(SaveTest, FullCycleKeepsBothSidesApart) {
  writeModern();
  writeVersionSaves();
  const auto modern = snaps();
  const auto versionBefore = snaps("_v1");

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(saves_->BackupModernSave("440", "GameFolder"));
  EXPECT_EQ(snaps("_ModernBackup"), modern);
  EXPECT_EQ(snaps(), modern);  // the live folders are untouched by the backup

  ASSERT_TRUE(saves_->SetupIsolatedSave("440", "GameFolder", "v1"));
  EXPECT_EQ(snaps(), versionBefore);  // the version's saves, or none where it had none
  EXPECT_EQ(snaps("_v1"), versionBefore);

  play();
  const auto played = snaps();
  ASSERT_TRUE(saves_->SaveIsolatedSession("440", "GameFolder", "v1"));
  EXPECT_EQ(snaps("_v1"), played);

  ASSERT_TRUE(saves_->RestoreModernSave("440", "GameFolder"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(snaps(), modern);
  EXPECT_EQ(snaps("_v1"), played);
  for (const auto& b : bases()) {
    EXPECT_FALSE(fs::exists(with(b, "_ModernBackup"))) << b;
    EXPECT_FALSE(fs::exists(with(b, std::string(kIsolationMarkerSuffix)))) << b;
  }
  expectNoLeftovers();

  // The next session of that version starts from what this one left.
  ASSERT_TRUE(saves_->BackupModernSave("440", "GameFolder"));
  ASSERT_TRUE(saves_->SetupIsolatedSave("440", "GameFolder", "v1"));
  EXPECT_EQ(snaps(), played);
  ASSERT_TRUE(saves_->SaveIsolatedSession("440", "GameFolder", "v1"));
  ASSERT_TRUE(saves_->RestoreModernSave("440", "GameFolder"));
  EXPECT_EQ(snaps(), modern);
}

// Every entry beneath a folder as it is on disk: kind, mode, owner, modification time, and content
// or link target (links never followed).
std::map<std::string, std::string> exactTree(const fs::path& root) {
  std::map<std::string, std::string> out;
  auto one = [&](const fs::path& p, const std::string& rel) {
    const struct stat st = lstatOf(p);
    std::string what = fmt::format("{:o} {}:{} {}.{:09} ", st.st_mode, st.st_uid, st.st_gid, st.st_mtim.tv_sec,
                                   st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) what += "-> " + fs::read_symlink(p).string();
    if (S_ISREG(st.st_mode)) what += readFile(p);
    out[rel] = what;
  };
  if (!fs::exists(fs::symlink_status(root))) return out;
  one(root, ".");
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    one(it->path(), it->path().lexically_relative(root).string());
  }
  return out;
}

void setTime(const fs::path& p, time_t sec) {
  const struct timespec times[2] = {{sec, 0}, {sec, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST_F(SaveTest, SaveFoldersComeBackWithModesOwnersTimesAndLinks) {
  writeModern();
  // A private save folder with a private subfolder, a symbolic link to the newest slot, a dangling
  // link, old times throughout and (where we may) another owner.
  const fs::path g = gameBase();
  writeFile(g / "Saves/slot1.sav", "modern slot 1", 0600);
  fs::create_symlink("Saves/slot1.sav", g / "latest");
  fs::create_symlink("/nowhere/at/all", g / "dangling");
  ::chmod((g / "Saves").c_str(), 0750);
  ::chmod(g.c_str(), 0700);
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown((g / "Saves/slot1.sav").c_str(), 1234, 4321), 0);
    ASSERT_EQ(::lchown((g / "latest").c_str(), 1234, 4321), 0);
  }
  for (const char* rel : {"Saves/slot1.sav", "settings.ini", "latest", "dangling", "Saves", "."}) {
    setTime(g / rel, 1500000000);
  }
  // The version's own saves are kept the same way.
  const fs::path v1 = with(g, "_v1");
  writeFile(v1 / "Saves/slot1.sav", "v1 slot 1", 0640);
  fs::create_symlink("Saves/slot1.sav", v1 / "latest");
  ::chmod(v1.c_str(), 0710);
  for (const char* rel : {"Saves/slot1.sav", "latest", "Saves", "."}) setTime(v1 / rel, 1400000000);
  const auto modern = exactTree(g);
  const auto version = exactTree(v1);

  ::testing::internal::CaptureStdout();
  const bool backedUp = saves_->BackupModernSave("440", "GameFolder").has_value();
  const auto backup = exactTree(with(g, "_ModernBackup"));
  const bool setUp = saves_->SetupIsolatedSave("440", "GameFolder", "v1").has_value();
  const auto isolated = exactTree(g);
  // The game adds a slot and points the link at it.
  writeFile(g / "Saves/slot2.sav", "v1 slot 2", 0600);
  fs::remove(g / "latest");
  fs::create_symlink("Saves/slot2.sav", g / "latest");
  const auto played = exactTree(g);
  const bool saved = saves_->SaveIsolatedSession("440", "GameFolder", "v1").has_value();
  const bool restored = saves_->RestoreModernSave("440", "GameFolder").has_value();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(backedUp && setUp && saved && restored);
  EXPECT_EQ(backup, modern);
  EXPECT_EQ(isolated, version);  // the game sees the version's folder as it was kept
  EXPECT_EQ(exactTree(g), modern);
  EXPECT_EQ(exactTree(v1), played);
  EXPECT_TRUE(S_ISLNK(lstatOf(g / "latest").st_mode));
  expectNoLeftovers();
}

TEST_F(SaveTest, BaseTheModernGameNeverHadIsGoneAgainAfterTheSession) {
  writeModern();
  fs::remove_all(gameBase());
  ASSERT_TRUE(saves_->BackupModernSave("440", "GameFolder"));
  ASSERT_TRUE(saves_->SetupIsolatedSave("440", "GameFolder", "v1"));
  EXPECT_FALSE(fs::exists(gameBase()));
  writeFile(gameBase() / "made by v1.dat", "v1");  // the old version creates the folder
  ASSERT_TRUE(saves_->SaveIsolatedSession("440", "GameFolder", "v1"));
  ASSERT_TRUE(saves_->RestoreModernSave("440", "GameFolder"));
  EXPECT_FALSE(fs::exists(gameBase()));
  EXPECT_EQ(readFile(with(gameBase(), "_v1") / "made by v1.dat"), "v1");
  expectNoLeftovers();
}

TEST_F(SaveTest, UserdataFoldersOnlyWhenTheyExist) {
  std::vector<std::string> all;
  for (const auto& b : bases()) all.push_back(b.string());
  fs::remove_all(ud2());
  fs::create_directories(steam() / "userdata/222");  // the account stays, its folder of the app goes
  EXPECT_EQ(saves_->GetSavePaths("440", "GameFolder"), (std::vector<std::string>{all[0], all[1], all[2]}));
  // One that an unfinished session has in play stays a base: its modern saves must come back.
  writeFile(with(ud2(), "_ModernBackup") / "remote/b.dat", "modern b");
  EXPECT_EQ(saves_->GetSavePaths("440", "GameFolder"), all);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(saves_->RestoreModernSave("440", "GameFolder"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(readFile(ud2() / "remote/b.dat"), "modern b");
  EXPECT_FALSE(fs::exists(with(ud2(), "_ModernBackup")));
}

TEST_F(SaveTest, BackupRefusesWhileAnOldBackupStands) {
  writeModern();
  writeFile(with(gameBase(), "_ModernBackup") / "Saves/slot1.sav", "left from an unrestored session");
  const Snapshot before = snapshot(root_.path());
  auto r = saves_->BackupModernSave("440", "GameFolder");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "a modern save backup already exists at " + with(gameBase(), "_ModernBackup").string());
  EXPECT_EQ(snapshot(root_.path()), before);
}

TEST_F(SaveTest, FailedBackupLeavesNoBackupAndIsReported) {
  writeModern();
  const Snapshot before = snapshot(root_.path());
  for (FsOp op : {FsOp::Create, FsOp::Write, FsOp::Publish}) {
    for (int k : {1, 2, 4}) {
      FaultAt fault(k, EIO, op);
      ::testing::internal::CaptureStdout();
      base::Result<void> r;
      {
        ScopedFsHook hook(fault.hook());
        r = saves_->BackupModernSave("440", "GameFolder");
      }
      const std::string out = ::testing::internal::GetCapturedStdout();
      if (fault.count() < k) {  // fewer such steps than k: the backup went through
        for (const auto& b : bases()) fs::remove_all(with(b, "_ModernBackup"));
        continue;
      }
      ASSERT_FALSE(r) << fsOpName(op) << " " << k;
      EXPECT_TRUE(r.error().text().starts_with("failed to backup ")) << r.error().text();
      EXPECT_TRUE(out.starts_with("Warning: failed to backup ")) << out;
      EXPECT_EQ(snapshot(root_.path()), before) << fsOpName(op) << " " << k;
    }
  }
}

TEST_F(SaveTest, SetupLeavesABaseWithoutBackupAlone) {
  fs::remove_all(ud1());
  fs::remove_all(ud2());
  ASSERT_TRUE(saves_->BackupModernSave("440", "GameFolder"));  // nothing exists yet: no backups
  writeModern();                                               // the saves appear afterwards
  writeVersionSaves();
  const auto live = snaps();
  ::testing::internal::CaptureStdout();
  auto setup = saves_->SetupIsolatedSave("440", "GameFolder", "v1");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The session must not start on it: the failure is returned after the other bases were tried.
  ASSERT_FALSE(setup);
  EXPECT_NE(setup.error().text().find("has no modern backup"), std::string::npos) << setup.error().text();
  EXPECT_EQ(snaps(), live);
  EXPECT_NE(out.find("Warning: failed to setup isolated save " + gameBase().string() + ": " +
                     gameBase().string() + " has no modern backup\n"),
            std::string::npos)
      << out;
  // Nothing was set up, so the session's end keeps nothing and puts nothing back.
  const auto versionBefore = snaps("_v1");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(saves_->SaveIsolatedSession("440", "GameFolder", "v1"));
  ASSERT_TRUE(saves_->RestoreModernSave("440", "GameFolder"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(snaps("_v1"), versionBefore);
  EXPECT_EQ(snaps(), live);
}

TEST_F(SaveTest, FailedCopiesKeepWhatWasThere) {
  writeModern();
  writeVersionSaves();
  const auto modern = snaps();
  ASSERT_TRUE(saves_->BackupModernSave("440", "GameFolder"));
  ASSERT_TRUE(saves_->SetupIsolatedSave("440", "GameFolder", "v1"));
  play();
  const auto versionBefore = snaps("_v1");
  const auto played = snaps();
  std::string out;
  const auto before = ::time(nullptr);
  {
    ScopedFsHook hook(failWritesUnder(gameBase().parent_path(), ENOSPC));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(saves_->SaveIsolatedSession("440", "GameFolder", "v1"));
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Warning: failed to save isolated session " + gameBase().string() + ": ", 0), 0u);
  }
  const auto after = ::time(nullptr);
  EXPECT_EQ(snap(with(gameBase(), "_v1")), versionBefore.at(gameBase()));  // the earlier copy stands
  EXPECT_EQ(snap(with(ud1(), "_v1")), played.at(ud1()));                   // the others went on
  // The session's saves of that base were moved aside (and the place printed), not left for the
  // restore to drop.
  std::vector<std::string> kept;
  for (const auto& name : namesIn(gameBase().parent_path())) {
    if (name.starts_with("gamefolder_v1.recovered-")) kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), 1u);
  const long stamp = std::stol(kept[0].substr(std::string("gamefolder_v1.recovered-").size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  const fs::path recovered = gameBase().parent_path() / kept[0];
  EXPECT_NE(out.find("the saves of this session were moved to " + recovered.string() + "\n"), std::string::npos)
      << out;
  EXPECT_EQ(snap(recovered), played.at(gameBase()));
  EXPECT_FALSE(fs::exists(gameBase()));
  ASSERT_TRUE(saves_->SaveIsolatedSession("440", "GameFolder", "v1"));
  EXPECT_EQ(snap(with(gameBase(), "_v1")), versionBefore.at(gameBase()));

  const auto backups = snaps("_ModernBackup");
  {
    ScopedFsHook hook(failWritesUnder(ud1().parent_path(), EIO));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(saves_->RestoreModernSave("440", "GameFolder"));
    EXPECT_TRUE(
        ::testing::internal::GetCapturedStdout().starts_with("Warning: failed to restore modern save "));
  }
  // The base whose copy back failed still holds the session's saves and keeps its backup.
  EXPECT_EQ(snaps("_ModernBackup")[ud1()], backups.at(ud1()));
  EXPECT_EQ(snap(ud1()), played.at(ud1()));
  EXPECT_EQ(snap(gameBase()), modern.at(gameBase()));
  ASSERT_TRUE(saves_->RestoreModernSave("440", "GameFolder"));
  for (const auto& b : bases()) EXPECT_FALSE(fs::exists(with(b, "_ModernBackup"))) << b;
  expectNoLeftovers();
}

TEST_F(SaveTest, DeleteAndNameChecks) {
  writeVersionSaves();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(saves_->DeleteIsolatedSession("440", "GameFolder", "v2"));  // never played
  ASSERT_TRUE(saves_->DeleteIsolatedSession("440", "GameFolder", "v1"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(with(gameBase(), "_v1")));
  EXPECT_FALSE(fs::exists(with(ud1(), "_v1")));

  // The system would see "v1": the version's kept saves.
  writeVersionSaves();
  const Snapshot before = snapshot(root_.path());
  for (const std::string bad : {"..", ".", "", "a\\b", "a/b", "C:"}) {
    auto setup = saves_->SetupIsolatedSave("440", "GameFolder", bad);
    auto save = saves_->SaveIsolatedSession("440", "GameFolder", bad);
    auto del = saves_->DeleteIsolatedSession("440", "GameFolder", bad);
    for (auto* r : {&setup, &save, &del}) {
      ASSERT_FALSE(*r) << bad;
      EXPECT_NE(r->error().text().find(std::string("\"") + bad + "\""), std::string::npos)
          << r->error().text();
    }
    EXPECT_FALSE(saves_->BackupModernSave("440", bad));
    EXPECT_FALSE(saves_->RestoreModernSave("440", bad));
  }
  for (const std::string& bad : {std::string("v1\0", 3), std::string("v1\n"), std::string("v\x7f")}) {
    EXPECT_FALSE(saves_->SetupIsolatedSave("440", "GameFolder", bad));
    EXPECT_FALSE(saves_->SaveIsolatedSession("440", "GameFolder", bad));
    EXPECT_FALSE(saves_->DeleteIsolatedSession("440", "GameFolder", bad));
    EXPECT_FALSE(saves_->BackupModernSave("440", "GameFolder" + bad));
    EXPECT_FALSE(saves_->RestoreModernSave("440", "GameFolder" + bad));
    EXPECT_TRUE(saves_->GetSavePaths("440", "GameFolder" + bad).empty());
  }
  EXPECT_EQ(snapshot(root_.path()), before);
}

TEST_F(SaveTest, DeleteReportsAFailedStepAndNeverLeavesAHalfRemovedCopy) {
  writeModern();
  writeVersionSaves();
  const Snapshot kept = snap(with(gameBase(), "_v1"));
  {
    // The rename away fails: nothing is removed, and the call says so.
    ScopedFsHook hook([](FsOp op, const std::string&) { return op == FsOp::Rename ? EACCES : 0; });
    ::testing::internal::CaptureStdout();
    auto r = saves_->DeleteIsolatedSession("440", "GameFolder", "v1");
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(with(gameBase(), "_v1").string()), std::string::npos) << r.error().text();
    EXPECT_EQ(snap(with(gameBase(), "_v1")), kept);
  }
  {
    // A removal inside fails after the rename: the copy no longer has its name, the call fails.
    FaultAt fault(1, EIO, FsOp::Unlink);
    ScopedFsHook hook(fault.hook());
    ::testing::internal::CaptureStdout();
    auto r = saves_->DeleteIsolatedSession("440", "GameFolder", "v1");
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(with(gameBase(), "_v1")));
  }
  // What was left under the temporary name goes with the next call.
  ASSERT_TRUE(saves_->DeleteIsolatedSession("440", "GameFolder", "v1"));
  for (const auto& b : bases()) EXPECT_FALSE(fs::exists(with(b, "_v1"))) << b;
  expectNoLeftovers();
}

TEST_F(SaveTest, HealingBeforeSetupNeverTakesModernSavesForTheVersion) {
  writeModern();
  writeVersionSaves();
  const auto modern = snaps();
  const auto versionBefore = snaps("_v1");
  ASSERT_TRUE(saves_->BackupModernSave("440", "GameFolder"));
  // The session ends here (a crash before the setup); the start-up healing runs.
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(saves_->SaveIsolatedSession("440", "GameFolder", "v1"));
  ASSERT_TRUE(saves_->RestoreModernSave("440", "GameFolder"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(snaps("_v1"), versionBefore);
  EXPECT_EQ(snaps(), modern);
  expectNoLeftovers();
}

TEST_F(SaveTest, ReadOnlySaveFoldersCycleAsANormalUser) {
  writeModern();
  writeVersionSaves();
  writeFile(gameBase() / "locked/profile.dat", "modern profile", 0444);
  ::chmod((gameBase() / "locked").c_str(), 0555);
  writeFile(with(gameBase(), "_v1") / "locked/profile.dat", "v1 profile", 0444);
  ::chmod((with(gameBase(), "_v1") / "locked").c_str(), 0555);
  const Snapshot modern = snap(gameBase());
  const bool ran = runUnprivileged({root_.path(), locks_.path()}, [&] {
    ASSERT_NE(::geteuid(), 0u);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(saves_->BackupModernSave("440", "GameFolder"));
    ASSERT_TRUE(saves_->SetupIsolatedSave("440", "GameFolder", "v1"));
    EXPECT_EQ(readFile(gameBase() / "locked/profile.dat"), "v1 profile");
    ASSERT_TRUE(saves_->SaveIsolatedSession("440", "GameFolder", "v1"));
    ASSERT_TRUE(saves_->RestoreModernSave("440", "GameFolder"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(snap(gameBase()), modern);
    expectNoLeftovers();
  });
  if (!ran) GTEST_SKIP() << "cannot drop privileges here";
}

TEST_F(SaveTest, ModernBackupIsNoVersionName) {
  writeModern();
  writeFile(with(gameBase(), "_ModernBackup") / "Saves/slot1.sav", "left from an unrestored session");
  const Snapshot before = snapshot(root_.path());
  for (const char* name : {"ModernBackup", "modernbackup", "MODERNBACKUP"}) {
    auto setup = saves_->SetupIsolatedSave("440", "GameFolder", name);
    auto save = saves_->SaveIsolatedSession("440", "GameFolder", name);
    auto del = saves_->DeleteIsolatedSession("440", "GameFolder", name);
    for (auto* r : {&setup, &save, &del}) {
      ASSERT_FALSE(*r) << name;
      EXPECT_EQ(r->error().text(),
                std::string("invalid version name \"") + name + "\": the name is kept for the modern backup");
    }
  }
  EXPECT_EQ(snapshot(root_.path()), before);  // the backup was never taken for a version's saves
  // As a game folder name it is an ordinary name.
  EXPECT_TRUE(saves_->RestoreModernSave("440", "ModernBackup"));
}

TEST_F(SaveTest, LinkedSaveFolderIsRefused) {
  writeModern();
  writeFile(root_ / "elsewhere/Saves/slot1.sav", "saves kept elsewhere");
  fs::remove_all(gameBase());
  fs::create_directory_symlink(root_ / "elsewhere", gameBase());
  const Snapshot before = snapshot(root_.path());
  auto r = saves_->BackupModernSave("440", "GameFolder");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "save folder " + gameBase().string() +
                                  " is a symbolic link: a linked save folder is not isolated");
  EXPECT_EQ(snapshot(root_.path()), before);
  // A link that appears after the backup is left alone by the setup, with a warning, and fails it.
  fs::remove(gameBase());
  ASSERT_TRUE(saves_->BackupModernSave("440", "GameFolder"));
  fs::create_directory_symlink(root_ / "elsewhere", gameBase());
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(saves_->SetupIsolatedSave("440", "GameFolder", "v1"));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("a linked save folder is not isolated"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(gameBase()));
  EXPECT_EQ(readFile(root_ / "elsewhere/Saves/slot1.sav"), "saves kept elsewhere");
}

TEST_F(SaveTest, RestoreWithoutBackupKeepsTheMarkerUntilTheBaseIsGone) {
  writeModern();
  fs::remove_all(gameBase());  // the modern game has no such folder; the version has saves there
  writeVersionSaves();
  ASSERT_TRUE(saves_->BackupModernSave("440", "GameFolder"));
  ASSERT_TRUE(saves_->SetupIsolatedSave("440", "GameFolder", "v1"));
  play();
  const Snapshot played = snap(gameBase());
  ASSERT_TRUE(saves_->SaveIsolatedSession("440", "GameFolder", "v1"));
  const fs::path marker = with(gameBase(), std::string(kIsolationMarkerSuffix));
  ASSERT_TRUE(fs::exists(marker));
  {
    // The rename that takes B away fails.
    ScopedFsHook hook([&](FsOp op, const std::string& path) {
      return op == FsOp::Rename && path.find(".kv-retired-") != std::string::npos &&
                     path.starts_with(gameBase().parent_path().string() + "/")
                 ? EIO
                 : 0;
    });
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(saves_->RestoreModernSave("440", "GameFolder"));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Warning: failed to restore modern save " +
                                                           gameBase().string()),
              std::string::npos);
  }
  // B and its marker are left together: B is never live and unmarked with the version's saves, so
  // the next backup cannot take them for the modern ones.
  EXPECT_EQ(snap(gameBase()), played);
  EXPECT_TRUE(fs::exists(marker));
  auto backup = saves_->BackupModernSave("440", "GameFolder");
  ASSERT_FALSE(backup);
  EXPECT_EQ(backup.error().text(), "save folder " + gameBase().string() +
                                       " still holds the saves of version v1: the modern saves were not restored");
  ASSERT_TRUE(saves_->RestoreModernSave("440", "GameFolder"));
  EXPECT_FALSE(fs::exists(gameBase()));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(snap(with(gameBase(), "_v1")), played);
  ASSERT_TRUE(saves_->BackupModernSave("440", "GameFolder"));
  EXPECT_FALSE(fs::exists(with(gameBase(), "_ModernBackup")));
}

TEST(SaveWhileLoading, BackupWaitsForTheManifestAndRefusesWithoutIt) {
  TempDir root;
  kvtest::FakeHttpsServer server;
  server.Handle("GET", "/manifest.yaml",
                [&](const httplib::Request&, httplib::Response&) { server.HoldUntilStopped(20s); });
  PCGWSettings s;
  s.dataDir = (root / "data").string();
  s.manifestUrl = server.url("/manifest.yaml");
  s.http.caFile = kvtest::testPki().caCertFile;
  s.requestTimeout = 20s;
  auto resolver = NewPCGWResolver((root / "Steam").string(), s);
  writeFile(root / "Steam/userdata/111/440/a.dat", "modern a");
  SaveSettings settings;
  settings.manifestWait = 200ms;
  auto saves = NewSaveManager(NewManager((root / "Steam").string(), (root / "data").string()), resolver, settings);

  auto backup = saves->BackupModernSave("440", "Game");
  ASSERT_FALSE(backup);
  EXPECT_EQ(backup.error().text(), "save folders are not known yet: the save-path manifest is still loading");
  EXPECT_FALSE(saves->SetupIsolatedSave("440", "Game", "v1"));
  EXPECT_FALSE(fs::exists(root / "Steam/userdata/111/440_ModernBackup"));
  // Ending a session goes on with the folders known so far.
  EXPECT_TRUE(saves->RestoreModernSave("440", "Game"));
  server.Stop();
}

// ---- kill at every step ----

// The steps `op` takes through the file-system seam, from a run in a child (nothing changes here).
// Without the atomic exchange (noExchange), as on a file system that lacks it.
int stepCount(const std::function<void()>& op, bool noExchange = false) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return 0;
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    ScopedFsHook hook([&](FsOp op, const std::string&) {
      (void)!::write(pipefd[1], "s", 1);
      if (noExchange && op == FsOp::Exchange) return EINVAL;
      return runSkippingSyncs(op);
    });
    op();
    ::_exit(0);
  }
  ::close(pipefd[1]);
  int steps = 0;
  char c;
  while (::read(pipefd[0], &c, 1) == 1) ++steps;
  ::close(pipefd[0]);
  ::waitpid(pid, nullptr, 0);
  return steps;
}

// Runs `op` in a child that is killed right before its k-th step.
bool killedAt(int k, const std::function<void()>& op, bool noExchange = false) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(STDOUT_FILENO);  // warnings of the child are of no interest
    int count = 0;
    ScopedFsHook hook([&](FsOp op, const std::string&) {
      if (++count == k) ::raise(SIGKILL);
      if (noExchange && op == FsOp::Exchange) return EINVAL;
      return runSkippingSyncs(op);
    });
    op();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class SaveCrash : public SaveTest {
 protected:
  enum class Stage { Backup, Setup, Save, Restore, Delete };
  enum class Variant {
    AllBases,    // the modern game has every base
    AbsentBase,  // it never had one that the version has saves for (and creates while it runs)
    NoExchange,  // the file system cannot exchange two names
  };

  // Brings the folders to where `stage` begins, from scratch.
  void prepare(Stage stage, Variant variant) {
    for (const auto& b : bases()) {
      fs::remove_all(b.parent_path());
    }
    fs::create_directories(ud1());
    fs::create_directories(ud2());
    writeModern();
    if (variant == Variant::AbsentBase) fs::remove_all(gameBase());
    writeVersionSaves();
    modern_ = snaps();
    v0_ = snaps("_v1");
    v1_.clear();
    silently([&] {
      if (stage >= Stage::Setup) {
        ASSERT_TRUE(saves_->BackupModernSave("440", "GameFolder"));
      }
      if (stage >= Stage::Save) {
        ASSERT_TRUE(saves_->SetupIsolatedSave("440", "GameFolder", "v1"));
        play();
        v1_ = snaps();
      }
      if (stage >= Stage::Restore) {
        ASSERT_TRUE(saves_->SaveIsolatedSession("440", "GameFolder", "v1"));
      }
      if (stage >= Stage::Delete) {
        ASSERT_TRUE(saves_->RestoreModernSave("440", "GameFolder"));
      }
    });
  }

  void run(Stage stage) {
    switch (stage) {
      case Stage::Backup:
        (void)saves_->BackupModernSave("440", "GameFolder");
        break;
      case Stage::Setup:
        (void)saves_->SetupIsolatedSave("440", "GameFolder", "v1");
        break;
      case Stage::Save:
        (void)saves_->SaveIsolatedSession("440", "GameFolder", "v1");
        break;
      case Stage::Restore:
        (void)saves_->RestoreModernSave("440", "GameFolder");
        break;
      case Stage::Delete:
        (void)saves_->DeleteIsolatedSession("440", "GameFolder", "v1");
        break;
    }
  }

  static void silently(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    ::testing::internal::GetCapturedStdout();
  }

  // Every folder of a base is whole: the live one holds the modern or the version's saves (or
  // none), the backup the modern ones, the version's copy its earlier or its latest saves.
  // A folder's content, or, while a replace without exchange has it moved aside (between its two
  // renames), that of "<folder>.kv-previous-<hex>", which the next operation's sweep puts back.
  static Snapshot snapOrPrevious(const fs::path& p) {
    if (fs::exists(fs::symlink_status(p))) return snap(p);
    for (const auto& name : namesIn(p.parent_path())) {
      if (isTempSiblingName(name, p.filename().string(), "previous")) return snap(p.parent_path() / name);
    }
    return {};
  }

  void expectWhole(Stage stage, const std::string& where) {
    auto expectOneOf = [&](const fs::path& p, std::vector<Snapshot> allowed) {
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), snapOrPrevious(p)), allowed.end()) << where << " " << p;
    };
    for (const auto& b : bases()) {
      const Snapshot played = v1_.empty() ? v0_.at(b) : v1_.at(b);
      expectOneOf(b, {Snapshot{}, modern_.at(b), v0_.at(b), played});
      expectOneOf(with(b, "_ModernBackup"), {Snapshot{}, modern_.at(b)});
      if (stage == Stage::Delete) {
        expectOneOf(with(b, "_v1"), {Snapshot{}, played});
      } else {
        expectOneOf(with(b, "_v1"), {v0_.at(b), played});
      }
      if (!modern_.at(b).empty()) {
        EXPECT_TRUE(snap(b) == modern_.at(b) || snap(with(b, "_ModernBackup")) == modern_.at(b))
            << where << ": the modern saves of " << b << " are lost";
      }
    }
  }

  std::map<fs::path, Snapshot> modern_, v0_, v1_;
  // The preparing and healing runs here skip the syncs too; the harness runs hundreds of them.
  ScopedFsHook skipSyncs_{[](FsOp op, const std::string&) { return runSkippingSyncs(op); }};
};

TEST_F(SaveCrash, NoSaveIsLostOrMixedWhereverAnOperationIsKilled) {
  for (Variant variant : {Variant::AllBases, Variant::AbsentBase, Variant::NoExchange}) {
  const bool noExchange = variant == Variant::NoExchange;
  for (Stage stage : {Stage::Backup, Stage::Setup, Stage::Save, Stage::Restore, Stage::Delete}) {
    // The variants change only the stages that meet them.
    if (variant == Variant::AbsentBase && (stage == Stage::Backup || stage == Stage::Delete)) continue;
    if (variant == Variant::NoExchange && stage != Stage::Save && stage != Stage::Restore) continue;
    prepare(stage, variant);
    const int steps = stepCount([&] { run(stage); }, noExchange);
    ASSERT_GT(steps, 5) << static_cast<int>(stage);
    RecordProperty("steps_" + std::to_string(static_cast<int>(variant)) + "_" + std::to_string(static_cast<int>(stage)),
                   steps);
    for (int k = 1; k <= steps; ++k) {
      prepare(stage, variant);
      const std::string where = "variant " + std::to_string(static_cast<int>(variant)) + " stage " +
                                std::to_string(static_cast<int>(stage)) + " step " + std::to_string(k);
      ASSERT_TRUE(killedAt(k, [&] { run(stage); }, noExchange)) << where;
      expectWhole(stage, where);
      // The start-up healing: keep the session's saves, put the modern ones back.
      silently([&] {
        if (stage == Stage::Delete) {
          run(Stage::Delete);
        } else {
          ASSERT_TRUE(saves_->SaveIsolatedSession("440", "GameFolder", "v1"));
          ASSERT_TRUE(saves_->RestoreModernSave("440", "GameFolder"));
        }
      });
      EXPECT_EQ(snaps(), modern_) << where;
      const bool played = stage == Stage::Save || stage == Stage::Restore;
      if (stage == Stage::Delete) {
        for (const auto& b : bases()) EXPECT_FALSE(fs::exists(with(b, "_v1"))) << where;
      } else {
        EXPECT_EQ(snaps("_v1"), played ? v1_ : v0_) << where;
      }
      for (const auto& b : bases()) {
        EXPECT_FALSE(fs::exists(with(b, std::string(kIsolationMarkerSuffix)))) << where;
      }
      expectNoLeftovers();
      if (HasFailure()) return;
    }
  }
  }
}

// Writes that reached the live folders after the version's saves were kept (a file replaced, one
// changed in place to the same size, new files and a new subtree), with the restore that carries
// them killed at every step: after the next start's restore no temporary is left in any folder, the
// modern saves are back and every late write is with the version's saves.
TEST_F(SaveCrash, LateWritesSurviveARestoreKilledAtAnyStep) {
  const auto writeLate = [&] {
    writeFile(gameBase() / "Saves/slot2.sav", "v1 slot 2, written late");
    writeFile(ud1() / "remote/a.dat", "V1 A, PLAYED");
    writeFile(ud1() / "remote/late.dat", "late a");
    writeFile(ud2() / "late/deep/x.dat", "late x");
  };
  for (bool noExchange : {false, true}) {
    prepare(Stage::Restore, Variant::AllBases);
    writeLate();
    const auto want = snaps();
    const int steps = stepCount([&] { run(Stage::Restore); }, noExchange);
    ASSERT_GT(steps, 5);
    for (int k = 1; k <= steps; ++k) {
      prepare(Stage::Restore, Variant::AllBases);
      writeLate();
      const std::string where = fmt::format("{} step {} of {}", noExchange ? "without exchange" : "with exchange", k, steps);
      ASSERT_TRUE(killedAt(k, [&] { run(Stage::Restore); }, noExchange)) << where;
      silently([&] {
        ASSERT_TRUE(saves_->SaveIsolatedSession("440", "GameFolder", "v1"));
        ASSERT_TRUE(saves_->RestoreModernSave("440", "GameFolder"));
      });
      EXPECT_EQ(snaps(), modern_) << where;
      EXPECT_EQ(snaps("_v1"), want) << where;
      for (const auto& b : bases()) {
        for (const fs::path& tree : {b, with(b, "_v1")}) {
          std::error_code ec;
          if (!fs::is_directory(tree, ec)) continue;
          for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
            EXPECT_EQ(it->path().filename().string().find(".kv-"), std::string::npos) << where << ": " << it->path();
          }
        }
      }
      expectNoLeftovers();
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace game
