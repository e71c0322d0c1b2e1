/*
 * Judges ownership from stat results against the effective user and group. checkPrivateFolder
 * walks from the folder up to the root, with stricter rules for the nearest existing folder than
 * for those above it. checkOwnEntries looks two levels down with lstat, and the two predicates
 * each test a single path. Refusals carry ErrorKind::kNotOurs and a text that names the path.
 */
#include "base/owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/syserror.h"

namespace base {

namespace fs = std::filesystem;

namespace {

// World write always counts. Group write counts only when the entry's group is not the caller's
// effective group, so 0775 with our own group passes and 0775 with another group fails.
bool writableByOthers(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid();
}

Result<void> notOurs(std::string text) { return fail(ErrorKind::kNotOurs, std::move(text)); }

}  // namespace

Result<void> checkPrivateFolder(const std::string& folder) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  if (ec) return failf("cannot check {}: {}", folder, ec.message());
  const uid_t me = ::geteuid();
  // From the folder up to the root.
  bool first = true;
  for (fs::path p = absolute.lexically_normal(); ; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return failf("cannot check {}: {}", p.string(), sysError(errno));
      // A missing part is skipped, and the next existing folder above it is then judged by the
      // ancestor rules (owned by us or by root).
      first = false;
    } else {
      if (!S_ISDIR(st.st_mode)) return failf("{} is not a folder", p.string());
      const bool sticky = (st.st_mode & S_ISVTX) != 0;
      if (first) {
        if (st.st_uid != me) return notOurs(fmt::format("{} belongs to another user", p.string()));
        if (writableByOthers(st) && !sticky) {
          return notOurs(fmt::format("other users can write into {} (mode {:o})", p.string(), st.st_mode & 07777));
        }
        first = false;
      } else {
        if (st.st_uid != me && st.st_uid != 0) {
          return notOurs(fmt::format("{} is inside {}, which belongs to another user", folder, p.string()));
        }
        if (writableByOthers(st) && !sticky) {
          return notOurs(fmt::format("{} is inside {}, which other users can write into (mode {:o})", folder,
                                     p.string(), st.st_mode & 07777));
        }
      }
    }
    // The root's parent is itself, so the walk stops here after judging it.
    if (p == p.root_path() || p.empty()) break;
  }
  return {};
}

Result<void> checkOwnEntries(const std::string& folder) {
  const uid_t me = ::geteuid();
  std::error_code ec;
  for (fs::directory_iterator games(folder, ec), end; !ec && games != end; games.increment(ec)) {
    struct stat st {};
    // lstat judges a link by itself, and an entry that lstat cannot read is passed over.
    if (::lstat(games->path().c_str(), &st) != 0) continue;
    if (st.st_uid != me) return notOurs(fmt::format("{} belongs to another user", games->path().string()));
    if (!S_ISDIR(st.st_mode)) continue;
    std::error_code inner;
    for (fs::directory_iterator v(games->path(), inner); !inner && v != end; v.increment(inner)) {
      if (::lstat(v->path().c_str(), &st) == 0 && st.st_uid != me) {
        return notOurs(fmt::format("{} belongs to another user", v->path().string()));
      }
    }
  }
  return {};
}

bool isOwnFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && !writableByOthers(st);
}

bool isOwnFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace base
