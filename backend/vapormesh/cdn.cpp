#include "vapormesh/cdn.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/memory.h"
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
  h.maxIdleHandles = s.keptConnections;
  return h;
}

void appendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
}

std::string hexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  appendHex(out, bytes);
  return out;
}

// Bytes kept between uses and never zero-filled: the storage only grows, when a use needs more.
class ByteBuffer {
 public:
  std::uint8_t* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void clear() { size_ = 0; }
  void reserve(std::size_t n) {
    if (n > capacity_) regrow(n);
  }
  void append(const void* bytes, std::size_t n) {
    if (n > capacity_ - size_) regrow(std::max(size_ + n, capacity_ * 2));
    std::memcpy(data_.get() + size_, bytes, n);
    size_ += n;
  }
  void drop() {
    data_.reset();
    size_ = capacity_ = 0;
  }

 private:
  void regrow(std::size_t n) {
    std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[n]);  // default-initialised: no zero-fill
    base::prefaultForWriting(fresh.get(), n);
    if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_);
    data_ = std::move(fresh);
    capacity_ = n;
  }

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A pooled body buffer beyond this (a peer's outsized chunk) is given back to the system.
constexpr std::size_t kKeptBodyBytes = std::size_t{4} << 20;

const EVP_MD* sha1Digest() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

}  // namespace

std::string manifestUrl(std::string_view host, std::uint32_t depot, std::uint64_t manifest,
                        std::uint64_t requestCode) {
  return fmt::format("https://{}/depot/{}/manifest/{}/5/{}", host, depot, manifest, requestCode);
}

std::string chunkUrl(std::string_view host, std::uint32_t depot, std::string_view sha) {
  // A CDN auth token, when the server wants one, is appended by the request.
  return fmt::format("https://{}/depot/{}/chunk/{}", host, depot, hexLower(sha));
}

namespace {

// chunkUrl into a string whose storage is reused (appended by hand: Debian's shared fmt lacks
// format_to for a string under clang).
void buildChunkUrl(std::string& out, std::string_view host, std::uint32_t depot, std::string_view sha) {
  out.assign("https://");
  out.append(host);
  out.append("/depot/");
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, depot).ptr;
  out.append(digits, end);
  out.append("/chunk/");
  appendHex(out, sha);
}

}  // namespace

bool IsUsableCdnToken(std::string_view token) {
  if (!token.empty() && token.front() == '?') token.remove_prefix(1);
  if (token.empty() || token.size() > 4096) return false;
  // RFC 3986's query characters, less "#" and the ones that would need escaping.
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?";
  for (std::size_t i = 0; i < token.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    if (c == '%') {
      if (i + 2 >= token.size() || !std::isxdigit(static_cast<unsigned char>(token[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(token[i + 2]))) {
        return false;
      }
      i += 2;
      continue;
    }
    if (c >= 0x80 || (!std::isalnum(c) && kAllowed.find(static_cast<char>(c)) == std::string_view::npos)) return false;
  }
  return true;
}

void AppendCdnToken(std::string& url, std::string_view token) {
  if (token.empty()) return;
  if (token.front() != '?') url.push_back('?');
  url.append(token);
}

struct ContentClient::CdnTokens {
  // Refused requests of many workers at once wait for one answer instead of each asking Steam.
  base::Mutex fetching;
  mutable base::Mutex mutex;
  CdnTokenSource source GUARDED_BY(mutex);
  std::map<std::pair<std::uint32_t, std::string>, CdnAuthToken> kept GUARDED_BY(mutex);
  // Lets requests skip the lock while no server has wanted a token.
  std::atomic<bool> any{false};
};

namespace {

// A token this close to its expiry is not sent: it could expire on the way.
constexpr auto kTokenMargin = std::chrono::seconds(30);

bool fresh(const CdnAuthToken& t, std::chrono::system_clock::time_point now) {
  return t.expires == std::chrono::system_clock::time_point{} || now + kTokenMargin < t.expires;
}

}  // namespace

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
    : settings_(std::move(settings)),
      http_(httpSettings(settings_)),
      chunkHeaders_(contentRequestHeaders("https://" + settings_.host + "/")),
      gate_(std::make_shared<Gate>()),
      bucket_(std::make_shared<base::TokenBucket>(settings_.rateLimit)),
      tokens_(std::make_shared<CdnTokens>()) {}

void ContentClient::SetCdnTokenSource(CdnTokenSource source) {
  base::MutexLock lock(tokens_->mutex);
  tokens_->source = std::move(source);
}

bool ContentClient::hasTokenSource() const {
  base::MutexLock lock(tokens_->mutex);
  return static_cast<bool>(tokens_->source);
}

std::string ContentClient::currentToken(std::uint32_t depot) const {
  if (!tokens_->any.load(std::memory_order_acquire)) return {};
  base::MutexLock lock(tokens_->mutex);
  auto it = tokens_->kept.find({depot, settings_.host});
  if (it == tokens_->kept.end() || !fresh(it->second, settings_.now())) return {};
  return it->second.token;
}

Result<std::string> ContentClient::renewToken(std::uint32_t depot, const std::string& used) const {
  base::MutexLock fetching(tokens_->fetching);
  CdnTokenSource source;
  {
    base::MutexLock lock(tokens_->mutex);
    auto it = tokens_->kept.find({depot, settings_.host});
    if (it != tokens_->kept.end() && it->second.token != used && fresh(it->second, settings_.now())) {
      return it->second.token;
    }
    source = tokens_->source;
  }
  if (!source) return fail(base::ErrorKind::kAccessDenied, "no way to ask for a CDN auth token");
  auto got = source(depot, settings_.host);
  if (!got) return fail(std::move(got).error());
  if (!IsUsableCdnToken(got->token)) {
    return fail(base::ErrorKind::kAccessDenied, "the CDN auth token Steam gave cannot go into a URL");
  }
  // A clock far ahead of Steam's would find every token expiring and ask for one per request:
  // such a token is kept until a server refuses it.
  if (!fresh(*got, settings_.now())) got->expires = {};
  base::MutexLock lock(tokens_->mutex);
  tokens_->kept[{depot, settings_.host}] = *got;
  tokens_->any.store(true, std::memory_order_release);
  return got->token;
}

Result<void> ContentClient::download(const std::string& url, std::size_t maxBytes,
                                     const utils::BodySink& sink) const {
  return get(url, url, maxBytes, sink);
}

Result<void> ContentClient::getDepotFile(std::uint32_t depot, const std::string& url, std::size_t maxBytes,
                                         const utils::BodySink& sink) const {
  std::string token = currentToken(depot);
  std::string withToken = url;
  AppendCdnToken(withToken, token);
  auto got = get(withToken, url, maxBytes, sink);
  // Only a refusal that a token can lift; the body of a refusal never reached the sink.
  if (got || !got.error().is(base::ErrorKind::kAccessDenied) || !hasTokenSource()) return got;
  auto renewed = renewToken(depot, token);
  if (!renewed) return failf(base::ErrorKind::kAccessDenied, "{}; no CDN auth token: {}", got.error().text(), renewed.error());
  withToken = url;
  AppendCdnToken(withToken, *renewed);
  return get(withToken, url, maxBytes, sink);
}

Result<void> ContentClient::get(const std::string& url, std::string_view shownUrl, std::size_t maxBytes,
                                const utils::BodySink& sink) const {
  utils::HttpRequest request;
  request.url = url;
  request.headers = contentRequestHeaders(url);
  request.decodeContent = false;  // chunks and manifests are taken as sent
  std::size_t received = 0;
  utils::BodySink capped = [&](std::string_view bytes) -> Result<void> {
    if (bytes.size() > maxBytes - received)
      return failf("GET {}: response body exceeds {} bytes", shownUrl, maxBytes);
    received += bytes.size();
    return sink(bytes);
  };
  auto response = http_.Stream(request, capped);
  if (!response) return fail(std::move(response).error());
  // A manifest's request code that the server does not take: Steam no longer serves that build.
  if (response->status == 401) {
    return fail(base::ErrorKind::kUnavailable, fmt::format("GET {}: {}", shownUrl, response->statusText()));
  }
  if (response->status != 200) return fail(response->statusError(fmt::format("GET {}", shownUrl)));
  return {};
}

Result<void> ContentClient::Probe(std::stop_token stop) const {
  utils::HttpRequest request;
  request.method = "HEAD";
  request.url = "https://" + settings_.host + "/";
  request.headers = chunkHeaders_;
  request.decodeContent = false;
  request.overallTimeout = settings_.connectTimeout;
  request.stop = std::move(stop);
  auto response = http_.Do(request);
  if (!response) return fail(std::move(response).error());
  return {};
}

Result<Manifest> ContentClient::GetManifestWithCode(std::uint32_t depot, std::uint64_t manifest,
                                                    std::uint64_t requestCode) const {
  try {
    std::vector<std::uint8_t> body;
    auto got = getDepotFile(depot, manifestUrl(settings_.host, depot, manifest, requestCode), settings_.maxManifestBytes,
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

bool IsPartialFileName(std::string_view name) { return base::isTempFileName(name, kPartialFilePrefix); }

bool ChunksFit(const ContentManifestPayload::FileMapping& mapping) {
  const std::uint64_t size = mapping.size();
  struct Range {
    std::uint64_t offset;
    std::uint64_t length;
  };
  // In offset order each range must start at or after the end of the one before and end within the
  // file. Manifests list chunks in that order, so sorting is rarely needed.
  auto fits = [size](auto&& ranges) {
    std::uint64_t end = 0;
    for (const Range& r : ranges) {
      if (r.offset < end || r.length > size || r.offset > size - r.length) return false;
      end = r.offset + r.length;
    }
    return true;
  };
  bool sorted = true;
  std::uint64_t previous = 0;
  for (const auto& chunk : mapping.chunks()) {
    if (!chunk.has_cb_original()) return false;
    if (chunk.offset() < previous) sorted = false;
    previous = chunk.offset();
  }
  std::vector<Range> ranges;
  ranges.reserve(static_cast<std::size_t>(mapping.chunks_size()));
  for (const auto& chunk : mapping.chunks()) ranges.push_back({chunk.offset(), chunk.cb_original()});
  if (!sorted) {
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.offset < b.offset; });
  }
  return fits(ranges);
}

struct ChunkWorkspaces::Workspace {
  explicit Workspace(const VZipLimits& limits) : decoder(limits) {}
  ~Workspace() { EVP_MD_CTX_free(digest); }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  ByteBuffer body;  // as received, then decrypted in place
  std::size_t maxBody = 0;
  ChunkDecoder decoder;  // any container
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  utils::HttpRequest request;  // the URL changes per chunk, the headers stay
  utils::BodySink sink;        // appends to body; made once
};

ChunkWorkspaces::ChunkWorkspaces() = default;
ChunkWorkspaces::~ChunkWorkspaces() = default;

std::size_t ChunkWorkspaces::idle() const {
  base::MutexLock lock(mutex_);
  return idle_.size();
}

std::unique_ptr<ChunkWorkspaces::Workspace> ChunkWorkspaces::take() {
  base::MutexLock lock(mutex_);
  if (idle_.empty()) return nullptr;
  auto ws = std::move(idle_.back());
  idle_.pop_back();
  return ws;
}

void ChunkWorkspaces::give(std::unique_ptr<Workspace> ws) {
  if (ws->body.capacity() > kKeptBodyBytes) ws->body.drop();
  base::MutexLock lock(mutex_);
  idle_.push_back(std::move(ws));
}

void ContentClient::startWriteback(int fd, std::uint64_t offset, std::uint64_t length,
                                   std::uint64_t fileSize) const {
  if (settings_.writebackFrom == 0 || fileSize < settings_.writebackFrom) return;
  // Only a hint to the kernel: the caller's sync reports what fails to reach the disk.
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

Result<void> ContentClient::fetchChunk(ChunkWorkspaces::Workspace& ws, std::uint32_t depot,
                                       const cryptoutil::BlockCipher& cipher,
                                       const ContentManifestPayload::FileMapping::ChunkData& chunk, int fd,
                                       std::uint64_t fileSize) const {
  buildChunkUrl(ws.request.url, settings_.host, depot, chunk.sha());
  const std::size_t plainLength = ws.request.url.size();
  const std::string token = currentToken(depot);
  AppendCdnToken(ws.request.url, token);
  ws.body.clear();
  // The stated size saves the regrowth copies; a wrong one only costs those again.
  ws.body.reserve(std::min<std::size_t>(chunk.cb_compressed(), settings_.maxChunkBytes));
  auto response = http_.Stream(ws.request, ws.sink);
  if (!response) return fail(std::move(response).error());
  // Errors name the URL without its token.
  auto shownUrl = [&] { return std::string_view(ws.request.url).substr(0, plainLength); };
  if (response->status == 403 && hasTokenSource()) {
    auto renewed = renewToken(depot, token);
    if (!renewed) {
      return failf(base::ErrorKind::kAccessDenied, "GET {}: {}; no CDN auth token: {}", shownUrl(),
                   response->statusText(), renewed.error());
    }
    ws.request.url.resize(plainLength);
    AppendCdnToken(ws.request.url, *renewed);
    ws.body.clear();
    response = http_.Stream(ws.request, ws.sink);
    if (!response) return fail(std::move(response).error());
  }
  if (response->status != 200) return fail(response->statusError(fmt::format("GET {}", shownUrl())));

  auto plain = cryptoutil::SymmetricDecrypt(cipher, std::span<std::uint8_t>(ws.body.data(), ws.body.size()));
  if (!plain) return failf("chunk {}: {}", hexLower(chunk.sha()), plain.error());

  const EVP_MD* md = sha1Digest();
  if (md == nullptr || ws.digest == nullptr || EVP_DigestInit_ex2(ws.digest, md, nullptr) != 1) {
    return fail("sha-1 is not available");
  }
  // Each decoded piece is hashed and written while it is in the cache; bytes past the end of the
  // file (which a fitting chunk never has) are left out.
  struct Writer {
    EVP_MD_CTX* digest;
    int fd;
    std::uint64_t at;
    std::uint64_t fileSize;
    int error = 0;
  } writer{ws.digest, fd, chunk.offset(), fileSize};
  auto take = [](void* context, std::span<const std::uint8_t> piece) -> Result<void> {
    auto& w = *static_cast<Writer*>(context);
    EVP_DigestUpdate(w.digest, piece.data(), piece.size());
    const std::uint64_t room = w.at < w.fileSize ? w.fileSize - w.at : 0;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), room));
    for (std::size_t done = 0; done < n;) {
      ssize_t wrote = ::pwrite(w.fd, piece.data() + done, n - done, static_cast<off_t>(w.at + done));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        w.error = errno;
        return fail(base::sysError(errno));
      }
      done += static_cast<std::size_t>(wrote);
    }
    w.at += piece.size();
    return {};
  };
  // The manifest's SHA-1 of the decoded bytes is checked below; the container's CRC-32 of the same
  // bytes would add nothing.
  auto decoded = ws.decoder.Decode(*plain, chunk.cb_original(), VZipSink{&writer, take}, /*checkCrc=*/false);
  if (!decoded) {
    if (writer.error != 0)
      return failf("failed to write chunk {}: {}", hexLower(chunk.sha()), decoded.error());
    return failf("chunk {}: {}", hexLower(chunk.sha()), decoded.error());
  }
  if (chunk.has_cb_original() && *decoded != chunk.cb_original()) {
    return failf("chunk {}: decoded {} bytes, the manifest says {}", hexLower(chunk.sha()), *decoded,
                 chunk.cb_original());
  }
  startWriteback(fd, chunk.offset(), *decoded, fileSize);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_DigestFinal_ex(ws.digest, digest, &digestLength) != 1) return fail("sha-1 failed");
  if (std::string_view(reinterpret_cast<const char*>(digest), digestLength) != chunk.sha()) {
    return failf("chunk {}: the decoded bytes do not have the manifest's sha-1", hexLower(chunk.sha()));
  }
  return {};
}

bool ContentClient::copyLocalChunk(ChunkWorkspaces::Workspace& ws, const std::vector<ChunkCandidate>& candidates,
                                   const ContentManifestPayload::FileMapping::ChunkData& chunk, int fd,
                                   std::uint64_t fileSize) const {
  const std::uint64_t length = chunk.cb_original();
  // A chunk no download would accept is not taken from disk either.
  if (length == 0 || length > settings_.vzip.maxDecodedBytes || chunk.offset() > fileSize ||
      length > fileSize - chunk.offset()) {
    return false;
  }
  for (const ChunkCandidate& candidate : candidates) {
    base::UniqueFd in(::open(candidate.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in || !holdsChunk(ws, in.get(), candidate.offset, chunk)) continue;
    // A failed write leaves the chunk to the network, which reports the cause when it fails too.
    if (base::writeFullyAt(fd, ws.body.data(), static_cast<std::size_t>(length), chunk.offset()) != 0) return false;
    startWriteback(fd, chunk.offset(), length, fileSize);
    return true;
  }
  return false;
}

bool ContentClient::holdsChunk(ChunkWorkspaces::Workspace& ws, int fd, std::uint64_t offset,
                               const ContentManifestPayload::FileMapping::ChunkData& chunk) const {
  const std::uint64_t length = chunk.cb_original();
  const EVP_MD* md = sha1Digest();
  if (md == nullptr || ws.digest == nullptr || length == 0 || length > settings_.vzip.maxDecodedBytes) return false;
  ws.body.clear();
  ws.body.reserve(static_cast<std::size_t>(length));
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, ws.body.data() + got, static_cast<std::size_t>(length) - got,
                              static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != length) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_DigestInit_ex2(ws.digest, md, nullptr) != 1 || EVP_DigestUpdate(ws.digest, ws.body.data(), got) != 1 ||
      EVP_DigestFinal_ex(ws.digest, digest, &digestLength) != 1) {
    return false;
  }
  return std::string_view(reinterpret_cast<const char*>(digest), digestLength) == chunk.sha();
}

Result<base::TempFile> ContentClient::DownloadFile(std::uint32_t depot,
                                                   std::span<const std::uint8_t> depotKey,
                                                   const ContentManifestPayload::FileMapping& mapping,
                                                   const std::filesystem::path& target,
                                                   ChunkWorkspaces* workspaces,
                                                   const FileDownloadControl* control) const {
  auto cipher = cryptoutil::NewAESCipher(depotKey);
  if (!cipher) return fail(std::move(cipher).error());
  if (!ChunksFit(mapping)) return fail("chunks do not fit the file's size");
  const std::uint64_t size = mapping.size();
  std::optional<ChunkWorkspaces> own;
  if (workspaces == nullptr) workspaces = &own.emplace();

  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const bool resuming = control != nullptr && !control->partial.empty();
  // A fixed short name: any name that fits the folder also fits here, and a download killed
  // midway leaves a file the downloader can recognise and clear.
  auto created = resuming ? base::TempFile::Open(control->partial)
                          : base::TempFile::Create(folder, kPartialFilePrefix);  // removed unless the caller commits it
  if (!created) return fail(std::move(created).error());
  base::TempFile temp = std::move(*created);
  temp.setSize(size);
  // Sized without writing: ranges no chunk covers read as zeros.
  if (::ftruncate(temp.fd(), static_cast<off_t>(size)) != 0) {
    return failf("failed to size {}: {}", temp.path().string(), base::sysError(errno));
  }

  const int chunkCount = mapping.chunks_size();
  const std::stop_token stop = control != nullptr ? control->stop : std::stop_token();
  std::atomic<int> next{0};
  std::atomic<int> written{0};
  std::atomic<bool> failed{false};
  struct {
    base::Mutex mutex;
    std::optional<Error> first GUARDED_BY(mutex);
  } errors;
  auto record = [&](Error error) {
    base::MutexLock lock(errors.mutex);
    if (!errors.first) errors.first = std::move(error);
    failed = true;
  };

  auto fetch = [&](int index) -> Result<void> {
    const ContentManifestPayload::FileMapping::ChunkData& chunk = mapping.chunks(index);
    std::unique_ptr<ChunkWorkspaces::Workspace> ws = workspaces->take();
    if (!ws) {
      ws = std::make_unique<ChunkWorkspaces::Workspace>(settings_.vzip);
      ws->request.headers = chunkHeaders_;
      ws->request.decodeContent = false;  // chunks are taken as sent
      ws->request.silenceTimeout = settings_.chunkSilenceTimeout;
      ws->maxBody = settings_.maxChunkBytes;
      ws->sink = [w = ws.get(), bucket = bucket_](std::string_view bytes) -> Result<void> {
        if (bytes.size() > w->maxBody - w->body.size()) {
          return failf("GET {}: response body exceeds {} bytes", w->request.url, w->maxBody);
        }
        w->body.append(bytes.data(), bytes.size());
        // Waiting here holds the connection's reading, so the sender slows down with it.
        if (!bucket->take(bytes.size(), w->request.stop)) return failf("GET {}: cancelled", w->request.url);
        return {};
      };
    }
    ws->request.stop = stop;  // a pooled workspace may come from a file with another stop
    auto stored = [&] {
      ++written;
      if (control != nullptr && control->chunkStored) control->chunkStored(index);
    };
    if (resuming && control->written && control->written(index) &&
        holdsChunk(*ws, temp.fd(), chunk.offset(), chunk)) {
      workspaces->give(std::move(ws));
      if (control->chunkKept) control->chunkKept(chunk.cb_original());
      stored();
      return {};
    }
    if (control != nullptr && control->candidates) {
      const std::vector<ChunkCandidate> local = control->candidates(chunk);
      if (!local.empty() && copyLocalChunk(*ws, local, chunk, temp.fd(), size)) {
        workspaces->give(std::move(ws));
        if (control->chunkReused) control->chunkReused(chunk.cb_original());
        stored();
        return {};
      }
    }
    const int limit = settings_.maxChunksInFlight;
    if (limit > 0) {
      Gate& gate = *gate_;
      base::MutexLock lock(gate.mutex);
      gate.freed.wait(gate.mutex, [&]() REQUIRES(gate.mutex) { return gate.open < limit; });
      ++gate.open;
    }
    auto done = fetchChunk(*ws, depot, *cipher, chunk, temp.fd(), size);
    if (limit > 0) {
      {
        Gate& gate = *gate_;
        base::MutexLock lock(gate.mutex);
        --gate.open;
      }
      gate_->freed.notify_one();
    }
    workspaces->give(std::move(ws));
    if (done) {
      if (control != nullptr && control->chunkWritten) control->chunkWritten(chunk.cb_original());
      stored();
    }
    return done;
  };

  auto worker = [&] {
    // Chunks start in manifest order; after a failure no further chunk starts, as the file is dropped.
    for (int i = next++; i < chunkCount && !failed && !stop.stop_requested(); i = next++) {
      try {
        if (auto done = fetch(i); !done) record(std::move(done).error());
      } catch (const std::exception& e) {
        record(Error(fmt::format("chunk {}: {}", i, e.what())));
      }
    }
  };

  {
    // The calling thread is one of the workers: a file of one chunk (most small files) starts no
    // thread at all.
    const int wanted =
        control != nullptr && control->chunksInFlight > 0 ? control->chunksInFlight : settings_.chunksInFlight;
    const int workers = std::min(std::max(wanted, 1), chunkCount);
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
  {
    base::MutexLock lock(errors.mutex);  // the workers have ended: taken for the analysis
    if (errors.first || written < chunkCount) {
      if (resuming) temp.Keep();  // what it holds is for the next try
      if (errors.first) return fail(std::move(*errors.first));
      return fail("cancelled");
    }
  }
  return temp;
}

}  // namespace vapormesh
