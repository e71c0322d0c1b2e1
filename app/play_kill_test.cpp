// The program is killed at each step of a session; the next start heals: the modern files and saves
// are back byte for byte and the version's saves are kept.

#include <gtest/gtest.h>

#include "app/play_fixture_testing.h"
#include "utils/process.h"

#ifndef KV_PLAY_CHILD
#error "KV_PLAY_CHILD must name the kill tests' program"
#endif

namespace app::testing {
namespace {

// Plays the version in a program of its own that kills itself right after `step`.
void playKilledAt(PlayWorld& w, PlayStep step) {
  utils::Command child;
  child.program = KV_PLAY_CHILD;
  child.args = {w.root.path().string(), std::to_string(static_cast<int>(step)), exeName()};
  auto ran = utils::Run(child);
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_EQ(ran->signal, SIGKILL) << ran->out << ran->err;
}

TEST(PlayKill, EveryStepHealsAtTheNextStart) {
  const PlayStep steps[] = {PlayStep::kMarkerWritten,     PlayStep::kSwappedIn,   PlayStep::kAppIdWritten,
                            PlayStep::kWaitedBeforeStart, PlayStep::kPresenceSet, PlayStep::kGameStarted,
                            PlayStep::kWaitedAfterStart,  PlayStep::kGameGone,    PlayStep::kRestored};
  for (PlayStep step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    PlayWorld w;
    // A save folder only Steam's product information names is in play too.
    w.addCloudSaveFolder();
    w.versionScript("sleep 0.3\necho played > '" + (w.saves() / "remote" / "new.sav").string() + "'\nmkdir -p '" +
                    (w.cloudSaves() / "Saves").string() + "'\necho played > '" +
                    (w.cloudSaves() / "Saves" / "new.sav").string() + "'\n");
    const auto before = w.modern();
    const auto cloudBefore = snapshot(w.cloudSaves());

    ASSERT_NO_FATAL_FAILURE(playKilledAt(w, step));

    App& next = w.makePlay();
    next.startup(w.shell);
    if (step < PlayStep::kRestored) {
      EXPECT_NE(w.printed.text().find("Healing orphaned session for Trailmakers 2.4..."), std::string::npos);
    }
    EXPECT_EQ(w.modern().files, before.files);
    EXPECT_EQ(w.modern().saves, before.saves);
    EXPECT_FALSE(fs::exists(w.backup()));
    EXPECT_FALSE(fs::exists(w.saveBackup()));
    EXPECT_EQ(snapshot(w.cloudSaves()), cloudBefore);
    EXPECT_FALSE(fs::exists(w.cloudSaves().string() + "_ModernBackup"));
    EXPECT_FALSE(fs::exists(w.install() / "steam_appid.txt"));
    EXPECT_FALSE(fs::exists(w.marker()));
    EXPECT_EQ(readFile(w.versionSaves() / "remote" / "slot1.sav"), "version save 1");
    EXPECT_FALSE(fs::exists(w.versionSaves() / "settings.cfg"));  // no modern save became the version's
    if (step >= PlayStep::kGameStarted) {
      EXPECT_EQ(readFile(w.versionSaves() / "remote" / "new.sav"), "played\n");
      EXPECT_EQ(readFile(w.cloudVersionSaves() / "Saves" / "new.sav"), "played\n");
    }
  }
}

// With a save folder whose parents the session makes: killed at each step, the next start puts
// everything back and takes the made folders away again (the game never saved, so they are empty).
TEST(PlayKill, FoldersMadeForASessionGoAtTheNextStart) {
  const PlayStep steps[] = {PlayStep::kMarkerWritten, PlayStep::kSaveFoldersMade, PlayStep::kSwappedIn,
                            PlayStep::kGameStarted,   PlayStep::kGameGone,        PlayStep::kSavesRestored,
                            PlayStep::kFoldersRemoved, PlayStep::kRestored};
  for (PlayStep step : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    PlayWorld w;
    const fs::path saves = w.unstartedSaves();
    HomeGuard home(w.home());
    w.versionScript("sleep 0.3\n");
    const auto before = w.modern();

    ASSERT_NO_FATAL_FAILURE(playKilledAt(w, step));
    if (step == PlayStep::kSaveFoldersMade) {
      EXPECT_TRUE(fs::is_directory(saves.parent_path()));
    }

    App& next = w.makePlay();
    next.startup(w.shell);
    EXPECT_EQ(w.modern().files, before.files);
    EXPECT_EQ(w.modern().saves, before.saves);
    EXPECT_FALSE(fs::exists(w.marker()));
    EXPECT_FALSE(fs::exists(w.home() / "cfg")) << w.printed.text();
    EXPECT_TRUE(fs::exists(w.home()));
  }
}

}  // namespace
}  // namespace app::testing
