/*
 * Tests ContentClient against a fake content server that serves one fixture's manifest and
 * encrypted chunks over HTTPS, trusting the test CA. ContentTest gives each test its own server
 * and an empty directory, so each test can check both the bytes a download produces and that
 * nothing was left behind. The tests cover URL and header forms, the manifest fetch, whole files
 * completed out of order, connection reuse under many simultaneous requests, ChunksFit, failures
 * from bad bytes, keys, statuses or sizes, damaged chunks of each container kind, bytes reused
 * from disk and an empty key.
 */
#include "vapormesh/cdn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/content/fake_content_server.h"
#include "testing/support/patience.h"
#include "testing/support/temp_name.h"

namespace vapormesh {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Each step advances a 32-bit linear congruential state, which wraps modulo 2^32. When the state's
// top byte modulo 3 is zero, the next byte is bits 16 to 23 of the state; otherwise it is one of
// the eight letters 'A' to 'H'. The same seed always gives the same string, so the fixture and the
// expectations agree, and different seeds give the files different content.
std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1664525 + 1013904223;
    c = static_cast<char>((seed >> 24) % 3 == 0 ? seed >> 16 : 'A' + (seed >> 20) % 8);
  }
  return out;
}

// The whole file as raw bytes, opened in binary mode so that no newline translation changes what
// is compared.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A byte-vector copy of the string, the form that the encode and encrypt helpers take.
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

using kvtest::Container;
// Chunk i of mixed.bin is in container kMixed[i % 5].
const std::vector<Container> kMixed = {Container::kVSZip, Container::kVZip, Container::kZipDeflated,
                                       Container::kZipStored, Container::kZipLzma};

kvtest::ContentFixture fixture() {
  kvtest::ContentFixture f;
  // With 16384-byte chunks, level.pak's 10 * 16384 + 123 bytes make 11 chunks, the last of 123
  // bytes. The 40000 bytes of nomarker.bin make 3 chunks, since 2 * 16384 = 32768 leaves 7232. The
  // 9 * 16384 + 77 bytes of mixed.bin make 10 chunks.
  f.chunkSize = 16 * 1024;
  f.files = {
      {"empty.txt", "", 1, false},
      {"readme.txt", "one small chunk\n", 1, false},
      {"data\\level.pak", pattern(10 * 16 * 1024 + 123, 1), 1, false},  // 11 chunks
      {"nomarker.bin", pattern(40000, 2), 1, true},
      {"mixed.bin", pattern(9 * 16 * 1024 + 77, 3), 1, false},  // 10 chunks, containers in turn
  };
  // mixed.bin's 10 chunks cycle through the five containers, so each container is used twice.
  f.containers["mixed.bin"] = kMixed;
  return f;
}

// Each test gets its own fake server built from fixture() and a directory named by process id and
// test name, so runs in parallel processes do not share files.
class ContentTest : public ::testing::Test {
 protected:
  ContentTest() : server(fixture()) {
    dir = fs::temp_directory_path() / ("kv-cdn-" + std::to_string(::getpid()) + "-" +
                                       kvtest::testFileName());
    // Leftovers of an earlier run that was killed would otherwise appear in entries() and fail the
    // emptiness checks.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~ContentTest() override { fs::remove_all(dir); }

  // A new client on each call, with its own HttpClient, rate bucket and token state, aimed at the
  // fake server and trusting only the test CA file.
  ContentClient client() const {
    ContentSettings s;
    s.host = server.host();
    s.caFile = kvtest::testPki().caCertFile;
    return ContentClient(s);
  }
  // Names directly in dir, without recursion. The failure tests expect this to be empty: no
  // temporary file and no target may remain.
  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }

  kvtest::FakeContentServer server;
  fs::path dir;
};

// A 20-byte SHA of the bytes 0 to 19 becomes 40 lower-case hex digits. The Host header keeps the
// URL's port, and exactly five headers are sent.
TEST(ContentUrls, Forms) {
  EXPECT_EQ(manifestUrl("cdn.example", 7, 8, 9), "https://cdn.example/depot/7/manifest/8/5/9");
  std::string sha;
  for (int i = 0; i < 20; ++i) sha.push_back(static_cast<char>(i));
  EXPECT_EQ(chunkUrl("cdn.example:443", 7, sha),
            "https://cdn.example:443/depot/7/chunk/000102030405060708090a0b0c0d0e0f10111213");
  auto headers = contentRequestHeaders("https://cdn.example:8443/depot/1/chunk/ab");
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers[0].name, "Host");
  EXPECT_EQ(headers[0].value, "cdn.example:8443");
}

TEST_F(ContentTest, FetchesTheManifest) {
  const auto& f = server.fixture();
  // The serialized payload must match the server's exactly, and the meta must carry the requested
  // depot and manifest ids.
  auto manifest = client().GetManifestWithCode(f.depotId, f.manifestId, f.requestCode);
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->Payload.SerializeAsString(), server.payload().SerializeAsString());
  EXPECT_EQ(manifest->Meta.depot_id(), f.depotId);
  EXPECT_EQ(manifest->Meta.gid_manifest(), f.manifestId);
  EXPECT_EQ(server.headerViolations(), 0);

  // A request code off by one is refused by the server, and the error text carries the HTTP status
  // line.
  auto wrongCode = client().GetManifestWithCode(f.depotId, f.manifestId, f.requestCode + 1);
  ASSERT_FALSE(wrongCode);
  EXPECT_NE(wrongCode.error().text().find("404 Not Found"), std::string::npos) << wrongCode.error().text();
}

TEST_F(ContentTest, DownloadsEveryFileByteForByte) {
  // Later chunks answer first, so the file completes out of order.
  // Long enough that a loaded machine still has every worker's request open at once.
  server.SetChunkDelay(milliseconds(150), milliseconds(600));
  auto c = client();
  for (const auto& file : server.fixture().files) {
    const auto& mapping = server.mapping(file.name);
    // The target is named by a hash because "data\\level.pak" holds a backslash and would not be a
    // plain file name here.
    const fs::path target = dir / std::to_string(std::hash<std::string>{}(file.name));
    auto temp = c.DownloadFile(server.fixture().depotId, server.fixture().key, mapping, target);
    ASSERT_TRUE(temp) << file.name << ": " << temp.error().text();
    // Complete, beside the target, and nothing under the final name until the caller commits.
    EXPECT_EQ(temp->path().parent_path(), dir);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(fs::file_size(temp->path()), file.content.size());
    // Only Commit moves the temporary file to the target; before this, fs::exists(target) is
    // checked to be false.
    ASSERT_TRUE(temp->Commit(target));
    EXPECT_EQ(readFile(target), file.content) << file.name;
  }
  // Peaks follow the default of 4 chunks in flight per file: 11 and 10 chunks reach 4, while
  // nomarker.bin has only 3 chunks to request.
  EXPECT_EQ(server.peakConcurrent("data\\level.pak"), 4);
  EXPECT_EQ(server.peakConcurrent("nomarker.bin"), 3);
  EXPECT_EQ(server.peakConcurrent("mixed.bin"), 4);
  EXPECT_EQ(server.headerViolations(), 0);
  // Connections are reused: far fewer connections than requests (15 of them here).
  std::set<int> ports;
  const auto requests = server.http().requests();
  // Each TCP connection has its own client port, so fewer than half as many ports as requests
  // shows connections carried several requests.
  for (const auto& r : requests) ports.insert(r.remotePort);
  EXPECT_LT(ports.size() * 2, requests.size());
}

// A download keeps many chunk requests open at once (about 80): when they all end together each
// connection stays for the next request instead of all but a few being closed and opened again,
// a TLS handshake each on both sides.
TEST_F(ContentTest, ManyRequestsAtOnceKeepTheirConnections) {
  // 40 threads each download readme.txt 6 times, giving 240 one-chunk requests over 6 rounds.
  constexpr int kThreads = 40;
  constexpr int kRounds = 6;
  const auto c = client();
  const std::string name = "readme.txt";
  const auto& mapping = server.mapping(name);
  // Each round's requests are all held open, then answered together; the next round is held again
  // before any of it starts.
  server.HoldFile(name);
  // The completion step runs once every thread has arrived and before any is released, so the next
  // round is held before its first request.
  std::barrier round(kThreads, [&]() noexcept { server.HoldFile(name); });
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          // Each thread has its own target name. The returned temporary file is dropped at once,
          // so nothing is ever committed.
          if (!c.DownloadFile(server.fixture().depotId, server.fixture().key, mapping, dir / std::to_string(t))) {
            ++failures;
          }
          round.arrive_and_wait();
        }
      });
    }
    for (int r = 1; r <= kRounds; ++r) {
      // Release only after all 40 of round r's requests reach the server, so that they are
      // answered together and their connections all come free at once.
      ASSERT_TRUE(kvtest::eventually([&] { return server.chunkRequests() >= r * kThreads; }));
      server.ReleaseFile(name);
    }
  }
  EXPECT_EQ(failures, 0);
  // Closing the surplus would open kThreads - 16 more every round.
  EXPECT_LT(server.http().handshakes(), kThreads + 24);
}

// A damaged manifest must not give a damaged file that counts as complete: chunks that overlap or
// reach past the size fail the file before anything is fetched. Ranges no chunk covers are zeros.
TEST_F(ContentTest, ChunksMustFitTheFile) {
  using Mapping = ContentManifestPayload::FileMapping;
  const auto& f = server.fixture();
  // The case list covers rejected mappings and accepted ones.
  const Mapping& whole = server.mapping("data\\level.pak");  // 10 chunks of 16 KiB and 123 bytes
  constexpr std::uint64_t k = 16 * 1024;
  struct Case {
    const char* name;
    std::function<void(Mapping&)> change;
    bool fits;
  };
  const Case cases[] = {
      {"as published", [](Mapping&) {}, true},
      {"one byte short", [](Mapping& m) { m.set_size(m.size() - 1); }, false},
      {"overlapping", [](Mapping& m) { m.mutable_chunks(1)->set_offset(k - 1); }, false},
      {"starting at the end", [](Mapping& m) { m.mutable_chunks(10)->set_offset(m.size()); }, false},
      {"offset near the top of the range",
       [](Mapping& m) { m.mutable_chunks(10)->set_offset(~std::uint64_t{0} - 50); }, false},
      {"length not stated", [](Mapping& m) { m.mutable_chunks(4)->clear_cb_original(); }, false},
      {"listed in another order",
       [](Mapping& m) { std::reverse(m.mutable_chunks()->begin(), m.mutable_chunks()->end()); }, true},
      {"a gap", [](Mapping& m) { m.mutable_chunks()->DeleteSubrange(3, 1); }, true},
  };
  for (const auto& c : cases) {
    Mapping mapping = whole;
    c.change(mapping);
    EXPECT_EQ(ChunksFit(mapping), c.fits) << c.name;
    // A rejected mapping must fail before any request, so the request count must not move.
    const std::size_t before = server.http().requestCount();
    auto temp = client().DownloadFile(f.depotId, f.key, mapping, dir / "target");
    if (!c.fits) {
      ASSERT_FALSE(temp) << c.name;
      EXPECT_EQ(temp.error().text(), "chunks do not fit the file's size") << c.name;
      EXPECT_EQ(server.http().requestCount(), before) << c.name;
      EXPECT_TRUE(entries().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(temp) << c.name << ": " << temp.error().text();
    std::string expected = f.files[2].content;
    // The bytes of the removed chunk 3 come out as zeros: the range 3k to 4k is replaced with k
    // zero bytes.
    if (std::string_view(c.name) == "a gap") expected.replace(3 * k, k, k, '\0');
    EXPECT_EQ(readFile(temp->path()), expected) << c.name;
  }
}

TEST_F(ContentTest, FailuresLeaveNothingBehind) {
  const auto& f = server.fixture();
  const auto& large = server.mapping("data\\level.pak");
  // A sound container, well encrypted, of other bytes of the chunk's length: only the manifest's
  // SHA-1 tells.
  auto other = f.files[2].content.substr(5 * 16 * 1024, 16 * 1024);
  other[100] ^= 0x20;
  auto damaged = server.encryptChunk(kvtest::encodeVZip(bytes(other)));
  // The handler replaces what the server serves for chunk 5 of level.pak for the rest of this
  // test.
  server.http().Handle(
      "GET", server.chunkPath(large.chunks(5)), [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(damaged.begin(), damaged.end()), "application/octet-stream");
      });
  server.http().Handle("GET", server.chunkPath(server.mapping("nomarker.bin").chunks(1)),
                       [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  auto wrongSize = server.mapping("readme.txt");
  // "one small chunk\n" decodes to 16 bytes. Stating 99 for both the chunk and the file lets
  // ChunksFit pass, so the failure comes from the decoded length check.
  wrongSize.mutable_chunks(0)->set_cb_original(99);
  wrongSize.set_size(99);  // so that the chunk fits

  struct Case {
    std::string name;
    ContentManifestPayload::FileMapping mapping;
    std::vector<std::uint8_t> key;
    std::string error;
  };
  // A key of 32 bytes of 1 must fail too. Its expected text is only "chunk ", as the exact error
  // is left to the decrypt path.
  const std::vector<Case> cases = {
      {"other bytes", large, f.key, "the decoded bytes do not have the manifest's sha-1"},
      {"wrong key", server.mapping("readme.txt"), std::vector<std::uint8_t>(32, 1), "chunk "},
      {"server error", server.mapping("nomarker.bin"), f.key, "500 Internal Server Error"},
      {"size differs from the manifest", wrongSize, f.key, "decoded 16 bytes, the manifest says 99"},
  };
  for (const auto& c : cases) {
    auto temp = client().DownloadFile(f.depotId, c.key, c.mapping, dir / "target");
    ASSERT_FALSE(temp) << c.name;
    EXPECT_NE(temp.error().text().find(c.error), std::string::npos) << c.name << ": " << temp.error().text();
    EXPECT_TRUE(entries().empty()) << c.name;
  }
}

// A damaged chunk of any container fails its file, and says why; nothing is left behind.
TEST_F(ContentTest, DamagedChunksOfEveryContainerFailTheFile) {
  const auto& f = server.fixture();
  const auto& mapping = server.mapping("mixed.bin");
  const std::string& content = f.files[4].content;
  constexpr std::size_t k = 16 * 1024;
  // The i-th 16 KiB slice of mixed.bin's content. The cases use chunks 0 to 7, which are all full
  // slices.
  auto plainOf = [&](int i) {
    const auto part = content.substr(static_cast<std::size_t>(i) * k, k);
    return bytes(part);
  };
  // Writes x as four little-endian bytes starting at `at`.
  auto putLE32 = [](std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) {
    for (int b = 0; b < 4; ++b) v[at + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(x >> (8 * b));
  };
  // The central directory record of a one-entry archive is the 47 bytes before the end record.
  auto centralAt = [](const std::vector<std::uint8_t>& zip) { return zip.size() - 22 - 47; };
  struct Case {
    std::string name;
    int chunk;  // of mixed.bin; its container is kMixed[chunk % 5]
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"vszip bad footer", 5, [](auto& v) { v.back() = 'x'; }, "vszip footer does not end in \"zsv\""},
      {"vszip second frame", 0,
       [](auto& v) {
         const std::vector<std::uint8_t> frame(v.begin() + kvtest::kVSZipFrameStart,
                                               v.end() - kvtest::kVSZipFooterBytes);
         v.insert(v.end() - kvtest::kVSZipFooterBytes, frame.begin(), frame.end());
       },
       "vszip holds more than one zstd frame"},
      {"vszip size lie", 5, [&](auto& v) { putLE32(v, v.size() - 7, k - 1); },
       "vszip footer says 16383 decoded bytes, the frame gave 16384"},
      {"vzip bad footer", 1, [](auto& v) { v.back() = 'x'; }, "Unknown Footer"},
      {"vzip size lie", 6, [&](auto& v) { putLE32(v, v.size() - 6, k + 1); },
       "vzip declares 16385 decoded bytes, more than 16384"},
      {"zip bad end record", 2, [](auto& v) { v[v.size() - 22] = 'Q'; }, "zip chunk has no end of central directory"},
      {"zip second entry", 3, [](auto& v) { v[v.size() - 12] = 2; }, "zip chunk holds 2 entries"},
      {"zip size lie", 7, [&](auto& v) { putLE32(v, centralAt(v) + 24, k - 1); },
       "zip chunk entry decodes to more than its stated size"},
      {"zip lzma size lie", 4, [&](auto& v) { putLE32(v, centralAt(v) + 24, k + 1); },
       "zip chunk declares 16385 decoded bytes, more than 16384"},
  };
  // The container comes from the chunk's index, matching how the fixture encoded mixed.bin.
  for (const auto& c : cases) {
    const auto kind = kMixed[static_cast<std::size_t>(c.chunk) % kMixed.size()];
    auto chunkBytes = kvtest::encodeChunk(plainOf(c.chunk), kind);
    c.damage(chunkBytes);
    auto serve = [&](const std::vector<std::uint8_t>& body) {
      // The body goes behind a shared_ptr captured by value, because the server keeps the handler
      // after serve returns and chunkBytes changes between cases.
      auto shared = std::make_shared<const std::string>(body.begin(), body.end());
      server.http().Handle("GET", server.chunkPath(mapping.chunks(c.chunk)),
                           [shared](const httplib::Request&, httplib::Response& res) {
                             res.set_content(*shared, "application/octet-stream");
                           });
    };
    serve(server.encryptChunk(chunkBytes));
    auto temp = client().DownloadFile(f.depotId, f.key, mapping, dir / "target");
    ASSERT_FALSE(temp) << c.name;
    EXPECT_NE(temp.error().text().find(c.error), std::string::npos) << c.name << ": " << temp.error().text();
    EXPECT_TRUE(entries().empty()) << c.name;
    // The sound chunk is served again, so each later case fails only from its own damage.
    serve(server.encryptChunk(kvtest::encodeChunk(plainOf(c.chunk), kind)));
  }
  // After every damaged case, the restored chunks give the whole file byte for byte.
  auto whole = client().DownloadFile(f.depotId, f.key, mapping, dir / "target");
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(readFile(whole->path()), content);
}

// Bytes already on disk stand in for a chunk only while they have its SHA-1: a local copy that
// changed since it was indexed, and a cut try's file whose record names a chunk damaged since.
TEST_F(ContentTest, ChunksOnDiskAreTakenOnlyWhileTheyHaveTheirSha1) {
  const auto& f = server.fixture();
  const auto& mapping = server.mapping("data\\level.pak");
  const std::string& content = f.files[2].content;
  constexpr std::size_t k = 16 * 1024;
  struct Case {
    const char* name;
    bool resume;  // else a local copy
    int damaged;  // the chunk whose bytes on disk changed
  } cases[] = {{"a local copy", false, 3}, {"a cut try's file", true, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string onDisk = content;
    // XOR 0x11 at byte 10 of the chosen chunk keeps the file size while breaking that chunk's
    // SHA-1.
    onDisk[static_cast<std::size_t>(c.damaged) * k + 10] ^= 0x11;
    const fs::path source = dir / (c.resume ? ".partial" : "local.pak");
    std::ofstream(source, std::ios::binary) << onDisk;
    // The callbacks run on chunk worker threads, hence the atomic count.
    std::atomic<int> taken{0};  // counted on the chunk workers
    FileDownloadControl control;
    if (c.resume) {
      control.partial = source;
      // The record claims every chunk was written, so each must be checked against its SHA-1
      // before it is kept.
      control.written = [](int) { return true; };
      control.chunkKept = [&](std::uint64_t) { ++taken; };
    } else {
      control.candidates = [&](const ContentManifestPayload::FileMapping::ChunkData& chunk) {
        // Every chunk is offered the same offset in the local copy, so each is a valid candidate
        // except the damaged one.
        return std::vector<ChunkCandidate>{{source, chunk.offset()}};
      };
      control.chunkReused = [&](std::uint64_t) { ++taken; };
    }
    const int before = server.chunkRequests();
    auto temp = client().DownloadFile(f.depotId, f.key, mapping, dir / "target", nullptr, &control);
    ASSERT_TRUE(temp) << temp.error().text();
    EXPECT_TRUE(readFile(temp->path()) == content) << "a changed chunk was taken";
    // Exactly one request, for the damaged chunk; the other 10 of level.pak's 11 chunks come from
    // disk.
    EXPECT_EQ(server.chunkRequests() - before, 1);
    EXPECT_EQ(taken, mapping.chunks_size() - 1);
  }
}

TEST_F(ContentTest, EmptyKeyFailsBeforeAnyRequest) {
  // An empty key must fail with no request and no temporary file, even for a file of a single
  // chunk.
  auto temp = client().DownloadFile(server.fixture().depotId, {}, server.mapping("readme.txt"), dir / "x");
  ASSERT_FALSE(temp);
  EXPECT_EQ(server.http().requestCount(), 0u);
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace vapormesh
