/*
 * Wraps POSIX file calls for complete writes, folder syncs and temporary files moved into place by
 * rename. TempFile owns a descriptor and a path: its destructor and discard unlink that path
 * unless Keep or a successful Commit has cleared it, so a failed write leaves only its temporary
 * behind until the object goes. writeFileDurably chains Create, writeAll and Commit, and
 * isUnfinishedFileName recognises the names such temporaries get so leftovers can be found.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/syserror.h"

namespace base {

// Returns 0 or an errno. Short writes are continued, EINTR is retried, and a write of zero bytes
// becomes EIO so the loop cannot spin forever.
int writeFully(int fd, const void* data, std::size_t size) noexcept {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

int writeFullyAt(int fd, const void* data, std::size_t size, std::uint64_t offset) noexcept {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // The offset advances with each partial write so a retry continues where the last one ended;
    // pwrite leaves the descriptor's own position alone.
    ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

Result<void> writeAll(int fd, std::span<const std::uint8_t> bytes) {
  if (int e = writeFully(fd, bytes.data(), bytes.size())) return fail(sysError(e));
  return {};
}

Result<void> writeAll(int fd, std::string_view bytes) {
  return writeAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<void> syncFolder(const std::filesystem::path& folder) {
  // An empty folder means the current one, as for a bare file name's parent.
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return failf("failed to sync {}: {}", dir.string(), sysError(errno));
  if (::fsync(fd.get()) != 0) return failf("failed to sync {}: {}", dir.string(), sysError(errno));
  return {};
}

// The moved-from object is left with an empty path, so its destructor unlinks nothing.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::exchange(other.path_, {})),
      size_(std::exchange(other.size_, 0)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // Whatever file this object still owns is discarded first, so assigning over it does not leave
    // it on disk.
    discard();
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, {});
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() noexcept {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Result<TempFile> TempFile::Create(const std::filesystem::path& folder, std::string_view prefix) {
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  // mkostemp replaces the six X's in place: the prefix ".a.json.tmp-" gives a name like
  // ".a.json.tmp-Ab12Cd", which isTempFileName later recognises.
  std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return failf("failed to create a temporary file in {}: {}", dir.string(), sysError(errno));
  return TempFile(UniqueFd(fd), std::filesystem::path(pattern));
}

Result<TempFile> TempFile::Open(const std::filesystem::path& path) {
  // Opened without truncating, so a file found wrong is only looked at, never changed.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd) {
    struct stat st {};
    // Only a regular file with a single link, owned by the effective user, is reused as it is.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid()) {
      return TempFile(std::move(fd), path);
    }
  }
  // A file opened but refused, or one refused for a link, permission or folder reason, is unlinked
  // and made anew. ENOENT goes straight to creating it, and any other error fails.
  if (fd || errno == ELOOP || errno == ENXIO || errno == EACCES || errno == EPERM || errno == EISDIR) {
    fd.reset();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return failf("failed to replace {}: {}", path.string(), sysError(errno));
    }
  } else if (errno != ENOENT) {
    return failf("failed to open {}: {}", path.string(), sysError(errno));
  }
  // O_EXCL fails if something appeared at the path since the unlink; the new file is readable and
  // writable by its owner only.
  fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return failf("failed to open {}: {}", path.string(), sysError(errno));
  return TempFile(std::move(fd), path);
}

// Closes the file but clears the path, so it stays on disk under its temporary name.
void TempFile::Keep() noexcept {
  fd_.reset();
  path_.clear();
}

Result<void> TempFile::Write(std::span<const std::uint8_t> bytes) {
  if (!fd_) return fail("no file to write");
  if (auto done = writeAll(fd_.get(), bytes); !done) {
    return failf("failed to write {}: {}", path_.string(), done.error());
  }
  // Counts only bytes written through Write; bytes written with writeAll on fd() are not counted.
  size_ += bytes.size();
  return {};
}

Result<void> TempFile::Write(std::string_view bytes) {
  return Write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<void> TempFile::Close(unsigned mode) {
  // The path is kept, so a later Commit can still rename the file; it then reopens the file to
  // sync it.
  if (path_.empty() || !fd_) return fail("no file to close");
  if (::fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0) {
    return failf("failed to set the mode of {}: {}", path_.string(), sysError(errno));
  }
  if (int e = fd_.close()) return failf("failed to write {}: {}", path_.string(), sysError(e));
  return {};
}

Result<void> TempFile::Commit(const std::filesystem::path& target, unsigned mode, Durability durability) {
  if (path_.empty()) return fail("no file to move into place");
  if (fd_) {
    if (::fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0) {
      return failf("failed to set the mode of {}: {}", path_.string(), sysError(errno));
    }
    if (durability != Durability::kDeferred && ::fsync(fd_.get()) != 0) {
      return failf("failed to write {}: {}", path_.string(), sysError(errno));
    }
    if (int e = fd_.close()) return failf("failed to write {}: {}", path_.string(), sysError(e));
  } else if (durability != Durability::kDeferred) {
    // After Close the descriptor is gone, so the file is opened again just to fsync it.
    UniqueFd reopened(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!reopened || ::fsync(reopened.get()) != 0) {
      return failf("failed to write {}: {}", path_.string(), sysError(errno));
    }
  }
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return failf("failed to move {} to {}: {}", path_.string(), target.string(), sysError(errno));
  }
  // Cleared at once, so neither the destructor nor discard unlinks the old name once the file has
  // moved.
  path_.clear();
  if (durability == Durability::kSynced) {
    // The new content is in place whatever happens now; a failed folder sync only weakens the
    // promise that the rename survives a power cut, so it is reported.
    if (auto synced = syncFolder(target.parent_path()); !synced) return synced;
  }
  return {};
}

bool isTempFileName(std::string_view name, std::string_view prefix) {
  // The prefix must be followed by exactly six ASCII letters or digits: ".download-" plus six
  // makes sixteen characters.
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool isUnfinishedFileName(std::string_view name) {
  if (isTempFileName(name, kPartialFilePrefix) || isTempFileName(name, ".download-")) return true;
  // writeFileDurably's ".<target name>.tmp-XXXXXX".
  constexpr std::string_view kDurable = ".tmp-";
  // ".a.tmp-Ab12Cd" qualifies: it is longer than the bare 1 + 5 + 6 = 12, starts with '.', and
  // ends in ".tmp-" plus six letters or digits, so the target name needs at least one character.
  return name.size() > 1 + kDurable.size() + 6 && name.front() == '.' &&
         isTempFileName(name.substr(name.size() - kDurable.size() - 6), kDurable);
}

bool isRegularFile(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Only bad() counts as a failure, so an empty file reads as an empty string.
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

Result<void> writeFileDurably(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                              unsigned mode) {
  // The temporary lies in the target's own folder, so the rename in Commit stays within one file
  // system.
  auto temp = TempFile::Create(target.parent_path(), "." + target.filename().string() + ".tmp-");
  if (!temp) return failf("failed to write {}: {}", target.string(), temp.error());
  if (auto w = writeAll(temp->fd(), bytes); !w)
    return failf("failed to write {}: {}", target.string(), w.error());
  if (auto c = temp->Commit(target, mode); !c)
    return failf("failed to write {}: {}", target.string(), c.error());
  return {};
}

Result<void> writeFileDurably(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
  return writeFileDurably(target,
                          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode);
}

}  // namespace base
