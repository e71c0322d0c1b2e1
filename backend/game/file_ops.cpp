/*
 * Routes every file-system step that changes or reads game and save folders through one seam. Each
 * wrapper first refuses a path holding a NUL, then asks the process-wide test hook whether to
 * fail, and only then makes the system call, returning 0 or an errno value. ScopedFsHook swaps
 * that hook in and out, and injected calls it under one mutex so that hooks see one step at a time
 * even from several threads. fsCreateTemp makes temporary files and fsCommitTemp commits them,
 * ordering Sync, Rename and SyncFolder so a test can fail any of them. The lstat, stat and folder
 * listings bypass the hook; tempSibling and isTempSiblingName make and recognise temporary names.
 */
#include "game/file_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/file_io.h"
#include "base/syserror.h"

namespace game {
namespace {

// A function-local static shared by every wrapper; an empty function means no injection.
FsHook& hook() {
  static FsHook h;
  return h;
}

// A swap removes the old tree on a second thread: hooks see one step at a time.
int injected(FsOp op, const std::string& path) {
  // An empty hook lets every step through without taking the mutex.
  const FsHook& h = hook();
  if (!h) return 0;
  static base::Mutex mu;
  base::MutexLock lock(mu);
  return h(op, path);
}

// Turns a system call's 0 or -1 into 0 or the errno it left; it must run right after the call,
// before anything else can change errno.
int result(int rc) { return rc == 0 ? 0 : errno; }

// A path holding a NUL reaches the system cut short, naming another entry than the one checked:
// every step refuses it.
bool cut(const std::string& path) { return path.find('\0') != std::string::npos; }
// A two-path step is refused if either path is cut.
bool cut(const std::string& a, const std::string& b) { return cut(a) || cut(b); }

}  // namespace

// Short lowercase name of each step for messages; "?" only for a value outside the enum.
const char* fsOpName(FsOp op) {
  switch (op) {
    case FsOp::Link:
      return "link";
    case FsOp::Symlink:
      return "symlink";
    case FsOp::Rename:
      return "rename";
    case FsOp::Publish:
      return "publish";
    case FsOp::Unlink:
      return "unlink";
    case FsOp::Rmdir:
      return "rmdir";
    case FsOp::Mkdir:
      return "mkdir";
    case FsOp::Chmod:
      return "chmod";
    case FsOp::Open:
      return "open";
    case FsOp::Create:
      return "create";
    case FsOp::Read:
      return "read";
    case FsOp::Write:
      return "write";
    case FsOp::Exchange:
      return "exchange";
    case FsOp::Clone:
      return "clone";
    case FsOp::Sync:
      return "sync";
    case FsOp::SyncFolder:
      return "syncfolder";
    case FsOp::SyncFs:
      return "syncfs";
  }
  return "?";
}

// The current hook moves into previous_ and the destructor moves it back, so scoped hooks nest and
// the innermost one applies until it goes.
ScopedFsHook::ScopedFsHook(FsHook h) : previous_(std::move(hook())) { hook() = std::move(h); }
ScopedFsHook::~ScopedFsHook() { hook() = std::move(previous_); }

int fsLink(const std::string& from, const std::string& to) {
  if (cut(from, to)) return EINVAL;
  // The hook sees the new name, not the existing file.
  if (int e = injected(FsOp::Link, to)) return e;
  // With flags 0, when `from` is a symbolic link the new name links to the link itself, not to
  // what it points at.
  return result(::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0));
}

int fsSymlink(const std::string& target, const std::string& at) {
  if (cut(target, at)) return EINVAL;
  if (int e = injected(FsOp::Symlink, at)) return e;
  return result(::symlink(target.c_str(), at.c_str()));
}

int fsRename(const std::string& from, const std::string& to) {
  if (cut(from, to)) return EINVAL;
  if (int e = injected(FsOp::Rename, to)) return e;
  return result(::rename(from.c_str(), to.c_str()));
}

int fsPublish(const std::string& from, const std::string& to) {
  if (cut(from, to)) return EINVAL;
  if (int e = injected(FsOp::Publish, to)) return e;
  // RENAME_NOREPLACE makes the existence check and the rename one atomic step; EINVAL or ENOSYS
  // mean the kernel or file system lacks it, and any other error is final.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: check first. Only a concurrent creator of the very
  // same name could slip in between, and rename never replaces a folder that has content.
  struct stat st;
  // lstat does not follow links, so even a dangling link counts as an existing entry.
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return result(::rename(from.c_str(), to.c_str()));
}

int fsUnlink(const std::string& path) {
  if (cut(path)) return EINVAL;
  if (int e = injected(FsOp::Unlink, path)) return e;
  return result(::unlink(path.c_str()));
}

int fsRmdir(const std::string& path) {
  if (cut(path)) return EINVAL;
  if (int e = injected(FsOp::Rmdir, path)) return e;
  return result(::rmdir(path.c_str()));
}

int fsMkdir(const std::string& path, mode_t mode) {
  if (cut(path)) return EINVAL;
  if (int e = injected(FsOp::Mkdir, path)) return e;
  return result(::mkdir(path.c_str(), mode));
}

int fsChmod(const std::string& path, mode_t mode) {
  if (cut(path)) return EINVAL;
  if (int e = injected(FsOp::Chmod, path)) return e;
  return result(::chmod(path.c_str(), mode));
}

int fsOpenRead(const std::string& path, int& fd) {
  // fd is -1 on every failure path, so callers can test it without looking at the return value.
  fd = -1;
  if (cut(path)) return EINVAL;
  if (int e = injected(FsOp::Open, path)) return e;
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  return fd >= 0 ? 0 : errno;
}

int fsCreateNew(const std::string& path, mode_t mode, int& fd) {
  if (cut(path)) return EINVAL;
  fd = -1;
  if (int e = injected(FsOp::Create, path)) return e;
  // The file is created 0600, so it is never more open than intended before fchmod; O_EXCL fails
  // with EEXIST rather than reuse a name.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return errno;
  // Set exactly, whatever the umask: a copy keeps its source's mode.
  if (::fchmod(fd, mode) != 0) {
    // errno is saved before close and unlink can overwrite it, and the half-made file is removed
    // so the name can be created again.
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    fd = -1;
    return e;
  }
  return 0;
}

int fsRead(int fd, const std::string& path, void* buf, size_t size, size_t& got) {
  got = 0;
  if (int e = injected(FsOp::Read, path)) return e;
  for (;;) {
    // A single read returns as soon as any bytes arrive, so got may be less than size, and 0 means
    // end of file; only EINTR is retried.
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0) {
      got = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int fsWriteAll(int fd, const std::string& path, const void* buf, size_t size) {
  if (int e = injected(FsOp::Write, path)) return e;
  return base::writeFully(fd, buf, size);
}

int fsClone(int from, int to, const std::string& toPath) {
  if (int e = injected(FsOp::Clone, toPath)) return e;
  // FICLONE is issued on the destination descriptor, with the source descriptor as its argument.
  return result(::ioctl(to, FICLONE, from));
}

int fsCopyRange(int in, int out, const std::string& outPath, size_t size, size_t& copied) {
  copied = 0;
  if (int e = injected(FsOp::Write, outPath)) return e;
  for (;;) {
    // Null offsets make the kernel use and advance both files' current positions, so repeated
    // calls continue where the last one stopped; copied may be short, and 0 means the input is at
    // its end.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size, 0);
    if (n >= 0) {
      copied = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int fsExchange(const std::string& a, const std::string& b) {
  if (cut(a, b)) return EINVAL;
  if (int e = injected(FsOp::Exchange, b)) return e;
  // RENAME_EXCHANGE needs both names to exist and swaps them with no moment at which either is
  // missing.
  return result(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

base::Result<base::TempFile> fsCreateTemp(const std::string& target) {
  if (cut(target)) return base::fail(fsError("create", target, EINVAL));
  const std::filesystem::path t(target);
  // Example: target /g/v2/a.bin gives the prefix a.bin.kv-copy-, and the hook sees
  // /g/v2/a.bin.kv-copy-.
  const std::string prefix = t.filename().string() + ".kv-copy-";
  if (int e = injected(FsOp::Create, (t.parent_path() / prefix).string())) {
    return base::fail(fsError("create", target, e));
  }
  return base::TempFile::Create(t.parent_path(), prefix);
}

base::Result<void> fsCommitTemp(base::TempFile& file, const std::string& target, mode_t mode,
                                base::Durability durability) {
  // The folder is synced on its own below, through the seam.
  auto d = durability == base::Durability::kSynced ? base::Durability::kFolderDeferred : durability;
  // Unless deferred, the Sync step comes first. kFsSkip makes the commit itself unsynced, though a
  // kSynced commit still goes through the SyncFolder step afterwards. A positive errno fails
  // before anything is renamed.
  if (durability != base::Durability::kDeferred) {
    const int e = injected(FsOp::Sync, file.path().string());
    if (e == kFsSkip) d = base::Durability::kDeferred;
    if (e > 0) return base::fail(fsError("sync", file.path().string(), e));
  }
  // The Rename hook sees the target; its error reports both the temporary and the target path, and
  // the temporary stays uncommitted.
  if (int e = injected(FsOp::Rename, target)) return base::fail(fsError("rename", file.path().string(), target, e));
  if (auto c = file.Commit(target, mode, d); !c) return c;
  if (durability == base::Durability::kSynced) {
    const std::string parent = std::filesystem::path(target).parent_path().string();
    // A bare file name has no parent, so its folder is the working folder.
    return fsSyncFolder(parent.empty() ? "." : parent);
  }
  return {};
}

base::Result<void> fsSyncFolder(const std::string& folder) {
  if (cut(folder)) return base::fail(fsError("sync", folder, EINVAL));
  const int e = injected(FsOp::SyncFolder, folder);
  // kFsSkip reports success without touching the disk.
  if (e == kFsSkip) return {};
  if (e != 0) return base::fail(fsError("sync", folder, e));
  return base::syncFolder(folder);
}

base::Result<void> fsSyncFs(const std::string& path) {
  if (cut(path)) return base::fail(fsError("sync", path, EINVAL));
  const int e = injected(FsOp::SyncFs, path);
  if (e == kFsSkip) return {};
  if (e != 0) return base::fail(fsError("sync", path, e));
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    // Any entry of the file system will do: a file we may not read is synced through its folder.
    const int e = errno;
    const std::string parent = std::filesystem::path(path).parent_path().string();
    fd.reset(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return base::fail(fsError("sync", path, e));
  }
  if (::syncfs(fd.get()) != 0) return base::fail(fsError("sync", path, errno));
  return {};
}

int fsLstat(const std::string& path, struct stat& st) {
  // Neither stat call passes the hook, so a test's step counts cover only steps that change or
  // read data.
  return cut(path) ? EINVAL : result(::lstat(path.c_str(), &st));
}
int fsStat(const std::string& path, struct stat& st) { return cut(path) ? EINVAL : result(::stat(path.c_str(), &st)); }

namespace {

// Calls add(dir, entry) for each entry of the folder but "." and "..", in the folder's own order;
// the error that ended the listing, or 0.
template <class Add>
int eachEntry(const std::string& path, Add add) {
  DIR* dir = ::opendir(path.c_str());
  // If opendir fails, nothing is listed and its errno is returned.
  if (dir == nullptr) return errno;
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first tells them apart,
    // with 0 meaning the listing is complete.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The DIR is passed so that add can stat entries relative to this folder.
    add(dir, *entry);
  }
  ::closedir(dir);
  return err;
}

}  // namespace

int fsListDir(const std::string& path, std::vector<std::string>& names) {
  if (cut(path)) return EINVAL;
  names.clear();
  const int err = eachEntry(path, [&](DIR*, const dirent& entry) { names.emplace_back(entry.d_name); });
  // Sorting makes walks independent of the file system's order; after an error, the names read so
  // far are still returned, sorted.
  std::sort(names.begin(), names.end());
  return err;
}

int fsListDir(const std::string& path, std::vector<DirEntry>& entries) {
  if (cut(path)) return EINVAL;
  entries.clear();
  const int err = eachEntry(path, [&](DIR* dir, const dirent& entry) {
    bool folder = entry.d_type == DT_DIR;
    // Some file systems leave the type unset; fstatat without following links then decides, and a
    // failing fstatat counts as not a folder.
    if (entry.d_type == DT_UNKNOWN) {
      struct stat st;
      folder = ::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(entry.d_name), folder});
  });
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return err;
}

base::Error fsError(const char* op, const std::string& path, int err) {
  // Example: fsError("rename", "/g/a", EBUSY) reads "rename /g/a: " followed by the system's text
  // for EBUSY, with the error kind taken from the errno.
  return base::Error(base::errnoKind(err), fmt::format("{} {}: {}", op, path, base::sysErrorText(err)));
}

base::Error fsError(const char* op, const std::string& from, const std::string& to, int err) {
  return base::Error(base::errnoKind(err), fmt::format("{} {} {}: {}", op, from, to, base::sysErrorText(err)));
}

std::string tempSibling(const std::string& path, const char* purpose) {
  // One generator per thread, seeded once from random_device, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Masked to 48 bits and printed as 12 lowercase hex digits with leading zeros: path /g/v3,
  // purpose backup and masked value 0xabcd give /g/v3.kv-backup-00000000abcd.
  return fmt::format("{}.kv-{}-{:012x}", path, purpose, rng() & 0xffffffffffffULL);
}

bool isTempSiblingName(const std::string& name, const std::string& base, const char* purpose) {
  const std::string prefix = base + ".kv-" + purpose + "-";
  // The exact length rejects longer or shorter suffixes, and only lowercase hex passes, as
  // tempSibling prints it: v3.kv-backup-00000000abcd with base v3 and purpose backup is accepted,
  // while the same name ending in ABCD is not.
  if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace game
