#include "game/tree.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "base/log.h"
#include "base/mutex.h"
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

// The rest of the file open at `in` into the one open at `out`, through a buffer.
Result<void> copyBytes(int in, const std::string& src, int out, const std::string& outPath, CopyStats* stats) {
  // One buffer per thread: a fresh megabyte per file costs more in page faults than the copy.
  thread_local std::vector<char> buf(1 << 20);
  for (;;) {
    size_t got = 0;
    if (int e = fsRead(in, src, buf.data(), buf.size(), got)) return fail(fsError("read", src, e));
    if (got == 0) return {};
    if (int e = fsWriteAll(out, outPath, buf.data(), got)) return fail(fsError("write", outPath, e));
    if (stats) stats->bytesCopied += got;
  }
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
  if (auto copied = copyBytes(in.get(), src, out->fd(), out->path().string(), stats); !copied) return copied;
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

// Up to this many threads, the calling one among them, share the files of a large tree: the work
// per file is mostly the kernel's, and files of different folders hardly wait for each other.
constexpr unsigned kTreeThreads = 8;
// The files of one folder go to a thread in runs of at most this many: creating names in one folder
// takes its lock, so threads do best in different folders.
constexpr std::size_t kTreeRun = 64;

// Hands work to up to kTreeThreads threads, the one that calls finish() among them, while the work
// is still being found: a thread starts when work is pushed for it. After the first failure no
// further work starts; finish() waits for the threads and returns that failure.
template <class T>
class Workers {
 public:
  explicit Workers(std::function<Result<void>(T&)> work) : work_(std::move(work)) {}
  ~Workers() { (void)finish(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // From the thread that made the object.
  void push(T& job) {
    {
      base::MutexLock lock(mutex_);
      queue_.push_back(&job);
    }
    wake_.notify_one();
    if (threads_.size() + 1 < kTreeThreads) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::exception&) {
        // Fewer threads do the same work.
      }
    }
  }
  bool failed() const { return failed_.load(); }
  Result<void> finish() {
    {
      base::MutexLock lock(mutex_);
      closed_ = true;
    }
    wake_.notify_all();
    run();
    threads_.clear();  // joins them
    base::MutexLock lock(mutex_);
    if (!first_) return {};
    Error error = std::move(*first_);
    first_.reset();
    return fail(std::move(error));
  }

 private:
  void run() {
    for (;;) {
      T* job = nullptr;
      {
        base::MutexLock lock(mutex_);
        while (queue_.empty() && !closed_ && !failed_.load()) wake_.wait(mutex_);
        if (failed_.load() || queue_.empty()) return;
        job = queue_.front();
        queue_.pop_front();
      }
      Result<void> done = [&]() -> Result<void> {
        try {
          return work_(*job);
        } catch (const std::exception& e) {
          return failf("{}", e.what());
        }
      }();
      if (done) continue;
      {
        base::MutexLock lock(mutex_);
        if (!first_) first_ = std::move(done).error();
        failed_ = true;
      }
      wake_.notify_all();
    }
  }

  const std::function<Result<void>(T&)> work_;
  base::Mutex mutex_;
  base::CondVar wake_;
  std::deque<T*> queue_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  std::optional<Error> first_ GUARDED_BY(mutex_);
  std::atomic<bool> failed_{false};
  std::vector<std::jthread> threads_;  // the pushing thread's only
};

// Runs work on every element of jobs on the threads.
template <class T>
Result<void> forEachOnThreads(std::vector<T>& jobs, std::function<Result<void>(T&)> work) {
  Workers<T> workers(std::move(work));
  for (auto& job : jobs) {
    if (workers.failed()) break;
    workers.push(job);
  }
  return workers.finish();
}

// A swap's walk: the version's files go into the install folder so that nothing the game does there
// can change them. Each file is cloned where the file system can; otherwise files up to
// kSwapCopyLimit are copied and larger ones linked, and the linked ones are noted for the record.
// The walk makes the folders, in order; the entries inside them go on several threads; each folder
// gets its mode once all of its entries are in.
struct SwapWalk {
  enum class Clone { Unknown, Works, Unsupported } clone = Clone::Unknown;
  struct Item {
    std::string src, dst, rel;
    bool linked = false;  // shared with the version: recorded
  };
  // Entries of one folder for one thread; those before `start` were done by the walk itself.
  struct Run {
    std::vector<Item> items;
    std::size_t start = 0;
  };
  struct Folder {
    std::string dst;
    mode_t mode;  // the version's folder's
  };
  std::vector<std::unique_ptr<Run>> runs;  // in the walk's order; the walking thread's
  std::vector<Folder> folders;             // in the order made, each after its parent
};

bool cloneUnsupported(int e) {
  return e == EOPNOTSUPP || e == EXDEV || e == EINVAL || e == ENOTTY || e == ENOSYS || e == EPERM;
}

bool copyRangeUnsupported(int e) { return e == EXDEV || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; }

// Clones one regular file into a new file that then takes the target's name. False (and nothing
// left behind) when this file system cannot clone.
Result<bool> cloneEntry(const std::string& src, const std::string& dst, const struct stat& st) {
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
  return true;
}

// Copies one regular file of a swap: inside the kernel where both file systems let it, else through
// a buffer. Made under the target's own name in a folder this swap made, which holds nothing else
// of it: a copy cut short by a crash goes with the session's tree at the restore. Not synced, for
// the same reason.
Result<void> copyForSwap(const std::string& src, const std::string& dst, const struct stat& st) {
  int raw = -1;
  if (int e = fsOpenRead(src, raw)) return fail(fsError("open", src, e));
  const base::UniqueFd in(raw);
  if (int e = fsCreateNew(dst, st.st_mode & 07777, raw)) return fail(fsError("create", dst, e));
  base::UniqueFd out(raw);
  const auto size = static_cast<std::size_t>(st.st_size);
  bool inKernel = true;
  for (std::size_t done = 0; done < size;) {
    std::size_t n = 0;
    if (int e = fsCopyRange(in.get(), out.get(), dst, size - done, n)) {
      if (done == 0 && copyRangeUnsupported(e)) {
        inKernel = false;
        break;
      }
      return fail(fsError("copy", src, e));
    }
    if (n == 0) break;  // the file is shorter than it was: what it holds now is the copy
    done += n;
  }
  if (!inKernel) {
    if (auto copied = copyBytes(in.get(), src, out.get(), dst, nullptr); !copied) return copied;
  }
  if (::close(out.release()) != 0) return fail(fsError("close", dst, errno));
  return {};
}

Result<void> swapEntry(SwapWalk::Item& item, SwapWalk::Clone& clone) {
  struct stat st;
  if (int e = fsLstat(item.src, st)) return fail(fsError("lstat", item.src, e));
  if (S_ISREG(st.st_mode) && clone != SwapWalk::Clone::Unsupported) {
    auto cloned = cloneEntry(item.src, item.dst, st);
    if (!cloned) return fail(cloned.error());
    if (*cloned) {
      clone = SwapWalk::Clone::Works;
      return {};
    }
    clone = SwapWalk::Clone::Unsupported;
  }
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kSwapCopyLimit) {
    return copyForSwap(item.src, item.dst, st);
  }
  // Links and other entries cannot be written through; large files are shared and recorded.
  if (fsLink(item.src, item.dst) == 0) {
    item.linked = S_ISREG(st.st_mode);
    return {};
  }
  return copyEntry(item.src, item.dst, st, nullptr);
}

// Hands the entries found so far to the workers. Until a regular file has shown whether this file
// system clones, the walk takes the entries itself: the workers then all take the same road.
Result<void> flushRun(SwapWalk& walk, Workers<SwapWalk::Run>& workers) {
  if (walk.runs.empty() || walk.runs.back()->items.empty()) return {};
  SwapWalk::Run& run = *walk.runs.back();
  for (; run.start < run.items.size() && walk.clone == SwapWalk::Clone::Unknown; ++run.start) {
    if (auto done = swapEntry(run.items[run.start], walk.clone); !done) return done;
  }
  if (run.start < run.items.size()) workers.push(run);
  walk.runs.push_back(std::make_unique<SwapWalk::Run>());
  return {};
}

// Makes the folders of the version's tree below dst, in order, and hands every other entry to the
// workers as it goes.
Result<void> swapWalk(const std::string& src, const std::string& dst, const std::string& rel, SwapWalk& walk,
                      Workers<SwapWalk::Run>& workers) {
  if (workers.failed()) return {};  // finish() gives their failure
  struct stat st;
  if (int e = fsLstat(src, st)) return fail(fsError("lstat", src, e));
  if (!S_ISDIR(st.st_mode)) return failf("version folder {} is not a folder", src);
  std::vector<DirEntry> entries;
  if (int e = fsListDir(src, entries)) return fail(fsError("open", src, e));
  if (rel.empty()) {
    if (int e = makeParents(dst)) return fail(fsError("mkdir", base::parentOf(dst), e));
  }
  if (int e = fsMkdir(dst, 0700)) {
    struct stat existing;
    if (e != EEXIST || fsStat(dst, existing) != 0 || !S_ISDIR(existing.st_mode)) {
      return fail(fsError("mkdir", dst, e));
    }
  }
  walk.folders.push_back({dst, st.st_mode & 07777});
  for (const auto& entry : entries) {
    const std::string& name = entry.name;
    if (rel.empty() &&
        std::find(kVersionOnlyEntries.begin(), kVersionOnlyEntries.end(), name) != kVersionOnlyEntries.end()) {
      continue;
    }
    std::string from = src + "/" + name, to = dst + "/" + name, below = rel.empty() ? name : rel + "/" + name;
    if (entry.folder) {
      if (auto flushed = flushRun(walk, workers); !flushed) return flushed;
      if (auto r = swapWalk(from, to, below, walk, workers); !r) return r;
      continue;
    }
    walk.runs.back()->items.push_back({std::move(from), std::move(to), std::move(below), false});
    if (walk.runs.back()->items.size() >= kTreeRun) {
      if (auto flushed = flushRun(walk, workers); !flushed) return flushed;
    }
  }
  return flushRun(walk, workers);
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
  walk.runs.push_back(std::make_unique<SwapWalk::Run>());
  {
    // The workers start from what the walk has settled and never change it.
    Workers<SwapWalk::Run> workers([&walk](SwapWalk::Run& run) -> Result<void> {
      SwapWalk::Clone clone = walk.clone;
      for (std::size_t i = run.start; i < run.items.size(); ++i) {
        if (auto done = swapEntry(run.items[i], clone); !done) return done;
      }
      return {};
    });
    auto walked = swapWalk(versionPath, install, "", walk, workers);
    auto filled = workers.finish();
    if (!walked) return fail(walked.error());
    if (!filled) return fail(filled.error());
  }
  // Last made first: every folder's entries, folders among them, are in before it gets its mode.
  for (auto f = walk.folders.rbegin(); f != walk.folders.rend(); ++f) {
    if (int e = fsChmod(f->dst, f->mode)) return fail(fsError("chmod", f->dst, e));
  }
  std::vector<std::string> linked;
  for (const auto& run : walk.runs) {
    for (const auto& item : run->items) {
      if (item.linked) linked.push_back(item.rel);
    }
  }
  return linked;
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

namespace {

// The folders below a tree to remove, each opened up for its owner, and every other entry in them.
struct RemovalWalk {
  struct Folder {
    std::string path;
    std::size_t depth;
  };
  std::vector<Folder> folders;                            // each after its parent
  std::vector<std::pair<std::string, std::size_t>> rest;  // path, index of its folder
};

Result<void> removalWalk(const std::string& path, const struct stat& st, std::size_t depth, RemovalWalk& walk) {
  openUpFolder(path, st);
  std::vector<DirEntry> entries;
  if (int e = fsListDir(path, entries)) return fail(fsError("open", path, e));
  const std::size_t folder = walk.folders.size();
  walk.folders.push_back({path, depth});
  for (const auto& entry : entries) {
    std::string below = path + "/" + entry.name;
    if (!entry.folder) {
      walk.rest.emplace_back(std::move(below), folder);
      continue;
    }
    struct stat sub;
    if (int e = fsLstat(below, sub)) return fail(fsError("lstat", below, e));
    if (auto r = removalWalk(below, sub, depth + 1, walk); !r) return r;
  }
  return {};
}

}  // namespace

Result<void> removeAllOnThreads(const std::string& path) {
  struct stat st;
  if (int e = fsLstat(path, st)) {
    if (e == ENOENT) return {};
    return fail(fsError("lstat", path, e));
  }
  if (!S_ISDIR(st.st_mode)) return removeAll(path);
  RemovalWalk walk;
  if (auto walked = removalWalk(path, st, 0, walk); !walked) return walked;
  // The files of each folder in runs, as the swap fills them.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t i = 0; i < walk.rest.size();) {
    std::size_t j = i + 1;
    while (j < walk.rest.size() && j - i < kTreeRun && walk.rest[j].second == walk.rest[i].second) ++j;
    runs.emplace_back(i, j);
    i = j;
  }
  auto removed = forEachOnThreads<std::pair<std::size_t, std::size_t>>(runs, [&](auto& run) -> Result<void> {
    for (std::size_t i = run.first; i < run.second; ++i) {
      const std::string& entry = walk.rest[i].first;
      if (int e = fsUnlink(entry); e != 0 && e != ENOENT) return fail(fsError("remove", entry, e));
    }
    return {};
  });
  if (!removed) return removed;
  // Deepest first, each depth on the threads: a folder goes once the folders inside it have.
  std::size_t deepest = 0;
  for (const auto& f : walk.folders) deepest = std::max(deepest, f.depth);
  for (std::size_t depth = deepest + 1; depth-- > 0;) {
    std::vector<const std::string*> level;
    for (const auto& f : walk.folders) {
      if (f.depth == depth) level.push_back(&f.path);
    }
    auto gone = forEachOnThreads<const std::string*>(level, [](const std::string*& folder) -> Result<void> {
      // Held open while it goes, the folder is freed (its blocks discarded, which a disk may take
      // milliseconds over) at the close, outside its parent's lock: siblings go side by side.
      const base::UniqueFd held(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (int e = fsRmdir(*folder); e != 0 && e != ENOENT) return fail(fsError("remove", *folder, e));
      return {};
    });
    if (!gone) return gone;
  }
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
