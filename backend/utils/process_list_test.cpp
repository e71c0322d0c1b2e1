/*
 * Tests the /proc scan: the name rule case by case; a fake /proc tree with zombies, odd command
 * names and vanished entries; a real copy of sleep, seen while it runs and not once it is a zombie
 * or reaped; and, as root, the user filter of ProcessesInside on two children working in one
 * temporary folder.
 */
#include "utils/process_list.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/support/patience.h"
#include "testing/support/temp_dir.h"

namespace utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using kvtest::TempDir;

// Writes the bytes exactly as given, NULs included, replacing any earlier content.
void writeFile(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Each row gives the command name, argv[0], the wanted name and the expected result.
// "VeryLongGameNamX" matches because only its first 15 bytes, "VeryLongGameNam", are compared with
// the command name; "My Game.exe" fails because the last component must equal the name whole.
TEST(ProcessList, NameRule) {
  struct Case {
    const char* comm;
    std::string argv0;
    const char* name;
    bool match;
  } cases[] = {
      {"Game.exe", "", "Game.exe", true},
      {"game.exe", "", "Game.exe", false},  // case matters
      {"Trailmakers.exe", "", "Trailmakers.exe", true},
      // The kernel cut the command name at 15 bytes.
      {"VeryLongGameNam", "", "VeryLongGameName.exe", true},
      {"VeryLongGameNam", "", "VeryLongGameNamX", true},
      {"VeryLongGame", "", "VeryLongGameName.exe", false},
      {"wine64-preload", "C:\\Program Files\\Studio\\Game.exe", "Game.exe", true},
      {"wine64-preload", "Z:\\games/Game.exe", "Game.exe", true},
      {"bash", "/opt/games/Game.exe", "Game.exe", true},
      {"bash", "/opt/games/Game.exe.bak", "Game.exe", false},
      {"bash", "/opt/games/My Game.exe", "Game.exe", false},
      {"bash", "Game.exe", "Game.exe", true},
      {"bash", "/opt/Game.exe/run", "Game.exe", false},
      {"", "", "", false},
      {"x", "x", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processNameMatches(c.comm, c.argv0, c.name), c.match)
        << "comm=" << c.comm << " argv0=" << c.argv0 << " name=" << c.name;
  }
}

// A /proc look-alike: zombies and vanished entries are passed over, odd command names are read whole.
TEST(ProcessList, ScanSkipsZombiesAndReadsOddCommandNames) {
  TempDir proc("proc-fake");
  // Each pid folder gets a stat file and a cmdline file; the cmdline strings are built with
  // explicit lengths so that their NUL separators are kept.
  auto add = [&](const std::string& pid, const std::string& stat, const std::string& cmdline) {
    fs::create_directories(proc.path / pid);
    writeFile(proc.path / pid / "stat", stat);
    writeFile(proc.path / pid / "cmdline", cmdline);
  };
  add("10", "10 (Dead.exe) Z 1 10 10 0", "");
  // "a) b) (c" is found only because the command name ends at the last ")". "x" matches the last
  // component of argv[0], while "--flag" is the second argument and is never compared.
  add("11", "11 (a) b) (c) S 1 11 11 0", std::string("/usr/bin/x\0--flag\0", 18));
  add("12", "12 (wine) S 1 12 12 0", std::string("C:\\Games\\Win.exe\0arg\0", 21));
  // There is no ")" at all, so the entry is skipped and "broken" is not found.
  add("13", "13 (broken", "");
  // Not all digits, so it is never read as a process.
  fs::create_directories(proc.path / "self-ish");
  fs::create_directories(proc.path / "14");  // ended while listed: no stat

  struct Case {
    const char* name;
    bool found;
  } cases[] = {{"Dead.exe", false}, {"a) b) (c", true}, {"x", true},       {"--flag", false},
               {"Win.exe", true},   {"wine", true},     {"broken", false}, {"self-ish", false}};
  for (const auto& c : cases) {
    auto found = FindProcess(c.name, proc.path);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, c.found) << c.name;
  }
  // A missing folder is the one way the scan fails, and its error says the listing failed.
  auto missing = FindProcess("x", proc.path / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("failed to list"), std::string::npos);
}

bool waitFor(bool want, const std::string& name) {
  // Polls up to 1000 times, 10 ms apart, which is about ten seconds in all.
  for (int i = 0; i < 1000; ++i) {
    if (IsProcessRunning(name) == want) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcessList, FindsALiveProcessAndNotItsZombie) {
  TempDir dir("proc-live");
  // The pid suffix keeps the name from clashing with other processes, including those of other
  // runs of this test.
  const std::string name = "KvSleep" + std::to_string(::getpid() % 100000) + ".exe";
  fs::copy_file("/bin/sleep", dir.path / name);
  fs::permissions(dir.path / name, fs::perms::owner_all);
  // Before the fork, nothing by that name runs.
  EXPECT_FALSE(IsProcessRunning(name));

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child execs the copy by its full path, so both its command name and its argv[0] come from
  // the copy's name; 127 marks a failed exec.
  if (child == 0) {
    const std::string path = (dir.path / name).string();
    ::execl(path.c_str(), path.c_str(), "30", nullptr);
    ::_exit(127);
  }
  EXPECT_TRUE(waitFor(true, name));
  ::kill(child, SIGKILL);
  // Killed but not reaped yet: a zombie, which does not count.
  siginfo_t info{};
  // WNOWAIT waits for the child's end but leaves it unreaped, so its /proc entry stays, with state
  // Z.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(IsProcessRunning(name));
  // Reaping removes the entry, and the name must still not be found.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(IsProcessRunning(name));
}

// Only the given user's processes count: another user's process working in the same folder is
// never one of ours (it must neither hold a play session open nor refuse one).
TEST(ProcessList, AnotherUsersProcessInTheFolderIsNotTheUsers) {
  // Changing to another user's ids needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  // The uid of the other user; the gid is set to the same number.
  constexpr uid_t kNobody = 65534;
  TempDir dir("proc-users");
  // Each child moves into the temporary folder and sleeps 300 seconds; 126 marks a failed chdir or
  // change of ids.
  auto start = [&](bool asNobody) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The folder is entered before the privileges go.
      if (::chdir(dir.path.c_str()) != 0) ::_exit(126);
      if (asNobody && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(126);
      ::execl("/bin/sleep", "sleep", "300", nullptr);
      ::_exit(127);
    }
    return pid;
  };
  const pid_t mine = start(false);
  const pid_t theirs = start(true);
  ASSERT_GT(mine, 0);
  ASSERT_GT(theirs, 0);
  auto inside = [&](std::optional<uid_t> user) {
    // A failed scan becomes an empty list, which then fails the comparisons below.
    return ProcessesInside({{dir.path.string()}, user}).value_or(std::vector<int>{});
  };
  // ProcessesInside sorts its ids, so the expected pair is put in ascending order.
  const std::vector<int> both = mine < theirs ? std::vector<int>{mine, theirs} : std::vector<int>{theirs, mine};
  // Both are seen without a user, and each only with its own.
  EXPECT_TRUE(kvtest::eventually([&] { return inside(kNobody) == std::vector<int>{theirs}; }));
  EXPECT_EQ(inside(std::nullopt), both);
  // The test runs as root, so getuid() selects only the child that kept root's ids.
  EXPECT_EQ(inside(::getuid()), std::vector<int>{mine});
  // Both children are killed and reaped, so neither outlives the test.
  for (pid_t pid : {mine, theirs}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace utils
