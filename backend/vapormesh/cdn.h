#pragma once

// Depot content from a Steam content server over HTTPS: manifests and the chunks of files.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "base/mutex.h"
#include "base/token_bucket.h"
#include "content_manifest.pb.h"
#include "utils/http.h"
#include "vapormesh/cryptoutil/cryptoutil.h"
#include "vapormesh/manifest.h"
#include "vapormesh/result.h"
#include "vapormesh/vzip.h"

namespace vapormesh {

struct ContentSettings {
  // Serves both manifests and chunks; "host" or "host:port".
  std::string host = "steampipe.akamaized.net";
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(15)};
  // A request that moves fewer than stallBytesPerSecond for stallTimeout is abandoned; a large
  // manifest may take long overall, so there is no overall limit.
  std::chrono::seconds stallTimeout{30};
  long stallBytesPerSecond = 1024;
  // A chunk request that receives no byte for this long is dropped (and tried again by the caller)
  // at once, rather than after the low-speed limit's whole period. Zero: only the low-speed limit.
  std::chrono::milliseconds chunkSilenceTimeout{std::chrono::seconds(15)};
  // Extra CA file to trust instead of the system store (tests); empty = system store.
  std::filesystem::path caFile;
  std::string proxy;                                      // empty: from the environment
  std::size_t maxManifestBytes = std::size_t{256} << 20;  // the ZIP as it arrives
  std::size_t maxManifestEntryBytes = std::size_t{512} << 20;
  std::size_t maxChunkBytes = std::size_t{16} << 20;  // an encrypted chunk as it arrives
  VZipLimits vzip;
  // Chunk requests of one file open at once.
  int chunksInFlight = 4;
  // A file may be given more (FileDownloadControl::chunksInFlight), up to this many: a download
  // does so where a depot has too few files to keep its requests busy.
  int maxChunksPerFile = 8;
  // Chunks fetched at once over all files of this client (0: no limit beyond chunksInFlight per file).
  int maxChunksInFlight = 0;
  // Connections kept open between requests. A download has up to about 80 chunk requests open at
  // once: with fewer kept, each burst of finished chunks closes the surplus and the next opens new
  // ones, each a TLS handshake (and a parse of the trusted certificates) on both sides.
  std::size_t keptConnections = 128;
  // In files of at least this size each chunk's write-back starts once it is written, so that the
  // file's final sync does not find all its bytes still to be written (0: never).
  std::uint64_t writebackFrom = std::uint64_t{32} << 20;
  // Bytes per second over all chunk requests of this client together (0: no limit); SetRateLimit
  // changes it while downloads run.
  double rateLimit = 0;
  // The clock CDN auth tokens expire by.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// What some content servers want before they serve a depot (a 403 without it): a token from Steam
// (ContentServerDirectory.GetCDNAuthToken), sent as the query of the depot's manifest and chunk URLs.
struct CdnAuthToken {
  std::string token;
  std::chrono::system_clock::time_point expires{};  // the epoch: Steam named no expiry
};
// Asks Steam for a token of the depot on the host; blocks.
using CdnTokenSource = std::function<Result<CdnAuthToken>(std::uint32_t depot, const std::string& host)>;

// True for a token a URL can carry as its query as it is (printable ASCII that needs no escaping,
// a well-formed %XX, at most 4096 bytes; a leading "?" is allowed): anything else would change
// what the URL names.
bool IsUsableCdnToken(std::string_view token);
// Appends a usable token to url as its query ("?" added unless the token begins with one).
void AppendCdnToken(std::string& url, std::string_view token);

// "https://host/depot/7/manifest/8/5/9".
std::string manifestUrl(std::string_view host, std::uint32_t depot, std::uint64_t manifest,
                        std::uint64_t requestCode);
// "https://host/depot/7/chunk/<sha in lower-case hex>".
std::string chunkUrl(std::string_view host, std::uint32_t depot, std::string_view sha);

// The headers every content-server request carries.
std::vector<utils::HttpHeader> contentRequestHeaders(std::string_view url);

// Files being downloaded are written under this prefix and six letters or digits, beside their target.
using base::kPartialFilePrefix;
// True for such a name (a download that was killed before it finished leaves one behind).
bool IsPartialFileName(std::string_view name);

// True when the mapping's chunks, taken by offset, neither overlap nor reach past its size, and
// each states its decoded length. Ranges that no chunk covers are zero bytes.
bool ChunksFit(const ContentManifestPayload::FileMapping& mapping);

// What fetching a chunk needs besides the network: buffers for the received body (decrypted in place)
// and the decoded bytes, and a decoder and digest state. Taken for one chunk and handed back, so that
// in a steady state nothing chunk-sized is allocated or zero-filled. One per download call, shared by
// all its workers; memory goes when it goes.
class ChunkWorkspaces {
 public:
  ChunkWorkspaces();
  ~ChunkWorkspaces();
  ChunkWorkspaces(const ChunkWorkspaces&) = delete;
  ChunkWorkspaces& operator=(const ChunkWorkspaces&) = delete;

  struct Workspace;
  // Pooled workspaces (those not in use); for tests.
  std::size_t idle() const;

 private:
  friend class ContentClient;
  std::unique_ptr<Workspace> take();
  void give(std::unique_ptr<Workspace> workspace);

  mutable base::Mutex mutex_;
  std::vector<std::unique_ptr<Workspace>> idle_ GUARDED_BY(mutex_);
};

// A place on disk where a chunk's decoded bytes may already be: a file and the offset in it.
struct ChunkCandidate {
  std::filesystem::path file;
  std::uint64_t offset = 0;
};

// What a caller may add to one file's download.
struct FileDownloadControl {
  // A stop request abandons the file: no further chunk starts and open requests are dropped.
  std::stop_token stop;
  // Each chunk's decoded length once its bytes are in the file; called from the thread that wrote it.
  std::function<void(std::uint64_t bytes)> chunkWritten;
  // Local copies of a chunk, tried in order before the network. A candidate is taken only when its
  // bytes have the chunk's SHA-1 (a local file may have changed since it was indexed).
  std::function<std::vector<ChunkCandidate>(const ContentManifestPayload::FileMapping::ChunkData&)> candidates;
  // A chunk's decoded length once it was copied from a candidate instead of fetched.
  std::function<void(std::uint64_t bytes)> chunkReused;
  // Download into this file (a temporary name beside the target, perhaps left by a try that was
  // cut) instead of a new one, and leave it there when this try fails or stops, so that the next
  // continues in it.
  std::filesystem::path partial;
  // Chunks (by index) an earlier try wrote into partial: each is kept where it is while its bytes
  // have its SHA-1, and fetched otherwise.
  std::function<bool(int index)> written;
  // A kept chunk's decoded length.
  std::function<void(std::uint64_t bytes)> chunkKept;
  // A chunk's index once its bytes are in the file, however they came.
  std::function<void(int index)> chunkStored;
  // Chunk requests of this file open at once (0: the client's chunksInFlight).
  int chunksInFlight = 0;
};

class ContentClient {
 public:
  explicit ContentClient(ContentSettings settings = {});

  const ContentSettings& settings() const { return settings_; }

  // The cap on all chunk bodies of this client together, in bytes per second (0: none); open
  // requests follow it within a fraction of a second. From any thread.
  void SetRateLimit(double bytesPerSecond) { bucket_->setRate(bytesPerSecond); }
  double RateLimit() const { return bucket_->rate(); }
  // Chunk body bytes received so far.
  std::uint64_t ChunkBytesReceived() const { return bucket_->taken(); }

  // Where a CDN auth token comes from: a manifest or chunk request answered 403 gets one (or the
  // one another request got meanwhile) and is made once more with it. Tokens are kept per depot and
  // host until shortly before they expire. Without a source a 403 is an error as it stands.
  void SetCdnTokenSource(CdnTokenSource source);

  // A GET with the content headers; the body of a status-200 answer goes to sink, any other
  // status is an error naming it. At most maxBytes are accepted.
  Result<void> download(const std::string& url, std::size_t maxBytes, const utils::BodySink& sink) const;

  // Whether the content server answers at all: a HEAD of its root, whatever the status (a server
  // that answers serves again); the transport's error (its kind) when nothing answered.
  Result<void> Probe(std::stop_token stop = {}) const;

  // The manifest for a request code already obtained over the CM connection.
  Result<Manifest> GetManifestWithCode(std::uint32_t depot, std::uint64_t manifest,
                                       std::uint64_t requestCode) const;

  // Fetches, decrypts and decodes the file's chunks (chunksInFlight at a time, or as many as the
  // control asks) into a temporary file beside target, each at its offset; each chunk's decoded bytes must have the length and the
  // SHA-1 the manifest gives. Chunks that do not fit the file (ChunksFit) fail it before any
  // request. On success the returned file is complete and has the mapping's size; the caller moves
  // it into place with Commit(target). On failure nothing is left behind. Memory use is bounded by
  // the chunks in flight, whatever the file's size. Workspaces are taken from the given pool (a
  // pool of this call's own without one). A stop (control) fails the file unless every chunk was
  // already written.
  Result<base::TempFile> DownloadFile(std::uint32_t depot, std::span<const std::uint8_t> depotKey,
                                      const ContentManifestPayload::FileMapping& mapping,
                                      const std::filesystem::path& target,
                                      ChunkWorkspaces* workspaces = nullptr,
                                      const FileDownloadControl* control = nullptr) const;

 private:
  // Bounds the chunks in flight over all calls (maxChunksInFlight).
  struct Gate {
    base::Mutex mutex;
    base::CondVar freed;
    int open GUARDED_BY(mutex) = 0;
  };
  // Whether length bytes of fd at offset, read into the workspace, have the chunk's SHA-1.
  bool holdsChunk(ChunkWorkspaces::Workspace& ws, int fd, std::uint64_t offset,
                  const ContentManifestPayload::FileMapping::ChunkData& chunk) const;
  // Copies the chunk from the first candidate whose bytes have its SHA-1; false when none has.
  bool copyLocalChunk(ChunkWorkspaces::Workspace& ws, const std::vector<ChunkCandidate>& candidates,
                      const ContentManifestPayload::FileMapping::ChunkData& chunk, int fd,
                      std::uint64_t fileSize) const;
  // Starts writing a chunk's range back once it is in a large file (writebackFrom), so that the
  // disk works while the next chunks are made instead of all at the file's sync.
  void startWriteback(int fd, std::uint64_t offset, std::uint64_t length, std::uint64_t fileSize) const;
  struct CdnTokens;
  bool hasTokenSource() const;
  // The depot's kept token; empty when there is none or it is about to expire.
  std::string currentToken(std::uint32_t depot) const;
  // A token other than `used` (which the server refused): one another request got meanwhile, else
  // a new one from the source. At most one is asked for at a time.
  Result<std::string> renewToken(std::uint32_t depot, const std::string& used) const;
  // The GET of download, with the URL's plain form in error texts (a token is a credential).
  Result<void> get(const std::string& url, std::string_view shownUrl, std::size_t maxBytes,
                   const utils::BodySink& sink) const;
  // get with the depot's token, asking for one on a 403 and trying once more.
  Result<void> getDepotFile(std::uint32_t depot, const std::string& url, std::size_t maxBytes,
                            const utils::BodySink& sink) const;
  Result<void> fetchChunk(ChunkWorkspaces::Workspace& ws, std::uint32_t depot,
                          const cryptoutil::BlockCipher& cipher,
                          const ContentManifestPayload::FileMapping::ChunkData& chunk, int fd,
                          std::uint64_t fileSize) const;

  ContentSettings settings_;
  utils::HttpClient http_;
  std::vector<utils::HttpHeader> chunkHeaders_;
  std::shared_ptr<Gate> gate_;
  // One bucket for every connection: a per-connection cap would let 80 open requests pass 80 times it.
  std::shared_ptr<base::TokenBucket> bucket_;
  std::shared_ptr<CdnTokens> tokens_;
};

}  // namespace vapormesh
