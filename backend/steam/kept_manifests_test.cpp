#include "steam/kept_manifests.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "testing/support/patience.h"
#include "testing/support/temp_dir.h"

namespace steam {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Chunks of an odd size, so that most start off any block boundary.
constexpr std::size_t kChunk = (1 << 20) + 17;

std::string bytesFor(std::size_t size) {
  std::string data(size, '\0');
  unsigned x = 12345;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

// A version of one file of `chunks` chunks (and an empty file), with its manifest.
struct Version {
  kvtest::TempDir dir{"kept-manifests"};
  std::vector<KeptManifest> kept{1};
  std::string data;

  explicit Version(std::size_t chunks) {
    data = bytesFor(chunks * kChunk);
    std::ofstream(dir.path / "big.pak", std::ios::binary) << data;
    std::ofstream(dir.path / "empty.txt", std::ios::binary);
    auto* big = kept[0].payload.add_mappings();
    big->set_filename("big.pak");
    big->set_size(data.size());
    for (std::size_t i = 0; i < chunks; ++i) {
      auto* chunk = big->add_chunks();
      unsigned char digest[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(data.data() + i * kChunk), kChunk, digest);
      chunk->set_sha(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
      chunk->set_offset(i * kChunk);
      chunk->set_cb_original(kChunk);
    }
    auto* empty = kept[0].payload.add_mappings();
    empty->set_filename("empty.txt");
    empty->set_size(0);
  }
};

// The bytes of one large file are shared out among the threads: a progress report waits until a
// second thread reports too, which never comes when a single thread reads the whole file.
TEST(VerifyFiles, ALargeFileIsReadBySeveralThreadsAtOnce) {
  Version v(12);
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> reporters;
  const auto report = [&](const std::string& name, std::uint64_t, std::uint64_t) {
    if (name != "big.pak") return;
    std::unique_lock lock(mu);
    reporters.insert(std::this_thread::get_id());
    cv.notify_all();
    cv.wait_for(lock, kvtest::patient(10s), [&] { return reporters.size() > 1; });
  };
  auto checked = verifyFiles(v.dir.path, v.kept, report);
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(checked->checked, 2u);
  EXPECT_TRUE(checked->damaged.empty());
  EXPECT_GT(reporters.size(), 1u);
}

TEST(VerifyFiles, DamageAnywhereInALargeFileIsFound) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"first byte", [](std::string& d) { d[0] ^= 1; }},
      {"last byte of a chunk inside a run", [](std::string& d) { d[5 * kChunk - 1] ^= 1; }},
      {"last byte of the file", [](std::string& d) { d.back() ^= 1; }},
      {"cut short by a byte", [](std::string& d) { d.pop_back(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Version v(9);
    std::string damaged = v.data;
    c.damage(damaged);
    std::ofstream(v.dir.path / "big.pak", std::ios::binary | std::ios::trunc) << damaged;
    auto checked = verifyFiles(v.dir.path, v.kept, {});
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_EQ(checked->damaged, std::vector<std::string>{"big.pak"});
  }
}

}  // namespace
}  // namespace steam
