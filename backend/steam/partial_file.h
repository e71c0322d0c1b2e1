#pragma once

// A large file whose download was cut part-way (stopped, failed or killed) keeps the chunks it had
// written: its temporary file has a fixed name beside the target, and a record beside it names the
// chunks whose bytes were synced before the record was written. The next try continues in that
// file; each chunk the record names is still checked against its SHA-1 before it is kept. Both
// names are temporary names of the download, cleared once the version is complete.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/file_io.h"
#include "base/mutex.h"

namespace steam {

class PartialFile;

// The partial files of one download call: two targets whose names give the same temporary name
// must not write into one file (the second is downloaded without resuming).
class PartialFiles {
 public:
  // Every so many bytes stored, a partial file is synced and its record rewritten.
  explicit PartialFiles(std::uint64_t recordEvery) : recordEvery_(recordEvery) {}

  // The partial file of target, with what its record says; none when another target of this
  // call has the same temporary name (names stay taken for the call: a finished file waits for its
  // commit under it).
  std::unique_ptr<PartialFile> take(const std::filesystem::path& target, std::uint64_t size, int chunks);

  // A whole file that was stopped before it could take its name (it waited for its batch's sync)
  // becomes target's partial file, its record naming every chunk, so that the next call keeps it
  // instead of fetching it again. Neither is synced, as a stop must end at once: the next call
  // checks every chunk against its SHA-1 anyway. Dropped (removed) when another target of this
  // call has the name or it cannot be moved.
  void park(base::TempFile file, const std::filesystem::path& target, std::uint64_t size, int chunks);

 private:
  friend class PartialFile;
  const std::uint64_t recordEvery_;
  base::Mutex mutex_;
  std::set<std::filesystem::path> taken_ GUARDED_BY(mutex_);
};

class PartialFile {
 public:
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The chunks an earlier try stored (as its record says, or earlier in this call).
  bool written(int index);
  // A chunk's bytes are in the file; from any thread.
  void stored(int index, std::uint64_t bytes);
  // Syncs the file, then records every chunk stored so far. When a try fails.
  void record();
  // Records every chunk stored so far without waiting for the disk, when a stop must end at once.
  // The next try checks each recorded chunk's SHA-1 anyway: after a power cut, a chunk whose bytes
  // did not reach the disk is only fetched again.
  void recordAtStop();

  // "<prefix><six letters or digits>" for target's name, and that of its record.
  static std::filesystem::path partialPathOf(const std::filesystem::path& target);
  static std::filesystem::path recordPathOf(const std::filesystem::path& target);
  // Whether target has a record beside it (a cut or parked file of any size).
  static bool recordedAt(const std::filesystem::path& target);

 private:
  friend class PartialFiles;
  PartialFile(PartialFiles& owner, const std::filesystem::path& target, std::uint64_t size, int chunks);
  std::string encode(const std::vector<char>& done) const;
  static std::string encode(const std::filesystem::path& target, std::uint64_t size, int chunks,
                            const std::vector<char>& done);
  // Written beside the record under a temporary name the next call clears, then renamed over it.
  static void writeUnsynced(const std::filesystem::path& record, const std::string& text);
  std::vector<char> snapshot();
  void load();

  PartialFiles& owner_;
  const std::filesystem::path target_;
  const std::filesystem::path path_;
  const std::filesystem::path recordPath_;
  const std::uint64_t size_;
  const int chunks_;
  base::Mutex mutex_;
  std::vector<char> done_ GUARDED_BY(mutex_);  // by chunk index
  std::uint64_t sinceRecord_ GUARDED_BY(mutex_) = 0;
  base::Mutex recordMutex_;  // one record write at a time, in order
  base::UniqueFd syncFd_ GUARDED_BY(recordMutex_);
};

}  // namespace steam
