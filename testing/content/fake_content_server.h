#pragma once

// A loopback Steam content server for tests: serves, per depot, one manifest (a ZIP archive of the
// sectioned manifest file) and the encrypted chunks of a fixture tree, each in the container its
// file asks for (VZip by default), built with the real encoders (liblzma, libzstd, libzip) and our
// cipher. Several depots can share one host. It checks the fixed request
// headers of every request and measures how many chunk requests of one file are open at once.
// Modelled from public reports of Steam's content network: a server that answers 429 to a client
// asking too much in a short time, and one that answers 403 to a depot's requests unless they carry
// a CDN auth token Steam gave for that depot and host (ContentServerDirectory.GetCDNAuthToken, with
// an expiry), as the URL's query.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "content_manifest.pb.h"
#include "testing/http/fake_https_server.h"

namespace kvtest {

// The chunk containers Steam's content servers use.
enum class Container { kVZip, kVSZip, kZipStored, kZipDeflated, kZipLzma };

// LZMA-compress data into a VZip container; without the end marker when endMarker is false.
std::vector<std::uint8_t> encodeVZip(std::span<const std::uint8_t> data, bool endMarker = true);
// zstd-compress data (one frame that states its decoded size) into the zstd container: "VSZa",
// 4 bytes the decoder skips (the CRC-32 of data here), the frame, then the footer: CRC-32 and size
// of data and "zsv".
inline constexpr std::size_t kVSZipFrameStart = 8;
inline constexpr std::size_t kVSZipFooterBytes = 11;
std::vector<std::uint8_t> encodeVSZip(std::span<const std::uint8_t> data, int level = 3);
// A ZIP archive of one entry "z" holding data: stored or deflated by libzip; an LZMA entry (method
// 14, which Debian's libzip cannot write) is written around liblzma's encoder, with or without the
// end marker.
std::vector<std::uint8_t> encodeZipChunk(std::span<const std::uint8_t> data, Container method,
                                         bool endMarker = true);
// data in the given container (endMarker for the LZMA ones).
std::vector<std::uint8_t> encodeChunk(std::span<const std::uint8_t> data, Container container,
                                      bool endMarker = true);
// One manifest section: magic, body size, body.
void appendManifestSection(std::vector<std::uint8_t>& out, std::uint32_t magic,
                           std::span<const std::uint8_t> body);
// A ZIP archive with one entry holding bytes, compressed by the libzip method given (ZIP_CM_*).
std::vector<std::uint8_t> makeZip(std::span<const std::uint8_t> bytes, const std::string& entryName = "z",
                                  std::int32_t method = -1);
// SHA-1 as raw bytes.
std::string sha1(std::span<const std::uint8_t> data);

struct FixtureFile {
  std::string name;
  std::string content;            // one period of the file
  std::uint64_t repeat = 1;       // the file is content repeated this often (cheap large files)
  bool withoutEndMarker = false;  // its chunks' LZMA streams carry no end marker
};

struct ContentFixture {
  std::uint32_t depotId = 731;
  std::uint64_t manifestId = 7617088375292372759ull;
  std::uint64_t requestCode = 1234567890123ull;
  // The branch whose request code the manifest needs: Steam gives no code for a manifest only a
  // beta has when another branch is named. A password branch also wants this hash.
  std::string branch = "public";
  std::string branchPasswordHash;
  std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32, 0x5a);
  std::size_t chunkSize = 64 * 1024;  // a repeated file is cut at its period instead
  std::vector<FixtureFile> files;
  // Folder mappings (flag 0x40, size 0, no chunks), listed before the files.
  std::vector<std::string> folders;
  // Names stored as standard Base64 of the cipher text of name + NUL under the key, and the
  // metadata says so.
  bool filenamesEncrypted = false;
  // Stored names taken verbatim instead (by file or folder name), e.g. text that is no Base64.
  std::map<std::string, std::string> storedNames;
  // By file name, the container of each chunk of a period in turn (chunk i takes the list's
  // i % size); files not named here have VZip chunks.
  std::map<std::string, std::vector<Container>> containers;
  // Files the manifest marks executable (Steam's flag 0x20).
  std::set<std::string> executables;
  // The manifest's creation time (unix seconds).
  std::uint32_t creationTime = 1700000000;
};

// The name as an encrypted manifest stores it.
std::string encryptFilename(std::span<const std::uint8_t> key, const std::string& name);

class FakeContentServer {
 public:
  explicit FakeContentServer(ContentFixture fixture);
  // One host for all of them; a depot id given twice is two builds of that depot (other manifest
  // ids, the same key).
  explicit FakeContentServer(std::vector<ContentFixture> fixtures);
  ~FakeContentServer();
  FakeContentServer(const FakeContentServer&) = delete;
  FakeContentServer& operator=(const FakeContentServer&) = delete;

  FakeHttpsServer& http() { return server_; }
  // "127.0.0.1:PORT", the client's content host.
  std::string host() const;
  // The first depot's; the overloads taking a depot id are for any depot (std::out_of_range for
  // one not served).
  const ContentFixture& fixture() const { return depots_.front().fixture; }
  const ContentFixture& fixture(std::uint32_t depotId) const { return depot(depotId).fixture; }
  std::vector<ContentFixture> fixtures() const;
  // The manifest the server publishes, as it was encoded.
  const ContentManifestPayload& payload() const { return depots_.front().payload; }
  const ContentManifestPayload& payload(std::uint32_t depotId) const { return depot(depotId).payload; }
  // By the fixture's (plain) file or folder name.
  const ContentManifestPayload::FileMapping& mapping(const std::string& name) const;
  const ContentManifestPayload::FileMapping& mapping(std::uint32_t depotId, const std::string& name) const;
  // The encrypted chunk served for a chunk id (lower-case hex of its sha).
  std::vector<std::uint8_t> encryptChunk(std::span<const std::uint8_t> vzip) const;
  std::vector<std::uint8_t> encryptChunk(std::uint32_t depotId, std::span<const std::uint8_t> vzip) const;
  std::string chunkPath(const ContentManifestPayload::FileMapping::ChunkData& chunk) const;
  std::string chunkPath(std::uint32_t depotId,
                        const ContentManifestPayload::FileMapping::ChunkData& chunk) const;

  // Every chunk request waits this long before answering; the first chunk of each file waits
  // firstChunkDelay instead, so later chunks finish first.
  void SetChunkDelay(std::chrono::milliseconds delay, std::chrono::milliseconds firstChunkDelay);

  // The next `count` chunk requests are answered 429 Too Many Requests, as Steam's content servers
  // answer a client that asked too much in a short time.
  void RateLimitChunks(int count) { rateLimited_ = count; }
  int rateLimitedAnswers() const { return rateLimitedAnswers_; }

  // The next `count` chunk requests get no byte at all (not even a status line) until the server
  // stops or goes offline: a peer gone silent.
  void StallChunks(int count) { stalled_ = count; }

  // CDN auth tokens. While required, a manifest or chunk request is answered 403 unless its query is a
  // token IssueCdnToken gave for its depot that has neither expired nor been revoked.
  void RequireCdnTokens(bool required = true) { tokensRequired_ = required; }
  struct CdnToken {
    std::string token;     // the query, without "?"
    std::uint32_t expires;  // Unix seconds
  };
  // A new token for the depot on this host, lasting `life` from now (GetCDNAuthToken's answer).
  CdnToken IssueCdnToken(std::uint32_t depotId, std::chrono::seconds life = std::chrono::hours(1));
  // Every token given so far is refused from now on.
  void RevokeCdnTokens();
  int cdnTokensIssued() const;
  // Requests answered 403 for want of a good token.
  int cdnTokenRefusals() const { return tokenRefusals_; }

  // Chunk requests of one file (the first depot that has the name) wait until it is released; every
  // hold ends when the server goes.
  void HoldFile(const std::string& name);
  void ReleaseFile(const std::string& name);

  // The server goes away as a lost link does: chunk answers under way are cut off mid-body (their
  // delays and holds end), then it stops listening, so that connections are refused. ComeBack serves
  // again on the same port.
  void GoOffline();
  void ComeBack();

  // Highest number of chunk requests of one file that were open at once (per file name; the
  // first depot that has the name).
  int peakConcurrent(const std::string& name) const;
  // Requests that lacked one of the fixed content headers or had a wrong value.
  int headerViolations() const { return headerViolations_; }
  // All chunk requests, and those of one file (-1 for a name not served).
  int chunkRequests() const { return chunkRequests_; }
  int chunkRequests(std::uint32_t depotId, const std::string& name) const;
  int manifestRequests() const { return manifestRequests_; }
  // Highest number of chunk requests open at once over all files.
  int peakOpenChunks() const { return peakOpen_; }

 private:
  struct FileState {
    std::atomic<int> open{0};
    std::atomic<int> peak{0};
    std::atomic<int> requests{0};
    bool held = false;  // under holdMutex_
  };
  struct Depot {
    ContentFixture fixture;
    ContentManifestPayload payload;
    // Counters of fixture file f, whose mapping is payload.mappings(folders + f).
    std::vector<std::unique_ptr<FileState>> files;
  };
  void addDepot(ContentFixture fixture);
  const Depot& depot(std::uint32_t depotId) const;
  void serveChunk(FileState& state, bool first, std::shared_ptr<const std::string> body,
                  httplib::Response& res);
  void checkHeaders(const httplib::Request& req);
  // False (after answering 403) when tokens are required and the request lacks a good one.
  bool tokenAccepted(std::uint32_t depotId, const httplib::Request& req, httplib::Response& res);

  std::vector<Depot> depots_;
  FileState& fileState(const std::string& name);
  void setHeld(const std::string& name, bool held);

  std::mutex holdMutex_;
  std::condition_variable holdChanged_;
  bool stopping_ = false;  // under holdMutex_
  bool offline_ = false;   // under holdMutex_
  std::atomic<long long> delayMs_{0};
  std::atomic<long long> firstDelayMs_{0};
  std::atomic<int> headerViolations_{0};
  std::atomic<int> chunkRequests_{0};
  std::atomic<int> rateLimited_{0};
  std::atomic<int> rateLimitedAnswers_{0};
  std::atomic<int> stalled_{0};
  std::atomic<int> manifestRequests_{0};
  std::atomic<bool> tokensRequired_{false};
  std::atomic<int> tokenRefusals_{0};
  mutable std::mutex tokenMutex_;
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> tokens_;  // token -> depot, expiry
  int tokensIssued_ = 0;                                                   // under tokenMutex_
  std::atomic<int> open_{0};
  std::atomic<int> peakOpen_{0};
  // Last: it stops (and its handlers finish) before the state they use goes. Enough workers that a
  // downloader's parallel connections are never held back by the fake (which would hide how many
  // it opens). A connection stays open for as many requests as the client sends on it, as a CDN
  // edge keeps it, so that the connections counted are the ones the client chose to open.
  FakeHttpsServer server_{testPki(), 64, 1000000};
};

}  // namespace kvtest
