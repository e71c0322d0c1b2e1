/*
 * Turns folder trees into text and polls that text until it stops changing. describe walks each
 * tree with lstat and writes one tab-separated line per entry: mode in octal, size, modification
 * and change times, and inode. waitForQuiet restarts its quiet clock whenever the text differs or
 * busy reports work, and gives up at the limit or when sleep asks it to stop. processGroupAlive
 * scans the numeric entries of a proc-style folder for a live member of a process group.
 */
#include "app/quiet.h"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include <fmt/core.h>

#include "base/file_io.h"
#include "game/file_ops.h"

namespace app {
namespace {

void describe(const std::string& path, std::string& out, int depth) {
  struct stat st;
  // An entry that cannot be stat'ed still gets a line, marked "-", so a file vanishing between two
  // polls changes the text.
  if (game::fsLstat(path, st) != 0) {
    out += fmt::format("{}\t-\n", path);
    return;
  }
  out += fmt::format("{}\t{:o}\t{}\t{}.{}\t{}.{}\t{}\n", path, st.st_mode, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_ino);
  // lstat does not follow links, so a link to a folder is never walked; folders deeper than 64
  // levels below a given folder are not listed.
  if (!S_ISDIR(st.st_mode) || depth > 64) return;
  std::vector<std::string> names;
  if (game::fsListDir(path, names) != 0) return;
  for (const auto& n : names) describe(path + "/" + n, out, depth + 1);
}

}  // namespace

std::string folderState(const std::vector<std::string>& folders) {
  std::string out;
  for (const auto& f : folders) describe(f, out, 0);
  return out;
}

bool processGroupAlive(int pgid, const std::string& procDir) {
  if (pgid <= 0) return false;
  std::vector<std::string> names;
  if (game::fsListDir(procDir, names) != 0) return false;
  for (const auto& n : names) {
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends between the listing and the read fails the read (ESRCH): passed over.
    const std::string text = base::readWholeFile(procDir + "/" + n + "/stat").value_or("");
    // pid (comm) state ppid pgrp ...: the name may hold anything, so read after its last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

bool waitForQuiet(const std::vector<std::string>& folders, std::chrono::milliseconds period,
                  std::chrono::milliseconds limit, const std::function<bool(std::chrono::milliseconds)>& sleep,
                  const std::function<bool()>& busy) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Polls about four times per period, kept between 10 ms and 500 ms: a 1 s period polls every 250
  // ms, and a 10 s period every 500 ms.
  const auto step = std::clamp(period / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(500));
  std::string last = folderState(folders);
  auto quietSince = Clock::now();
  while (Clock::now() - quietSince < period) {
    if (Clock::now() - start >= limit) return false;
    if (sleep(step)) return false;
    std::string now = folderState(folders);
    if (now != last || (busy && busy())) {
      last = std::move(now);
      quietSince = Clock::now();
    }
  }
  return true;
}

}  // namespace app
