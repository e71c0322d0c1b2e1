/*
 * Finds bytes already on disk for a download. installedManifest keeps one installed manifest per
 * depot under the data folder: it reads the kept copy when that parses, and otherwise calls fetch,
 * writes the result durably and removes that depot's other kept manifests. LocalSources indexes
 * trees described by manifests. addTree maps each chunk SHA to a few file-and-offset places and,
 * for linkable trees, each whole-file SHA-1 to stored files. OfStoredVersions builds such an index
 * from a game's stored version folders, candidates answers by chunk SHA, and wholeFile hashes a
 * listed file again before returning it.
 */
#include "steam/local_sources.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/file_io.h"
#include "steam/download_names.h"
#include "steam/kept_manifests.h"
#include "utils/paths.h"

namespace steam {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFolderFlag = 0x40;
// A manifest of ours, but a file of any size could sit under its name.
constexpr std::uintmax_t kMaxInstalledManifestBytes = std::uintmax_t{512} << 20;

// SHA-1 of the whole file, when it has exactly size bytes.
std::optional<std::string> fileSha1(const fs::path& path, std::uint64_t size) {
  // With O_NOFOLLOW, a symlink at the path makes the open fail, so only the file itself is hashed.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The checks use fstat on the opened descriptor, so they apply to the same file that is read
  // below; a size mismatch returns before any read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) {
    return std::nullopt;
  }
  // Both unique_ptrs free their OpenSSL objects on every early return below.
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA1", nullptr), EVP_MD_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || !ctx || EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr) != 1) return std::nullopt;
  constexpr std::size_t kBlock = 1 << 20;
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kBlock]);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.get(), kBlock);
    // A read interrupted by a signal is retried rather than treated as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n));
  }
  // Counting the bytes actually read catches a file that grew or shrank after fstat.
  if (total != size) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return std::nullopt;
  // Raw digest bytes (20 for SHA-1), which compare directly with a manifest's sha_content.
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

base::Result<ContentManifestPayload> installedManifest(const fs::path& dataDir, std::uint32_t depot,
                                                       std::uint64_t manifest,
                                                       const std::function<base::Result<ContentManifestPayload>()>& fetch) {
  const fs::path folder = dataDir / kInstalledManifestsFolder;
  const std::string name = keptManifestName(depot, manifest);
  std::error_code ec;
  // A missing file sets ec and goes straight to fetch; the size check keeps an oversized file from
  // being loaded whole.
  if (const auto size = fs::file_size(folder / name, ec); !ec && size <= kMaxInstalledManifestBytes) {
    ContentManifestPayload payload;
    // A kept file that cannot be read or parsed falls through to fetch, and is then overwritten.
    if (auto bytes = base::readWholeFile(folder / name); bytes && payload.ParseFromString(*bytes)) return payload;
  }
  auto fetched = fetch();
  // A fetch failure is returned unchanged and nothing is written or removed.
  if (!fetched) return fetched;
  std::string bytes;
  if (!fetched->SerializeToString(&bytes)) return base::fail("cannot encode the installed manifest");
  if (auto made = utils::MakeFolders(folder); !made) return base::fail(std::move(made).error());
  if (auto written = base::writeFileDurably(folder / name, bytes, 0644); !written) {
    return base::fail(std::move(written).error());
  }
  // Steam updated the install: the depot's earlier manifests describe nothing on disk any more.
  const std::string prefix = fmt::format("{}_", depot);
  // The prefix ends with '_', so for depot 12 the prefix "12_" does not match another depot's
  // "123_..." names.
  bool removed = false;
  // An iteration error simply ends the cleanup; the fetched manifest is returned either way.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string other = it->path().filename().string();
    if (other == name || !other.starts_with(prefix) || !other.ends_with(".manifest")) continue;
    std::error_code removeError;
    // Removal errors are ignored; removed is set only when a file was really deleted.
    removed |= fs::remove(it->path(), removeError);
  }
  // Only a real deletion needs the folder synced; a sync failure is ignored.
  if (removed) (void)base::syncFolder(folder);
  return fetched;
}

LocalSources LocalSources::OfStoredVersions(const fs::path& gameFolder, const fs::path& except) {
  LocalSources sources;
  std::error_code ec;
  // Both sides are canonicalized, so another spelling of the excepted version's path still
  // matches.
  const fs::path skip = fs::weakly_canonical(except, ec);
  for (fs::directory_iterator it(gameFolder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // is_directory follows symlinks, so the is_symlink check is what excludes linked folders.
    if (!it->is_directory(typeError) || it->is_symlink(typeError)) continue;
    const std::string name = it->path().filename().string();
    // Hidden names and unfinished download names are not versions.
    if (name.empty() || name.front() == '.' || base::isUnfinishedFileName(name)) continue;
    std::error_code same;
    if (fs::weakly_canonical(it->path(), same) == skip) continue;
    auto kept = readKeptManifests(it->path());
    if (!kept) continue;  // a version whose manifests cannot be read offers nothing
    // Stored versions are added as linkable, so their whole files can be offered by wholeFile.
    for (const KeptManifest& m : *kept) sources.addTree(it->path(), m.payload, true);
  }
  return sources;
}

void LocalSources::addTree(const fs::path& root, const ContentManifestPayload& manifest, bool linkable) {
  for (const auto& mapping : manifest.mappings()) {
    // Mappings with the kFolderFlag bit set, and empty files, carry no chunk bytes.
    if ((mapping.flags() & kFolderFlag) != 0 || mapping.size() == 0) continue;
    auto relative = relativeFilePath(mapping.filename());
    // A name that relativeFilePath refuses is skipped, so no path outside root is indexed.
    if (!relative) continue;
    const fs::path path = root / *relative;
    for (const auto& chunk : mapping.chunks()) {
      // operator[] creates the list on first sight; once it holds kCandidatesPerChunk places,
      // later trees add nothing, so the order of addTree calls decides which places remain.
      auto& places = chunks_[chunk.sha()];
      if (places.size() < kCandidatesPerChunk) places.push_back({path, chunk.offset()});
    }
    if (linkable && mapping.has_sha_content()) {
      auto& same = files_[mapping.sha_content()];
      // The same cap applies per whole-file SHA-1, and only linkable trees add here.
      if (same.size() < kCandidatesPerChunk) same.push_back({mapping.size(), path});
    }
  }
}

std::vector<vapormesh::ChunkCandidate> LocalSources::candidates(const std::string& sha) const {
  auto it = chunks_.find(sha);
  if (it == chunks_.end()) return {};
  // Returns a copy; an unknown SHA gives an empty vector.
  return it->second;
}

std::optional<fs::path> LocalSources::wholeFile(std::uint64_t size, const std::string& shaContent) const {
  auto it = files_.find(shaContent);
  if (it == files_.end()) return std::nullopt;
  for (const StoredFile& f : it->second) {
    if (f.size != size) continue;
    // The size filter avoids hashing files that cannot match; the first file whose fresh SHA-1
    // matches wins.
    if (auto sha = fileSha1(f.path, size); sha && *sha == shaContent) return f.path;
  }
  return std::nullopt;
}

}  // namespace steam
