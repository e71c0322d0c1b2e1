// A second writer in the live save folder through a whole session: every 25 ms it writes a new
// file and appends a line to a log (opened by its path each time), as Steam bringing cloud files
// down or a save tool would. Every write that succeeded must end up in the version's kept saves
// or in the live folder; none may be lost. And the restore waits until the folders are quiet.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/play_fixture_testing.h"
#include "app/quiet.h"

namespace app::testing {
namespace {

std::set<std::string> linesOf(const fs::path& p) {
  std::set<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST(LateWrites, AWriterEvery25msThroughTheSessionAndItsRestoreLosesNothing) {
  PlayWorld w;
  w.versionScript("sleep 0.4\n");
  w.options.timings.quietPeriod = 200ms;
  w.options.timings.quietLimit = 600ms;
  w.makePlay();
  std::atomic<bool> stop{false};
  std::vector<int> files, lines;
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      {
        std::ofstream f(w.saves() / ("w" + std::to_string(i) + ".sav"), std::ios::binary);
        if (f && (f << i) && (f.flush(), f)) files.push_back(i);
      }
      {
        std::ofstream log(w.saves() / "log.txt", std::ios::app);
        if (log && (log << "line " << i << "\n") && (log.flush(), log)) lines.push_back(i);
      }
      std::this_thread::sleep_for(25ms);
    }
  });
  auto r = w.play();
  std::this_thread::sleep_for(100ms);
  stop = true;
  writer.join();
  ASSERT_TRUE(r) << r.error().text() << w.printed.text();
  ASSERT_GT(files.size(), 20u);
  std::set<std::string> all = linesOf(w.saves() / "log.txt");
  for (const auto& l : linesOf(w.versionSaves() / "log.txt")) all.insert(l);
  int lostFiles = 0, lostLines = 0;
  for (int i : files) {
    const std::string name = "w" + std::to_string(i) + ".sav";
    if (!fs::exists(w.saves() / name) && !fs::exists(w.versionSaves() / name)) ++lostFiles;
  }
  for (int i : lines) {
    if (!all.count("line " + std::to_string(i))) ++lostLines;
  }
  EXPECT_EQ(lostFiles, 0) << "of " << files.size();
  EXPECT_EQ(lostLines, 0) << "of " << lines.size();
  // The modern saves themselves are back.
  EXPECT_EQ(readFile(w.saves() / "remote" / "slot1.sav"), "modern save 1");
  EXPECT_FALSE(fs::exists(w.saveBackup()));
}

// Steam uploading and bringing files down after the game's exit: the restore starts only when the
// save folders have been quiet for the set time.
TEST(LateWrites, TheRestoreWaitsUntilTheSaveFoldersAreQuiet) {
  PlayWorld w;
  const fs::path late = w.saves() / "cloud-late.sav";
  // The game exits at once; "Steam" keeps writing into the save folder for a while after it.
  w.versionScript("( for n in 1 2 3 4 5 6; do sleep 0.1; echo $n >> '" + late.string() + "'; done ) &\nsleep 0.2\n");
  w.options.timings.quietPeriod = 300ms;
  w.options.timings.quietLimit = 20s;
  std::string stateAtQuiet;
  w.options.onStep = [&](PlayStep s) {
    if (s == PlayStep::kQuiet) stateAtQuiet = readFile(late);
  };
  w.makePlay();
  auto r = w.play();
  ASSERT_TRUE(r) << r.error().text();
  // Every write had landed before the restore, so all of it is the version's.
  EXPECT_EQ(stateAtQuiet, "1\n2\n3\n4\n5\n6\n");
  EXPECT_EQ(readFile(w.versionSaves() / "cloud-late.sav"), "1\n2\n3\n4\n5\n6\n");
  EXPECT_FALSE(fs::exists(late));
}

TEST(LateWrites, QuietIsBoundedAndSeesEveryKindOfChange) {
  TempDir t;
  const fs::path d = t.path() / "saves";
  writeFile(d / "a", "1");
  const std::string before = folderState({d.string()});
  writeFile(d / "a", "2");
  EXPECT_NE(folderState({d.string()}), before);
  // Changing all the time: the limit ends the wait.
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForQuiet({d.string()}, 200ms, 300ms, [&](std::chrono::milliseconds s) {
    std::this_thread::sleep_for(s);
    writeFile(d / ("f" + std::to_string(++n)), "x");
    return false;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(waitForQuiet({d.string()}, 50ms, 5s, [](std::chrono::milliseconds s) {
    std::this_thread::sleep_for(s);
    return false;
  }));
}

// The group's processes are read from /proc while they end: a stat that cannot be read (a process
// gone between the listing and the read fails it, as a folder in its place does) is passed over,
// never thrown through the restore.
TEST(LateWrites, AProcessWhoseStatCannotBeReadIsPassedOver) {
  TempDir t;
  const fs::path proc = t.path() / "proc";
  fs::create_directories(proc / "120" / "stat");
  writeFile(proc / "121" / "stat", "121 (a) game) S 1 4242 4242 0 -1\n");
  writeFile(proc / "122" / "stat", "122 (gone) Z 1 777 777 0 -1\n");
  EXPECT_TRUE(processGroupAlive(4242, proc.string()));
  EXPECT_FALSE(processGroupAlive(777, proc.string())) << "a zombie does no work";
  EXPECT_FALSE(processGroupAlive(99, proc.string()));
}

}  // namespace
}  // namespace app::testing
