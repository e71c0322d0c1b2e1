/*
 * Serialises work on one game, both within the process and across processes. A process-wide map
 * records which thread holds each game and how deeply, so the same thread may nest holds while
 * other threads wait on a condition variable. Only the outermost hold also takes an exclusive
 * flock on a per-game file in the data folder's locks directory. A failure to create or lock that
 * file is logged, and the hold then goes on within the process only.
 */
#include "game/game_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/syserror.h"
#include "utils/paths.h"

namespace game {
namespace {

struct Holder {
  std::thread::id owner;
  // Number of nested GameLocks held by the owner thread; the entry is erased when this reaches 0.
  int depth = 0;
};

struct Busy {
  base::Mutex mu;
  base::CondVar freed;
  std::map<std::string, Holder> games GUARDED_BY(mu);
};

Busy& busy() {
  static Busy b;
  return b;
}

// Letters, digits, " ", ".", "_", "-" and bytes of multi-byte UTF-8 characters stay; every other byte
// becomes "%XX", so distinct keys ("saves:Game") never share a file and none can leave the folder.
std::string escapeName(const std::string& key) {
  std::string out;
  for (unsigned char c : key) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                       c == '_' || c == '-' || c >= 0x80 || (c == '.' && !out.empty());
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void warn(const std::string& path, int err) {
  base::logf("Warning: failed to lock {}: {}", path, base::sysErrorText(err));
}

}  // namespace

std::string GameLock::fileNameFor(const std::string& game) { return escapeName(game); }

std::string GameLock::lockFilePath(const std::string& dataDir, const std::string& game) {
  return dataDir + "/locks/" + escapeName(game) + ".lock";
}

GameLock::GameLock(std::string game, std::string dataDir) : game_(std::move(game)) {
  Busy& b = busy();
  const auto me = std::this_thread::get_id();
  {
    base::MutexLock lock(b.mu);
    // Waits until no thread holds the game or this thread already does; each release wakes all
    // waiters, which then recheck.
    b.freed.wait(b.mu, [&]() REQUIRES(b.mu) {
      auto it = b.games.find(game_);
      return it == b.games.end() || it->second.owner == me;
    });
    Holder& h = b.games[game_];
    // Only a thread's first hold goes on to the file lock; nested holds just raise the depth.
    outer_ = h.depth == 0;
    h.owner = me;
    ++h.depth;
  }
  if (!outer_) return;

  if (dataDir.empty()) dataDir = utils::GetDataDir();
  const std::string path = lockFilePath(dataDir, game_);
  if (auto made = utils::MakeFolders(dataDir + "/locks"); !made) {
    base::logf("Warning: failed to lock {}: {}", path, made.error().text());
    return;
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
  if (!fd) {
    warn(path, errno);
    return;
  }
  // Blocks while another process holds the game; the lock goes with the descriptor, also when a
  // process dies.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      warn(path, errno);
      return;
    }
  }
  // The descriptor is kept only once flock has succeeded; after any earlier failure file_ stays
  // empty and the hold is in-process only.
  file_ = std::move(fd);
}

GameLock::~GameLock() {
  if (file_) {
    (void)::flock(file_.get(), LOCK_UN);
    file_.reset();
  }
  Busy& b = busy();
  {
    base::MutexLock lock(b.mu);
    auto it = b.games.find(game_);
    // The entry goes with the last nested release, which lets a waiting thread in.
    if (it != b.games.end() && --it->second.depth == 0) b.games.erase(it);
  }
  b.freed.notify_all();
}

}  // namespace game
