#pragma once

// The file-system steps that change or read game and save folders all pass through here, so that
// tests can make the k-th step fail, or end the process there, and check what is left.

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/result.h"

namespace game {

enum class FsOp {
  Link, Symlink, Rename, Publish, Unlink, Rmdir, Mkdir, Chmod, Open, Create, Read, Write,
  Exchange,    // atomic swap of two names
  Clone,       // a file's data shared copy-on-write with another (FICLONE)
  Sync,        // fsync of a file
  SyncFolder,  // fsync of a folder
  SyncFs,      // syncfs of the file system that holds a path
};

const char* fsOpName(FsOp op);

// Called before each step with the path it acts on (the target for link, rename and publish).
// Returns 0 to let the step run or an errno value that the step fails with instead. For the sync
// steps, kFsSkip lets them succeed without syncing (tests that kill processes, which a power cut
// cannot be simulated by anyway, skip that cost).
using FsHook = std::function<int(FsOp op, const std::string& path)>;
inline constexpr int kFsSkip = -1;

// Installs a hook for the lifetime of the object; only tests do this, never while another thread
// touches the file system through this layer.
class ScopedFsHook {
 public:
  explicit ScopedFsHook(FsHook hook);
  ~ScopedFsHook();
  ScopedFsHook(const ScopedFsHook&) = delete;
  ScopedFsHook& operator=(const ScopedFsHook&) = delete;

 private:
  FsHook previous_;
};

// The system calls behind the seam. Each returns 0 or the errno value of the failure.
int fsLink(const std::string& from, const std::string& to);  // never follows a link at `from`
int fsSymlink(const std::string& target, const std::string& at);
int fsRename(const std::string& from, const std::string& to);
// Renames, failing with EEXIST when `to` exists: a folder published this way never replaces one.
int fsPublish(const std::string& from, const std::string& to);
int fsUnlink(const std::string& path);
int fsRmdir(const std::string& path);
int fsMkdir(const std::string& path, mode_t mode);
int fsChmod(const std::string& path, mode_t mode);
int fsOpenRead(const std::string& path, int& fd);                // O_NONBLOCK, so a FIFO never blocks
int fsCreateNew(const std::string& path, mode_t mode, int& fd);  // O_EXCL, the mode set exactly
int fsRead(int fd, const std::string& path, void* buf, size_t size, size_t& got);
int fsWriteAll(int fd, const std::string& path, const void* buf, size_t size);
// Makes the file open at `to` share the data of the one open at `from`, copy-on-write (FICLONE);
// EOPNOTSUPP, EXDEV or EINVAL where the file system cannot.
int fsClone(int from, int to, const std::string& toPath);
// Copies up to `size` bytes from the file open at `in` to the one open at `out` inside the kernel
// (copy_file_range, a Write step), `copied` of them; EXDEV, EINVAL, ENOSYS or EOPNOTSUPP (before any
// byte moved) where the two files' file systems cannot.
int fsCopyRange(int in, int out, const std::string& outPath, size_t size, size_t& copied);
// Atomically swaps the entries at `a` and `b`; EINVAL or ENOSYS where the file system cannot.
int fsExchange(const std::string& a, const std::string& b);

// A new file (Create) beside `target` under a temporary name that starts with target's own name
// and ".kv-copy-"; removed again when the object goes unless committed.
base::Result<base::TempFile> fsCreateTemp(const std::string& target);
// Gives the file its mode and renames it over `target` (Sync unless kDeferred, Rename, and
// SyncFolder for kSynced, in that order).
base::Result<void> fsCommitTemp(base::TempFile& file, const std::string& target, mode_t mode,
                                base::Durability durability);
// fsync of a folder, so the names made, renamed or removed in it are on disk.
base::Result<void> fsSyncFolder(const std::string& folder);
// syncfs of the file system holding `path` (a folder, or a file): every copy made on it so far,
// data and names, is on disk before what it replaces goes.
base::Result<void> fsSyncFs(const std::string& path);

// Steps that never change anything, outside the seam.
int fsLstat(const std::string& path, struct stat& st);
int fsStat(const std::string& path, struct stat& st);
// The names in a folder (without "." and ".."), in ascending byte order.
int fsListDir(const std::string& path, std::vector<std::string>& names);
// The same with each entry's kind, from the listing itself where the file system gives it (else
// lstat): a walk then needs no lstat for the entries it only hands on.
struct DirEntry {
  std::string name;
  bool folder = false;  // a folder itself, never a link to one
};
int fsListDir(const std::string& path, std::vector<DirEntry>& entries);

// "op path: text of errno", the form in which file-system errors are reported unwrapped.
base::Error fsError(const char* op, const std::string& path, int err);
base::Error fsError(const char* op, const std::string& from, const std::string& to, int err);

// `path` + ".kv-" + purpose + "-" + 12 random hex digits: never ends in "_ModernBackup" and is never
// `path` + "_" + anything, so it can never be taken for a backup or a version's folder.
std::string tempSibling(const std::string& path, const char* purpose);
// True when `name` is `base` + ".kv-" + purpose + "-" + 12 hex digits.
bool isTempSiblingName(const std::string& name, const std::string& base, const char* purpose);

}  // namespace game
