#include "steam/partial_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/file_io.h"

namespace steam {

namespace fs = std::filesystem;

namespace {

// Fixed by the name alone (FNV-1a), so that the next process finds the same file.
std::string tempNameOf(const std::string& name, std::string_view salt) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::string_view text) {
    for (unsigned char c : text) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  mix(name);
  mix(salt);
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(base::kPartialFilePrefix);
  for (int i = 0; i < 6; ++i, h /= 36) out.push_back(kDigits[h % 36]);
  return out;
}

}  // namespace

fs::path PartialFile::partialPathOf(const fs::path& target) {
  return target.parent_path() / tempNameOf(target.filename().string(), "");
}

fs::path PartialFile::recordPathOf(const fs::path& target) {
  return target.parent_path() / tempNameOf(target.filename().string(), "\n(record)");
}

bool PartialFile::recordedAt(const fs::path& target) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(recordPathOf(target), ec));
}

void PartialFiles::park(base::TempFile file, const fs::path& target, std::uint64_t size, int chunks) {
  if (chunks <= 0 || file.empty()) return;  // nothing would be fetched again
  const fs::path path = PartialFile::partialPathOf(target);
  const bool inPlace = file.path() == path;  // a resumed file finishes under its partial name
  if (!inPlace) {
    base::MutexLock lock(mutex_);
    if (taken_.contains(path)) return;
  }
  if (!inPlace) {
    if (auto moved = file.Commit(path, 0644, base::Durability::kDeferred); !moved) return;
  } else {
    file.Keep();
  }
  PartialFile::writeUnsynced(PartialFile::recordPathOf(target),
                             PartialFile::encode(target, size, chunks, std::vector<char>(static_cast<std::size_t>(chunks), 1)));
}

void PartialFile::writeUnsynced(const fs::path& record, const std::string& text) {
  // Half written (a kill), it has a temporary name the next call clears.
  auto temp = base::TempFile::Create(record.parent_path(), "." + record.filename().string() + ".tmp-");
  if (!temp || !temp->Write(text)) return;
  (void)temp->Commit(record, 0644, base::Durability::kDeferred);
}

std::unique_ptr<PartialFile> PartialFiles::take(const fs::path& target, std::uint64_t size, int chunks) {
  const fs::path path = PartialFile::partialPathOf(target);
  {
    base::MutexLock lock(mutex_);
    if (!taken_.insert(path).second) return nullptr;
  }
  std::unique_ptr<PartialFile> file(new PartialFile(*this, target, size, chunks));
  file->load();
  return file;
}

PartialFile::PartialFile(PartialFiles& owner, const fs::path& target, std::uint64_t size, int chunks)
    : owner_(owner),
      target_(target),
      path_(partialPathOf(target)),
      recordPath_(recordPathOf(target)),
      size_(size),
      chunks_(chunks),
      done_(static_cast<std::size_t>(chunks), 0) {}

std::string PartialFile::encode(const std::vector<char>& done) const { return encode(target_, size_, chunks_, done); }

std::string PartialFile::encode(const fs::path& target, std::uint64_t size, int chunks, const std::vector<char>& done) {
  std::string out = fmt::format("kvpart 1\n{} {}\n{}\n", size, chunks, target.filename().string());
  for (char d : done) out.push_back(d != 0 ? '1' : '0');
  out.push_back('\n');
  return out;
}

void PartialFile::load() {
  // A record of another file (another size or chunk list, another name) says nothing of this one;
  // without the file itself it says nothing either.
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path_, ec))) return;
  const std::string header = encode({});
  const auto size = fs::file_size(recordPath_, ec);
  if (ec || size != header.size() + static_cast<std::size_t>(chunks_)) return;
  auto text = base::readWholeFile(recordPath_);
  if (!text || text->size() != size || text->compare(0, header.size() - 1, header, 0, header.size() - 1) != 0 ||
      text->back() != '\n') {
    return;
  }
  base::MutexLock lock(mutex_);  // before anyone else sees the file: taken for the analysis
  for (int i = 0; i < chunks_; ++i) {
    const char c = (*text)[header.size() - 1 + static_cast<std::size_t>(i)];
    if (c != '0' && c != '1') return std::fill(done_.begin(), done_.end(), 0);
    done_[static_cast<std::size_t>(i)] = c == '1';
  }
}

bool PartialFile::written(int index) {
  base::MutexLock lock(mutex_);
  return index >= 0 && index < chunks_ && done_[static_cast<std::size_t>(index)] != 0;
}

void PartialFile::stored(int index, std::uint64_t bytes) {
  bool due = false;
  {
    base::MutexLock lock(mutex_);
    if (index < 0 || index >= chunks_) return;
    done_[static_cast<std::size_t>(index)] = 1;
    sinceRecord_ += bytes;
    if (sinceRecord_ >= owner_.recordEvery_) {
      sinceRecord_ = 0;
      due = true;
    }
  }
  if (due) record();
}

std::vector<char> PartialFile::snapshot() {
  base::MutexLock lock(mutex_);
  return done_;
}

void PartialFile::recordAtStop() {
  base::MutexLock writing(recordMutex_);
  writeUnsynced(recordPath_, encode(snapshot()));
}

void PartialFile::record() {
  base::MutexLock writing(recordMutex_);
  const std::vector<char> done = snapshot();
  // The record may name only chunks whose bytes are on disk: the file is synced first.
  if (!syncFd_) syncFd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!syncFd_ || ::fdatasync(syncFd_.get()) != 0) return;
  // A record that cannot be written only costs the next try those chunks.
  (void)base::writeFileDurably(recordPath_, encode(done), 0644);
}

}  // namespace steam
