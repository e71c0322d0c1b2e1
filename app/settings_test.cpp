#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/app_harness_testing.h"
#include "app/install_state.h"

namespace app {
namespace {

using namespace app::testing;

mode_t modeOf(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(Config, WrittenByteForByte) {
  TempDir t;
  ConfigStore store((t.path() / "data").string());
  ASSERT_TRUE(store.Save({"/games/Kavrimonde \"A\"", true}));
  EXPECT_EQ(readFile(t.path() / "data/config.json"),
            "{\n  \"installDir\": \"/games/Kavrimonde \\\"A\\\"\",\n  \"useNativeLinux\": true\n}");
  // Other users read neither the settings nor anything else in the data folder.
  EXPECT_EQ(modeOf(t.path() / "data/config.json"), 0600u);
  EXPECT_EQ(modeOf(t.path() / "data"), 0700u);
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path() / "data"), fs::directory_iterator()), 1);
}

TEST(Config, ReadingKeepsWhatParsed) {
  const std::string def = "<default>";
  struct Case {
    const char* text;
    std::string installDir;
    bool linux;
  };
  const std::vector<Case> cases = {
      {R"({"installDir":"/g","useNativeLinux":true})", "/g", true},
      {R"({"useNativeLinux":true})", def, true},
      {R"({"installDir":"","useNativeLinux":false})", def, false},
      {R"({"installDir":5,"useNativeLinux":true})", def, true},
      {R"({"installDir":"/g","useNativeLinux":"yes"})", "/g", false},
      {R"({"installDir":"/g","other":[1,2]})", "/g", false},
      {"not json", def, false},
      {R"({"installDir":"/g")", def, false},  // torn
      {"[]", def, false},
      {"", def, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir t;
    writeFile(t.path() / "config.json", c.text);
    ConfigStore store(t.path().string());
    const Config got = store.Load();
    EXPECT_EQ(got.installDir, c.installDir == def ? (t.path() / "Downloads").string() : c.installDir);
    EXPECT_EQ(got.useNativeLinux, c.linux);
  }
  TempDir t;
  ConfigStore store(t.path().string());
  EXPECT_EQ(store.Load().installDir, (t.path() / "Downloads").string());
  EXPECT_FALSE(fs::exists(t.path() / "config.json"));  // the default is not written back
}

// A tree with what a move must keep: modes, a symbolic link, an empty folder, nested files.
void fillOld(const fs::path& old) {
  writeFile(old / "Game/v1/game.exe", "exe");
  ::chmod((old / "Game/v1/game.exe").c_str(), 0750);
  writeFile(old / "Game/v1/data/level.pak", "level");
  fs::create_directories(old / "Game/v1/empty");
  ::chmod((old / "Game/v1/data").c_str(), 0700);
  fs::create_symlink("data/level.pak", old / "Game/v1/link");
  writeFile(old / "Game/v2/.download_complete", "1");
}

void expectMoved(const fs::path& old, const fs::path& to) {
  EXPECT_EQ(readFile(to / "Game/v1/game.exe"), "exe");
  EXPECT_EQ(modeOf(to / "Game/v1/game.exe"), 0750u);
  EXPECT_EQ(readFile(to / "Game/v1/data/level.pak"), "level");
  EXPECT_EQ(modeOf(to / "Game/v1/data"), 0700u);
  EXPECT_TRUE(fs::is_directory(to / "Game/v1/empty"));
  EXPECT_TRUE(fs::is_symlink(to / "Game/v1/link"));
  EXPECT_EQ(fs::read_symlink(to / "Game/v1/link"), "data/level.pak");
  EXPECT_EQ(readFile(to / "Game/v2/.download_complete"), "1");
  EXPECT_TRUE(fs::is_empty(old));
}

TEST(Move, AcrossFileSystemsCopiesAndMerges) {
  TempDir t;
  const fs::path old = t.path() / "old", to = t.path() / "new";
  fillOld(old);
  // A version that already exists in the new place is merged into, not replaced.
  writeFile(to / "Game/v3/kept.txt", "already there");
  fs::create_directories(to / "Game/v1");
  int renames = 0;
  auto crossDevice = [&](const fs::path&, const fs::path&) {
    ++renames;
    return EXDEV;
  };
  EXPECT_TRUE(moveFolderContents(old, to, crossDevice).empty());
  EXPECT_GT(renames, 0);
  expectMoved(old, to);
  EXPECT_EQ(readFile(to / "Game/v3/kept.txt"), "already there");
}

TEST(Move, ToARealSecondFileSystem) {
  // /dev/shm is a tmpfs on Linux; when the temporary folder lies on it too there is nothing to cross.
  const fs::path shm = "/dev/shm";
  struct stat a, b;
  if (::stat(shm.c_str(), &a) != 0 || ::stat(fs::temp_directory_path().c_str(), &b) != 0 || a.st_dev == b.st_dev ||
      ::access(shm.c_str(), W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system";
  }
  TempDir t;
  const fs::path old = t.path() / "old";
  const fs::path to = shm / ("kv-move-" + std::to_string(::getpid()));
  fs::remove_all(to);
  fs::create_directories(to);
  fillOld(old);
  std::vector<int> errors;
  auto recording = [&](const fs::path& from, const fs::path& dst) {
    const int e = systemRename(from, dst);
    errors.push_back(e);
    return e;
  };
  EXPECT_TRUE(moveFolderContents(old, to, recording).empty());
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), EXDEV);
  expectMoved(old, to);
  fs::remove_all(to);
}

TEST(Migrate, CasesOfTheInstallFolder) {
  World w;
  App& app = w.make();
  const fs::path old = w.root.path() / "old";
  ASSERT_TRUE(installFolder(app).SaveSettings({old.string(), true}));

  // The current folder, with or without a trailing "/", or by another spelling: nothing happens.
  for (const std::string& same : std::vector<std::string>{old.string(), old.string() + "/", (old / "." / "").string()}) {
    SCOPED_TRACE(same);
    ASSERT_TRUE(installFolder(app).MigrateDirectory(same));
    EXPECT_EQ(installFolder(app).GetSettings().installDir, old.string());
    EXPECT_FALSE(fs::exists(old));
  }
  EXPECT_EQ(installFolder(app).MigrateDirectory("").error().text(), "no directory specified");

  // Old folder missing: the new one is made and named.
  const fs::path first = w.root.path() / "a" / "b";
  ASSERT_TRUE(installFolder(app).MigrateDirectory(first.string()));
  EXPECT_TRUE(fs::is_directory(first));
  EXPECT_EQ(installFolder(app).GetSettings().installDir, first.string());
  EXPECT_TRUE(installFolder(app).GetSettings().useNativeLinux);

  // A folder inside the current one is refused and nothing moves.
  fillOld(first);
  auto inside = installFolder(app).MigrateDirectory((first / "Game" / "sub").string());
  ASSERT_FALSE(inside);
  EXPECT_TRUE(inside.error().text().starts_with("cannot move the install folder into itself")) << inside.error().text();
  EXPECT_EQ(installFolder(app).GetSettings().installDir, first.string());
  EXPECT_FALSE(fs::exists(first / "Game/sub"));

  // A sibling whose name starts like the current one is not inside it.
  const fs::path sibling = w.root.path() / "a" / "bb";
  ASSERT_TRUE(installFolder(app).MigrateDirectory(sibling.string()));
  expectMoved(first, sibling);
  EXPECT_EQ(installFolder(app).GetSettings().installDir, sibling.string());

  // Forced across file systems through the seam.
  const fs::path third = w.root.path() / "c";
  installFolder(app).setRenameForTests([](const fs::path&, const fs::path&) { return EXDEV; });
  ASSERT_TRUE(installFolder(app).MigrateDirectory(third.string()));
  expectMoved(sibling, third);
}

TEST(Migrate, APartialMoveIsReportedAndTheOldFolderKept) {
  World w;
  App& app = w.make();
  const fs::path old = w.root.path() / "old", to = w.root.path() / "new";
  ASSERT_TRUE(installFolder(app).SaveSettings({old.string(), false}));
  fillOld(old);
  writeFile(old / "Stuck/file.bin", "stays");
  installFolder(app).setRenameForTests([](const fs::path& from, const fs::path& dst) {
    if (from.filename() == "Stuck") return EACCES;
    return systemRename(from, dst);
  });
  auto r = installFolder(app).MigrateDirectory(to.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the install folder stays " + old.string() + ": 1 entries could not be moved to " +
                                  to.string() + ": Stuck: rename: permission denied (moved there already: Game)");
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kAccessDenied);
  EXPECT_EQ(installFolder(app).GetSettings().installDir, old.string());
  EXPECT_EQ(readFile(old / "Stuck/file.bin"), "stays");
  EXPECT_EQ(readFile(to / "Game/v1/game.exe"), "exe");
}

// Across file systems a version is copied whole before its original goes: one whose copy fails
// stays whole, marker and all, in the old place, and the new place holds no marker for it.
TEST(Migrate, AVersionThatCannotBeCopiedWholeStaysCompleteInTheOldPlace) {
  World w;
  App& app = w.make();
  const fs::path old = w.root.path() / "old", to = w.root.path() / "new";
  ASSERT_TRUE(installFolder(app).SaveSettings({old.string(), false}));
  fillOld(old);
  writeFile(old / "Game/v1/.download_complete", "1");
  writeFile(old / "Game/v1/zz_last.bin", "last");
  // A folder where the copy of one file must go: creating the copy fails.
  writeFile(to / "Game/v1/game.exe/in-the-way", "x");
  std::vector<std::string> renamed;
  installFolder(app).setRenameForTests([&](const fs::path& from, const fs::path&) {
    renamed.push_back(from.lexically_relative(old).string());
    return EXDEV;
  });
  auto r = installFolder(app).MigrateDirectory(to.string());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("Game/v1/game.exe: "), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("Game/v1/.download_complete: left behind"), std::string::npos) << r.error().text();
  EXPECT_EQ(installFolder(app).GetSettings().installDir, old.string());
  // The old place: v1 whole with its marker; v2 moved whole (marker last), so it left.
  for (const char* f : {"game.exe", "data/level.pak", "zz_last.bin", ".download_complete"}) {
    EXPECT_TRUE(fs::exists(old / "Game/v1" / f)) << f;
  }
  EXPECT_TRUE(downloads(app).IsVersionDownloaded((old / "Game/v1").string()));
  EXPECT_FALSE(fs::exists(to / "Game/v1/.download_complete"));
  EXPECT_EQ(readFile(to / "Game/v2/.download_complete"), "1");
  EXPECT_FALSE(fs::exists(old / "Game/v2"));
  // Nothing is renamed inside a version that did not go whole: its files were copied.
  for (const auto& name : renamed) EXPECT_FALSE(name.starts_with("Game/v1/")) << name;
}

// Killed at any moment of a move across file systems, neither place holds a version's marker
// beside a partial version. The kill times sweep the move; each run checks both places.
TEST(Move, AKillAtAnyMomentLeavesNoMarkerAheadOfItsFiles) {
  constexpr int kVersions = 3, kFiles = 12;
  const std::string content(32 * 1024, 'v');
  auto complete = [&](const fs::path& version) {
    for (int f = 0; f < kFiles; ++f) {
      std::error_code ec;
      if (fs::file_size(version / ("f" + std::to_string(f)), ec) != content.size() || ec) return false;
    }
    return true;
  };
  // A run that is not killed gives the length of a move on this machine; the kills spread over it.
  std::chrono::steady_clock::duration whole{};
  int killedMidway = 0;
  constexpr int kRuns = 24;
  for (int run = -1; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    TempDir t;
    const fs::path old = t.path() / "old", to = t.path() / "new";
    for (int v = 0; v < kVersions; ++v) {
      const fs::path version = old / "Game" / ("v" + std::to_string(v));
      for (int f = 0; f < kFiles; ++f) writeFile(version / ("f" + std::to_string(f)), content);
      writeFile(version / std::string(kDownloadMarkerName), "1");
    }
    fs::create_directories(to);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto failures = moveFolderContents(old, to, [](const fs::path&, const fs::path&) { return EXDEV; });
      ::_exit(failures.empty() ? 0 : 1);
    }
    const auto began = std::chrono::steady_clock::now();
    if (run >= 0) {
      std::this_thread::sleep_for(whole * run / kRuns);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (run < 0) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      whole = std::chrono::steady_clock::now() - began;
    }
    if (WIFSIGNALED(status)) ++killedMidway;
    for (const fs::path& place : {old, to}) {
      for (int v = 0; v < kVersions; ++v) {
        const fs::path version = place / "Game" / ("v" + std::to_string(v));
        if (fs::exists(version / std::string(kDownloadMarkerName))) {
          EXPECT_TRUE(complete(version)) << version;
        }
      }
    }
    // Every version is whole and marked in at least one of the two places.
    for (int v = 0; v < kVersions; ++v) {
      const std::string name = "Game/v" + std::to_string(v);
      const bool inOld = fs::exists(old / name / std::string(kDownloadMarkerName));
      const bool inNew = fs::exists(to / name / std::string(kDownloadMarkerName));
      EXPECT_TRUE(inOld || inNew) << name;
    }
  }
  RecordProperty("killed_midway", killedMidway);
}

// The folder given must be absolute, must not hold the old one, and must exist and take files
// before anything moves; a refusal keeps the old setting and every file where it was.
TEST(Migrate, UnfitNewFoldersAreRefusedBeforeAnythingMoves) {
  World w;
  App& app = w.make();
  const fs::path old = w.root.path() / "place" / "old";
  ASSERT_TRUE(installFolder(app).SaveSettings({old.string(), false}));
  fillOld(old);
  writeFile(w.root.path() / "a-file", "x");
  // A relative folder would be made under the working folder: this one, so that it shows.
  struct Cwd {
    fs::path saved = fs::current_path();
    ~Cwd() { fs::current_path(saved); }
  } cwd;
  fs::current_path(w.root.path());
  struct Case {
    std::string dir;
    std::string error;
    base::ErrorKind kind = base::ErrorKind::kInvalidArgument;
  };
  const std::vector<Case> cases = {
      {"rel-install", "the install folder must be an absolute path: rel-install"},
      {"./rel-install", "the install folder must be an absolute path: ./rel-install"},
      {(w.root.path() / "a-file" / "sub").string(),
       "the install folder stays " + old.string() + ": cannot create " +
           (w.root.path() / "a-file" / "sub").string(),
       base::ErrorKind::kOther},
      {(w.root.path() / "a-file").string(), "the install folder stays " + old.string() + ": ",
       base::ErrorKind::kOther},
      {(w.root.path() / "place").string(), "cannot move the install folder into " +
                                               (w.root.path() / "place").string() + ": the install folder " +
                                               old.string() + " is inside it"},
      {w.root.path().string(), "cannot move the install folder into " + w.root.path().string() +
                                   ": the install folder " + old.string() + " is inside it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto r = installFolder(app).MigrateDirectory(c.dir);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    EXPECT_EQ(base::kindName(r.error().kind()), base::kindName(c.kind)) << r.error().text();
    EXPECT_EQ(r.error().field(), c.kind == base::ErrorKind::kInvalidArgument ? "newDir" : "");
    EXPECT_EQ(installFolder(app).GetSettings().installDir, old.string());
    EXPECT_EQ(readFile(old / "Game/v1/game.exe"), "exe");
    EXPECT_EQ(readFile(old / "Game/v2/.download_complete"), "1");
  }
  EXPECT_FALSE(fs::exists(w.root.path() / "rel-install"));
}


// A failed download's reason outlasts a restart (a new store on the same file) until the version's
// next download succeeds or the player dismisses it; a file in another shape is passed over.
TEST(DownloadFailures, KeptAcrossARestartUntilCleared) {
  TempDir t;
  const std::string file = (t.path() / "download_failures.json").string();
  {
    InstallStates states;
    states.KeepFailuresIn(file);
    states.SetFailure("Game", "v1", base::Error(base::ErrorKind::kUnavailable, "failed to get manifest for depot 7: no request code"));
    states.SetFailure("Game", "v2", base::Error("first"));
    states.SetFailure("Game", "v2", base::Error(base::ErrorKind::kTimedOut, "second"));
    states.SetFailure("Other", "v1", base::Error("other game"));
  }
  EXPECT_EQ(modeOf(file), 0600u);
  InstallStates again;
  again.KeepFailuresIn(file);
  auto game = again.FailuresOf("Game");
  ASSERT_EQ(game.size(), 2u);
  EXPECT_EQ(game["v1"].kind, "unavailable");
  EXPECT_EQ(game["v1"].text, "failed to get manifest for depot 7: no request code");
  EXPECT_EQ(game["v2"].kind, "timed_out");
  EXPECT_EQ(game["v2"].text, "second");
  again.ClearFailure("Game", "v1");
  again.ClearFailure("Other", "v1");
  InstallStates third;
  third.KeepFailuresIn(file);
  EXPECT_EQ(third.FailuresOf("Game").size(), 1u);
  EXPECT_TRUE(third.FailuresOf("Other").empty());

  for (const char* text : {"", "[1,2]", "{\"Game\": 5}", "{\"Game\": {\"v1\": {\"kind\": 3}}}", "not json"}) {
    SCOPED_TRACE(text);
    writeFile(t.path() / "odd.json", text);
    InstallStates odd;
    odd.KeepFailuresIn((t.path() / "odd.json").string());
    EXPECT_TRUE(odd.FailuresOf("Game").empty());
  }
}

}  // namespace
}  // namespace app
