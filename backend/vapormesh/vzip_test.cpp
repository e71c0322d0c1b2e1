/*
 * Tests decompressVZip and ChunkDecoder against containers written by the kvtest encoders: VZip
 * (LZMA), VSZip (zstd) and one-entry zip archives that are stored, deflated or LZMA-packed. Plain
 * data comes from sample, is encoded, decoded and compared byte for byte. The refusal tests copy a
 * good container, change a few bytes or fields and check the start of the error text. Collected
 * stands in for the streaming sink, recording the pieces and failing partway when asked. Most
 * ChunkDecoder tests push every case through one decoder object, so a failed call must leave it
 * fit for the next.
 */
#include "vapormesh/vzip.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/content/fake_content_server.h"

namespace vapormesh {
namespace {

// Deterministic pseudo-random bytes from one 32-bit linear congruential step per byte, wrapping
// modulo 2^32 and seeded the same on every call, so equal n gives equal data. When the state's
// bits from 16 up are a multiple of 7, the byte is the state's top byte; otherwise it is one of
// 'a' to 'e'. The result compresses, but not to nothing.
std::vector<std::uint8_t> sample(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 12345;
  for (auto& b : out) {
    x = x * 1103515245 + 12345;
    b = static_cast<std::uint8_t>((x >> 16) % 7 == 0 ? x >> 24 : 'a' + (x >> 16) % 5);
  }
  return out;
}

// Writes value little-endian into v[at] to v[at + 3]; the caller must keep at + 4 within v, since
// nothing here grows the vector.
void putLE32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(VZip, DecodesWhatTheRealEncoderWrote) {
  // Both LZMA stream endings, with and without an end marker, at 1 byte, a short input and one
  // well past 64 KiB.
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
  // Each case starts from its own copy of the good container, so one change never leaks into
  // another case.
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
  // In the 22-byte layout above, the CRC-32 starts 10 bytes from the end and the decoded size 6
  // bytes from the end, and the checksum and size cases aim there. 21 bytes is one short of the
  // smallest container. 17 << 20 is 17825792, just over the 16777216 default cap. 6000 claims more
  // than the 5000 bytes really encoded, so the LZMA decoder runs dry. An empty expected text only
  // demands a failure, since flipped compressed bytes can fail in several ways.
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
         // Offsets 40 and up lie past the 12 bytes of header and properties, inside the compressed
         // stream.
         v[40] ^= 0xff;
         v[41] ^= 0x55;
         v[300] ^= 0x12;
       }),
       ""},
  };
  for (const auto& c : cases) {
    auto decoded = decompressVZip(c.data);
    ASSERT_FALSE(decoded) << c.name;
    // Only the start of the message is compared, so a case can pin the stable part and leave the
    // decoder's detail free.
    EXPECT_EQ(decoded.error().text().substr(0, c.error.size()), c.error)
        << c.name << ": " << decoded.error().text();
  }
}

TEST(VZip, MemoryLimitApplies) {
  auto v = kvtest::encodeVZip(sample(300000));  // needs a dictionary of 512 KiB
  VZipLimits limits;
  // 256 KiB is below the 512 KiB dictionary the 300000-byte input needs.
  limits.memoryLimit = 256 * 1024;
  auto decoded = decompressVZip(v, limits);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(), "lzma decoding failed: memory limit exceeded");
}

// The dictionary is sized by the decoded bytes, not by what the container asks for.
TEST(VZip, AHugeDeclaredDictionaryCostsOnlyTheDecodedSize) {
  const auto plain = sample(5000);
  auto v = kvtest::encodeVZip(plain);
  // Bytes 8 to 11 are the dictionary size within the 5 property bytes that start at offset 7. This
  // sets it near 4 GiB, yet the 1 MiB limit below must still pass, because the window is sized by
  // the 5000 decoded bytes.
  putLE32(v, 8, 0xfffffff0u);
  VZipLimits limits;
  limits.memoryLimit = 1 << 20;
  auto decoded = decompressVZip(v, limits);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, plain);
}

// Sink that appends each piece to bytes and counts the pieces and the largest one. With failAfter
// set, the call after that many pieces returns "disk full" before appending. So exactly failAfter
// pieces land; for example, failAfter 2 keeps two pieces.
struct Collected {
  std::vector<std::uint8_t> bytes;
  std::size_t pieces = 0;
  std::size_t largestPiece = 0;
  std::size_t failAfter = SIZE_MAX;  // pieces

  // The sink carries this as its context, so the Collected must outlive the Decode call that uses
  // it. The lambda captures nothing and reaches its state only through that pointer.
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
  // One decoder is reused across sizes that grow and shrink, with successful decodes and CRC
  // failures in between.
  ChunkDecoder decoder;
  for (std::size_t n :
       {std::size_t{300000}, std::size_t{10}, std::size_t{65536}, std::size_t{1 << 20}, std::size_t{70000}}) {
    const auto plain = sample(n);
    const auto v = kvtest::encodeVZip(plain, n % 2 == 0);
    Collected out;
    // The second argument is the expected decoded size. The result is the count of decoded bytes,
    // which reach the sink in pieces.
    auto decoded = decoder.Decode(v, n, out.sink());
    ASSERT_TRUE(decoded) << n << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, n);
    EXPECT_EQ(out.bytes, plain) << n;
    // Each piece handed to the sink is at most kPieceBytes, whatever the total.
    EXPECT_LE(out.largestPiece, ChunkDecoder::kPieceBytes);

    auto damaged = v;
    // Flips a bit of the footer's CRC-32, 10 bytes from the end, and leaves the compressed data
    // intact, so only the check can catch it.
    damaged[damaged.size() - 10] ^= 1;
    Collected ignored;
    auto refused = decoder.Decode(damaged, n, ignored.sink());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "vzip checksum mismatch");
    // Without the CRC check the same bytes are accepted (the caller checks a digest of its own).
    Collected unchecked;
    EXPECT_TRUE(decoder.Decode(damaged, n, unchecked.sink(), /*checkCrc=*/false));
    EXPECT_EQ(unchecked.bytes, plain);
  }

  // The sink's error ends the decoding and comes back as it is.
  Collected full;
  // The third sink call fails, so two full pieces arrive and decoding stops there with the sink's
  // own error.
  full.failAfter = 2;
  auto stopped = decoder.Decode(kvtest::encodeVZip(sample(300000)), 300000, full.sink());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "disk full");
  EXPECT_EQ(full.bytes.size(), 2 * ChunkDecoder::kPieceBytes);
}

using kvtest::Container;

struct Kind {
  const char* name;
  Container container;
  bool endMarker;
};
// Every container kind the tests cover, with LZMA's choice of end marker listed as separate kinds.
constexpr Kind kKinds[] = {
    {"vzip", Container::kVZip, true},
    {"vzip without end marker", Container::kVZip, false},
    {"vszip", Container::kVSZip, true},
    {"zip stored", Container::kZipStored, true},
    {"zip deflated", Container::kZipDeflated, true},
    {"zip lzma", Container::kZipLzma, true},
    {"zip lzma without end marker", Container::kZipLzma, false},
};

// Every container as the real encoders write it, through one decoder in turn (as a download worker
// meets them within one file), in pieces, with and without the checksums.
TEST(ChunkContainers, OneDecoderReadsEveryKind) {
  // kind refers into kKinds, which has static storage, so the reference stays valid for the whole
  // test.
  struct Encoded {
    const Kind& kind;
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> data;
  };
  std::vector<Encoded> encoded;
  // All kinds are encoded for each size first, so the decoder below meets kinds and sizes
  // interleaved.
  for (std::size_t n : {std::size_t{1}, std::size_t{5000}, std::size_t{300000}}) {
    const auto plain = sample(n);
    for (const Kind& kind : kKinds) encoded.push_back({kind, plain, kvtest::encodeChunk(plain, kind.container, kind.endMarker)});
  }
  ChunkDecoder decoder;
  // Round 0 checks CRCs and round 1 skips them; the data is undamaged, so both rounds must yield
  // the same bytes.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [kind, plain, v] : encoded) {
      const std::size_t n = plain.size();
      {
        // DeclaredSize reads the decoded size from the container without decoding it.
        EXPECT_EQ(ChunkDecoder::DeclaredSize(v), n) << kind.name;
        Collected out;
        auto decoded = decoder.Decode(v, n, out.sink(), /*checkCrc=*/round == 0);
        ASSERT_TRUE(decoded) << kind.name << " n=" << n << ": " << decoded.error().text();
        EXPECT_EQ(*decoded, n) << kind.name;
        EXPECT_EQ(out.bytes, plain) << kind.name << " n=" << n;
        EXPECT_LE(out.largestPiece, ChunkDecoder::kPieceBytes) << kind.name;
        // decompressVZip is checked to read every kind too, once per kind at 5000 bytes.
        if (n == 5000 && round == 0) {
          auto whole = decompressVZip(v);
          ASSERT_TRUE(whole) << kind.name << ": " << whole.error().text();
          EXPECT_EQ(*whole, plain) << kind.name;
        }
      }
    }
  }
}

// Reads a little-endian 32-bit value; at + 4 must lie within v.
std::uint32_t readLE32(const std::vector<std::uint8_t>& v, std::size_t at) {
  return std::uint32_t{v[at]} | std::uint32_t{v[at + 1]} << 8 | std::uint32_t{v[at + 2]} << 16 |
         std::uint32_t{v[at + 3]} << 24;
}

// A zstd frame as a streaming writer leaves it: no decoded size in its header.
std::vector<std::uint8_t> frameWithoutSize(const std::vector<std::uint8_t>& plain, int windowLog) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // contentSizeFlag 0 leaves the size out of the frame header, and windowLog fixes the window that
  // the header announces.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  // compressBound plus slack lets one output buffer hold the whole frame, so the end call can
  // finish in one go.
  std::vector<std::uint8_t> out(ZSTD_compressBound(plain.size()) + 64);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{plain.data(), plain.size(), 0};
  // Fed before it is ended, the writer cannot know the size and keeps the window asked for.
  ZSTD_compressStream2(cctx, &o, &i, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  // With ZSTD_e_end the return value is what remains to flush; 0, checked below, means the whole
  // frame sits in out.
  const std::size_t left = ZSTD_compressStream2(cctx, &o, &none, ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  EXPECT_EQ(left, 0u);
  out.resize(o.pos);
  return out;
}

// "VSZa", header bytes, the frame and a footer of the plain data's CRC-32, size and "zsv".
std::vector<std::uint8_t> vszip(std::vector<std::uint8_t> header, const std::vector<std::uint8_t>& frame,
                                std::vector<std::uint8_t> footer) {
  std::vector<std::uint8_t> v = {'V', 'S', 'Z', 'a'};
  v.insert(v.end(), header.begin(), header.end());
  v.insert(v.end(), frame.begin(), frame.end());
  v.insert(v.end(), footer.begin(), footer.end());
  return v;
}

// Where the central directory's record of the one entry starts.
std::size_t centralRecord(const std::vector<std::uint8_t>& zip) {
  // Scans backward for the central directory header signature 0x02014b50, starting at the last
  // position where a 4-byte read fits, so the zip must hold at least 4 bytes. Offset 0 is never
  // tested, so a result of 0 means no record was found.
  for (std::size_t at = zip.size() - 4; at > 0; --at) {
    if (readLE32(zip, at) == 0x02014b50) return at;
  }
  return 0;
}

std::vector<std::uint8_t> twoEntryZip(const std::vector<std::uint8_t>& plain) {
  zip_error_t error;
  zip_error_init(&error);
  // An empty in-memory source that libzip writes the archive into. zip_source_keep adds a
  // reference, so the source is still readable after zip_close.
  zip_source_t* archive = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_source_keep(archive);
  zip_t* zip = zip_open_from_source(archive, ZIP_TRUNCATE, &error);
  // Two entries, named "z" and "y", with the same contents; plain must stay alive until zip_close
  // writes them.
  for (const char* name : {"z", "y"}) zip_file_add(zip, name, zip_source_buffer(zip, plain.data(), plain.size(), 0), 0);
  zip_close(zip);
  std::vector<std::uint8_t> out;
  zip_source_open(archive);
  std::uint8_t buffer[8192];
  // Copies the finished archive out in 8 KiB reads until the source reports its end or an error.
  for (zip_int64_t n; (n = zip_source_read(archive, buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + n);
  zip_source_close(archive);
  zip_source_free(archive);
  zip_error_fini(&error);
  return out;
}

TEST(ChunkContainers, RefusesBadContainers) {
  const auto plain = sample(5000);
  // Splits a good VSZip into header (after the 4-byte magic), frame and footer, so vszip can
  // reassemble them in altered forms.
  const auto good = kvtest::encodeVSZip(plain);
  const std::vector<std::uint8_t> frame(good.begin() + kvtest::kVSZipFrameStart,
                                        good.end() - kvtest::kVSZipFooterBytes);
  const std::vector<std::uint8_t> header(good.begin() + 4, good.begin() + kvtest::kVSZipFrameStart);
  const std::vector<std::uint8_t> footer(good.end() - kvtest::kVSZipFooterBytes, good.end());
  auto changed = [](std::vector<std::uint8_t> v, auto change) {
    change(v);
    return v;
  };
  // Builds a VSZip whose footer holds the given CRC and size, little-endian, followed by "zsv".
  auto withFooter = [&](std::uint32_t crc, std::uint32_t size) {
    std::vector<std::uint8_t> f;
    for (std::uint32_t x : {crc, size}) {
      for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    }
    f.insert(f.end(), {'z', 's', 'v'});
    return vszip(header, frame, f);
  };
  // The true CRC-32, from the footer's first four bytes.
  const std::uint32_t crc = readLE32(footer, 0);
  auto secondFrame = frame;
  secondFrame.insert(secondFrame.end(), frame.begin(), frame.end());
  auto skippable = frame;
  // Appends an empty zstd skippable frame after the real one: its magic, little-endian, and a zero
  // length.
  skippable.insert(skippable.end(), {0x50, 0x2a, 0x4d, 0x18, 0, 0, 0, 0});
  auto truncated = frame;
  // Half a frame, which the zstd decoder cannot finish.
  truncated.resize(frame.size() / 2);

  const auto stored = kvtest::encodeZipChunk(plain, Container::kZipStored);
  const auto deflated = kvtest::encodeZipChunk(plain, Container::kZipDeflated);
  const auto lzma = kvtest::encodeZipChunk(plain, Container::kZipLzma);
  // Returns a change that writes a little-endian value of the given byte width at offset field of
  // the central directory record. In the zip format, offset 8 holds the flags (bit 0 marks
  // encryption), 10 the method, 16 the CRC-32 and 24 the uncompressed size.
  auto setCentral = [](std::size_t field, std::uint32_t value, int bytes) {
    return [=](std::vector<std::uint8_t>& v) {
      const std::size_t at = centralRecord(v) + field;
      for (int i = 0; i < bytes; ++i) v[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
  };

  struct Case {
    std::string name;
    std::vector<std::uint8_t> data;
    std::string error;
    std::size_t size = 5000;  // what the manifest says
  };
  // A 13-byte header misses the frame, while the next test accepts 0 and 12 bytes. A sizeless
  // frame with windowLog 12 must be stopped once it passes the manifest's 4000 bytes. windowLog 20
  // is refused outright, though 13 is accepted later. The lzma header case writes past the 30-byte
  // local header, a one-byte name and 2 version bytes, onto the properties' size field. Popping
  // one byte cuts into the 22-byte end-of-central-directory record, and 6 bytes from the end is
  // the low byte of its directory offset.
  const std::vector<Case> cases = {
      {"unknown container", changed(good, [](auto& v) { v.assign({0x0b, 0xad, 0xf0, 0x0d, 1, 2, 3}); }),
       "unknown chunk container 0badf00d"},
      {"one unknown byte", {'X'}, "unknown chunk container 58"},
      {"vzip of more bytes than the manifest's", kvtest::encodeVZip(plain),
       "vzip declares 5000 decoded bytes, more than 4999", 4999},
      // zstd
      {"vszip footer", changed(good, [](auto& v) { v.back() = 'x'; }), "vszip footer does not end in \"zsv\""},
      {"vszip frame too far in", vszip(std::vector<std::uint8_t>(13, 0), frame, footer),
       "vszip has no zstd frame at its start"},
      {"vszip second frame", vszip(header, secondFrame, footer), "vszip holds more than one zstd frame"},
      {"vszip skippable frame after it", vszip(header, skippable, footer), "vszip holds more than one zstd frame"},
      {"vszip truncated frame", vszip(header, truncated, footer), "vszip frame: "},
      {"vszip footer checksum", withFooter(crc ^ 1, 5000), "vszip checksum mismatch"},
      {"vszip footer size", withFooter(crc, 4999), "vszip footer says 4999 decoded bytes, the frame gave 5000"},
      {"vszip frame of more bytes than the manifest's", good, "vszip declares 5000 decoded bytes, more than 4000",
       4000},
      {"vszip frame without its size that decodes to more",
       vszip(header, frameWithoutSize(plain, 12), {'z', 's', 'v'}), "vszip decodes to more than 4000 bytes", 4000},
      {"vszip window beyond the decoded size", vszip(header, frameWithoutSize(plain, 20), {'z', 's', 'v'}),
       "zstd decoding failed: Frame requires too much memory for decoding"},
      // The frame carries no checksum of its own: the footer's, or the decoder, tells.
      {"vszip damaged frame", changed(good, [](auto& v) { v[v.size() / 2] ^= 0x5a; }), ""},
      // zip
      {"zip of two entries", twoEntryZip(plain), "zip chunk holds 2 entries"},
      {"zip unknown method", changed(stored, setCentral(10, 99, 2)), "zip chunk entry uses compression method 99"},
      {"zip encrypted", changed(deflated, setCentral(8, 1, 2)), "zip chunk entry is encrypted"},
      {"zip checksum", changed(deflated, setCentral(16, 0x12345678, 4)), "zip chunk checksum mismatch"},
      {"zip stored size lie", changed(stored, setCentral(24, 4999, 4)),
       "zip chunk stored entry does not have its stated size"},
      {"zip deflated size lie", changed(deflated, setCentral(24, 4999, 4)),
       "zip chunk entry decodes to more than its stated size"},
      {"zip entry of more bytes than the manifest's", deflated, "zip chunk declares 5000 decoded bytes, more than 10",
       10},
      {"zip lzma header", changed(lzma, [&](auto& v) { v[30 + 1 + 2] = 6; }), "zip chunk lzma header is damaged"},
      {"zip cut short", changed(deflated, [](auto& v) { v.pop_back(); }), "zip chunk has no end of central directory"},
      {"zip directory past the end", changed(deflated, [](auto& v) { v[v.size() - 6] ^= 0x40; }),
       "zip chunk directory is damaged"},
  };
  ChunkDecoder decoder;
  for (const auto& c : cases) {
    Collected out;
    auto decoded = decoder.Decode(c.data, c.size, out.sink());
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().text().substr(0, c.error.size()), c.error) << c.name << ": " << decoded.error().text();
    // Even a refused container never sends the sink more than the manifest's size.
    EXPECT_LE(out.bytes.size(), c.size) << c.name;
  }
  // Between the failures the decoder is still sound.
  Collected out;
  ASSERT_TRUE(decoder.Decode(good, 5000, out.sink()));
  EXPECT_EQ(out.bytes, plain);
}

// What is not Steam's own form is still read: the frame right after the magic or further in, a
// footer of the mark alone (nothing to check there), a frame that states no size.
TEST(ChunkContainers, AcceptsOtherVSZipLayouts) {
  const auto plain = sample(5000);
  const auto good = kvtest::encodeVSZip(plain);
  const std::vector<std::uint8_t> frame(good.begin() + kvtest::kVSZipFrameStart,
                                        good.end() - kvtest::kVSZipFooterBytes);
  const std::vector<std::uint8_t> footer(good.end() - kvtest::kVSZipFooterBytes, good.end());
  // The frame right after the magic, after 12 filler bytes, with a footer of the mark alone, and a
  // sizeless frame with windowLog 13 behind a full footer.
  const std::vector<std::vector<std::uint8_t>> layouts = {
      vszip({}, frame, footer),
      vszip(std::vector<std::uint8_t>(12, 7), frame, footer),
      vszip({1, 2, 3, 4}, frame, {'z', 's', 'v'}),
      vszip({1, 2, 3, 4}, frameWithoutSize(plain, 13), footer),
  };
  ChunkDecoder decoder;
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    Collected out;
    auto decoded = decoder.Decode(layouts[i], 5000, out.sink());
    ASSERT_TRUE(decoded) << i << ": " << decoded.error().text();
    EXPECT_EQ(out.bytes, plain) << i;
    // The size comes from the frame's header, else from the footer.
    auto whole = decompressVZip(layouts[i]);
    ASSERT_TRUE(whole) << i << ": " << whole.error().text();
    EXPECT_EQ(*whole, plain) << i;
  }
}

}  // namespace
}  // namespace vapormesh
