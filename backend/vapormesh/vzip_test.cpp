#include "vapormesh/vzip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/content/fake_content_server.h"

namespace vapormesh {
namespace {

std::vector<std::uint8_t> sample(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 12345;
  for (auto& b : out) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>((x >> 16) % 7 == 0 ? x >> 24 : 'a' + (x >> 16) % 5);
  }
  return out;
}

void putLE32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(VZip, DecodesWhatTheRealEncoderWrote) {
  for (bool endMarker : {true, false}) {
    for (std::size_t n : {std::size_t{1}, std::size_t{1000}, std::size_t{300000}}) {
      auto plain = sample(n);
      auto decoded = decompressVZip(kvtest::encodeVZip(plain, endMarker));
      ASSERT_TRUE(decoded) << decoded.error().text() << " n=" << n << " marker=" << endMarker;
      EXPECT_EQ(*decoded, plain);
    }
  }
}

TEST(VZip, EmptyCompressedDataIsADecoderError) {
  // 22 bytes: header, 5 property bytes, no data, CRC 0, size 0, footer. The decoder gets a 17-byte
  // stream whose 4 trailing zeros are too few to start the range decoder.
  std::vector<std::uint8_t> v = {'V', 'Z', 'a', 0, 0, 0, 0, 0x5d, 0, 0,   0x10,
                                 0,   0,   0,   0, 0, 0, 0, 0,    0, 'z', 'v'};
  auto decoded = decompressVZip(v);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(), "lzma decoding failed: truncated data");
}

TEST(VZip, RefusesBadContainers) {
  const auto good = kvtest::encodeVZip(sample(5000));
  auto with = [&](auto change) {
    auto v = good;
    change(v);
    return v;
  };
  struct Case {
    std::string name;
    std::vector<std::uint8_t> data;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two bytes", {'V', 'Z'}, "vzip data too short"},
      {"version b", with([](auto& v) { v[2] = 'b'; }), "Version \"98b\" not supported"},
      {"footer", with([](auto& v) { v.back() = 'x'; }), "Unknown Footer \"30842\""},
      {"21 bytes",
       {'V', 'Z', 'a', 0, 0, 0, 0, 0x5d, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 'z', 'v'},
       "vzip data too short"},
      {"checksum", with([](auto& v) { v[v.size() - 10] ^= 1; }), "vzip checksum mismatch"},
      {"declared size over the cap", with([](auto& v) { putLE32(v, v.size() - 6, 17u << 20); }),
       "vzip declares 17825792 decoded bytes, more than the limit of 16777216"},
      {"declared size over the data", with([](auto& v) { putLE32(v, v.size() - 6, 6000); }),
       "lzma decoding failed: "},
      {"damaged data", with([](auto& v) {
         v[40] ^= 0xff;
         v[41] ^= 0x55;
         v[300] ^= 0x12;
       }),
       ""},
  };
  for (const auto& c : cases) {
    auto decoded = decompressVZip(c.data);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().text().substr(0, c.error.size()), c.error)
        << c.name << ": " << decoded.error().text();
  }
}

TEST(VZip, MemoryLimitApplies) {
  auto v = kvtest::encodeVZip(sample(300000));  // needs a dictionary of 512 KiB
  VZipLimits limits;
  limits.memoryLimit = 256 * 1024;
  auto decoded = decompressVZip(v, limits);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(), "lzma decoding failed: memory limit exceeded");
}

// The dictionary is sized by the decoded bytes, not by what the container asks for.
TEST(VZip, AHugeDeclaredDictionaryCostsOnlyTheDecodedSize) {
  const auto plain = sample(5000);
  auto v = kvtest::encodeVZip(plain);
  putLE32(v, 8, 0xfffffff0u);
  VZipLimits limits;
  limits.memoryLimit = 1 << 20;
  auto decoded = decompressVZip(v, limits);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, plain);
}

struct Collected {
  std::vector<std::uint8_t> bytes;
  std::size_t pieces = 0;
  std::size_t largestPiece = 0;
  std::size_t failAfter = SIZE_MAX;  // pieces

  VZipSink sink() {
    return VZipSink{this, [](void* c, std::span<const std::uint8_t> piece) -> Result<void> {
                      auto& self = *static_cast<Collected*>(c);
                      if (self.pieces == self.failAfter) return fail("disk full");
                      ++self.pieces;
                      self.largestPiece = std::max(self.largestPiece, piece.size());
                      self.bytes.insert(self.bytes.end(), piece.begin(), piece.end());
                      return {};
                    }};
  }
};

// One decoder for container after container, of growing and shrinking sizes and with failures in
// between, as a download worker uses it.
TEST(VZip, OneDecoderServesManyContainers) {
  VZipDecoder decoder;
  for (std::size_t n :
       {std::size_t{300000}, std::size_t{10}, std::size_t{65536}, std::size_t{1 << 20}, std::size_t{70000}}) {
    const auto plain = sample(n);
    const auto v = kvtest::encodeVZip(plain, n % 2 == 0);
    Collected out;
    auto decoded = decoder.Decode(v, out.sink());
    ASSERT_TRUE(decoded) << n << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, n);
    EXPECT_EQ(out.bytes, plain) << n;
    EXPECT_LE(out.largestPiece, VZipDecoder::kPieceBytes);

    auto damaged = v;
    damaged[damaged.size() - 10] ^= 1;
    Collected ignored;
    auto refused = decoder.Decode(damaged, ignored.sink());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "vzip checksum mismatch");
    // Without the CRC check the same bytes are accepted (the caller checks a digest of its own).
    Collected unchecked;
    EXPECT_TRUE(decoder.Decode(damaged, unchecked.sink(), /*checkCrc=*/false));
    EXPECT_EQ(unchecked.bytes, plain);
  }

  // The sink's error ends the decoding and comes back as it is.
  Collected full;
  full.failAfter = 2;
  auto stopped = decoder.Decode(kvtest::encodeVZip(sample(300000)), full.sink());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "disk full");
  EXPECT_EQ(full.bytes.size(), 2 * VZipDecoder::kPieceBytes);
}

}  // namespace
}  // namespace vapormesh
