// A 256 MiB file (far beyond the memory bound below) through the real path, in a process of its own so that
// its peak memory is its own.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "testing/content/fake_content_server.h"
#include "vapormesh/cdn.h"

namespace vapormesh {
namespace {

namespace fs = std::filesystem;

TEST(ContentBig, LargeFileInBoundedMemory) {
  constexpr std::size_t kPeriod = 1 << 20;
  constexpr std::uint64_t kRepeat = 256;
  std::string period(kPeriod, '\0');
  std::uint32_t x = 99;
  for (auto& c : period) {
    x = x * 1664525 + 1013904223;
    // A third of the bytes random, the rest from eight letters: compresses about like game data.
    c = static_cast<char>((x >> 24) % 3 == 0 ? x >> 16 : 'A' + (x >> 20) % 8);
  }
  kvtest::ContentFixture f;
  f.files = {{"big.bin", period, kRepeat, false}};
  kvtest::FakeContentServer server(f);

  const fs::path dir = fs::temp_directory_path() / ("kv-cdn-big-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ContentSettings s;
  s.host = server.host();
  s.caFile = kvtest::testPki().caCertFile;
  ContentClient client(s);

  const auto start = std::chrono::steady_clock::now();
  ChunkWorkspaces workspaces;
  auto temp = client.DownloadFile(f.depotId, f.key, server.mapping("big.bin"), dir / "big.bin", &workspaces);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(temp) << temp.error().text();
  ASSERT_EQ(fs::file_size(temp->path()), kPeriod * kRepeat);

  // Spot checks: the first, a middle and the last period.
  std::ifstream in(temp->path(), std::ios::binary);
  std::string got(kPeriod, '\0');
  for (std::uint64_t p : {std::uint64_t{0}, kRepeat / 2 + 3, kRepeat - 1}) {
    in.seekg(static_cast<std::streamoff>(p * kPeriod));
    in.read(got.data(), kPeriod);
    EXPECT_EQ(got, period) << "period " << p;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  std::printf("256 MiB file: %.1f s, %.0f MB/s, peak RSS %.1f MB, peak chunk requests %d\n", seconds,
              256.0 / seconds, peakMb, server.peakConcurrent("big.bin"));
  EXPECT_LT(peakMb, 100.0);
  EXPECT_LE(server.peakConcurrent("big.bin"), 4);
  // 256 chunks went through as many workspaces as were in flight at once, all handed back.
  EXPECT_GE(workspaces.idle(), 1u);
  EXPECT_LE(workspaces.idle(), 4u);
  temp = {};
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vapormesh
