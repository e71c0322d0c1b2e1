#include "steam/kept_manifests.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/file_io.h"
#include "base/mutex.h"
#include "base/syserror.h"
#include "steam/download_names.h"
#include "utils/paths.h"

namespace steam {

namespace fs = std::filesystem;
using base::fail;
using base::failf;
using base::Result;

namespace {

constexpr std::uint32_t kFolderFlag = 0x40;
constexpr std::string_view kKeptSuffix = ".manifest";
// Each reader waits for its direct read before it hashes: the disk is kept busy by many reads in
// flight. On an SSD-backed disk 8 readers got half of what 32 do (128 MiB of buffers at most).
constexpr unsigned kVerifyWorkers = 32;
// A kept manifest is ours, but a file of any size could sit under its name.
constexpr std::uintmax_t kMaxKeptBytes = std::uintmax_t{512} << 20;

// "<depot>_<manifest>.manifest" back into its ids.
bool parseKeptName(std::string_view name, std::uint32_t& depot, std::uint64_t& manifest) {
  if (name.size() <= kKeptSuffix.size() || !name.ends_with(kKeptSuffix)) return false;
  name.remove_suffix(kKeptSuffix.size());
  const auto sep = name.find('_');
  if (sep == std::string_view::npos) return false;
  const std::string_view a = name.substr(0, sep), b = name.substr(sep + 1);
  auto ra = std::from_chars(a.data(), a.data() + a.size(), depot);
  auto rb = std::from_chars(b.data(), b.data() + b.size(), manifest);
  return ra.ec == std::errc() && ra.ptr == a.data() + a.size() && rb.ec == std::errc() &&
         rb.ptr == b.data() + b.size() && !a.empty() && !b.empty();
}

struct Sha1 {
  Sha1() : md(EVP_MD_fetch(nullptr, "SHA1", nullptr)), ctx(EVP_MD_CTX_new()) {}
  ~Sha1() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  std::optional<std::string> of(const std::uint8_t* data, std::size_t n) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, data, n) != 1 || EVP_DigestFinal_ex(ctx, digest, &length) != 1) {
      return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(digest), length);
  }
  EVP_MD* md;
  EVP_MD_CTX* ctx;
};

struct FileToCheck {
  fs::path path;
  std::string name;  // as the manifest gives it
  std::string relative;
  const ContentManifestPayload::FileMapping* mapping;
};

// Chunks of one file that lie end to end, read in one go and hashed from memory, so that the
// threads share the bytes of a few large files as well as those of many small ones. A file with no
// chunks has one piece without any, for its size.
struct Piece {
  std::size_t file;
  std::vector<const ContentManifestPayload::FileMapping::ChunkData*> chunks;  // by offset
  std::uint64_t offset = 0, length = 0;
};
// Large enough that a read costs little beside its bytes, small enough that every thread has some.
constexpr std::uint64_t kPieceBytes = 4 << 20;

std::vector<Piece> piecesOf(const std::vector<FileToCheck>& files) {
  std::vector<Piece> pieces;
  for (std::size_t f = 0; f < files.size(); ++f) {
    std::vector<const ContentManifestPayload::FileMapping::ChunkData*> chunks;
    for (const auto& chunk : files[f].mapping->chunks()) chunks.push_back(&chunk);
    std::stable_sort(chunks.begin(), chunks.end(), [](auto* a, auto* b) { return a->offset() < b->offset(); });
    pieces.push_back({f, {}, chunks.empty() ? 0 : chunks.front()->offset(), 0});
    for (const auto* chunk : chunks) {
      Piece* last = &pieces.back();
      const bool follows = last->offset + last->length == chunk->offset();
      if (!last->chunks.empty() && (!follows || last->length + chunk->cb_original() > kPieceBytes)) {
        pieces.push_back({f, {}, chunk->offset(), 0});
        last = &pieces.back();
      }
      last->chunks.push_back(chunk);
      last->length += chunk->cb_original();
    }
  }
  return pieces;
}

// Reads for a check bypass the page cache where the file system lets them (O_DIRECT): the disk puts
// the bytes straight into this buffer, which saves the copy out of the cache (most of a check's CPU
// beside SHA-1) and leaves what the cache holds for the programs that use it.
constexpr std::size_t kDirectAlign = 4096;

struct ReadBuffer {
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> data;
  std::size_t capacity = 0;
  bool reserve(std::size_t n) {
    if (n <= capacity) return true;
    n = (n + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
    data.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kDirectAlign, n)));
    capacity = data ? n : 0;
    return data != nullptr;
  }
};

// Fills buffer from [from, from + want) of fd; false on an error or when fewer than `need` bytes
// are there. Direct reads that the file system refuses are made again through the cache.
bool readSpan(int fd, std::uint8_t* buffer, std::uint64_t from, std::size_t want, std::size_t need) {
  std::size_t got = 0;
  bool direct = (::fcntl(fd, F_GETFL) & O_DIRECT) != 0;
  while (got < need) {
    const ssize_t n = ::pread(fd, buffer + got, want - got, static_cast<off_t>(from + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && direct) {
      direct = false;
      if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_DIRECT) != 0) return false;
      continue;
    }
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
    // A direct read ends early only at the end of the file; one through the cache may not.
    if (direct && got < want && (got % kDirectAlign) != 0) break;
  }
  return got >= need;
}

// Whether the piece's file has the mapping's size and each of the piece's chunks its SHA-1.
bool pieceIntact(const FileToCheck& f, const Piece& piece, ReadBuffer& buffer, Sha1& sha, const std::stop_token& stop) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  base::UniqueFd fd(::open(f.path.c_str(), kFlags | O_DIRECT));
  if (!fd && errno == EINVAL) fd.reset(::open(f.path.c_str(), kFlags));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::uint64_t size = f.mapping->size();
  if (static_cast<std::uint64_t>(st.st_size) != size) return false;
  if (piece.chunks.empty()) return true;
  if (piece.offset > size || piece.length > size - piece.offset) return false;
  if (stop.stop_requested()) return false;
  // The aligned span around the piece.
  const std::uint64_t from = piece.offset / kDirectAlign * kDirectAlign;
  const std::uint64_t to = (piece.offset + piece.length + kDirectAlign - 1) / kDirectAlign * kDirectAlign;
  const auto want = static_cast<std::size_t>(to - from);
  if (!buffer.reserve(want)) return false;
  const auto need = static_cast<std::size_t>(piece.offset + piece.length - from);
  if (!readSpan(fd.get(), buffer.data.get(), from, want, need)) return false;
  for (const auto* chunk : piece.chunks) {
    auto digest = sha.of(buffer.data.get() + (chunk->offset() - from), static_cast<std::size_t>(chunk->cb_original()));
    if (!digest || *digest != chunk->sha()) return false;
  }
  return true;
}

}  // namespace

std::string keptManifestName(std::uint32_t depotId, std::uint64_t manifestId) {
  return fmt::format("{}_{}{}", depotId, manifestId, kKeptSuffix);
}

Result<void> keepManifests(const fs::path& versionDir, const std::vector<KeptManifest>& kept) {
  const fs::path folder = versionDir / kKeptManifestsFolder;
  if (auto made = utils::MakeFolders(folder); !made) {
    return failf("failed to keep the manifests: {}", made.error());
  }
  std::set<std::string> names;
  for (const KeptManifest& m : kept) {
    std::string bytes;
    if (!m.payload.SerializeToString(&bytes)) return fail("failed to keep the manifests: cannot encode");
    const std::string name = keptManifestName(m.depotId, m.manifestId);
    if (auto written = base::writeFileDurably(folder / name, bytes, 0644); !written) {
      return failf("failed to keep the manifests: {}", written.error());
    }
    names.insert(name);
  }
  std::error_code ec;
  bool removed = false;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::uint32_t depot = 0;
    std::uint64_t manifest = 0;
    if (!parseKeptName(name, depot, manifest) || names.contains(name)) continue;
    std::error_code removeError;
    removed |= fs::remove(it->path(), removeError);
  }
  if (removed) (void)base::syncFolder(folder);
  return {};
}

Result<std::vector<KeptManifest>> readKeptManifests(const fs::path& versionDir) {
  std::vector<KeptManifest> out;
  const fs::path folder = versionDir / kKeptManifestsFolder;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    KeptManifest m;
    if (!parseKeptName(file.filename().string(), m.depotId, m.manifestId)) continue;
    std::error_code sizeError;
    const auto size = fs::file_size(file, sizeError);
    if (sizeError || size > kMaxKeptBytes) return failf("kept manifest {} cannot be read", file.string());
    auto bytes = base::readWholeFile(file);
    if (!bytes) return failf("kept manifest {} cannot be read", file.string());
    if (!m.payload.ParseFromString(*bytes)) return failf("kept manifest {} is damaged", file.string());
    out.push_back(std::move(m));
  }
  return out;
}

Result<VerifyReport> verifyFiles(const fs::path& versionDir, const std::vector<KeptManifest>& kept,
                                 const VerifyProgress& progress, std::stop_token stop) {
  std::vector<FileToCheck> files;
  std::uint64_t total = 0;
  for (const KeptManifest& m : kept) {
    for (const auto& mapping : m.payload.mappings()) {
      if ((mapping.flags() & kFolderFlag) != 0) continue;
      auto relative = relativeFilePath(mapping.filename());
      if (!relative) return failf("kept manifest of depot {} names {}: {}", m.depotId, mapping.filename(), relative.error());
      // Written by the program itself, never by the depot (older downloads may list such a name).
      if (isBookkeepingPath(*relative)) continue;
      files.push_back({versionDir / *relative, mapping.filename(), relative->generic_string(), &mapping});
      total += mapping.size();
    }
  }

  const std::vector<Piece> pieces = piecesOf(files);
  std::unique_ptr<std::atomic<bool>[]> damaged(new std::atomic<bool>[files.size()]);
  for (std::size_t i = 0; i < files.size(); ++i) damaged[i] = false;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> done{0};
  struct {
    base::Mutex mutex;
    std::optional<base::Error> first GUARDED_BY(mutex);
  } errors;
  auto worker = [&] {
    try {
      ReadBuffer buffer;
      Sha1 sha;
      for (std::size_t i = next++; i < pieces.size() && !stop.stop_requested(); i = next++) {
        const Piece& piece = pieces[i];
        // The rest of a damaged file is not read; its bytes count as checked all the same: the
        // figure is of the work, not of the good bytes.
        if (!damaged[piece.file].load() && !pieceIntact(files[piece.file], piece, buffer, sha, stop)) {
          damaged[piece.file] = true;
        }
        const std::uint64_t now = done += piece.length;
        if (progress) progress(files[piece.file].name, now, total);
      }
    } catch (const std::exception& e) {
      base::MutexLock lock(errors.mutex);
      if (!errors.first) errors.first = base::Error(fmt::format("verify failed: {}", e.what()));
    }
  };
  {
    const unsigned count = std::max(1u, std::min<unsigned>(kVerifyWorkers, static_cast<unsigned>(pieces.size())));
    std::vector<std::jthread> threads;
    for (unsigned w = 1; w < count; ++w) threads.emplace_back(worker);
    worker();
  }
  {
    base::MutexLock lock(errors.mutex);  // the workers have ended: taken for the analysis
    if (errors.first) return fail(std::move(*errors.first));
  }
  if (stop.stop_requested()) return fail("verify cancelled");
  VerifyReport report;
  report.checked = files.size();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (damaged[i]) report.damaged.push_back(files[i].relative);
  }
  return report;
}

}  // namespace steam
