/*
 * Tests StartGame, classifyProgram and findInPath with real processes. Fake games and fake steam,
 * flatpak and snap scripts record what they saw ($PWD, the argument count, the arguments) by
 * writing a temporary file and renaming it, so the tests poll for a file that appears whole. Every
 * started child must end up reaped by the launcher, not by the test. PathGuard sets the PATH that
 * each Steam lookup searches.
 */
#include "game/launch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "testing/support/path_guard.h"
#include "testing/support/patience.h"
#include "testing/support/temp_dir.h"

namespace game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kvtest::TempDir;

void writeFile(const fs::path& p, const std::string& bytes, bool exec) {
  std::ofstream(p, std::ios::binary) << bytes;
  // With exec false the file gets read and write bits only, so a script fails the executable
  // check.
  fs::permissions(p, exec ? fs::perms::owner_all : (fs::perms::owner_read | fs::perms::owner_write));
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (generously) for a file that a child writes when it is done.
std::string waitForFile(const fs::path& p) {
  // Polls for up to 2000 × 5 ms, about ten seconds.
  for (int i = 0; i < 2000 && !fs::exists(p); ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  return readFile(p);
}

// The started child is reaped by us, so it ends up unknown to waitpid rather than a zombie.
void expectReaped(int pid) {
  for (int i = 0; i < 2000; ++i) {
    errno = 0;
    // -1 with ECHILD means the pid is no longer a child this process can wait for; anything else
    // means it may still run, so the loop polls again, for up to about ten seconds.
    if (::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD) return;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "child " << pid << " was not reaped";
}

using kvtest::PathGuard;

TEST(Launch, ClassifiesByFirstBytes) {
  // Four header bytes plus a fifth classify as native; a cut-off "\x7fEL", a lone "#", an empty
  // head and a zip header are all unknown.
  EXPECT_EQ(classifyProgram("\x7f"
                            "ELF\x02"),
            ProgramKind::kNative);
  EXPECT_EQ(classifyProgram("#!/bin/sh"), ProgramKind::kNative);
  EXPECT_EQ(classifyProgram("MZ\x90"), ProgramKind::kWindows);
  EXPECT_EQ(classifyProgram("\x7f"
                            "EL"),
            ProgramKind::kUnknown);
  EXPECT_EQ(classifyProgram("#"), ProgramKind::kUnknown);
  EXPECT_EQ(classifyProgram(""), ProgramKind::kUnknown);
  EXPECT_EQ(classifyProgram("PK\x03\x04"), ProgramKind::kUnknown);
}

TEST(Launch, NativeProgramRunsInTheInstallFolderWithoutArgumentsAndIsReaped) {
  TempDir dir("launch-native");
  // The script writes its working folder and argument count to out.tmp and renames it, so "out"
  // only ever appears complete.
  writeFile(dir.path / "Game.exe", "#!/bin/sh\necho \"$PWD|$#\" > out.tmp\nmv out.tmp out\n", true);
  // Its end is told as soon as it is reaped (the session's watch ends on it).
  auto ended = std::make_shared<std::promise<void>>();
  auto pid = StartGame(dir.path.string(), "Game.exe", "123", {}, [ended] { ended->set_value(); });
  ASSERT_TRUE(pid) << pid.error().text();
  EXPECT_TRUE(pid->native);
  // Compared with the canonical path, since the shell reports its working folder with links
  // resolved; "|0" shows that no arguments were passed.
  EXPECT_EQ(waitForFile(dir.path / "out"), fs::canonical(dir.path).string() + "|0\n");
  EXPECT_EQ(ended->get_future().wait_for(kvtest::patient(std::chrono::seconds(10))), std::future_status::ready);
  expectReaped(pid->pid);
}

TEST(Launch, ProgramInASubfolderRunsWithTheInstallFolderAsWorkingFolder) {
  TempDir dir("launch-subfolder");
  fs::create_directories(dir.path / "bin/linux64");
  writeFile(dir.path / "bin/linux64/game.sh", "#!/bin/sh\necho \"$PWD\" > ran.tmp\nmv ran.tmp ran.txt\n", true);
  // A path with subfolders still runs in the install folder, not in bin/linux64.
  auto pid = StartGame(dir.path.string(), "bin/linux64/game.sh", "123");
  ASSERT_TRUE(pid) << pid.error().text();
  EXPECT_EQ(waitForFile(dir.path / "ran.txt"), fs::canonical(dir.path).string() + "\n");
  expectReaped(pid->pid);
}

TEST(Launch, WindowsProgramGoesThroughSteamOnPath) {
  TempDir dir("launch-windows");
  fs::create_directories(dir.path / "bin");
  fs::create_directories(dir.path / "game");
  writeFile(dir.path / "bin" / "steam",
            "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + (dir.path / "args.tmp").string() + "\"\nmv \"" +
                (dir.path / "args.tmp").string() + "\" \"" + (dir.path / "args").string() + "\"\n",
            true);
  // Left without the executable bit, which a Windows program does not need.
  writeFile(dir.path / "game" / "Game.exe", "MZ\x90\x00rest", false);
  // "/nonexistent" comes first and is passed over, because no executable file lies there.
  PathGuard path("/nonexistent:" + (dir.path / "bin").string() + ":/usr/bin:/bin");
  auto pid = StartGame((dir.path / "game").string(), "Game.exe", "1234560");
  ASSERT_TRUE(pid) << pid.error().text();
  EXPECT_FALSE(pid->native);
  // printf joins each argument with '|', so the fake steam received exactly "-applaunch" and the
  // id.
  EXPECT_EQ(waitForFile(dir.path / "args"), "-applaunch|1234560|");
  expectReaped(pid->pid);
}

// A Flatpak or Snap Steam has no `steam` on PATH: the game starts through flatpak or snap.
TEST(Launch, WindowsProgramGoesThroughTheSteamThatWasFound) {
  struct Case {
    SteamKind kind;
    const char* program;
    const char* args;
  };
  // The arguments expected for each kind, joined the same way by the fake command.
  const Case cases[] = {
      {SteamKind::kFlatpak, "flatpak", "run|com.valvesoftware.Steam|-applaunch|620|"},
      {SteamKind::kSnap, "snap", "run|steam|-applaunch|620|"},
      {SteamKind::kNative, "steam", "-applaunch|620|"},
  };
  for (const auto& c : cases) {
    TempDir dir("launch-kind");
    fs::create_directories(dir.path / "bin");
    fs::create_directories(dir.path / "game");
    const std::string tmp = (dir.path / "args.tmp").string(), done = (dir.path / "args").string();
    writeFile(dir.path / "bin" / c.program,
              "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + tmp + "\"\nmv \"" + tmp + "\" \"" + done + "\"\n", true);
    writeFile(dir.path / "game" / "Portal2.exe", "MZ\x90\x00rest", false);
    PathGuard path((dir.path / "bin").string() + ":/usr/bin:/bin");
    LaunchSettings settings;
    settings.steamKind = c.kind;
    auto pid = StartGame((dir.path / "game").string(), "Portal2.exe", "620", settings);
    ASSERT_TRUE(pid) << c.program << ": " << pid.error().text();
    EXPECT_EQ(waitForFile(dir.path / "args"), c.args) << c.program;
    expectReaped(pid->pid);

    // Without that program the refusal names it.
    fs::remove(dir.path / "bin" / c.program);
    // PATH now names only the emptied bin, so the lookup must fail.
    PathGuard bare((dir.path / "bin").string());
    auto missing = StartGame((dir.path / "game").string(), "Portal2.exe", "620", settings);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find(std::string("no ") + c.program + " was found on PATH"), std::string::npos)
        << missing.error().text();
  }
}

TEST(Launch, RefusalsNameTheReason) {
  TempDir dir("launch-refused");
  // Script.exe lacks the executable bit; Data.exe has it but an unknown header; Folder.exe is a
  // folder, which readHead rejects after fstat.
  writeFile(dir.path / "Script.exe", "#!/bin/sh\nexit 0\n", false);
  writeFile(dir.path / "Win.exe", "MZ....", false);
  writeFile(dir.path / "Data.exe", "PK\x03\x04", true);
  fs::create_directories(dir.path / "Folder.exe");
  fs::create_directories(dir.path / "emptybin");
  // A subfolder that is a link out of the install folder, to a program that would run.
  TempDir outside("launch-outside");
  writeFile(outside.path / "Run.sh", "#!/bin/sh\nexit 0\n", true);
  // bin is a link leading out of the install folder, so "bin/Run.sh" passes the name check yet
  // resolves outside.
  fs::create_directory_symlink(outside.path, dir.path / "bin");

  // PATH names an empty folder, so no steam can be found.
  PathGuard path((dir.path / "emptybin").string());
  // "" and "-silent" fail the digits check; "../", "./", "bin//", a leading "/" and a backslash
  // fail checkProgramPath, and each error quotes the path.
  struct Case {
    const char* exe;
    const char* appId;
    const char* says;
  } cases[] = {
      {"Missing.exe", "1", "no such file or directory"},
      {"Script.exe", "1", "is not executable"},
      {"Data.exe", "1", "neither a native program nor a Windows program"},
      {"Folder.exe", "1", "is not a file"},
      {"Win.exe", "1234", "no steam was found on PATH"},
      {"Win.exe", "", "has no Steam app id"},
      {"Win.exe", "-silent", "has no Steam app id"},
      {"../Win.exe", "1", "../Win.exe"},
      {"bin/../Win.exe", "1", "invalid program path"},
      {"./Win.exe", "1", "invalid program path"},
      {"bin//Run.sh", "1", "invalid program path"},
      {"/bin/sh", "1", "invalid program path"},
      {"bin\\Run.sh", "1", "invalid program path"},
      {"bin/Run.sh", "1", "lies outside the install folder"},
  };
  for (const auto& c : cases) {
    auto pid = StartGame(dir.path.string(), c.exe, c.appId);
    ASSERT_FALSE(pid) << c.exe;
    EXPECT_NE(pid.error().text().find(c.says), std::string::npos) << c.exe << ": " << pid.error().text();
  }
}

TEST(Launch, PathSearch) {
  TempDir dir("launch-path");
  fs::create_directories(dir.path / "a");
  fs::create_directories(dir.path / "b");
  writeFile(dir.path / "a" / "steam", "not executable", false);
  writeFile(dir.path / "b" / "steam", "#!/bin/sh\n", true);
  const std::string a = (dir.path / "a").string(), b = (dir.path / "b").string();
  // The steam in a is not executable and is passed over for the one in b.
  EXPECT_EQ(findInPath("steam", a + ":" + b), b + "/steam");
  EXPECT_EQ(findInPath("steam", a), "");
  EXPECT_EQ(findInPath("steam", ""), "");
  // A relative entry is never searched, even when it precedes a valid one.
  EXPECT_EQ(findInPath("steam", "relative:" + a), "");
  // A name containing a slash is checked as given, with no PATH needed.
  EXPECT_EQ(findInPath(b + "/steam", ""), b + "/steam");
}

}  // namespace
}  // namespace game
