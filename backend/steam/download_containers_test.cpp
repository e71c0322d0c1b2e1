// Depots whose chunks come in every container Steam's content servers use, mixed within one file,
// through the whole downloader.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "steam/session.h"
#include "testing/cm/fake_cm.h"
#include "testing/content/content_jobs_script.h"
#include "testing/content/fake_content_server.h"
#include "testing/support/temp_name.h"
#include "testing/tls/test_pki.h"

namespace steam {
namespace {

namespace fs = std::filesystem;
using kvtest::Container;
using namespace std::chrono_literals;

// A missing file reads as an empty string, so a file the download never wrote fails the comparison
// with its expected bytes instead of stopping the test.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Compressible, so that every container really compresses.
std::string pattern(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1664525 + 1013904223;
    // About one byte in three (when the top byte of the state is a multiple of three) takes an
    // arbitrary value from bits 16 and up; the rest are one of the six letters 'a' to 'f'.
    c = static_cast<char>((seed >> 24) % 3 == 0 ? seed >> 16 : 'a' + (seed >> 20) % 6);
  }
  return out;
}

class DownloadContainersTest : public ::testing::Test {
 protected:
  DownloadContainersTest() {
    // The process id and the test's name keep concurrent runs apart, and the remove clears what an
    // earlier run left; dest itself is not made here, the download creates it.
    dir = fs::temp_directory_path() / ("kv-containers-" + std::to_string(::getpid()) + "-" +
                                       kvtest::testFileName());
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    dest = dir / "game" / "v1";

    fixture.depotId = 41;
    fixture.manifestId = 411;
    fixture.requestCode = 4111;
    // With 8192-byte chunks, mixed.dll's 11 * 8192 + 301 bytes make eleven whole spans and a
    // 301-byte tail.
    fixture.chunkSize = 8192;
    fixture.filenamesEncrypted = true;
    fixture.files = {
        {"bin\\mixed.dll", pattern(11 * 8192 + 301, 1), 1, false},
        {"zstd.pak", pattern(3 * 8192, 2), 1, false},
        {"old\\shared.txt", "a small file from an old shared depot\n", 1, false},
        // A period of two chunks of different containers, repeated.
        {"repeated.bin", pattern(2 * 8192, 3), 5, false},
    };
    // Per file, the containers its chunks come in; mixed.dll alone uses five different kinds
    // within one file.
    fixture.containers = {
        {"bin\\mixed.dll",
         {Container::kVZip, Container::kVSZip, Container::kZipDeflated, Container::kVSZip, Container::kZipStored,
          Container::kZipLzma}},
        {"zstd.pak", {Container::kVSZip}},
        {"old\\shared.txt", {Container::kZipDeflated}},
        {"repeated.bin", {Container::kVSZip, Container::kZipLzma}},
    };
  }
  ~DownloadContainersTest() override {
    // The session is destroyed before the folder that holds its data folder is removed.
    session.reset();
    fs::remove_all(dir);
  }

  void start() {
    // Both content and session stay null until this runs, so each test calls start() first.
    content = std::make_unique<kvtest::FakeContentServer>(fixture);
    kvtest::answerContentJobs(cm, content->fixtures());
    SessionSettings s;
    s.client.cmUrl = cm.url();
    s.client.extraCaFile = kvtest::testPki().caCertFile;
    // Every environment lookup answers nothing, so variables of the machine running the test
    // cannot change the client's settings.
    s.client.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    s.client.jobLimit = 3s;
    s.content.host = content->host();
    s.content.caFile = kvtest::testPki().caCertFile;
    s.credentials.dataDir = dir / "data";
    // A 5 ms wait between tries keeps the damaged-chunk test's repeated tries short.
    s.retryDelay = 5ms;
    session = NewClient(std::move(s));
    auto connected = session->steamClient().ConnectWebSocket();
    ASSERT_TRUE(connected) << connected.error().text();
  }

  std::string expected(const kvtest::FixtureFile& file) const {
    std::string out;
    // A file with repeat 5 is its content five times over: repeated.bin's 2 * 8192 bytes become
    // 81920.
    for (std::uint64_t r = 0; r < file.repeat; ++r) out += file.content;
    return out;
  }

  fs::path dir;
  fs::path dest;
  kvtest::ContentFixture fixture;
  kvtest::FakeCm cm;
  std::unique_ptr<kvtest::FakeContentServer> content;
  std::unique_ptr<Client> session;
};

TEST_F(DownloadContainersTest, MixedContainersDownloadByteForByte) {
  start();
  auto done = session->DownloadDepots(730, {41}, {411}, dest);
  ASSERT_TRUE(done) << done.error().text();
  for (const auto& file : fixture.files) {
    std::string path = file.name;
    // Manifest names separate folders with backslashes; on disk they are slash-separated paths
    // below dest.
    std::replace(path.begin(), path.end(), '\\', '/');
    EXPECT_EQ(readFile(dest / path), expected(file)) << file.name;
  }
}

// A damaged zstd chunk fails its file after the downloader's tries, and the file never shows.
TEST_F(DownloadContainersTest, DamagedZstdChunkFailsItsFile) {
  start();
  const auto& mapping = content->mapping("zstd.pak");
  // files[1] is zstd.pak; its chunk at index 1 covers bytes 8192 to 16383 of the plain content.
  const std::string& plain = fixture.files[1].content;
  auto damaged = kvtest::encodeVSZip(
      std::span(reinterpret_cast<const std::uint8_t*>(plain.data()) + 8192, std::size_t{8192}));
  // The bytes between the frame start and the footer are the container's one zstd frame; a copy of
  // them inserted before the footer gives a container with two frames.
  const std::vector<std::uint8_t> frame(damaged.begin() + kvtest::kVSZipFrameStart,
                                        damaged.end() - kvtest::kVSZipFooterBytes);
  damaged.insert(damaged.end() - kvtest::kVSZipFooterBytes, frame.begin(), frame.end());
  // The damaged container is sealed like a real chunk, so decryption passes and the failure can
  // only come from the container check the error text names.
  const auto sealed = content->encryptChunk(damaged);
  auto body = std::make_shared<const std::string>(sealed.begin(), sealed.end());
  // Every try of this chunk gets the same damaged body, so no retry can succeed.
  content->http().Handle("GET", content->chunkPath(mapping.chunks(1)),
                         [body](const httplib::Request&, httplib::Response& res) {
                           res.set_content(*body, "application/octet-stream");
                         });
  auto failed = session->DownloadDepots(730, {41}, {411}, dest);
  ASSERT_FALSE(failed);
  // rfind at position 0 only matches a prefix: the error text must start with the file's name.
  EXPECT_EQ(failed.error().text().rfind("failed download zstd.pak: ", 0), 0u) << failed.error().text();
  EXPECT_NE(failed.error().text().find("vszip holds more than one zstd frame"), std::string::npos)
      << failed.error().text();
  EXPECT_FALSE(fs::exists(dest / "zstd.pak"));
}

}  // namespace
}  // namespace steam
