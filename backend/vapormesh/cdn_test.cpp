#include "vapormesh/cdn.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "testing/content/fake_content_server.h"
#include "testing/support/temp_name.h"

namespace vapormesh {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1664525 + 1013904223;
    c = static_cast<char>((seed >> 24) % 3 == 0 ? seed >> 16 : 'A' + (seed >> 20) % 8);
  }
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

kvtest::ContentFixture fixture() {
  kvtest::ContentFixture f;
  f.chunkSize = 16 * 1024;
  f.files = {
      {"empty.txt", "", 1, false},
      {"readme.txt", "one small chunk\n", 1, false},
      {"data\\level.pak", pattern(10 * 16 * 1024 + 123, 1), 1, false},  // 11 chunks
      {"nomarker.bin", pattern(40000, 2), 1, true},
  };
  return f;
}

class ContentTest : public ::testing::Test {
 protected:
  ContentTest() : server(fixture()) {
    dir = fs::temp_directory_path() / ("kv-cdn-" + std::to_string(::getpid()) + "-" +
                                       kvtest::testFileName());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~ContentTest() override { fs::remove_all(dir); }

  ContentClient client() const {
    ContentSettings s;
    s.host = server.host();
    s.caFile = kvtest::testPki().caCertFile;
    return ContentClient(s);
  }
  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }

  kvtest::FakeContentServer server;
  fs::path dir;
};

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
  auto manifest = client().GetManifestWithCode(f.depotId, f.manifestId, f.requestCode);
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->Payload.SerializeAsString(), server.payload().SerializeAsString());
  EXPECT_EQ(manifest->Meta.depot_id(), f.depotId);
  EXPECT_EQ(manifest->Meta.gid_manifest(), f.manifestId);
  EXPECT_EQ(server.headerViolations(), 0);

  auto wrongCode = client().GetManifestWithCode(f.depotId, f.manifestId, f.requestCode + 1);
  ASSERT_FALSE(wrongCode);
  EXPECT_NE(wrongCode.error().text().find("404 Not Found"), std::string::npos) << wrongCode.error().text();
}

TEST_F(ContentTest, DownloadsEveryFileByteForByte) {
  // Later chunks answer first, so the file completes out of order.
  server.SetChunkDelay(milliseconds(15), milliseconds(120));
  auto c = client();
  for (const auto& file : server.fixture().files) {
    const auto& mapping = server.mapping(file.name);
    const fs::path target = dir / std::to_string(std::hash<std::string>{}(file.name));
    auto temp = c.DownloadFile(server.fixture().depotId, server.fixture().key, mapping, target);
    ASSERT_TRUE(temp) << file.name << ": " << temp.error().text();
    // Complete, beside the target, and nothing under the final name until the caller commits.
    EXPECT_EQ(temp->path().parent_path(), dir);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(fs::file_size(temp->path()), file.content.size());
    ASSERT_TRUE(temp->Commit(target));
    EXPECT_EQ(readFile(target), file.content) << file.name;
  }
  EXPECT_EQ(server.peakConcurrent("data\\level.pak"), 4);
  EXPECT_EQ(server.peakConcurrent("nomarker.bin"), 3);
  EXPECT_EQ(server.headerViolations(), 0);
  // Connections are reused: far fewer connections than requests (15 of them here).
  std::set<int> ports;
  const auto requests = server.http().requests();
  for (const auto& r : requests) ports.insert(r.remotePort);
  EXPECT_LT(ports.size() * 2, requests.size());
}

TEST_F(ContentTest, ChunkPastTheEndIsCutAndOffsetPastTheEndFails) {
  auto mapping = server.mapping("data\\level.pak");
  mapping.set_size(16 * 1024 + 100);  // the second chunk runs past the end
  mapping.mutable_chunks()->DeleteSubrange(2, mapping.chunks_size() - 2);
  auto temp = client().DownloadFile(server.fixture().depotId, server.fixture().key, mapping, dir / "cut");
  ASSERT_TRUE(temp) << temp.error().text();
  EXPECT_EQ(readFile(temp->path()), server.fixture().files[2].content.substr(0, 16 * 1024 + 100));

  mapping.set_size(100);
  auto past = client().DownloadFile(server.fixture().depotId, server.fixture().key, mapping, dir / "past");
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().text().find("offset 16384 is beyond the file's size 100"), std::string::npos)
      << past.error().text();
}

TEST_F(ContentTest, FailuresLeaveNothingBehind) {
  const auto& f = server.fixture();
  const auto& large = server.mapping("data\\level.pak");
  // A container whose stored CRC does not match its data, well encrypted.
  auto vzip = kvtest::encodeVZip(bytes(f.files[2].content.substr(5 * 16 * 1024, 16 * 1024)));
  vzip[vzip.size() - 10] ^= 0x01;
  auto damaged = server.encryptChunk(vzip);
  server.http().Handle(
      "GET", server.chunkPath(large.chunks(5)), [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(damaged.begin(), damaged.end()), "application/octet-stream");
      });
  server.http().Handle("GET", server.chunkPath(server.mapping("nomarker.bin").chunks(1)),
                       [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  auto wrongSize = server.mapping("readme.txt");
  wrongSize.mutable_chunks(0)->set_cb_original(99);

  struct Case {
    std::string name;
    ContentManifestPayload::FileMapping mapping;
    std::vector<std::uint8_t> key;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"damaged chunk", large, f.key, "vzip checksum mismatch"},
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

TEST_F(ContentTest, EmptyKeyFailsBeforeAnyRequest) {
  auto temp = client().DownloadFile(server.fixture().depotId, {}, server.mapping("readme.txt"), dir / "x");
  ASSERT_FALSE(temp);
  EXPECT_EQ(server.http().requestCount(), 0u);
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace vapormesh
