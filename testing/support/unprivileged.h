#pragma once

// Permission behaviour as a normal user, also when the tests run as root (as on CI).

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>

namespace kvtest {

// Runs `body` as a normal user: directly when the process is not root; as root, in a forked child
// that hands the `owned` trees to nobody and drops to that user, its failures reported through
// its exit status. Returns false when privileges cannot be dropped here (the caller skips).
inline bool runUnprivileged(std::initializer_list<std::filesystem::path> owned, const std::function<void()>& body) {
  if (::geteuid() != 0) {
    body();
    return true;
  }
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNogroup = 65534;
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::error_code ec;
    bool ok = true;
    for (const auto& root : owned) {
      ok = ok && ::lchown(root.c_str(), kNobody, kNogroup) == 0;
      for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
           ok && !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        ok = ::lchown(it->path().c_str(), kNobody, kNogroup) == 0;
      }
    }
    const gid_t none[] = {kNogroup};
    if (!ok || ec || ::setgroups(1, none) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0 ||
        ::geteuid() == 0) {
      ::_exit(77);
    }
    // A temporary folder below one that others cannot enter (a private TMPDIR) cannot be used.
    for (const auto& root : owned) {
      if (::access(root.c_str(), R_OK | W_OK | X_OK) != 0) ::_exit(77);
    }
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return false;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged run failed (status " << status << ")";
  return true;
}

}  // namespace kvtest
