#include "game/tree.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "game/file_ops.h"
#include "game/game_lock.h"
#include "game/version_check.h"
#include "utils/process.h"

namespace game {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::fail;
using base::failf;
using base::Result;

int makeParentFolders(const std::string& path) {
  std::string parent = fs::path(path).parent_path().string();
  if (parent.empty() || parent == path) return 0;
  struct stat st;
  if (fsStat(parent, st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (int e = makeParentFolders(parent)) return e;
  int e = fsMkdir(parent, 0755);
  return e == EEXIST ? 0 : e;
}

// Copies one non-folder entry that could not be linked, into a new file renamed over the target.
// The copy is not synced here: callers sync the whole file system once before anything that the
// copied tree replaces goes.
// Owner where the system lets us (a normal user cannot give files away; that is no failure).
void keepOwner(int fd, const struct stat& st) { (void)::fchown(fd, st.st_uid, st.st_gid); }
void keepOwner(const std::string& path, const struct stat& st) { (void)::lchown(path.c_str(), st.st_uid, st.st_gid); }

Result<void> keepTimes(int fd, const std::string& path, const struct stat& st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  const int rc = fd >= 0 ? ::futimens(fd, times) : ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) return fail(fsError("utimens", path, errno));
  return {};
}

Result<void> copyEntry(const std::string& src, const std::string& dst, const struct stat& st,
                       CopyStats* stats, bool exact = false) {
  if (S_ISLNK(st.st_mode)) {
    // Recreated as a link, so the copy is the same tree (a dangling link included).
    // The size that lstat gives may be 0 (some file systems) or stale: grow until the text fits.
    std::string target(std::max<size_t>(static_cast<size_t>(st.st_size) + 1, 256), '\0');
    for (;;) {
      ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
      if (n < 0) return fail(fsError("readlink", src, errno));
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    const std::string tmp = tempSibling(dst, "copy");
    if (int e = fsSymlink(target, tmp)) return fail(fsError("symlink", tmp, e));
    if (exact) {
      keepOwner(tmp, st);
      if (auto kept = keepTimes(-1, tmp, st); !kept) {
        fsUnlink(tmp);
        return kept;
      }
    }
    if (int e = fsRename(tmp, dst)) {
      fsUnlink(tmp);
      return fail(fsError("rename", tmp, dst, e));
    }
    if (stats) ++stats->copies;
    return {};
  }
  if (!S_ISREG(st.st_mode)) return failf("cannot copy {}: not a regular file, folder or link", src);

  int raw = -1;
  if (int e = fsOpenRead(src, raw)) return fail(fsError("open", src, e));
  const base::UniqueFd in(raw);
  auto out = fsCreateTemp(dst);
  if (!out) return fail(out.error());
  // One buffer per thread: a fresh megabyte per file costs more in page faults than the copy.
  thread_local std::vector<char> buf(1 << 20);
  for (;;) {
    size_t got = 0;
    if (int e = fsRead(in.get(), src, buf.data(), buf.size(), got)) return fail(fsError("read", src, e));
    if (got == 0) break;
    if (int e = fsWriteAll(out->fd(), out->path().string(), buf.data(), got)) {
      return fail(fsError("write", out->path().string(), e));
    }
    if (stats) stats->bytesCopied += got;
  }
  if (exact) {
    // Before the mode: a change of owner drops the set-id bits.
    keepOwner(out->fd(), st);
    if (auto kept = keepTimes(out->fd(), out->path().string(), st); !kept) return kept;
  }
  if (auto c = fsCommitTemp(*out, dst, st.st_mode & 07777, base::Durability::kDeferred); !c) return c;
  if (stats) ++stats->copies;
  return {};
}

// What a stored version keeps for itself and never takes into the game's folder: the manifests it
// was downloaded from.
constexpr std::string_view kVersionOnlyEntriesList[] = {".manifests"};
constexpr std::span<const std::string_view> kVersionOnlyEntries(kVersionOnlyEntriesList);

Result<void> copyExact(const std::string& src, const std::string& dst) {
  struct stat st;
  if (int e = fsLstat(src, st)) return fail(fsError("lstat", src, e));
  if (!S_ISDIR(st.st_mode)) return copyEntry(src, dst, st, nullptr, true);
  std::vector<std::string> names;
  if (int e = fsListDir(src, names)) return fail(fsError("open", src, e));
  // Owner-writable while it fills; its owner, mode and times are set once its entries are in.
  if (int e = fsMkdir(dst, 0700)) return fail(fsError("mkdir", dst, e));
  for (const auto& name : names) {
    if (auto r = copyExact(src + "/" + name, dst + "/" + name); !r) return r;
  }
  keepOwner(dst, st);
  if (int e = fsChmod(dst, st.st_mode & 07777)) return fail(fsError("chmod", dst, e));
  return keepTimes(-1, dst, st);
}

Result<void> linkTree(const std::string& src, const std::string& dst, bool root, CopyStats* stats) {
  struct stat st;
  if (int e = fsLstat(src, st)) return fail(fsError("lstat", src, e));
  if (!S_ISDIR(st.st_mode)) {
    if (fsLink(src, dst) == 0) {
      if (stats) ++stats->links;
      return {};
    }
    return copyEntry(src, dst, st, stats);
  }
  std::vector<std::string> names;
  if (int e = fsListDir(src, names)) return fail(fsError("open", src, e));
  if (root) {
    if (int e = makeParents(dst)) return fail(fsError("mkdir", base::parentOf(dst), e));
  }
  // Owner-writable while it fills; its own mode is set once its entries are in.
  if (int e = fsMkdir(dst, 0700)) {
    struct stat existing;
    if (e != EEXIST || fsStat(dst, existing) != 0 || !S_ISDIR(existing.st_mode)) {
      return fail(fsError("mkdir", dst, e));
    }
  }
  if (stats) ++stats->folders;
  for (const auto& name : names) {
    auto r = linkTree(src + "/" + name, dst + "/" + name, false, stats);
    if (!r) return r;
  }
  if (int e = fsChmod(dst, st.st_mode & 07777)) return fail(fsError("chmod", dst, e));
  return {};
}

// A swap's walk: the version's files go into the install folder so that nothing the game does there
// can change them. Each file is cloned where the file system can; otherwise files up to
// kSwapCopyLimit are copied and larger ones linked, and the linked ones are noted for the record.
struct SwapWalk {
  enum class Clone { Unknown, Works, Unsupported } clone = Clone::Unknown;
  std::vector<std::string> linked;  // relative to the version folder
  CopyStats stats;
};

bool cloneUnsupported(int e) {
  return e == EOPNOTSUPP || e == EXDEV || e == EINVAL || e == ENOTTY || e == ENOSYS || e == EPERM;
}

// Clones one regular file into a new file that then takes the target's name. False (and nothing
// left behind) when this file system cannot clone.
Result<bool> cloneEntry(const std::string& src, const std::string& dst, const struct stat& st, SwapWalk& walk) {
  int raw = -1;
  if (int e = fsOpenRead(src, raw)) return fail(fsError("open", src, e));
  const base::UniqueFd in(raw);
  auto out = fsCreateTemp(dst);
  if (!out) return fail(out.error());
  if (int e = fsClone(in.get(), out->fd(), out->path().string())) {
    if (cloneUnsupported(e)) return false;
    return fail(fsError("clone", src, e));
  }
  if (auto c = fsCommitTemp(*out, dst, st.st_mode & 07777, base::Durability::kDeferred); !c) return fail(c.error());
  ++walk.stats.copies;
  return true;
}

Result<void> swapEntry(const std::string& src, const std::string& dst, const std::string& rel,
                       const struct stat& st, SwapWalk& walk) {
  if (S_ISREG(st.st_mode) && walk.clone != SwapWalk::Clone::Unsupported) {
    auto cloned = cloneEntry(src, dst, st, walk);
    if (!cloned) return fail(cloned.error());
    if (*cloned) {
      walk.clone = SwapWalk::Clone::Works;
      return {};
    }
    walk.clone = SwapWalk::Clone::Unsupported;
  }
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kSwapCopyLimit) {
    return copyEntry(src, dst, st, &walk.stats);
  }
  // Links and other entries cannot be written through; large files are shared and recorded.
  if (fsLink(src, dst) == 0) {
    ++walk.stats.links;
    if (S_ISREG(st.st_mode)) walk.linked.push_back(rel);
    return {};
  }
  return copyEntry(src, dst, st, &walk.stats);
}

Result<void> swapTree(const std::string& src, const std::string& dst, const std::string& rel, SwapWalk& walk) {
  struct stat st;
  if (int e = fsLstat(src, st)) return fail(fsError("lstat", src, e));
  if (!S_ISDIR(st.st_mode)) return swapEntry(src, dst, rel, st, walk);
  std::vector<std::string> names;
  if (int e = fsListDir(src, names)) return fail(fsError("open", src, e));
  if (rel.empty()) {
    if (int e = makeParents(dst)) return fail(fsError("mkdir", base::parentOf(dst), e));
  }
  if (int e = fsMkdir(dst, 0700)) {
    struct stat existing;
    if (e != EEXIST || fsStat(dst, existing) != 0 || !S_ISDIR(existing.st_mode)) {
      return fail(fsError("mkdir", dst, e));
    }
  }
  ++walk.stats.folders;
  for (const auto& name : names) {
    if (rel.empty() &&
        std::find(kVersionOnlyEntries.begin(), kVersionOnlyEntries.end(), name) != kVersionOnlyEntries.end()) {
      continue;
    }
    auto r = swapTree(src + "/" + name, dst + "/" + name, rel.empty() ? name : rel + "/" + name, walk);
    if (!r) return r;
  }
  if (int e = fsChmod(dst, st.st_mode & 07777)) return fail(fsError("chmod", dst, e));
  return {};
}

// Gives the owner read, write and search permission on a folder about to be emptied; without them
// nothing inside could be removed by a normal user. A failure shows in the removal that follows.
void openUpFolder(const std::string& path, const struct stat& st) {
  if ((st.st_mode & 0700) != 0700) (void)fsChmod(path, (st.st_mode & 07777) | 0700);
}

}  // namespace

int makeParents(const std::string& path) { return makeParentFolders(path); }

Result<std::vector<std::string>> fillForSwap(const std::string& versionPath, const std::string& install) {
  SwapWalk walk;
  if (auto filled = swapTree(versionPath, install, "", walk); !filled) return fail(filled.error());
  return std::move(walk.linked);
}

Result<void> fastCopyDir(const std::string& src, const std::string& dst, CopyStats* stats) {
  return linkTree(src, dst, true, stats);
}

Result<void> removeAll(const std::string& path) {
  struct stat st;
  if (int e = fsLstat(path, st)) {
    if (e == ENOENT) return {};
    return fail(fsError("lstat", path, e));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (int e = fsUnlink(path); e != 0 && e != ENOENT) return fail(fsError("remove", path, e));
    return {};
  }
  // Games ship read-only folders; a folder that goes anyway is opened up for its owner first.
  openUpFolder(path, st);
  std::vector<std::string> names;
  if (int e = fsListDir(path, names)) return fail(fsError("open", path, e));
  for (const auto& name : names) {
    auto r = removeAll(path + "/" + name);
    if (!r) return r;
  }
  if (int e = fsRmdir(path); e != 0 && e != ENOENT) return fail(fsError("remove", path, e));
  return {};
}

Result<void> emptyDir(const std::string& dir) {
  // A read-only folder stays owner-writable afterwards: what refills it gives it its mode.
  if (struct stat st; fsLstat(dir, st) == 0 && S_ISDIR(st.st_mode)) openUpFolder(dir, st);
  std::vector<std::string> names;
  if (int e = fsListDir(dir, names)) {
    if (e == ENOENT) return {};
    return fail(fsError("open", dir, e));
  }
  for (const auto& name : names) {
    auto r = removeAll(dir + "/" + name);
    if (!r) return r;
  }
  return {};
}

Result<void> retireFolder(const std::string& path) {
  // No underscore in the name, so it can never read as a folder name with a suffix of meaning.
  const std::string tmp = tempSibling(base::parentOf(path) + "/", "retired");
  if (int e = fsRename(path, tmp)) return fail(fsError("rename", path, tmp, e));
  (void)removeAll(tmp);
  return {};
}

Result<void> deleteFolder(const std::string& path) {
  const std::string tmp = tempSibling(base::parentOf(path) + "/", "retired");
  if (int e = fsRename(path, tmp)) return fail(fsError("rename", path, tmp, e));
  return removeAll(tmp);
}

Result<void> copyFile(const std::string& src, const std::string& dst) {
  int in = -1;
  if (int e = fsOpenRead(src, in)) return fail(fsError("open", src, e));
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return failf("cannot copy {}: not a regular file", src);
  }
  ::close(in);
  return copyEntry(src, dst, st, nullptr);
}

Result<void> copyTreeExact(const std::string& src, const std::string& dst) {
  if (int e = makeParents(dst)) return fail(fsError("mkdir", base::parentOf(dst), e));
  return copyExact(src, dst);
}

Result<void> copyDirectory(const std::string& src, const std::string& dst) {
  std::vector<std::string> names;
  if (int e = fsListDir(src, names)) return fail(fsError("open", src, e));
  if (int e = makeParents(dst)) return fail(fsError("mkdir", base::parentOf(dst), e));
  if (int e = fsMkdir(dst, 0755)) {
    struct stat existing;
    if (e != EEXIST || fsStat(dst, existing) != 0 || !S_ISDIR(existing.st_mode)) {
      return fail(fsError("mkdir", dst, e));
    }
  }
  for (const auto& name : names) {
    const std::string from = src + "/" + name, to = dst + "/" + name;
    struct stat st;
    if (int e = fsLstat(from, st)) return fail(fsError("lstat", from, e));
    auto r = S_ISDIR(st.st_mode) ? copyDirectory(from, to) : copyFile(from, to);
    if (!r) return r;
  }
  return {};
}

}  // namespace game
