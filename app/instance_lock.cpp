/*
 * Takes the exclusive lock of a data folder. It creates the locks folder and file, tries a
 * non-blocking flock, and on success writes the holder's pid and task into the file. When refused,
 * it reads that line back to name the holder in the error. The returned object owns the open
 * descriptor, and the lock lasts as long as it does.
 */
#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <fmt/core.h>

#include "base/syserror.h"

namespace app {

std::string InstanceLock::filePath(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / "locks" / ".instance").string();
}

namespace {

// What the holder wrote, on one line and at most a few hundred bytes (it is shown as it is).
std::string holderOf(int fd) {
  char buffer[512];
  // pread at offset 0 leaves the file offset alone. Only the first 512 bytes are seen.
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return {};
  std::string text(buffer, static_cast<std::size_t>(n));
  if (auto end = text.find('\n'); end != std::string::npos) text.resize(end);
  for (char& c : text) {
    // Control bytes become spaces, so the holder's text stays on one line of the message.
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text;
}

}  // namespace

base::Result<std::unique_ptr<InstanceLock>> InstanceLock::Take(const std::string& dataDir, std::string_view what) {
  const std::string path = filePath(dataDir);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return base::failf("cannot make the folder of {}: {}", path, base::sysError(ec));
  // O_NOFOLLOW refuses a symlink in the lock file's place. There is no O_TRUNC, so a refused
  // process can still read the holder's line.
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return base::failf("cannot open {}: {}", path, base::sysError(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    // Only EWOULDBLOCK means another holder; any other errno fails with its own kind.
    if (err != EWOULDBLOCK) return base::failf("cannot lock {}: {}", path, base::sysError(err));
    const std::string holder = holderOf(fd.get());
    return base::fail(base::ErrorKind::kBusy,
                      holder.empty() ? fmt::format("another Kavrimonde runs on the data folder {}", dataDir)
                                     : fmt::format("another Kavrimonde runs on the data folder {} ({})", dataDir, holder));
  }
  // Ours now: say who holds it. A failure to write only makes a refusal less precise.
  const std::string line = fmt::format("pid {}, {}\n", ::getpid(), what);
  // Truncating first keeps a shorter line from leaving the tail of the previous holder's text.
  if (::ftruncate(fd.get(), 0) == 0) {
    [[maybe_unused]] ssize_t written = ::pwrite(fd.get(), line.data(), line.size(), 0);
  }
  return std::make_unique<InstanceLock>(std::move(fd));
}

}  // namespace app
