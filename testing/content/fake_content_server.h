#pragma once

// A loopback Steam content server for tests: serves one depot manifest (a ZIP archive of the
// sectioned manifest file) and the encrypted VZip chunks of a fixture tree, built with the real
// liblzma encoder and our cipher. It checks the fixed request headers of every request and
// measures how many chunk requests of one file are open at once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "content_manifest.pb.h"
#include "testing/http/fake_https_server.h"

namespace kvtest {

// LZMA-compress data into a VZip container; without the end marker when endMarker is false.
std::vector<std::uint8_t> encodeVZip(std::span<const std::uint8_t> data, bool endMarker = true);
// One manifest section: magic, body size, body.
void appendManifestSection(std::vector<std::uint8_t>& out, std::uint32_t magic,
                           std::span<const std::uint8_t> body);
// A ZIP archive with one entry holding bytes.
std::vector<std::uint8_t> makeZip(std::span<const std::uint8_t> bytes, const std::string& entryName = "z");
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
  std::vector<std::uint8_t> key = std::vector<std::uint8_t>(32, 0x5a);
  std::size_t chunkSize = 64 * 1024;  // a repeated file is cut at its period instead
  std::vector<FixtureFile> files;
};

class FakeContentServer {
 public:
  explicit FakeContentServer(ContentFixture fixture);

  FakeHttpsServer& http() { return server_; }
  // "127.0.0.1:PORT", the client's content host.
  std::string host() const;
  const ContentFixture& fixture() const { return fixture_; }
  // The manifest the server publishes, as it was encoded.
  const ContentManifestPayload& payload() const { return payload_; }
  const ContentManifestPayload::FileMapping& mapping(const std::string& name) const;
  // The encrypted chunk served for a chunk id (lower-case hex of its sha).
  std::vector<std::uint8_t> encryptChunk(std::span<const std::uint8_t> vzip) const;
  std::string chunkPath(const ContentManifestPayload::FileMapping::ChunkData& chunk) const;

  // Every chunk request waits this long before answering; the first chunk of each file waits
  // firstChunkDelay instead, so later chunks finish first.
  void SetChunkDelay(std::chrono::milliseconds delay, std::chrono::milliseconds firstChunkDelay);

  // Highest number of chunk requests of one file that were open at once (per file name).
  int peakConcurrent(const std::string& name) const;
  // Requests that lacked one of the fixed content headers or had a wrong value.
  int headerViolations() const { return headerViolations_; }
  int chunkRequests() const { return chunkRequests_; }

 private:
  struct FileState {
    std::atomic<int> open{0};
    std::atomic<int> peak{0};
  };
  void serveChunk(std::size_t file, bool first, std::shared_ptr<const std::string> body,
                  httplib::Response& res);
  void checkHeaders(const httplib::Request& req);

  ContentFixture fixture_;
  ContentManifestPayload payload_;
  std::vector<std::unique_ptr<FileState>> files_;
  std::atomic<long long> delayMs_{0};
  std::atomic<long long> firstDelayMs_{0};
  std::atomic<int> headerViolations_{0};
  std::atomic<int> chunkRequests_{0};
  // Last: it stops (and its handlers finish) before the state they use goes.
  FakeHttpsServer server_;
};

}  // namespace kvtest
