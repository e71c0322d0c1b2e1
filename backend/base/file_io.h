#pragma once

// Writing files so that neither a crash nor a power cut leaves a torn or empty one: the bytes go to a
// temporary name in the target's folder, are synced, and the name is swapped in by one rename.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace base {

// Writes every byte, retrying short writes and EINTR. Returns 0 or the errno value.
int writeFully(int fd, const void* data, std::size_t size) noexcept;
// The same at an offset (pwrite), leaving the file offset alone.
int writeFullyAt(int fd, const void* data, std::size_t size, std::uint64_t offset) noexcept;
// The same, with the system's text as the error ("no space left on device").
Result<void> writeAll(int fd, std::span<const std::uint8_t> bytes);
Result<void> writeAll(int fd, std::string_view bytes);

// fsync of a folder, so that the names created, renamed or removed in it are on disk.
Result<void> syncFolder(const std::filesystem::path& folder);

enum class Durability {
  kSynced,          // the file and its folder are synced before Commit returns
  kFolderDeferred,  // the file is synced; the caller syncs the folders (one syncfs for many files)
  kDeferred,        // neither: the caller syncs before relying on the file
};

// A file under a temporary name ("<prefix>XXXXXX") in a folder, removed when this object goes unless
// Commit moved it into place first.
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // The file is created with mode 0600 and open for writing.
  static Result<TempFile> Create(const std::filesystem::path& folder, std::string_view prefix);
  // The file at path, a temporary name the caller chose: opened for reading and writing as it is,
  // or created with mode 0600 when missing. Only the process's own regular file with no other name
  // is written: anything else there (a link, a hard link to another file, another user's file) is
  // removed and a new file made, so that neither another file is written nor the name is blocked.
  static Result<TempFile> Open(const std::filesystem::path& path);

  bool empty() const { return path_.empty(); }
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // What the writer put in it; the file itself may be sized ahead.
  std::uint64_t size() const { return size_; }
  void setSize(std::uint64_t size) { size_ = size; }

  // Appends at the current file offset and counts the bytes.
  Result<void> Write(std::span<const std::uint8_t> bytes);
  Result<void> Write(std::string_view bytes);

  // Gives the file its mode, syncs it, closes it and renames it over target (same file system), then
  // syncs the target's folder; the durability given can leave the syncs to the caller. A file
  // already closed keeps the mode it was closed with.
  Result<void> Commit(const std::filesystem::path& target, unsigned mode = 0644,
                      Durability durability = Durability::kSynced);

  // Closes the file and leaves it under its temporary name (a cut download continues in it later).
  void Keep() noexcept;

  // Gives the finished file its mode and gives up its descriptor; it keeps its temporary name
  // (and is removed with this object) until Commit. For files that wait in large numbers.
  Result<void> Close(unsigned mode = 0644);

 private:
  TempFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  void discard() noexcept;

  UniqueFd fd_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

// Temporary names of files not yet finished, "<prefix>XXXXXX" (six letters or digits) as TempFile
// makes them: chunk downloads write under kPartialFilePrefix beside their target.
inline constexpr std::string_view kPartialFilePrefix = ".kvpart-";
// True for exactly prefix followed by six letters or digits.
bool isTempFileName(std::string_view name, std::string_view prefix);
// True for a name under which one of the program's writers makes a file that is not finished yet:
// a chunk download's ".kvpart-XXXXXX", an HTTPS download's ".download-XXXXXX" or a durable write's
// ".<name>.tmp-XXXXXX". Readers that act on whole files (de-duplication) pass such files over.
bool isUnfinishedFileName(std::string_view name);

// Whether path names a regular file, a link to one counting as one.
bool isRegularFile(const std::filesystem::path& path);

// The whole content of a file; none when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

// Replaces target with bytes through a synced temporary file; target keeps its old content on any
// failure. Error texts: "failed to write <target>: <cause>".
Result<void> writeFileDurably(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                              unsigned mode = 0644);
Result<void> writeFileDurably(const std::filesystem::path& target, std::string_view bytes,
                              unsigned mode = 0644);

}  // namespace base
