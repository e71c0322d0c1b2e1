/*
 * Tells whether a program is running, and which processes work inside given folders, by scanning
 * the numeric entries of a /proc-style folder. Each pid folder is opened once as a descriptor, and
 * its stat, cmdline, cwd and exe entries are read relative to that descriptor. FindProcess parses
 * the command name and state out of stat and argv[0] out of cmdline, then applies
 * processNameMatches. ProcessesInside resolves the wanted folders once, then keeps a process when
 * either its cwd or its exe link lies in one of them. Both scans pass over zombies, and over
 * entries that vanish while the folder is being listed.
 */
#include "utils/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "base/fd.h"
#include "base/path.h"
#include "base/syserror.h"

namespace utils {
namespace {

// Reads up to limit bytes of a small /proc file; empty when it cannot be read.
std::string readSmall(int dirFd, const char* name, std::size_t limit) {
  // Opened relative to the pid folder's descriptor; a file that cannot be opened, as when the
  // process has ended, yields empty text, which the callers treat as unparseable.
  base::UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char buf[4096];
  // Each read asks for no more than what is left, so the text never exceeds limit; a read
  // interrupted by a signal is retried, and any other error or end of file stops with what was
  // read so far.
  while (text.size() < limit) {
    ssize_t got = ::read(fd.get(), buf, std::min(sizeof buf, limit - text.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  return text;
}

// True only for a non-empty, all-digit name, which picks the pid folders out of /proc and passes
// over entries such as "self".
bool allDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  }
  return true;
}

}  // namespace

bool processNameMatches(std::string_view commandName, std::string_view argv0, std::string_view name) {
  if (name.empty()) return false;
  // name.substr(0, 15) is the whole name when it is shorter; so "VeryLongGameName.exe" is compared
  // as "VeryLongGameNam", while a command name under 15 bytes must equal the full name.
  if (commandName == name.substr(0, kCommandNameBytes)) return true;
  // Both separators count, so "C:\Games\Win.exe" and "/usr/bin/x" end in "Win.exe" and "x"; with
  // no separator the whole argv[0] is compared.
  auto cut = argv0.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? argv0 : argv0.substr(cut + 1);
  return last == name;
}

base::Result<bool> FindProcess(std::string_view name, const std::filesystem::path& procRoot) {
  // An empty name returns false before procRoot is opened, so it can never fail.
  if (name.empty()) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), ::closedir);
  if (!dir) return base::failf("failed to list {}: {}", procRoot.string(), base::sysError(errno));
  while (dirent* entry = ::readdir(dir.get())) {
    if (!allDigits(entry->d_name)) continue;
    base::UniqueFd pidFd(::openat(::dirfd(dir.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pidFd) continue;
    // "pid (comm) S ...": the command name may itself hold blanks and parentheses, so the state
    // follows the last ")".
    std::string stat = readSmall(pidFd.get(), "stat", 512);
    // The command name runs from the first "(" to the last ")": "11 (a) b) (c) S 1" gives "a) b)
    // (c". Text with no ")" after its "(", or with nothing two bytes past it (a missing or cut
    // stat file), is skipped.
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat.size())
      continue;
    const char state = stat[close + 2];
    // Zombies (Z) and dead entries (X) have ended, so they do not count as running.
    if (state == 'Z' || state == 'X') continue;
    std::string_view comm(stat.data() + open + 1, close - open - 1);
    std::string cmdline = readSmall(pidFd.get(), "cmdline", 4096);
    // argv[0] is the text before the first NUL of cmdline; find gives npos when there is none, and
    // min then keeps the whole text. An empty cmdline leaves argv0 empty, so only the command name
    // can match.
    std::string_view argv0(cmdline.data(), std::min(cmdline.size(), cmdline.find('\0')));
    if (processNameMatches(comm, argv0, name)) return true;
  }
  return false;
}

// A failed listing becomes false, so callers cannot tell it from no match.
bool IsProcessRunning(std::string_view name) { return FindProcess(name).value_or(false); }

namespace {

std::string linkTarget(int dirFd, const char* name) {
  char buf[4096];
  ssize_t n = ::readlinkat(dirFd, name, buf, sizeof buf);
  // readlinkat does not terminate the text; a result that fills the whole buffer may be cut, so it
  // is dropped like an unreadable link.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  std::string target(buf, static_cast<std::size_t>(n));
  // The kernel marks an executable removed since its start.
  constexpr std::string_view kDeleted = " (deleted)";
  // The size check keeps a target that is exactly " (deleted)".
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  return target;
}

// The folder as the kernel spells it in the links: links in it resolved where it exists.
std::string resolved(const std::string& folder) {
  std::error_code ec;
  // weakly_canonical resolves links in the part of the path that exists and keeps the rest as
  // given. On an error or an empty result, the folder is only cleaned.
  std::string out = std::filesystem::weakly_canonical(folder, ec).string();
  return ec || out.empty() ? base::cleanPath(folder) : base::cleanPath(out);
}

}  // namespace

base::Result<std::vector<int>> ProcessesInside(const ProcessFilter& filter, const std::filesystem::path& procRoot) {
  std::vector<std::string> wanted;
  for (const auto& f : filter.folders) {
    // Empty folders are dropped; with none left, the scan returns an empty list without opening
    // procRoot.
    if (!f.empty()) wanted.push_back(resolved(f));
  }
  std::vector<int> found;
  if (wanted.empty()) return found;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), ::closedir);
  if (!dir) return base::failf("failed to list {}: {}", procRoot.string(), base::sysError(errno));
  const int self = static_cast<int>(::getpid());
  while (dirent* entry = ::readdir(dir.get())) {
    // At most nine digits keeps stoi from overflowing an int (999999999 fits), so longer names are
    // skipped rather than throwing.
    if (!allDigits(entry->d_name) || std::string_view(entry->d_name).size() > 9) continue;
    const int pid = std::stoi(entry->d_name);
    // This process is never reported, even when it works inside one of the folders.
    if (pid == self) continue;
    base::UniqueFd pidFd(::openat(::dirfd(dir.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pidFd) continue;
    if (filter.user) {
      struct stat st;
      // The owner of the pid folder is taken as the process's user; a failed fstat skips the
      // process.
      if (::fstat(pidFd.get(), &st) != 0 || st.st_uid != *filter.user) continue;
    }
    const std::string stat = readSmall(pidFd.get(), "stat", 512);
    // Unlike FindProcess, a stat that cannot be read or parsed does not skip the process; only a Z
    // or X state does.
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) {
      if (stat[close + 2] == 'Z' || stat[close + 2] == 'X') continue;
    }
    bool in = false;
    // A process counts when its working folder or its executable is one of the folders or below
    // it; an unreadable link is passed over.
    for (const char* link : {"cwd", "exe"}) {
      const std::string target = linkTarget(pidFd.get(), link);
      if (target.empty()) continue;
      for (const auto& w : wanted) in = in || base::isSameOrInside(target, w);
    }
    if (in) found.push_back(pid);
  }
  // readdir gives no set order, so the ids are sorted ascending.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace utils
