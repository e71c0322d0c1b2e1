#include <fmt/core.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/file_io.h"
#include "base/log.h"
#include "game/file_ops.h"
#include "game/game_lock.h"
#include "game/manager.h"

namespace game {
namespace {

using base::fail;
using base::failf;
using base::Result;

// A second name of a kept file that an interrupted run made and never renamed over its duplicate.
// It only ever names data that is also stored under the kept file's name, so it can go.
bool isLeftoverLink(const std::string& name) {
  constexpr size_t tail = std::string_view(".kv-dedupe-").size() + 12;
  return name.size() > tail && isTempSiblingName(name, name.substr(0, name.size() - tail), "dedupe");
}

// "<name>.kv-<purpose>-<12 hex digits>": an entry that a step of the game's (a copy, a backup, a
// retirement) is building or removing under a temporary name (tempSibling).
bool isGameTempName(const std::string& name) {
  constexpr std::size_t kHex = 12;
  if (name.size() < kHex + 6) return false;
  const std::size_t dash = name.size() - kHex - 1;
  if (name[dash] != '-') return false;
  for (std::size_t i = dash + 1; i < name.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  const std::size_t kv = name.rfind(".kv-", dash);
  if (kv == std::string::npos || kv + 4 >= dash) return false;
  for (std::size_t i = kv + 4; i < dash; ++i) {
    if (name[i] < 'a' || name[i] > 'z') return false;
  }
  return true;
}

void collectBySize(const std::string& path, std::map<off_t, std::vector<std::string>>& groups) {
  struct stat st;
  if (fsLstat(path, st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    if (fsListDir(path, names) != 0) return;
    for (const auto& name : names) {
      if (isLeftoverLink(name)) {
        fsUnlink(path + "/" + name);
        continue;
      }
      // Files still being written (a download beside this run) or entries another step is building:
      // linking one would send its writer's later bytes to a file that no longer has the name.
      if (base::isUnfinishedFileName(name) || isGameTempName(name)) continue;
      collectBySize(path + "/" + name, groups);
    }
    return;
  }
  // Only regular files: a link, FIFO or device is never read, let alone replaced.
  if (S_ISREG(st.st_mode) && st.st_size > 0) groups[st.st_size].push_back(path);
}

// What a file was when it was hashed; it is replaced only while it still is that.
struct Seen {
  std::string path;
  struct stat st;
};

bool unchanged(const Seen& seen) {
  struct stat now;
  return fsStat(seen.path, now) == 0 && now.st_dev == seen.st.st_dev && now.st_ino == seen.st.st_ino &&
         now.st_size == seen.st.st_size && now.st_mtim.tv_sec == seen.st.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == seen.st.st_mtim.tv_nsec;
}

std::string folderName(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return std::filesystem::path(dir).filename().string();
}

}  // namespace

Result<std::string> calculateHash(const std::string& path) {
  int fd = -1;
  if (int e = fsOpenRead(path, fd)) return fail(fsError("open", path, e));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return fail("sha-256 is not available");
  }
  std::vector<unsigned char> buf(1 << 20);
  for (;;) {
    size_t got = 0;
    if (int e = fsRead(fd, path, buf.data(), buf.size(), got)) {
      ::close(fd);
      return fail(fsError("read", path, e));
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), got);
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return fail("sha-256 failed");
  std::string hex;
  hex.reserve(len * 2);
  constexpr char digits[] = "0123456789abcdef";
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(digits[digest[i] >> 4]);
    hex.push_back(digits[digest[i] & 15]);
  }
  return hex;
}

DedupeSummary Manager::DeduplicateGameVersions(const std::string& gameDir) const {
  const std::string game = folderName(gameDir);
  GameLock lock(game, DataDir);
  std::map<off_t, std::vector<std::string>> groups;
  collectBySize(gameDir, groups);

  DedupeSummary summary;
  for (const auto& [size, paths] : groups) {
    if (paths.size() < 2) continue;
    // Kept files by digest and mode: two equal files of different modes (an executable and a plain
    // copy) stay apart, since one name's mode would change when they became one file.
    std::map<std::pair<std::string, mode_t>, Seen> kept;
    std::set<std::pair<dev_t, ino_t>> keptFiles;
    for (const auto& path : paths) {
      Seen dup{path, {}};
      if (fsStat(path, dup.st) != 0 || !S_ISREG(dup.st.st_mode)) continue;
      if (keptFiles.count({dup.st.st_dev, dup.st.st_ino})) continue;  // already one file
      auto digest = calculateHash(path);
      if (!digest) continue;
      auto [it, fresh] = kept.try_emplace({*digest, dup.st.st_mode & 07777}, dup);
      if (fresh) {
        keptFiles.insert({dup.st.st_dev, dup.st.st_ino});
        continue;
      }
      const Seen& keep = it->second;
      // A file that changed since it was read (a running game writes to it) is left alone.
      if (!unchanged(keep) || !unchanged(dup)) continue;

      // The kept file takes a temporary second name, which then replaces the duplicate in one
      // rename: the duplicate's path never goes missing.
      const std::string tmp = tempSibling(path, "dedupe");
      if (int e = fsLink(keep.path, tmp)) {
        base::logf("Warning: failed to hardlink {} -> {}, restored from backup. Err: {}", keep.path, path,
                   fsError("link", keep.path, tmp, e).text());
        continue;
      }
      if (int e = fsRename(tmp, path)) {
        fsUnlink(tmp);
        base::logf("Warning: failed to rename duplicate file {}: {}", path,
                   fsError("rename", tmp, path, e).text());
        continue;
      }
      summary.savedBytes += static_cast<std::uint64_t>(size);
      summary.files += 1;
    }
  }
  base::logf("Deduplication complete for {}. Saved {} bytes across {} files.", game, summary.savedBytes,
             summary.files);
  return summary;
}

}  // namespace game
