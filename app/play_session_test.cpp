#include "app/play_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/play_fixture_testing.h"
#include "game/file_ops.h"
#include "testing/discord/fake_discord.h"
#include "testing/http/fake_https_server.h"
#include "testing/tls/signing_key.h"
#include "utils/process_list.h"
#include "testing/support/path_guard.h"
#include "testing/support/patience.h"

#ifndef KV_FORK_GAME
#error "KV_FORK_GAME must name the forking stand-in game"
#endif

namespace app::testing {
namespace {

using Clock = std::chrono::steady_clock;
using kvtest::FakeDiscord;

bool isNonce(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The time a file was last written, on the clock of the session's end.
std::chrono::system_clock::time_point writtenAt(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

using kvtest::PathGuard;

// PlayVersion on a thread of its own; a test that stops early ends the session and waits for it.
class PlayingThread {
 public:
  explicit PlayingThread(PlayWorld& w) : w_(w), thread_([this] { played_ = w_.play(); }) {}
  ~PlayingThread() {
    if (!thread_.joinable()) return;
    (void)w_.call("EndPlaySession", Json::array({kGame}));
    thread_.join();
  }
  PlayingThread(const PlayingThread&) = delete;
  PlayingThread& operator=(const PlayingThread&) = delete;

  // PlayVersion's answer, once it has returned.
  const base::Result<Json>& join() {
    thread_.join();
    return played_;
  }

 private:
  PlayWorld& w_;
  base::Result<Json> played_ = Json();
  std::thread thread_;
};

// What holds after every session that ended or failed after the swap-in: the modern files and saves
// are back byte for byte and nothing of the session is left.
void expectRestored(const PlayWorld& w, const PlayWorld::Modern& before) {
  const PlayWorld::Modern after = w.modern();
  EXPECT_EQ(after.files, before.files);
  EXPECT_EQ(after.saves, before.saves);
  EXPECT_FALSE(fs::exists(w.backup()));
  EXPECT_FALSE(fs::exists(w.saveBackup()));
  EXPECT_FALSE(fs::exists(w.install() / "steam_appid.txt"));
  EXPECT_FALSE(fs::exists(w.marker()));
}

TEST(PlaySession, ScriptGameFullSession) {
  PlayWorld w;
  FakeDiscord discord(w.discordDir());
  const fs::path seen = w.root.path() / "seen";
  w.versionScript("cp steam_appid.txt '" + seen.string() + ".appid'\n" + "cp '" + w.marker().string() +
                  "' '" + seen.string() + ".marker'\n" + "sleep 0.4\n" + "echo played > '" +
                  (w.saves() / "remote" / "new.sav").string() + "'\n" + "touch '" + seen.string() +
                  ".exited'\n");
  const auto versionBefore = snapshot(w.version());
  const auto before = w.modern();
  w.makePlay();

  auto r = w.play();
  const auto ended = std::chrono::system_clock::now();
  ASSERT_TRUE(r) << r.error().text() << "\n" << w.printed.text();
  const auto afterExit = ended - writtenAt(seen.string() + ".exited");
  RecordProperty("ms_from_game_exit_to_session_end",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(afterExit).count()));
  EXPECT_LT(afterExit, kvtest::patient(1s));

  expectRestored(w, before);
  EXPECT_EQ(readFile(seen.string() + ".appid"), kAppId);
  // What healing needs, on disk before the game started.
  auto marker = parseSessionMarker(readFile(seen.string() + ".marker"));
  ASSERT_TRUE(marker) << marker.error().text();
  EXPECT_FALSE(marker->legacy);
  EXPECT_EQ(marker->appId, kAppId);
  EXPECT_EQ(marker->gameFolderName, kGame);
  EXPECT_EQ(marker->versionName, kVersion);
  EXPECT_EQ(marker->saveFolders, std::vector<std::string>{w.saves().string()});
  // The version's saves were kept, with what the game wrote; the version's files are untouched.
  EXPECT_EQ(readFile(w.versionSaves() / "remote" / "slot1.sav"), "version save 1");
  EXPECT_EQ(readFile(w.versionSaves() / "remote" / "new.sav"), "played\n");
  EXPECT_FALSE(fs::exists(w.versionSaves() / "settings.cfg"));
  EXPECT_EQ(snapshot(w.version()), versionBefore);

  ASSERT_TRUE(discord.WaitForClosed(1, 10s));
  auto conns = discord.connections();
  ASSERT_EQ(conns.size(), 1u);
  ASSERT_EQ(conns[0].frames.size(), 2u);
  EXPECT_EQ(conns[0].frames[0].opcode, 0u);
  EXPECT_EQ(conns[0].frames[0].json, R"({"v":"1","client_id":")" + w.settings.discordClientId + R"("})");
  EXPECT_EQ(conns[0].frames[1].opcode, 1u);
  auto cmd = nlohmann::json::parse(conns[0].frames[1].json);
  EXPECT_EQ(cmd["cmd"], "SET_ACTIVITY");
  EXPECT_EQ(cmd["args"]["pid"], ::getpid());
  EXPECT_EQ(cmd["args"]["activity"],
            nlohmann::json::parse(R"({"details":"Playing Trailmakers","state":"Version: 2.4",)"
                                  R"("assets":{"large_image":"logo","large_text":"Kavrimonde"}})"));
  EXPECT_TRUE(isNonce(cmd["nonce"].get<std::string>())) << cmd["nonce"];
}

TEST(PlaySession, ForkingGameIsWatchedUntilItsChildEnds) {
  PlayWorld w;
  const fs::path exited = w.root.path() / "exited";
  fs::copy_file(KV_FORK_GAME, w.version() / exeName());
  writeFile(w.version() / "game.cfg",
            "500\n" + exited.string() + "\n" + (w.saves() / "forked.sav").string() + "\n");
  const auto before = w.modern();
  w.makePlay();
  auto r = w.play();
  const auto ended = std::chrono::system_clock::now();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(fs::exists(exited));
  EXPECT_LT(ended - writtenAt(exited), kvtest::patient(1s));
  expectRestored(w, before);
  EXPECT_EQ(readFile(w.versionSaves() / "forked.sav"), "played");
}

TEST(PlaySession, SilentDiscordCostsAtMostItsDeadline) {
  PlayWorld w;
  FakeDiscord discord(w.discordDir(), FakeDiscord::Reply::kSilent);
  w.versionScript("sleep 0.2\n");
  std::mutex mu;
  std::map<PlayStep, Clock::time_point> at;
  w.options.onStep = [&](PlayStep s) {
    std::lock_guard lock(mu);
    at[s] = Clock::now();
  };
  const auto before = w.modern();
  w.makePlay();
  auto r = w.play();
  ASSERT_TRUE(r) << r.error().text();
  const auto presence = at[PlayStep::kPresenceSet] - at[PlayStep::kWaitedBeforeStart];
  EXPECT_GE(presence, 1900ms);
  EXPECT_LT(presence, kvtest::patient(2500ms));
  expectRestored(w, before);
  auto conns = discord.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_EQ(conns[0].frames.size(), 1u);  // the handshake, never answered: no activity sent
}

TEST(PlaySession, NoDiscordAtAll) {
  PlayWorld w;
  w.versionScript("sleep 0.2\n");
  const auto before = w.modern();
  w.makePlay();
  auto r = w.play();
  ASSERT_TRUE(r) << r.error().text();
  expectRestored(w, before);
  EXPECT_EQ(w.printed.text().find("iscord"), std::string::npos);
}

TEST(PlaySession, GameAlreadyRunningIsRefusedBeforeAnything) {
  PlayWorld w;
  w.versionScript("exit 0\n");
  const fs::path sleeper = w.root.path() / "bin" / exeName();
  fs::create_directories(sleeper.parent_path());
  fs::copy_file("/bin/sleep", sleeper);
  // The modern game, running from its folder.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(w.install().c_str()) != 0) ::_exit(126);
    ::execl(sleeper.c_str(), sleeper.c_str(), "30", nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(app::testing::eventually([&] {
    return !utils::ProcessesInside({{w.install().string()}, std::nullopt}).value_or(std::vector<int>{}).empty();
  }));
  const auto steamBefore = snapshot(w.steam);
  w.makePlay();
  auto r = w.play();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Please close the currently running instance of " + exeName() + " first.");
  EXPECT_FALSE(fs::exists(w.marker()));
  EXPECT_EQ(snapshot(w.steam), steamBefore);
}

TEST(PlaySession, ALinkedVersionFolderChangesNothing) {
  PlayWorld w;
  // A version folder that is a link is never walked into the game's folder, nor are saves moved for it.
  const fs::path real = w.root.path() / "elsewhere";
  fs::rename(w.version(), real);
  fs::create_directory_symlink(real, w.version());
  const auto before = w.modern();
  w.makePlay();
  auto r = w.play();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("refusing to play ")) << r.error().text();
  expectRestored(w, before);
  EXPECT_EQ(readFile(w.versionSaves() / "remote" / "slot1.sav"), "version save 1");
}

TEST(PlaySession, LeftOverSaveBackupChangesNothing) {
  PlayWorld w;
  w.versionScript("exit 0\n");
  writeFile(w.saveBackup() / "remote" / "slot1.sav", "an older modern save");
  const auto steamBefore = snapshot(w.steam);
  w.makePlay();
  auto r = w.play();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to backup save: ")) << r.error().text();
  EXPECT_EQ(snapshot(w.steam), steamBefore);
  EXPECT_FALSE(fs::exists(w.marker()));
}

TEST(PlaySession, StartFailuresRestoreAndSayWhy) {
  struct Case {
    const char* name;
    std::string exe;  // content of the version's executable; empty: none
    bool steamOnPath;
    const char* says;
  } cases[] = {
      {"missing", "", false, "no such file or directory"},
      {"windows-without-steam", "MZ\x90", false, "no steam was found on PATH"},
  };
  for (const auto& c : cases) {
    PlayWorld w;
    if (!c.exe.empty()) writeFile(w.version() / exeName(), c.exe);
    PathGuard path((w.root.path() / "nobin").string());
    const auto before = w.modern();
    w.makePlay();
    auto r = w.play();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text().starts_with("failed to launch game: ")) << r.error().text();
    EXPECT_NE(r.error().text().find(c.says), std::string::npos) << r.error().text();
    expectRestored(w, before);
  }
}

TEST(PlaySession, WindowsProgramGoesThroughSteam) {
  PlayWorld w;
  writeFile(w.version() / exeName(), std::string("MZ\x90\x00 windows game", 18));
  const fs::path bin = w.root.path() / "steambin";
  const fs::path args = w.root.path() / "steam-args";
  const fs::path done = w.root.path() / "steam-game-done";
  // The Steam client starts the game under a compatibility layer, which shows its Windows path.
  writeFile(bin / "steam",
            "#!/bin/bash\nprintf '%s|' \"$@\" > '" + args.string() + "'\n" +
                "( cd '" + w.install().string() + "'; (exec -a 'C:\\Games\\Trailmakers\\" + exeName() +
                "' sleep 0.5); touch '" + done.string() + "' ) &\n",
            true);
  PathGuard path(bin.string() + ":/usr/bin:/bin");
  const auto before = w.modern();
  w.makePlay();
  auto r = w.play();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readFile(args), "-applaunch|585420|");
  EXPECT_TRUE(fs::exists(done));  // watched until the game had gone
  expectRestored(w, before);
}

// A Flatpak or Snap Steam has no `steam` on PATH: the Steam the program found starts the game.
TEST(PlaySession, WindowsProgramGoesThroughTheKindOfSteamThatWasFound) {
  struct Case {
    game::SteamKind kind;
    const char* program;
    const char* args;
  } cases[] = {
      {game::SteamKind::kFlatpak, "flatpak", "run|com.valvesoftware.Steam|-applaunch|585420|"},
      {game::SteamKind::kSnap, "snap", "run|steam|-applaunch|585420|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    PlayWorld w;
    w.settings.steamKind = c.kind;
    writeFile(w.version() / exeName(), std::string("MZ\x90\x00 windows game", 18));
    const fs::path bin = w.root.path() / "steambin";
    const fs::path args = w.root.path() / "steam-args";
    writeFile(bin / c.program,
              "#!/bin/bash\nprintf '%s|' \"$@\" > '" + args.string() + "'\n" + "( cd '" + w.install().string() +
                  "'; sleep 0.5 ) &\n",
              true);
    PathGuard path(bin.string() + ":/usr/bin:/bin");
    const auto before = w.modern();
    w.makePlay();
    auto r = w.play();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(readFile(args), c.args);
    expectRestored(w, before);
  }
}

// The program's own waits, which every other test shortens: a first Proton start or a Steam update
// can take minutes before the game shows, and the player is asked after one.
TEST(PlaySession, TheProgramsWaitsForAGameThatHasNotAppeared) {
  const PlayTimings t;
  EXPECT_EQ(t.gameStartLimit, std::chrono::minutes(10));
  EXPECT_EQ(t.askAfter, std::chrono::seconds(60));
  EXPECT_EQ(t.beforeStart, std::chrono::seconds(2));
  EXPECT_EQ(t.afterStart, std::chrono::seconds(5));
  EXPECT_EQ(t.pollInterval, std::chrono::seconds(2));
  EXPECT_EQ(t.missesOnceSeen, 3);
}

// A native game is our own child: its end (a crash before the first look, or a normal exit) ends
// the session at once, not at the next look nor after the start limit.
TEST(PlaySession, ANativeGamesExitIsSeenAtOnce) {
  struct Case {
    const char* name;
    const char* before;  // the script, before it notes its end in the file "exited"
    const char* after;
  } cases[] = {
      {"crashes at once", "", "exit 3\n"},
      {"plays, then exits", "sleep 0.3\n", ""},
  };
  // (A game that hands over to a child it leaves behind is watched until that has gone too:
  // ForkingGameIsWatchedUntilItsChildEnds.)
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayWorld w;
    const fs::path exited = w.root.path() / "exited";
    w.versionScript(std::string(c.before) + "touch '" + exited.string() + "' " + c.after + "\n");
    // Looks so far apart that only the child's end can explain a quick end.
    w.options.timings.afterStart = 60s;
    w.options.timings.pollInterval = 60s;
    w.options.timings.gameStartLimit = 120s;
    const auto before = w.modern();
    w.makePlay();
    const auto begin = Clock::now();
    auto r = w.play();
    const auto ended = std::chrono::system_clock::now();
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(fs::exists(exited));
    EXPECT_LT(Clock::now() - begin, kvtest::patient(20s));
    EXPECT_LT(ended - writtenAt(exited), kvtest::patient(2s));
    expectRestored(w, before);
  }
}

// Through Steam, a game not seen for a while makes the session ask whether to keep waiting; the
// answer asks again later, and End session ends it at once.
TEST(PlaySession, AGameNotSeenAsksWhetherToKeepWaiting) {
  PlayWorld w;
  const fs::path bin = w.root.path() / "steambin";
  steamThatHandsOver(w, bin);
  PathGuard path(bin.string() + ":/usr/bin:/bin");
  w.options.timings.afterStart = 10ms;
  w.options.timings.pollInterval = 20ms;
  w.options.timings.askAfter = kvtest::patient(1s);
  w.options.timings.gameStartLimit = 600s;
  const auto before = w.modern();
  w.makePlay();
  const auto begin = Clock::now();
  PlayingThread session(w);
  auto asking = [&] {
    auto state = w.call("GetPlaySession");
    return state && state->is_object() && (*state)["state"] == "starting" && (*state)["askKeepWaiting"] == true;
  };
  ASSERT_TRUE(app::testing::eventually(asking));
  EXPECT_GE(Clock::now() - begin, w.options.timings.askAfter);
  ASSERT_TRUE(w.call("KeepWaitingForGame", Json::array({kGame})));
  EXPECT_FALSE(asking());
  ASSERT_TRUE(app::testing::eventually(asking));  // asked again
  auto other = w.call("KeepWaitingForGame", Json::array({"Other"}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), base::ErrorKind::kNotFound);
  ASSERT_TRUE(w.call("EndPlaySession", Json::array({kGame})));
  const auto& played = session.join();
  ASSERT_TRUE(played) << played.error().text();
  expectRestored(w, before);
}

// A session ended while the swap-in is still settling never starts its game.
TEST(PlaySession, EndedBeforeTheStartStartsNothing) {
  PlayWorld w;
  const fs::path ran = w.root.path() / "ran";
  w.versionScript("touch '" + ran.string() + "'\n");
  w.options.timings.beforeStart = 60s;
  w.options.onStep = [&](PlayStep s) {
    if (s == PlayStep::kSwappedIn) {
      EXPECT_TRUE(w.call("EndPlaySession", Json::array({kGame})));
    }
  };
  const auto before = w.modern();
  w.makePlay();
  const auto begin = Clock::now();
  auto r = w.play();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_LT(Clock::now() - begin, kvtest::patient(20s));
  EXPECT_FALSE(fs::exists(ran));
  expectRestored(w, before);
}

// The program's end (the window closed, SIGTERM) ends the session as End session does and returns
// once everything is back; no session starts after it.
TEST(PlaySession, TheProgramsEndEndsTheSessionAndRestoresEverything) {
  PlayWorld w;
  const fs::path go = w.holdGame();
  w.options.timings.gameStartLimit = 60s;
  const auto before = w.modern();
  w.makePlay();
  EXPECT_TRUE(w.app->shutdown(0ms)) << "nothing runs: nothing to wait for";
  w.makePlay();
  PlayingThread session(w);
  ASSERT_TRUE(app::testing::eventually([&] {
    auto state = w.call("GetPlaySession");
    return state && state->is_object() && (*state)["state"] == "running";
  }));
  const auto begin = Clock::now();
  EXPECT_TRUE(w.app->shutdown(kvtest::patient(5s)));
  EXPECT_LT(Clock::now() - begin, kvtest::patient(5s));
  const auto& played = session.join();
  ASSERT_TRUE(played) << played.error().text();
  auto again = w.play();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "the program is closing");
  // The game was left running, as End session leaves it: let it end before its files are compared.
  writeFile(go, "");
  EXPECT_TRUE(app::testing::eventually([&] { return !utils::FindProcess(exeName()).value_or(true); }));
  expectRestored(w, before);
}

TEST(PlaySession, NeverSeenEndsAfterTheStartLimit) {
  PlayWorld w;
  const fs::path bin = w.root.path() / "steambin";
  steamThatHandsOver(w, bin);
  PathGuard path(bin.string() + ":/usr/bin:/bin");
  w.options.timings.afterStart = 300ms;  // the launch has long ended by the first query
  w.options.timings.pollInterval = 20ms;
  w.options.timings.gameStartLimit = 500ms;
  Clock::time_point watchFrom, watchTo;
  w.options.onStep = [&](PlayStep s) {
    if (s == PlayStep::kWaitedAfterStart) watchFrom = Clock::now();
    if (s == PlayStep::kGameGone) watchTo = Clock::now();
  };
  const auto before = w.modern();
  w.makePlay();
  auto r = w.play();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_GE(watchTo - watchFrom, 500ms);
  expectRestored(w, before);
}

// A game never started has no save folder, nor the folders above it: they are made for the
// session (so its first saves become the version's), recorded in the marker, and removed again by
// the restore when they are empty; the modern side stays as it was, without a save folder.
TEST(PlaySession, ASaveFolderWhoseParentsDoNotExistYetIsMadeAndTakenAwayAgain) {
  struct Case {
    const char* name;
    std::string script;  // "@": the save folder, "~": HOME
    std::vector<std::string> present, absent;  // below HOME afterwards
  } cases[] = {
      {"saves for the first time", "mkdir -p '@' && echo first > '@/first.sav'\n",
       {"cfg/unity3d/Maker/Trailmakers_2.4/first.sav"}, {"cfg/unity3d/Maker/Trailmakers"}},
      {"never saves", "sleep 0.1\n", {}, {"cfg"}},
      {"writes a file of its own beside them", "echo log > '~/cfg/unity3d/Player.log'\n",
       {"cfg/unity3d/Player.log"}, {"cfg/unity3d/Maker"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlayWorld w;
    const fs::path saves = w.unstartedSaves();
    HomeGuard home(w.home());
    std::string script = c.script;
    for (auto at = script.find('@'); at != std::string::npos; at = script.find('@')) script.replace(at, 1, saves.string());
    for (auto at = script.find('~'); at != std::string::npos; at = script.find('~')) script.replace(at, 1, w.home().string());
    w.versionScript("cp '" + w.marker().string() + "' '" + (w.root.path() / "marker.seen").string() + "'\n" + script);
    const auto before = w.modern();
    w.makePlay();
    auto r = w.play();
    ASSERT_TRUE(r) << r.error().text() << "\n" << w.printed.text();
    expectRestored(w, before);
    auto marker = parseSessionMarker(readFile(w.root.path() / "marker.seen"));
    ASSERT_TRUE(marker) << marker.error().text();
    EXPECT_EQ(marker->createdFolders,
              (std::vector<std::string>{(w.home() / "cfg").string(), (w.home() / "cfg/unity3d").string(),
                                        (w.home() / "cfg/unity3d/Maker").string()}));
    for (const auto& p : c.present) EXPECT_TRUE(fs::exists(w.home() / p)) << p;
    for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(w.home() / p)) << p;
    if (std::string(c.name) == "saves for the first time") {
      EXPECT_EQ(readFile(saves.string() + "_2.4/first.sav"), "first\n");
      // Nothing of the session's bookkeeping is left beside the save folder.
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(saves.parent_path())) left.push_back(e.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{"Trailmakers_2.4"});
    }
  }
}

// A game that takes long to appear (Steam starting it after a first Proton start, say) still runs
// the chosen version: the session waits for it instead of restoring under it.
TEST(PlaySession, SlowGameIsWaitedForAndSeesTheVersion) {
  PlayWorld w;
  writeFile(w.version() / exeName(), std::string("MZ\x90\x00 windows game", 18));
  const fs::path bin = w.root.path() / "steambin";
  const fs::path saw = w.root.path() / "game-saw";
  // Appears well after what fifteen queries would have waited, from the game's folder.
  writeFile(bin / "steam",
            "#!/bin/bash\n( sleep 1.5; cd '" + w.install().string() + "'; cat old_only.txt > '" + saw.string() +
                "'; (exec -a 'C:\\Games\\Trailmakers\\" + exeName() + "' sleep 0.3) ) &\n",
            true);
  PathGuard path(bin.string() + ":/usr/bin:/bin");
  w.options.timings.pollInterval = 50ms;
  w.options.timings.gameStartLimit = 60s;
  const auto before = w.modern();
  w.makePlay();
  auto r = w.play();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(readFile(saw), "only in 2.4");
  expectRestored(w, before);
}

TEST(PlaySession, EndPlaySessionRestoresAtOnceAndTheStateIsKnownMeanwhile) {
  PlayWorld w;
  const fs::path go = w.holdGame();
  w.options.timings.gameStartLimit = 60s;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  w.options.onStep = [&](PlayStep s) {
    if (s != PlayStep::kWaitedAfterStart) return;
    std::lock_guard lock(mu);
    started = true;
    cv.notify_all();
  };
  const auto before = w.modern();
  w.makePlay();
  auto none = w.call("GetPlaySession");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  base::Result<Json> played = Json();
  std::thread session([&] { played = w.play(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return started; }));
  }
  ASSERT_TRUE(app::testing::eventually([&] {
    auto state = w.call("GetPlaySession");
    return state && *state == Json{{"folderName", kGame}, {"versionName", kVersion}, {"state", "running"},
                                 {"steamUpdating", false}, {"askKeepWaiting", false}};
  }));
  auto other = w.call("EndPlaySession", Json::array({"Other"}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "no play session of Other is running");
  ASSERT_TRUE(w.call("EndPlaySession", Json::array({kGame})));
  session.join();
  // The game was left running: let it end before its files go.
  writeFile(go, "");
  EXPECT_TRUE(app::testing::eventually([&] { return !utils::FindProcess(exeName()).value_or(true); }));
  ASSERT_TRUE(played) << played.error().text();
  expectRestored(w, before);
  auto after = w.call("GetPlaySession");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->is_null());
}

// Only this user's processes in the game's folders count: another user's namesake, even working in
// the game's folder, neither refuses a session nor holds one open.
TEST(PlaySession, AnotherUsersNamesakeIsNotTheGame) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  PlayWorld w;
  w.versionScript("sleep 0.2\n");
  // Working in the game's folder (entered before the privileges go), named like the game.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(w.install().c_str()) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    ::execl("/bin/sleep", exeName().c_str(), "30", nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(app::testing::eventually([&] { return utils::FindProcess(exeName()).value_or(false); }));
  const auto before = w.modern();
  w.makePlay();
  auto r = w.play();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(r) << r.error().text();
  expectRestored(w, before);
}

TEST(PlaySession, GameThatRestartsItselfIsOneSession) {
  PlayWorld w;
  const fs::path count = w.root.path() / "runs";
  const fs::path restoredAt = w.root.path() / "restored-seen";
  // The first run ends and starts the game again 30 ms later, well within two queries.
  w.versionScript("echo run >> '" + count.string() + "'\n" + "if [ \"$(wc -l < '" + count.string() +
                  "')\" -lt 2 ]; then\n" + "  sleep 0.3\n  (sleep 0.03; exec ./" + exeName() +
                  ") &\n  exit 0\nfi\n" + "sleep 0.3\n");
  w.options.timings.pollInterval = 100ms;
  int restores = 0;
  bool secondRunSeen = false;
  w.options.onStep = [&](PlayStep s) {
    if (s == PlayStep::kGameGone) secondRunSeen = readFile(count) == "run\nrun\n";
    if (s == PlayStep::kRestored) ++restores;
  };
  const auto before = w.modern();
  w.makePlay();
  auto r = w.play();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(secondRunSeen);
  EXPECT_EQ(restores, 1);
  expectRestored(w, before);
}

TEST(PlaySession, SecondSessionIsRefusedWhileOneRuns) {
  PlayWorld w;
  const fs::path go = w.holdGame();
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  w.options.onStep = [&](PlayStep s) {
    if (s != PlayStep::kWaitedAfterStart) return;
    std::lock_guard lock(mu);
    started = true;
    cv.notify_all();
  };
  const auto before = w.modern();
  w.makePlay();
  base::Result<Json> first = Json();
  std::thread session([&] { first = w.play(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return started; }));
  }
  writeFile(w.installDir() / "Other/1.0/.download_complete", "1");
  auto second = w.call("PlayVersion",
                       Json::array({"1", "Other", "1.0", (w.installDir() / "Other/1.0").string(), "o.exe"}));
  auto same = w.play();
  writeFile(go, "");
  session.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "a play session is already running; close that game first");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().text(), "a play session is already running; close that game first");
  ASSERT_TRUE(first) << first.error().text();
  expectRestored(w, before);
}

// Every change at the game's folder, its backup or their temporary siblings fails, as when the old
// game still holds its files.
game::FsHook holdGameFiles(const std::string& install) {
  return [install](game::FsOp op, const std::string& path) {
    if (op == game::FsOp::Open || op == game::FsOp::Read) return 0;
    return path.compare(0, install.size(), install) == 0 ? EIO : 0;
  };
}

TEST(PlaySession, FailedRestoreKeepsTheMarkerUntilAStartHeals) {
  PlayWorld w;
  w.versionScript("sleep 0.1\n");
  const std::string install = w.install().string();
  std::optional<game::ScopedFsHook> hook;
  // The game files cannot be put back (as when the old game still holds them).
  w.options.onStep = [&](PlayStep s) {
    if (s != PlayStep::kGameGone) return;
    hook.emplace(holdGameFiles(install));
  };
  const auto before = w.modern();
  w.makePlay();
  auto r = w.play();
  hook.reset();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(w.printed.text().find("Error restoring files: "), std::string::npos) << w.printed.text();
  EXPECT_TRUE(fs::exists(w.backup()));
  ASSERT_TRUE(fs::exists(w.marker()));
  auto kept = parseSessionMarker(readFile(w.marker()));
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->gameFolderName, kGame);
  EXPECT_EQ(kept->step, "restoring");

  // No new session over an unfinished restore.
  auto again = w.play();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text().find("is not fully restored yet"), std::string::npos)
      << again.error().text();

  // A start whose restore fails again keeps the marker too.
  w.app.reset();
  {
    game::ScopedFsHook stillHeld(holdGameFiles(install));
    w.makePlay().startup(w.shell);
    w.app.reset();
  }
  EXPECT_TRUE(fs::exists(w.backup()));
  ASSERT_TRUE(fs::exists(w.marker()));

  // The next start heals it.
  App& next = w.makePlay();
  next.startup(w.shell);
  expectRestored(w, before);
  EXPECT_EQ(readFile(w.versionSaves() / "remote" / "slot1.sav"), "version save 1");
}

// Without its marker a session cut off would leave the modern install in its backup with nothing to
// bring it back: a marker that cannot be written refuses the session (PlayVersion and LaunchVersion).
TEST(PlaySession, AMarkerThatCannotBeWrittenRefusesTheSession) {
  PlayWorld w;
  w.versionScript("exit 0\n");
  fs::create_directories(w.marker());  // a folder in the marker's place: the write fails
  const auto steamBefore = snapshot(w.steam);
  w.makePlay();
  for (auto r : {w.play(), w.call("LaunchVersion", Json::array({kGame, kVersion, w.version().string()}))}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("failed to write the session marker: ")) << r.error().text();
  }
  EXPECT_EQ(snapshot(w.steam), steamBefore);
}

// A small file system mounted over the game's save folders.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at);
    const std::string options = std::string("mode=0755,size=") + size;
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A version's saves that do not fit (a full disk): the session does not start on an empty save
// folder; everything is put back and PlayVersion says why.
TEST(PlaySession, AVersionSaveFolderThatCannotBeSetUpUndoesTheSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  PlayWorld w;
  w.versionScript("exit 0\n");
  SmallDisk disk(w.saves().parent_path(), "96k");
  ASSERT_TRUE(disk.mounted());
  writeFile(w.saves() / "settings.cfg", "modern settings");
  writeFile(w.versionSaves() / "big.sav", std::string(60 * 1024, 'v'));
  const auto steamBefore = snapshot(w.steam);
  w.makePlay();
  auto r = w.play();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to setup isolated save: ")) << r.error().text();
  EXPECT_NE(r.error().text().find("no space left on device"), std::string::npos) << r.error().text();
  EXPECT_EQ(snapshot(w.steam), steamBefore);
  EXPECT_FALSE(fs::exists(w.marker()));
}

// Healing works from the marker: at the next start the game may be missing from the installed
// catalogue (its app manifest gone for a moment), and its save folders still come back.
TEST(PlaySession, HealingNeedsOnlyTheMarker) {
  PlayWorld w;
  const auto before = w.modern();
  w.makePlay();
  ASSERT_TRUE(w.call("LaunchVersion", Json::array({kGame, kVersion, w.version().string()})));
  writeFile(w.saves() / "remote" / "slot1.sav", "played");
  w.app.reset();
  fs::remove(w.steam / "steamapps" / (std::string("appmanifest_") + kAppId + ".acf"));

  w.makePlay().startup(w.shell);
  EXPECT_EQ(library(*w.app).AppIdByFolder(kGame), "");  // the catalogue of this moment knows no such game
  expectRestored(w, before);
  EXPECT_EQ(readFile(w.versionSaves() / "remote" / "slot1.sav"), "played");
}

TEST(PlaySession, BadNamesAndForeignPathsAreRefusedBeforeAnything) {
  PlayWorld w;
  w.versionScript("exit 0\n");
  const auto steamBefore = snapshot(w.steam);
  w.makePlay();
  struct Case {
    Json args;
    const char* says;
  } cases[] = {
      {Json::array({kAppId, "..", kVersion, w.version().string(), exeName()}), ".."},
      {Json::array({kAppId, kGame, "a/b", w.version().string(), exeName()}), "a/b"},
      {Json::array({kAppId, kGame, kVersion, w.version().string(), "C:Game.exe"}), "C:Game.exe"},
      {Json::array({kAppId, kGame, kVersion, (w.root.path() / "elsewhere").string(), exeName()}),
       "refusing to play"},
      {Json::array({kAppId, kGame, kVersion, w.version().string()}), "expected 5 arguments, got 4"},
      {Json::array({kAppId, kGame, kVersion, w.version().string(), 7}), "argument 5 must be a string"},
  };
  for (const auto& c : cases) {
    auto r = w.call("PlayVersion", c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_NE(r.error().text().find(c.says), std::string::npos) << r.error().text();
  }
  EXPECT_FALSE(fs::exists(w.marker()));
  EXPECT_EQ(snapshot(w.steam), steamBefore);
  // A trailing separator or a "." is the same folder.
  auto same =
      w.call("PlayVersion", Json::array({kAppId, kGame, kVersion, w.version().string() + "/./", exeName()}));
  EXPECT_TRUE(same) << same.error().text();
}

TEST(PlaySession, TheTableHasAllItsOperations) {
  PlayWorld w;
  w.makePlay();
  auto names = w.app->operations().Names();
  EXPECT_EQ(names.size(), 52u);
  for (const char* n : {"QueueDownload", "PauseDownload", "ResumeDownload", "RemoveFromQueue", "MoveInQueue",
                        "GetQueue", "PlayVersion", "EndPlaySession", "KeepWaitingForGame", "GetPlaySession", "CheckForUpdates", "ApplyUpdate",
                        "LaunchVersion", "RestoreModern", "AddCustomVersion", "RemoveCustomVersion",
                        "GetSteamFolder", "VerifyVersion", "RepairVersion", "CancelDownload", "BeginQRLogin",
                        "CancelLogin", "GetSaveHistory", "RestoreSaveHistory", "GetVersionRequest",
                        "GetSteamAppState", "SetCloudWarningChoice", "ImportVersions", "DismissDownloadFailure",
                        "GetCatalogues",
                        "LoadVersionHeaders"}) {
    EXPECT_TRUE(w.app->operations().Has(n)) << n;
  }
}

class RecordingRestarter final : public update::Restarter {
 public:
  void Restart(const fs::path& executable) override {
    std::lock_guard lock(mu_);
    restarts_.push_back({executable, Clock::now()});
    cv_.notify_all();
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return restarts_.size() >= n; });
  }
  std::vector<std::pair<fs::path, Clock::time_point>> restarts() {
    std::lock_guard lock(mu_);
    return restarts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<fs::path, Clock::time_point>> restarts_;
};

struct UpdateServer {
  // What the handlers use outlives the server's threads.
  kvtest::SigningKey key;
  std::string next = std::string(1000000, 'k') + " version 1.2.0";
  kvtest::FakeHttpsServer server;

  ~UpdateServer() { server.Stop(); }
  UpdateServer() {
    server.Handle("GET", "/kv", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(next, "application/octet-stream");
    });
    server.Handle("GET", "/kv.sig", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(key.sign(next), "application/octet-stream");
    });
  }
  std::string record() const {
    return R"({"version":"v1.2.0","downloadUrlWindows":")" + server.url("/kv.exe") +
           R"(","downloadUrlLinux":")" + server.url("/kv") + R"(","releaseNotes":"faster"})";
  }
  void pointAt(PlayWorld& w) {
    w.settings.versionHost = "127.0.0.1:" + std::to_string(server.port());
    w.settings.http.caFile = kvtest::testPki().caCertFile;
    w.options.updateKeyPem = key.publicPem();
  }
};

TEST(PlayUpdate, OperationsThroughTheTable) {
  PlayWorld w;
  UpdateServer up;
  up.server.Handle("GET", "/kavrimonde/version.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(up.record(), "application/json");
  });
  up.pointAt(w);
  auto restarter = std::make_shared<RecordingRestarter>();
  w.options.restarter = restarter;
  const fs::path exe = w.settings.executablePath;
  writeFile(exe, "old program", true);
  w.makePlay();

  auto info = w.call("CheckForUpdates");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->dump(),
            Json::parse(R"({"updateAvailable":true,"currentVersion":"v1.1.2","latestVersion":"v1.2.0",)"
                        R"("downloadUrl":")" +
                        up.server.url("/kv") + R"(","releaseNotes":"faster"})")
                .dump());
  auto applied = w.call("ApplyUpdate", Json::array({up.server.url("/kv")}));
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(readFile(exe), up.next);
  EXPECT_EQ(readFile(exe.string() + ".old"), "old program");
  EXPECT_EQ(restarter->restarts().size(), 1u);
  EXPECT_FALSE(w.call("ApplyUpdate", Json::array({1})));
}

// A restart in the middle of moving the install folder would leave it half in each place: the update
// waits until the migration has finished.
TEST(PlayUpdate, AnUpdateWaitsForARunningMigration) {
  PlayWorld w;
  UpdateServer up;
  up.pointAt(w);
  auto restarter = std::make_shared<RecordingRestarter>();
  w.options.restarter = restarter;
  const fs::path exe = w.settings.executablePath;
  writeFile(exe, "old program", true);
  w.makePlay();
  std::mutex mu;
  std::condition_variable cv;
  bool moving = false, release = false;
  Clock::time_point movedAt;
  installFolder(*w.app).setRenameForTests([&](const fs::path& from, const fs::path& to) {
    std::unique_lock lock(mu);
    moving = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    movedAt = Clock::now();
    return systemRename(from, to);
  });
  base::Result<Json> migrated = Json();
  std::thread migration([&] { migrated = w.call("MigrateDirectory", Json::array({(w.root.path() / "moved").string()})); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return moving; }));
  }
  base::Result<Json> applied = Json();
  std::thread update([&] { applied = w.call("ApplyUpdate", Json::array({up.server.url("/kv")})); });
  // Downloaded and checked meanwhile, but not swapped in.
  ASSERT_TRUE(app::testing::eventually([&] {
    for (const auto& r : up.server.requests())
      if (r.path == "/kv.sig") return true;
    return false;
  }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(restarter->restarts().empty());
  EXPECT_EQ(readFile(exe), "old program");
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  migration.join();
  update.join();
  ASSERT_TRUE(migrated) << migrated.error().text();
  ASSERT_TRUE(applied) << applied.error().text();
  ASSERT_EQ(restarter->restarts().size(), 1u);
  std::lock_guard lock(mu);
  EXPECT_GT(restarter->restarts()[0].second, movedAt);
}

TEST(PlayUpdate, NoKeyRefusesEveryUpdate) {
  PlayWorld w;
  UpdateServer up;
  up.pointAt(w);
  w.options.updateKeyPem = "";
  const fs::path exe = w.settings.executablePath;
  writeFile(exe, "old program", true);
  w.makePlay();
  auto applied = w.call("ApplyUpdate", Json::array({up.server.url("/kv")}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text(), "update refused: no update key is built into this program");
  EXPECT_EQ(readFile(exe), "old program");
}

// The start-up task finds the update while a session runs: it downloads and checks it at once but
// swaps and restarts only after the session has restored everything.
TEST(PlayUpdate, StartupTaskWaitsForTheSessionToEnd) {
  std::mutex mu;
  std::condition_variable cv;
  bool sessionStarted = false;
  Clock::time_point restoredAt;
  PlayWorld w;
  UpdateServer up;
  up.server.Handle("GET", "/kavrimonde/version.json", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return sessionStarted; });
    res.set_content(up.record(), "application/json");
  });
  up.pointAt(w);
  auto restarter = std::make_shared<RecordingRestarter>();
  w.options.restarter = restarter;
  w.options.onStep = [&](PlayStep s) {
    std::lock_guard lock(mu);
    if (s == PlayStep::kWaitedAfterStart) sessionStarted = true;
    if (s == PlayStep::kRestored) restoredAt = Clock::now();
    cv.notify_all();
  };
  const fs::path go = w.holdGame();
  const fs::path exe = w.settings.executablePath;
  writeFile(exe, "old program", true);
  writeFile(exe.string() + ".old", "left by an earlier update");
  const auto before = w.modern();
  w.makePlay();

  w.app->startup(w.shell);
  EXPECT_FALSE(fs::exists(exe.string() + ".old"));  // removed at start
  base::Result<Json> played = Json();
  std::thread session([&] { played = w.play(); });
  // The update is downloaded and its signature fetched while the game runs...
  ASSERT_TRUE(app::testing::eventually([&] {
    for (const auto& r : up.server.requests())
      if (r.path == "/kv.sig") return true;
    return false;
  }));
  std::this_thread::sleep_for(300ms);
  // ...but nothing is swapped under the running session.
  EXPECT_TRUE(restarter->restarts().empty());
  EXPECT_EQ(readFile(exe), "old program");
  writeFile(go, "");
  session.join();
  ASSERT_TRUE(played) << played.error().text();
  ASSERT_TRUE(restarter->waitFor(1, 30s));
  auto restarts = restarter->restarts();
  EXPECT_EQ(restarts[0].first, exe);
  {
    std::lock_guard lock(mu);
    EXPECT_GT(restarts[0].second, restoredAt);
  }
  EXPECT_EQ(readFile(exe), up.next);
  EXPECT_EQ(readFile(exe.string() + ".old"), "old program");
  EXPECT_NE(w.printed.text().find("Auto-updater: Found new version v1.2.0\n"), std::string::npos);
  expectRestored(w, before);
}

}  // namespace
}  // namespace app::testing
