/*
 * Tests Run and Start against real programs: arguments passed without a shell, both output
 * streams, the exit status or signal, empty standard input, the working folder, start failures,
 * the time limit, background reaping, the process group and HideWindow. Several tests end by
 * checking that no child of the test process remains.
 */
#include "utils/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace utils {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a command with only the program and its arguments; every other field keeps its default.
Command cmd(std::string program, std::vector<std::string> args = {}) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  return c;
}

// No child of this test process is left unreaped.
void expectNoChildren() {
  // errno is cleared first, so an earlier ECHILD cannot make the check pass. waitpid(-1, WNOHANG)
  // fails with ECHILD only when this process has no child at all, whether running or ended.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, ArgumentsReachTheProgramUntouchedByAnyShell) {
  // printf reuses "%s|" for each argument, so each one comes back followed by "|". A shell would
  // expand or split the substitution, ";", "*" and the quotes.
  auto out = utils::Run(cmd("printf", {"%s|", "a b", "$(echo x)", ";", "*", "'\""}));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->succeeded());
  EXPECT_EQ(out->out, "a b|$(echo x)|;|*|'\"|");
  EXPECT_EQ(out->err, "");
  expectNoChildren();
}

TEST(Process, CapturesBothStreamsAndTheExitStatus) {
  auto out = utils::Run(cmd("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->out, "out\n");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_EQ(out->exitCode, 3);
  EXPECT_FALSE(out->succeeded());
}

TEST(Process, LargeOutputOnBothStreamsDoesNotStall) {
  // 300000 and 200000 bytes are more than a default Linux pipe buffer holds, so the run can finish
  // only if both pipes are drained while the child runs.
  auto out = utils::Run(cmd("/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"}));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->out.size(), 300000u);
  EXPECT_EQ(out->err.size(), 200000u);
}

TEST(Process, StandardInputIsEmpty) {
  // cat copies standard input to its end; from /dev/null it ends at once, so it succeeds and
  // writes nothing.
  auto out = utils::Run(cmd("cat"));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_TRUE(out->succeeded());
  EXPECT_EQ(out->out, "");
}

TEST(Process, RunsInTheGivenWorkingFolder) {
  // The expected path is made canonical, with any links in the temporary folder's path resolved,
  // so that it can be compared with what pwd prints.
  fs::path dir = fs::canonical(fs::temp_directory_path());
  auto c = cmd("pwd");
  c.dir = dir.string();
  auto out = utils::Run(c);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->out, dir.string() + "\n");
}

TEST(Process, ReportsASignalThatEndedTheChild) {
  // $$ is the shell's own pid, so SIGKILL ends the child itself rather than a command it runs.
  auto out = utils::Run(cmd("/bin/sh", {"-c", "kill -9 $$"}));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->signal, 9);
  EXPECT_EQ(out->exitCode, -1);
  EXPECT_FALSE(out->succeeded());
}

TEST(Process, StartFailuresAreErrors) {
  struct Case {
    const char* name;
    Command command;
  };
  Command badDir = cmd("true");
  badDir.dir = "/no/such/folder/here";
  // Each case must fail in both Run and Start; an empty program and a missing working folder fail
  // as well as an unknown program.
  const Case cases[] = {
      {"unknown program", cmd("kv-no-such-program-xyz")},
      {"missing path", cmd("/no/such/program")},
      {"missing working folder", badDir},
      {"empty program", cmd("")},
  };
  for (const auto& c : cases) {
    auto out = utils::Run(c.command);
    EXPECT_FALSE(out) << c.name;
    auto started = utils::Start(c.command);
    EXPECT_FALSE(started) << c.name;
  }
  // No failed start may leave a child behind unreaped.
  expectNoChildren();
}

TEST(Process, TimeLimitKillsAndReapsTheChild) {
  // The 200 ms limit is far below the 10 s sleep; finishing within 5 s shows that the child was
  // killed rather than waited for.
  auto c = cmd("sleep", {"10"});
  c.timeout = 200ms;
  auto begin = std::chrono::steady_clock::now();
  auto out = utils::Run(c);
  EXPECT_FALSE(out);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  expectNoChildren();
}

TEST(Process, StartedChildrenAreReapedInTheBackground) {
  auto pid = utils::Start(cmd("true"));
  ASSERT_TRUE(pid) << pid.error().text();
  // A zombie keeps its /proc entry; a reaped child loses it.
  auto proc = fs::path("/proc") / std::to_string(*pid);
  // Polls up to 200 times, 10 ms apart, which is about two seconds.
  for (int i = 0; i < 200 && fs::exists(proc); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(proc));
}

TEST(Process, AStartedChildLeadsAGroupOfItsOwnOnlyWhenAsked) {
  for (bool own : {false, true}) {
    Command c = cmd("sleep", {"5"});
    c.ownProcessGroup = own;
    auto pid = utils::Start(c);
    ASSERT_TRUE(pid) << pid.error().text();
    // The group is read before the kill, while the child still exists. With a group of its own,
    // the group id equals its pid; otherwise the child shares ours.
    const pid_t group = ::getpgid(*pid);
    ::kill(*pid, SIGKILL);
    EXPECT_EQ(group, own ? *pid : ::getpgrp()) << "own group asked: " << own;
  }
}

TEST(Process, HideWindowOnlySetsTheFlag) {
  Command fresh = cmd("reg", {"query"});
  HideWindow(fresh);
  ASSERT_TRUE(fresh.attributes);
  EXPECT_TRUE(fresh.attributes->hideWindow);
  EXPECT_EQ(fresh.program, "reg");
  EXPECT_EQ(fresh.args, std::vector<std::string>{"query"});

  Command prepared = cmd("tasklist");
  prepared.attributes.emplace();
  prepared.dir = "/tmp";
  prepared.timeout = 5s;
  HideWindow(prepared);
  // A second call changes nothing.
  HideWindow(prepared);
  EXPECT_TRUE(prepared.attributes->hideWindow);
  EXPECT_EQ(prepared.dir, "/tmp");
  EXPECT_EQ(prepared.timeout, 5s);

  // The flag changes nothing about how a child runs here.
  Command hidden = cmd("printf", {"ok"});
  HideWindow(hidden);
  auto out = utils::Run(hidden);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "ok");
}

}  // namespace
}  // namespace utils
