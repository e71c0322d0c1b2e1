/*
 * Works out, before any fetch, how many bytes a download will add and whether they fit.
 * measureDownload walks each file mapping of each manifest and splits its size into total, onDisk,
 * toWrite and toFetch, looking at the destination only when that folder exists and at local
 * sources only for files not found there. checkSpace then compares toWrite plus a margin against
 * the free space that an injected function or freeSpaceOf reports, and sizeText formats the
 * numbers of its refusal.
 */
#include "steam/download_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/syserror.h"
#include "steam/download_names.h"
#include "steam/partial_file.h"

namespace steam {

namespace fs = std::filesystem;

namespace {

// Mappings with this flag bit are folders: they hold no bytes and are neither counted nor looked
// for.
constexpr std::uint32_t kFolderFlag = 0x40;

// The bytes a file already holds on disk (sparse ranges are free).
std::uint64_t allocatedBytes(const fs::path& path) {
  struct stat st {};
  // lstat does not follow a symbolic link; anything but a regular file, or a failed call such as a
  // missing file, counts as 0.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

}  // namespace

DownloadSize measureDownload(const std::vector<const ContentManifestPayload*>& payloads, const fs::path& destination,
                             const LocalSources& local) {
  DownloadSize size;
  std::error_code ec;
  // A fresh download has nothing on disk: no file needs a look.
  const bool present = fs::is_directory(destination, ec);
  for (const ContentManifestPayload* payload : payloads) {
    for (const auto& mapping : payload->mappings()) {
      if ((mapping.flags() & kFolderFlag) != 0) continue;
      size.total += mapping.size();
      // A name relativeFilePath refuses is not looked for on disk; it falls through and counts as
      // bytes to write.
      auto relative = relativeFilePath(mapping.filename());
      if (present && relative) {
        const fs::path path = destination / *relative;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<std::uint64_t>(st.st_size) == mapping.size()) {
          size.onDisk += mapping.size();
          continue;
        }
        // A cut download's kept chunks are in its partial file already.
        const std::uint64_t kept = std::min(allocatedBytes(PartialFile::partialPathOf(path)), mapping.size());
        // The min caps block rounding: a 5000-byte file whose partial file has 8192 bytes
        // allocated counts 5000 on disk and nothing to write.
        size.onDisk += kept;
        size.toWrite += mapping.size() - kept;
        size.toFetch += mapping.size() - kept;
        continue;
      }
      if (mapping.size() > 0 && mapping.has_sha_content() && local.wholeFile(mapping.size(), mapping.sha_content())) {
        continue;  // linked: no new bytes
      }
      size.toWrite += mapping.size();
      std::uint64_t fetch = mapping.size();
      if (!local.empty()) {
        // A 12293-byte file whose three 4096-byte chunks include one with a local candidate
        // fetches 8197; the min keeps fetch from wrapping below zero.
        for (const auto& chunk : mapping.chunks()) {
          if (!local.candidates(chunk.sha()).empty()) fetch -= std::min<std::uint64_t>(fetch, chunk.cb_original());
        }
      }
      size.toFetch += fetch;
    }
  }
  return size;
}

base::Result<std::uint64_t> freeSpaceOf(const fs::path& path) {
  // The folder may not exist yet: the nearest one that does holds it.
  fs::path at = path;
  struct statvfs vfs {};
  // statvfs fails with ENOENT for a folder not made yet, so the loop climbs parents until one
  // exists.
  while (::statvfs(at.c_str(), &vfs) != 0) {
    // Other errors, or running out of parents (the root, or the empty path a relative one ends
    // in), fail with errno.
    if (errno != ENOENT || !at.has_relative_path() || at == at.parent_path()) {
      return base::failf("failed to read the free space of {}: {}", path.string(), base::sysError(errno));
    }
    at = at.parent_path();
  }
  // f_bavail counts blocks free to unprivileged users, in units of f_frsize.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::string sizeText(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  // 999,999 bytes is below 1e6 and prints as "1000.0 kB" after rounding.
  if (b >= 1e9) return fmt::format("{:.1f} GB", b / 1e9);
  if (b >= 1e6) return fmt::format("{:.1f} MB", b / 1e6);
  if (b >= 1e3) return fmt::format("{:.1f} kB", b / 1e3);
  return fmt::format("{} bytes", bytes);
}

base::Result<void> checkSpace(const DownloadSize& size, const fs::path& destination, const FreeSpaceFn& freeSpace,
                              std::uint64_t margin) {
  auto free = freeSpace ? freeSpace(destination) : freeSpaceOf(destination);
  if (!free) return base::fail(std::move(free).error());
  // Checking toWrite against free before subtracting avoids the wrap that toWrite + margin could
  // cause.
  if (size.toWrite <= *free && *free - size.toWrite >= margin) return {};
  return base::fail(base::ErrorKind::kNoSpace,
                    fmt::format("not enough space for {}: the download needs {} ({} bytes, and {} kept free), "
                                "only {} ({} bytes) is free there",
                                destination.string(), sizeText(size.toWrite), size.toWrite, sizeText(margin),
                                sizeText(*free), *free));
}

}  // namespace steam
