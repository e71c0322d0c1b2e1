/*
 * Carries into a kept save folder whatever the live folder gained after the copy was made. walk
 * compares the two trees and copies each new or different entry whole under a temporary name
 * beside scratch, collecting the copies. carryLateWrites then syncs, renames each copy into its
 * place and syncs again. Nothing is moved into place until every copy is built, and on a failure
 * the copies not yet renamed are removed. Entries of `into` that `from` lacks are left alone.
 */
#include "game/late_writes.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "game/file_ops.h"
#include "game/manager.h"

namespace game {
namespace {

// A size check first, so files of different lengths are never read; after that the files are
// compared in 64 KiB blocks. A file that cannot be opened counts as different, so it is carried.
bool sameBytes(const std::string& a, const std::string& b, const struct stat& sa, const struct stat& sb) {
  if (sa.st_size != sb.st_size) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // Files of equal size give equal counts; unequal counts mean one file changed length while it
    // was being read.
    if (fa.gcount() != fb.gcount()) return false;
    if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  // Equal only when both streams stopped at end of file rather than on a read error.
  return fa.eof() && fb.eof();
}

// An entry built under a temporary name, to take its place in `into`.
struct Carried {
  // building: the temporary copy; target: its place in `into`; replaces: whether target already
  // existed, which chooses how the copy is renamed in.
  std::string building, target;
  bool replaces = false;
};

// Builds what `into` lacks or holds with other bytes.
base::Result<void> walk(const std::string& from, const std::string& into, const std::string& scratch,
                        std::vector<Carried>& out) {
  std::vector<std::string> names;
  if (int e = fsListDir(from, names)) return base::fail(fsError("open", from, e));
  for (const auto& name : names) {
    const std::string src = from + "/" + name, dst = into + "/" + name;
    struct stat ss, ds;
    if (fsLstat(src, ss) != 0) continue;  // gone meanwhile
    const int de = fsLstat(dst, ds);
    // ENOENT means the entry is new to `into` and is carried; any other lstat error stops the
    // whole walk.
    if (de != 0 && de != ENOENT) return base::fail(fsError("lstat", dst, de));
    if (de == 0) {
      if (S_ISDIR(ss.st_mode) && S_ISDIR(ds.st_mode)) {
        // A folder on both sides is compared entry by entry rather than copied whole.
        if (auto r = walk(src, dst, scratch, out); !r) return r;
        continue;
      }
      if (S_ISREG(ss.st_mode) && S_ISREG(ds.st_mode) && sameBytes(src, dst, ss, ds)) continue;
      if (S_ISLNK(ss.st_mode) && S_ISLNK(ds.st_mode)) {
        std::vector<char> a(4096), b(4096);
        // Links count as equal when their target texts match byte for byte (read up to 4096
        // bytes); a failed readlink (-1) never matches.
        const ssize_t na = ::readlink(src.c_str(), a.data(), a.size()), nb = ::readlink(dst.c_str(), b.data(), b.size());
        if (na == nb && na >= 0 && std::equal(a.begin(), a.begin() + na, b.begin())) continue;
      }
      if (S_ISDIR(ss.st_mode) || S_ISDIR(ds.st_mode)) continue;  // a folder against a file: both stay as they are
    }
    // The later content wins.
    Carried c{tempSibling(scratch, "late"), dst, de == 0};
    // The partial copy is removed, so a failed walk leaves behind only the completed copies
    // already in out, which the caller removes.
    if (auto copied = copyTreeExact(src, c.building); !copied) {
      (void)removeAll(c.building);
      return copied;
    }
    out.push_back(std::move(c));
  }
  return {};
}

}  // namespace

base::Result<int> carryLateWrites(const std::string& from, const std::string& into, const std::string& scratch) {
  struct stat st;
  // A side that is missing or not a folder leaves nothing to carry: the result is zero, not an
  // error.
  if (fsLstat(from, st) != 0 || !S_ISDIR(st.st_mode) || fsLstat(into, st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  std::vector<Carried> carried;
  // Removes the temporaries from index first onward, which are the ones not yet renamed; entries
  // renamed earlier stay carried.
  auto dropFrom = [&](std::size_t first) {
    for (std::size_t i = first; i < carried.size(); ++i) (void)removeAll(carried[i].building);
  };
  base::Result<void> done = walk(from, into, scratch, carried);
  // Built copies reach the disk before any rename, so a renamed entry never stands on unwritten
  // data.
  if (done && !carried.empty()) done = fsSyncFs(into);
  for (std::size_t i = 0; done && i < carried.size(); ++i) {
    const Carried& c = carried[i];
    // An existing target is replaced by rename; a new entry goes in through fsPublish.
    const int e = c.replaces ? fsRename(c.building, c.target) : fsPublish(c.building, c.target);
    if (e != 0) {
      done = base::fail(fsError("rename", c.building, c.target, e));
      // Entries 0 to i-1 are already in place and stay; only entry i and later are dropped.
      dropFrom(i);
      return base::fail(done.error());
    }
  }
  if (!done) {
    dropFrom(0);
    return base::fail(done.error());
  }
  if (!carried.empty()) {
    // The second sync makes the renames themselves durable.
    if (auto synced = fsSyncFs(into); !synced) return base::fail(synced.error());
  }
  // Zero when the two trees already agree.
  return static_cast<int>(carried.size());
}

}  // namespace game
