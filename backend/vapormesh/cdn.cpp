#include "vapormesh/cdn.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/syserror.h"
#include "vapormesh/cryptoutil/cryptoutil.h"

namespace vapormesh {

namespace {

utils::HttpSettings httpSettings(const ContentSettings& s) {
  utils::HttpSettings h;
  h.connectTimeout = s.connectTimeout;
  h.overallTimeout = std::chrono::milliseconds(0);
  h.stallTimeout = s.stallTimeout;
  h.stallBytesPerSecond = s.stallBytesPerSecond;
  h.caFile = s.caFile;
  h.proxy = s.proxy;
  return h;
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Result<void> writeAt(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset,
                     const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("failed to write {}: {}", path.string(), base::sysErrorText(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

std::string manifestUrl(std::string_view host, std::uint32_t depot, std::uint64_t manifest,
                        std::uint64_t requestCode) {
  return fmt::format("https://{}/depot/{}/manifest/{}/5/{}", host, depot, manifest, requestCode);
}

std::string chunkUrl(std::string_view host, std::uint32_t depot, std::string_view sha) {
  // No content-server token is ever appended.
  return fmt::format("https://{}/depot/{}/chunk/{}", host, depot, hexLower(sha));
}

std::vector<utils::HttpHeader> contentRequestHeaders(std::string_view url) {
  std::string_view authority = url;
  if (auto scheme = authority.find("://"); scheme != std::string_view::npos)
    authority.remove_prefix(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  return {
      {"Host", std::string(authority)},
      {"Accept", "text/html,*/*;q=0.9"},
      {"Accept-Encoding", "gzip,identity,*;q=0"},
      {"Accept-Charset", "ISO-8859-1,utf-8,*;q=0.7"},
      {"User-Agent", "Valve/Steam HTTP Client 1.0"},
  };
}

ContentClient::ContentClient(ContentSettings settings)
    : settings_(std::move(settings)), http_(httpSettings(settings_)) {}

Result<void> ContentClient::download(const std::string& url, std::size_t maxBytes,
                                     const utils::BodySink& sink) const {
  utils::HttpRequest request;
  request.url = url;
  request.headers = contentRequestHeaders(url);
  request.decodeContent = false;  // chunks and manifests are taken as sent
  std::size_t received = 0;
  utils::BodySink capped = [&](std::string_view bytes) -> Result<void> {
    if (bytes.size() > maxBytes - received)
      return failf("GET {}: response body exceeds {} bytes", url, maxBytes);
    received += bytes.size();
    return sink(bytes);
  };
  auto response = http_.Stream(request, capped);
  if (!response) return fail(std::move(response).error());
  if (response->status != 200) return failf("GET {}: {}", url, response->statusText());
  return {};
}

Result<Manifest> ContentClient::GetManifestWithCode(std::uint32_t depot, std::uint64_t manifest,
                                                    std::uint64_t requestCode) const {
  try {
    std::vector<std::uint8_t> body;
    auto got = download(manifestUrl(settings_.host, depot, manifest, requestCode), settings_.maxManifestBytes,
                        [&](std::string_view bytes) -> Result<void> {
                          body.insert(body.end(), bytes.begin(), bytes.end());
                          return {};
                        });
    if (!got) return fail(std::move(got).error());
    auto entry = readFirstZipEntry(body, settings_.maxManifestEntryBytes);
    if (!entry) return fail(std::move(entry).error());
    body = {};
    return parseManifestSections(*entry);
  } catch (const std::exception& e) {
    return failf("failed to get manifest {} of depot {}: {}", manifest, depot, e.what());
  }
}

bool IsPartialFileName(std::string_view name) {
  if (name.size() != kPartialFilePrefix.size() + 6 || !name.starts_with(kPartialFilePrefix)) return false;
  for (char c : name.substr(kPartialFilePrefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Result<base::TempFile> ContentClient::DownloadFile(std::uint32_t depot,
                                                    std::span<const std::uint8_t> depotKey,
                                                    const ContentManifestPayload::FileMapping& mapping,
                                                    const std::filesystem::path& target) const {
  auto cipher = cryptoutil::NewAESCipher(depotKey);
  if (!cipher) return fail(std::move(cipher).error());
  const std::uint64_t size = mapping.size();

  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // A fixed short name: any name that fits the folder also fits here, and a download killed
  // midway leaves a file the downloader can recognise and clear.
  auto created = base::TempFile::Create(folder, kPartialFilePrefix);  // removed unless the caller commits it
  if (!created) return fail(std::move(created).error());
  base::TempFile temp = std::move(*created);
  temp.setSize(size);
  if (::ftruncate(temp.fd(), static_cast<off_t>(size)) != 0) {
    return failf("failed to size {}: {}", temp.path().string(), base::sysErrorText(errno));
  }

  const int chunkCount = mapping.chunks_size();
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  std::optional<Error> firstError;
  auto record = [&](Error error) {
    std::lock_guard lock(errorMutex);
    if (!firstError) firstError = std::move(error);
    failed = true;
  };

  auto fetch = [&](const ContentManifestPayload::FileMapping::ChunkData& chunk) -> Result<void> {
    const std::string url = chunkUrl(settings_.host, depot, chunk.sha());
    std::vector<std::uint8_t> body;
    // The stated size saves the regrowth copies; a wrong one only costs those again.
    if (chunk.cb_compressed() <= settings_.maxChunkBytes) body.reserve(chunk.cb_compressed());
    auto got = download(url, settings_.maxChunkBytes, [&](std::string_view bytes) -> Result<void> {
      body.insert(body.end(), bytes.begin(), bytes.end());
      return {};
    });
    if (!got) return fail(std::move(got).error());
    auto plain = cryptoutil::SymmetricDecrypt(*cipher, body);
    if (!plain) return failf("chunk {}: {}", hexLower(chunk.sha()), plain.error());
    auto decoded = decompressVZip(*plain, settings_.vzip);
    if (!decoded) return failf("chunk {}: {}", hexLower(chunk.sha()), decoded.error());
    if (chunk.has_cb_original() && decoded->size() != chunk.cb_original()) {
      return failf("chunk {}: decoded {} bytes, the manifest says {}", hexLower(chunk.sha()), decoded->size(),
                   chunk.cb_original());
    }
    const std::uint64_t offset = chunk.offset();
    if (offset > size) {
      return failf("chunk {}: offset {} is beyond the file's size {}", hexLower(chunk.sha()), offset, size);
    }
    // Bytes past the end of the file are left out.
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(decoded->size(), size - offset));
    return writeAt(temp.fd(), std::span<const std::uint8_t>(*decoded).first(length), offset, temp.path());
  };

  auto worker = [&] {
    // Chunks start in manifest order; after a failure no further chunk starts, as the file is dropped.
    for (int i = next++; i < chunkCount && !failed; i = next++) {
      try {
        if (auto done = fetch(mapping.chunks(i)); !done) record(std::move(done).error());
      } catch (const std::exception& e) {
        record(Error(fmt::format("chunk {}: {}", i, e.what())));
      }
    }
  };

  {
    // The calling thread is one of the workers: a file of one chunk (most small files) starts no
    // thread at all.
    const int workers = std::min(std::max(settings_.chunksInFlight, 1), chunkCount);
    std::vector<std::jthread> threads;
    try {
      threads.reserve(static_cast<std::size_t>(std::max(workers - 1, 0)));
      for (int w = 1; w < workers; ++w) threads.emplace_back(worker);
    } catch (const std::exception& e) {
      // Threads already started are joined when the vector goes; they see the failure and stop.
      record(Error(fmt::format("failed to start chunk downloads: {}", e.what())));
    }
    worker();
  }
  if (firstError) return fail(std::move(*firstError));
  return temp;
}

}  // namespace vapormesh
