/*
 * Starts child programs with posix_spawn. Run sends stdin from /dev/null and stdout and stderr
 * into pipes, drains both with poll until they close or the timeout passes, then reaps the child
 * and reports its exit code or signal. Start redirects only stdin and leaves reaping to a detached
 * thread, which then calls onExit. Both go through spawn, which builds argv, applies the working
 * folder and process group, and chooses between a PATH search and a direct path.
 */
#include "utils/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/fd.h"
#include "base/syserror.h"

// Passing environ lets the child inherit the process's current environment.
extern char** environ;

namespace utils {
namespace {

using base::fail;
using base::failf;
using base::Result;

// posix_spawn's two records, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child starts with no signal blocked and SIGPIPE at its default, whatever our threads set.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags the mask and the default set above would not be applied.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// setup must come fresh from SpawnSetup; file actions the caller added run before the chdir added
// here.
Result<pid_t> spawn(const Command& command, SpawnSetup& setup) {
  if (command.program.empty()) return fail("failed to start process: no program given");
  if (!command.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, command.dir.c_str());
  }
  if (command.ownProcessGroup) {
    short flags = 0;
    // The flags are read back first so that the signal flags set in SpawnSetup survive.
    posix_spawnattr_getflags(&setup.attr, &flags);
    // Group 0 makes the child's own process id its group id.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  }
  std::vector<char*> argv;
  // Two extra slots hold the program name and the closing nullptr.
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // A name without a slash, such as "git", is looked up in PATH; "./x" or "/usr/bin/x" is used as
  // given.
  const bool search = command.program.find('/') == std::string::npos;
  int rc =
      search ? posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
             : posix_spawn(&pid, command.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return failf("failed to start {}: {}", command.program, base::sysError(rc));
  return pid;
}

void reap(pid_t pid, int* status) {
  // Only EINTR retries; any other waitpid error ends the loop and leaves status as it was.
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void HideWindow(Command& command) {
  if (!command.attributes) command.attributes.emplace();
  command.attributes->hideWindow = true;
}

Result<CommandOutput> Run(const Command& command) {
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child, except for the copies that dup2 places on
  // descriptors 1 and 2.
  if (::pipe2(outPipe, O_CLOEXEC) != 0)
    return failf("failed to start {}: {}", command.program, base::sysError(errno));
  // The first pipe gets its owners before the second pipe2 call, so a failure there still closes
  // the first.
  base::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0)
    return failf("failed to start {}: {}", command.program, base::sysError(errno));
  base::UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, errWrite.get(), 2);
  auto pid = spawn(command, setup);
  if (!pid) return fail(pid.error());
  // The parent's write ends must close, or poll would never see end-of-file and the loop would not
  // end after the child exits.
  outWrite.reset();
  errWrite.reset();

  using Clock = std::chrono::steady_clock;
  // A timeout of zero or less means no deadline, so poll waits with -1.
  const bool limited = command.timeout.count() > 0;
  const auto deadline = Clock::now() + command.timeout;

  CommandOutput result;
  pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool timedOut = false;
  char buf[65536];
  while (open > 0) {
    int wait = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        timedOut = true;
        break;
      }
      // The wait is capped at 2^30 milliseconds so that it fits in poll's int.
      wait = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    int n = ::poll(fds, 2, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A hang-up also sets revents, and the read then returns 0, which closes that stream.
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
      }
    }
  }
  // On timeout the child is killed and then reaped, so no zombie is left, and the output gathered
  // so far is dropped along with the result.
  if (timedOut) ::kill(*pid, SIGKILL);
  int status = 0;
  reap(*pid, &status);
  if (timedOut) return failf("{} did not end within {} ms", command.program, command.timeout.count());
  // exitCode is set only for a normal exit and signal only for death by a signal; otherwise both
  // keep their defaults.
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Only stdin is redirected, so the child writes to this process's own stdout and stderr. The
// returned id is the child's pid.
Result<int> Start(const Command& command) {
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  auto pid = spawn(command, setup);
  if (!pid) return fail(pid.error());
  pid_t child = *pid;
  // Owns nothing but the process id and what onExit owns, so it may outlive every object of ours.
  std::thread([child, onExit = command.onExit] {
    int status = 0;
    reap(child, &status);
    if (onExit) onExit();
  }).detach();
  return static_cast<int>(child);
}

}  // namespace utils
