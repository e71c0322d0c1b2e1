#include "steam/kept_manifests.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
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
// As many readers as a download has file workers would only queue on one disk.
constexpr unsigned kVerifyWorkers = 8;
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

// Whether the file at path has the mapping's size and every chunk's SHA-1; bytes read go to done.
bool fileIntact(const FileToCheck& f, std::vector<std::uint8_t>& buffer, Sha1& sha, std::atomic<std::uint64_t>& done,
                const std::stop_token& stop) {
  struct stat st {};
  if (::lstat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::uint64_t>(st.st_size) != f.mapping->size()) return false;
  base::UniqueFd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  for (const auto& chunk : f.mapping->chunks()) {
    if (stop.stop_requested()) return false;
    const std::uint64_t length = chunk.cb_original();
    if (chunk.offset() > f.mapping->size() || length > f.mapping->size() - chunk.offset()) return false;
    if (buffer.size() < length) buffer.resize(static_cast<std::size_t>(length));
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(fd.get(), buffer.data() + got, static_cast<std::size_t>(length) - got,
                                static_cast<off_t>(chunk.offset() + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    auto digest = sha.of(buffer.data(), got);
    if (!digest || *digest != chunk.sha()) return false;
    done += length;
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

  std::vector<char> damaged(files.size(), 0);
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> done{0};
  struct {
    base::Mutex mutex;
    std::optional<base::Error> first GUARDED_BY(mutex);
  } errors;
  auto worker = [&] {
    try {
      std::vector<std::uint8_t> buffer;
      Sha1 sha;
      for (std::size_t i = next++; i < files.size() && !stop.stop_requested(); i = next++) {
        std::atomic<std::uint64_t> mine{0};
        if (!fileIntact(files[i], buffer, sha, mine, stop)) damaged[i] = 1;
        // A damaged file counts whole: the figure is of the work, not of the good bytes.
        done += damaged[i] ? files[i].mapping->size() : mine.load();
        if (progress) progress(files[i].name, done.load(), total);
      }
    } catch (const std::exception& e) {
      base::MutexLock lock(errors.mutex);
      if (!errors.first) errors.first = base::Error(fmt::format("verify failed: {}", e.what()));
    }
  };
  {
    const unsigned count = std::max(1u, std::min<unsigned>(kVerifyWorkers, static_cast<unsigned>(files.size())));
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
