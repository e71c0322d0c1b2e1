/*
 * Decodes chunk containers into a caller's sink in pieces. Decode picks the container by its first
 * bytes and hands it to decodeVZip, decodeVSZip or decodeZip, each of which bounds a stated size
 * by limits_ and by the caller's expected size before decoding, feeds each decoded piece through a
 * CRC-32 when asked, and compares what the container states at the end. The State created on first
 * use keeps the liblzma, zstd and zlib streams and the piece buffer across chunks, and the
 * decoders allocate through prefaultedAlloc. DeclaredSize reads the same headers without decoding,
 * and decompressVZip pairs it with a fresh decoder to fill a vector.
 */
#include "vapormesh/vzip.h"

#include <lzma.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced: our allocator maps the window's pages
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/memory.h"

namespace vapormesh {

namespace {

std::uint16_t readLE16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// Each byte is widened to 32 bits before its shift, so a top byte of 0x80 or more lands in bit 31
// without passing through a signed int.
std::uint32_t readLE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Least significant byte first, the inverse of readLE32: 0x00020000 is written as 00 00 02 00.
void putLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool startsWith(std::span<const std::uint8_t> data, std::string_view prefix) {
  return data.size() >= prefix.size() && std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

const char* lzmaText(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return "memory limit exceeded";
    case LZMA_FORMAT_ERROR:
      return "unrecognised stream format";
    case LZMA_OPTIONS_ERROR:
      return "unsupported compression options";
    case LZMA_DATA_ERROR:
      return "corrupt data";
    case LZMA_BUF_ERROR:
      return "truncated data";
    default:
      return "internal error";
  }
}

// The decoders' own allocations, their windows among them, with their pages mapped up front: a
// window is sized to the chunks it decodes, which write it through.
void* prefaultedAlloc(std::size_t size) {
  void* block = std::malloc(size);
  base::prefaultForWriting(block, size);
  return block;
}
void* lzmaAlloc(void*, std::size_t count, std::size_t size) {
  // Refuses a product that would wrap around size_t, so liblzma never gets a block smaller than it
  // asked for: count SIZE_MAX / 2 + 1 with size 2 returns null.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return prefaultedAlloc(count * size);
}
void lzmaFree(void*, void* block) { std::free(block); }
const lzma_allocator kLzmaAllocator{lzmaAlloc, lzmaFree, nullptr};

void* zstdAlloc(void*, std::size_t size) { return prefaultedAlloc(size); }
void zstdFree(void*, void* block) { std::free(block); }

// Bytes a zstd container may carry after its frame. The footers served are about a dozen bytes;
// this many is no footer.
constexpr std::size_t kMaxVSZipTrailer = 64;
// The frame starts within this many bytes after "VSZa".
constexpr std::size_t kVSZipHeaderSearch = 16;

// Spans into the caller's data, which must outlive them, as splitVSZip cuts one VSZip container.
struct VSZipParts {
  std::span<const std::uint8_t> frame;
  std::span<const std::uint8_t> footer;  // everything after the frame, "zsv" included
  // When the footer is the CRC-32 and the size of the decoded data before "zsv".
  std::optional<std::uint32_t> crc;
  std::optional<std::uint32_t> size;
};

// Scans for the zstd magic after the four-byte "VSZa", lets zstd measure the frame within the
// bytes before "zsv", and keeps the rest as the footer; a second or skippable frame right after
// the first, or a footer over kMaxVSZipTrailer bytes, fails.
Result<VSZipParts> splitVSZip(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  if (n < 4 + 4 + 3) return fail("vszip data too short");
  if (data[n - 3] != 'z' || data[n - 2] != 's' || data[n - 1] != 'v') {
    return fail("vszip footer does not end in \"zsv\"");
  }
  std::size_t at = 4;
  // The last offset a frame magic may start at: 16 for long data, and n - 7 = 4 for the 11-byte
  // minimum, so there only the offset right after the tag is tried; the four bytes read there end
  // just before "zsv".
  const std::size_t lastStart = std::min<std::size_t>(4 + kVSZipHeaderSearch - 4, n - 3 - 4);
  while (at <= lastStart && readLE32(data.data() + at) != ZSTD_MAGICNUMBER) ++at;
  if (at > lastStart) return fail("vszip has no zstd frame at its start");
  const std::span<const std::uint8_t> rest = data.subspan(at, n - 3 - at);
  const std::size_t frameBytes = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
  if (ZSTD_isError(frameBytes)) return failf("vszip frame: {}", ZSTD_getErrorName(frameBytes));
  VSZipParts parts;
  parts.frame = rest.first(frameBytes);
  parts.footer = data.subspan(at + frameBytes);
  // rest excludes the three mark bytes, so the footer holds at least them and this subtraction
  // cannot wrap.
  const std::span<const std::uint8_t> beforeMark = parts.footer.first(parts.footer.size() - 3);
  if (beforeMark.size() >= 4) {
    const std::uint32_t magic = readLE32(beforeMark.data());
    if (magic == ZSTD_MAGICNUMBER || (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START) {
      return fail("vszip holds more than one zstd frame");
    }
  }
  if (parts.footer.size() > kMaxVSZipTrailer) {
    return failf("vszip has {} bytes after its frame", parts.footer.size());
  }
  // Only a footer of exactly eight bytes before "zsv" is read as CRC-32 and size; any other length
  // leaves both unset, and nothing is compared against them.
  if (beforeMark.size() == 8) {
    parts.crc = readLE32(beforeMark.data());
    parts.size = readLE32(beforeMark.data() + 4);
  }
  return parts;
}

// The one entry of a ZIP archive, as its central directory describes it.
struct ZipEntry {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
  std::span<const std::uint8_t> compressed;
};

constexpr std::uint32_t kZipLocalMagic = 0x04034b50;
constexpr std::uint32_t kZipCentralMagic = 0x02014b50;
constexpr std::uint32_t kZipEndMagic = 0x06054b50;
constexpr std::uint16_t kZipStored = 0, kZipDeflated = 8, kZipLzma = 14;

// Follows the end record to the single central directory entry and then to that entry's local
// header, checking before each read that the structure it reads fits in front of the next one.
Result<ZipEntry> findZipEntry(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  constexpr std::size_t kEndBytes = 22, kCentralBytes = 46, kLocalBytes = 30;
  // 98 bytes is the smallest local header, central entry and end record together, with no name,
  // extra field, comment or data.
  if (n < kLocalBytes + kCentralBytes + kEndBytes) return fail("zip chunk too short");
  // The end record is the last 22 bytes but for its comment, whose length it states.
  std::size_t end = n - kEndBytes;
  const std::size_t lowest = n - kEndBytes - std::min<std::size_t>(n - kEndBytes, 0xffff);
  // A candidate counts only when its comment length reaches exactly the end of the data: in a
  // 100-byte archive without a comment, the record at 78 states 0, and 100 - 22 - 78 = 0.
  while (!(readLE32(data.data() + end) == kZipEndMagic && readLE16(data.data() + end + 20) == n - kEndBytes - end)) {
    if (end == lowest) return fail("zip chunk has no end of central directory");
    --end;
  }
  const std::uint8_t* e = data.data() + end;
  const std::uint16_t entriesHere = readLE16(e + 8), entries = readLE16(e + 10);
  const std::uint32_t directory = readLE32(e + 16);
  if (entries == 0xffff || directory == 0xffffffff) return fail("zip chunk: zip64 is not supported");
  if (entries != 1 || entriesHere != 1) return failf("zip chunk holds {} entries", entries);
  // The directory entry must start at or before the end record with room for its 46 fixed bytes,
  // which keeps every read through c in bounds.
  if (directory > end || end - directory < kCentralBytes) return fail("zip chunk directory is damaged");
  const std::uint8_t* c = data.data() + directory;
  if (readLE32(c) != kZipCentralMagic) return fail("zip chunk directory is damaged");
  ZipEntry entry;
  entry.flags = readLE16(c + 8);
  entry.method = readLE16(c + 10);
  entry.crc = readLE32(c + 16);
  const std::uint32_t compressedBytes = readLE32(c + 20);
  entry.size = readLE32(c + 24);
  const std::uint32_t local = readLE32(c + 42);
  if (compressedBytes == 0xffffffff || entry.size == 0xffffffff || local == 0xffffffff) {
    return fail("zip chunk: zip64 is not supported");
  }
  if (local > directory || directory - local < kLocalBytes) return fail("zip chunk entry is damaged");
  const std::uint8_t* l = data.data() + local;
  if (readLE32(l) != kZipLocalMagic) return fail("zip chunk entry is damaged");
  // The data follows the 30 fixed bytes, the file name and the extra field: a local header at 100
  // with a 9-byte name and no extra field puts it at 139.
  const std::size_t start = std::size_t{local} + kLocalBytes + readLE16(l + 26) + readLE16(l + 28);
  if (start > directory || directory - start < compressedBytes) return fail("zip chunk entry is damaged");
  if ((entry.flags & 1) != 0) return fail("zip chunk entry is encrypted");
  entry.compressed = data.subspan(start, compressedBytes);
  return entry;
}

}  // namespace

// What the decoders keep between chunks: each library's stream, the LZMA dictionary size in use,
// and the buffer every decoded piece passes through, stored ZIP data excepted.
struct ChunkDecoder::State {
  lzma_stream lzma = [] {
    lzma_stream s = LZMA_STREAM_INIT;
    s.allocator = &kLzmaAllocator;
    return s;
  }();
  std::uint32_t dictBytes = 0;  // the largest LZMA dictionary this decoder has needed
  ZSTD_DCtx* zstd = nullptr;
  z_stream zlib{};
  bool zlibReady = false;
  // A sink that keeps the bytes of a piece must copy them before returning, since the next piece
  // overwrites this buffer.
  std::uint8_t piece[kPieceBytes];
  ~State() {
    lzma_end(&lzma);
    ZSTD_freeDCtx(zstd);
    if (zlibReady) inflateEnd(&zlib);
  }
};

ChunkDecoder::ChunkDecoder(VZipLimits limits) : limits_(limits) {}

// Defined here, where State is a complete type, because the unique_ptr's deleter needs it.
ChunkDecoder::~ChunkDecoder() = default;

// Creates State once and returns the same one afterwards; a decoder that only sees stored ZIP
// entries never allocates it.
ChunkDecoder::State& ChunkDecoder::state() {
  if (!state_) state_.reset(new State);  // not value-initialised: the piece buffer is not zero-filled
  return *state_;
}

Result<std::size_t> ChunkDecoder::Decode(std::span<const std::uint8_t> data, std::size_t decodedSize,
                                         VZipSink sink, bool checkCrc) {
  if (startsWith(data, "VSZa")) return decodeVSZip(data, decodedSize, sink, checkCrc);
  if (startsWith(data, "PK\x03\x04")) return decodeZip(data, decodedSize, sink, checkCrc);
  if (startsWith(data, "VZ")) return decodeVZip(data, decodedSize, sink, checkCrc);
  // An unknown container's error shows up to its first four bytes in lowercase hex: the bytes 0xAB
  // 0x01 give "ab01".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string first;
  for (std::size_t i = 0; i < std::min<std::size_t>(4, data.size()); ++i) {
    first.push_back(kDigits[data[i] >> 4]);
    first.push_back(kDigits[data[i] & 15]);
  }
  return failf("unknown chunk container {}", first);
}

std::optional<std::size_t> ChunkDecoder::DeclaredSize(std::span<const std::uint8_t> data) {
  if (startsWith(data, "VSZa")) {
    auto parts = splitVSZip(data);
    if (!parts) return std::nullopt;
    const unsigned long long content = ZSTD_getFrameContentSize(parts->frame.data(), parts->frame.size());
    if (content == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    // A frame that does not state its size falls back to the footer's size, which is present only
    // when the footer has the eight-byte form.
    if (content == ZSTD_CONTENTSIZE_UNKNOWN) return parts->size;
    return static_cast<std::size_t>(content);
  }
  if (startsWith(data, "PK\x03\x04")) {
    auto entry = findZipEntry(data);
    if (!entry) return std::nullopt;
    return entry->size;
  }
  if (startsWith(data, "VZ") && data.size() >= 22) return readLE32(data.data() + data.size() - 6);
  return std::nullopt;
}

Result<std::size_t> ChunkDecoder::decodeLzma(const std::uint8_t properties[5],
                                             std::span<const std::uint8_t> compressed, std::uint32_t size,
                                             VZipSink sink, bool checkCrc, std::uint32_t& crc) {
  // The LZMA-alone header: the 5 property bytes and the decoded size as 64 bits. The compressed data
  // follows it directly from the container, so nothing of the input is copied. No match can reach
  // further back than the bytes decoded so far, so a dictionary of the decoded size serves any
  // stream, and a larger one does too: the decoder keeps the largest it has needed, since liblzma
  // allocates (and the kernel zero-fills) a new one whenever the size changes.
  State& st = state();
  std::uint8_t header[13];
  std::memcpy(header, properties, 5);
  const std::uint32_t declaredDict = readLE32(header + 1);
  const std::uint32_t needed = std::bit_ceil(std::max<std::uint32_t>(size, 4096));
  // Worked through: a chunk of 100000 bytes needs bit_ceil(100000) = 131072; with 8 MiB declared
  // and 65536 kept from before, the header gets 131072. A later chunk of 5000 bytes needs 8192, so
  // 131072 stays and liblzma can keep its dictionary.
  st.dictBytes = std::max(st.dictBytes, std::min(declaredDict, needed));
  putLE32(header + 1, st.dictBytes);
  // Bytes 5 to 12 carry the decoded size as 64 bits little-endian; only the low four can be
  // nonzero, as size has 32 bits.
  for (int i = 0; i < 8; ++i) header[5 + i] = i < 4 ? static_cast<std::uint8_t>(size >> (8 * i)) : 0;
  // Fed after the compressed data as a third part; the parts loop stops as soon as lzma_code
  // leaves LZMA_OK, so bytes past the stream's end stay unread.
  static constexpr std::uint8_t kTrailer[4] = {0, 0, 0, 0};

  lzma_stream& s = st.lzma;
  // On a stream that already holds an alone decoder this re-initialises it in place: its
  // allocations (the dictionary among them, when its size is unchanged) are kept.
  lzma_ret ret = lzma_alone_decoder(&s, limits_.memoryLimit);
  if (ret != LZMA_OK) return failf("lzma decoder: {}", lzmaText(ret));

  std::uint32_t sum = 0;
  std::size_t decoded = 0;
  std::uint8_t* const piece = st.piece;
  s.next_out = piece;
  s.avail_out = kPieceBytes;
  // Hands the piece's contents to the sink and resets the output to an empty piece; run when the
  // piece is full and once after the stream ends, it returns at once for an empty piece.
  auto flush = [&]() -> Result<void> {
    const std::size_t got = kPieceBytes - s.avail_out;
    s.next_out = piece;
    s.avail_out = kPieceBytes;
    if (got == 0) return {};
    if (checkCrc) sum = lzma_crc32(piece, got, sum);
    decoded += got;
    return sink.take(sink.context, std::span<const std::uint8_t>(piece, got));
  };

  const std::span<const std::uint8_t> parts[] = {std::span<const std::uint8_t>(header), compressed,
                                                 std::span<const std::uint8_t>(kTrailer)};
  ret = LZMA_OK;
  for (const auto& part : parts) {
    s.next_in = part.data();
    s.avail_in = part.size();
    while (s.avail_in > 0 && ret == LZMA_OK) {
      ret = lzma_code(&s, LZMA_RUN);
      if (s.avail_out == 0) {
        if (auto taken = flush(); !taken) return fail(std::move(taken).error());
      }
    }
    if (ret != LZMA_OK) break;
  }
  // With all input given, LZMA_FINISH drains what the decoder still holds until it reports the
  // stream end or an error.
  while (ret == LZMA_OK) {
    ret = lzma_code(&s, LZMA_FINISH);
    if (s.avail_out == 0) {
      if (auto taken = flush(); !taken) return fail(std::move(taken).error());
    }
  }
  if (ret != LZMA_STREAM_END) return failf("lzma decoding failed: {}", lzmaText(ret));
  // The last, partly filled piece reaches the sink only once the stream has ended without error.
  if (auto taken = flush(); !taken) return fail(std::move(taken).error());
  crc = sum;
  return decoded;
}

Result<std::size_t> ChunkDecoder::decodeVZip(std::span<const std::uint8_t> data, std::size_t decodedSize,
                                             VZipSink sink, bool checkCrc) {
  const std::size_t n = data.size();
  if (n < 3) return fail("vzip data too short");
  if (data[2] != 'a') return failf("Version \"{}b\" not supported", static_cast<int>(data[2]));
  if (data[n - 2] != 'z' || data[n - 1] != 'v') {
    return failf("Unknown Footer \"{}\"", static_cast<unsigned>(data[n - 2] | data[n - 1] << 8));
  }
  // 22 bytes is the 12-byte header plus the 10 bytes of CRC, size and "zv", with no compressed
  // data between.
  if (n < 22) return fail("vzip data too short");

  const std::uint32_t crc = readLE32(data.data() + n - 10);
  const std::uint32_t size = readLE32(data.data() + n - 6);
  if (size > limits_.maxDecodedBytes) {
    return failf("vzip declares {} decoded bytes, more than the limit of {}", size, limits_.maxDecodedBytes);
  }
  if (size > decodedSize) return failf("vzip declares {} decoded bytes, more than {}", size, decodedSize);
  std::uint32_t sum = 0;
  // Properties from offset 7, compressed data from 12 up to n - 10: for a 100-byte container, 78
  // bytes.
  auto decoded = decodeLzma(data.data() + 7, data.subspan(12, n - 22), size, sink, checkCrc, sum);
  if (!decoded) return decoded;
  if (*decoded != size) return failf("vzip decoded {} bytes, expected {}", *decoded, size);
  if (checkCrc && sum != crc) return fail("vzip checksum mismatch");
  return size;
}

Result<std::size_t> ChunkDecoder::decodeVSZip(std::span<const std::uint8_t> data, std::size_t decodedSize,
                                              VZipSink sink, bool checkCrc) {
  auto parts = splitVSZip(data);
  if (!parts) return fail(std::move(parts).error());
  const unsigned long long content = ZSTD_getFrameContentSize(parts->frame.data(), parts->frame.size());
  if (content == ZSTD_CONTENTSIZE_ERROR) return fail("vszip frame header is damaged");
  const bool stated = content != ZSTD_CONTENTSIZE_UNKNOWN;
  if (stated && content > limits_.maxDecodedBytes) {
    return failf("vszip declares {} decoded bytes, more than the limit of {}", content, limits_.maxDecodedBytes);
  }
  // Checked even when the frame states its size, since decodedSize also sets the window cap and
  // bounds the output below.
  if (decodedSize > limits_.maxDecodedBytes) {
    return failf("vszip of {} decoded bytes is over the limit of {}", decodedSize, limits_.maxDecodedBytes);
  }
  if (stated && content > decodedSize) {
    return failf("vszip declares {} decoded bytes, more than {}", content, decodedSize);
  }

  State& st = state();
  if (st.zstd == nullptr) {
    st.zstd = ZSTD_createDCtx_advanced(ZSTD_customMem{zstdAlloc, zstdFree, nullptr});
    if (st.zstd == nullptr) return fail("zstd decoder: out of memory");
  }
  // A frame needs no window beyond its decoded size; one that asks for more is refused before its
  // window is allocated.
  const int windowLog = std::clamp(static_cast<int>(std::bit_width(std::max<std::size_t>(decodedSize, 1) - 1)),
                                   ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX);
  ZSTD_DCtx_reset(st.zstd, ZSTD_reset_session_only);
  // Worked through: decodedSize 1048576 gives bit_width(1048575) = 20, a 1 MiB window; 1048577
  // gives 21; 100 gives 7, raised to ZSTD_WINDOWLOG_MIN.
  if (std::size_t set = ZSTD_DCtx_setParameter(st.zstd, ZSTD_d_windowLogMax, windowLog); ZSTD_isError(set)) {
    return failf("zstd decoder: {}", ZSTD_getErrorName(set));
  }

  std::uint32_t sum = 0;
  std::size_t decoded = 0;
  ZSTD_inBuffer in{parts->frame.data(), parts->frame.size(), 0};
  ZSTD_outBuffer out{st.piece, kPieceBytes, 0};
  for (;;) {
    const std::size_t inBefore = in.pos, outBefore = out.pos;
    const std::size_t left = ZSTD_decompressStream(st.zstd, &out, &in);
    if (ZSTD_isError(left)) {
      // The session is left mid-frame: the next chunk's reset starts it afresh.
      return failf("zstd decoding failed: {}", ZSTD_getErrorName(left));
    }
    const bool ended = left == 0;
    if (out.pos == out.size || (ended && out.pos > 0)) {
      // decoded never exceeds decodedSize, so this subtraction cannot wrap, and a piece that would
      // pass the expected size is refused before the sink sees it.
      if (out.pos > decodedSize - decoded) return failf("vszip decodes to more than {} bytes", decodedSize);
      if (checkCrc) sum = lzma_crc32(st.piece, out.pos, sum);
      decoded += out.pos;
      const std::size_t got = out.pos;
      out.pos = 0;
      if (auto taken = sink.take(sink.context, std::span<const std::uint8_t>(st.piece, got)); !taken) {
        return fail(std::move(taken).error());
      }
    } else if (!ended && in.pos == inBefore && out.pos == outBefore) {
      return fail("zstd decoding failed: truncated frame");
    }
    if (ended) break;
  }
  if (parts->size && *parts->size != decoded) {
    return failf("vszip footer says {} decoded bytes, the frame gave {}", *parts->size, decoded);
  }
  if (checkCrc && parts->crc && *parts->crc != sum) return fail("vszip checksum mismatch");
  return decoded;
}

// Bounds the entry's stated size, decodes it by its method, then requires the count and, with
// checkCrc, the CRC-32 to match the central directory.
Result<std::size_t> ChunkDecoder::decodeZip(std::span<const std::uint8_t> data, std::size_t decodedSize,
                                            VZipSink sink, bool checkCrc) {
  auto entry = findZipEntry(data);
  if (!entry) return fail(std::move(entry).error());
  if (entry->size > limits_.maxDecodedBytes) {
    return failf("zip chunk declares {} decoded bytes, more than the limit of {}", entry->size,
                 limits_.maxDecodedBytes);
  }
  if (entry->size > decodedSize) {
    return failf("zip chunk declares {} decoded bytes, more than {}", entry->size, decodedSize);
  }
  const std::span<const std::uint8_t> compressed = entry->compressed;
  std::uint32_t sum = 0;
  std::size_t decoded = 0;
  switch (entry->method) {
    case kZipStored: {
      if (compressed.size() != entry->size) return fail("zip chunk stored entry does not have its stated size");
      // Straight from the input: nothing to decode into.
      for (std::size_t at = 0; at < compressed.size(); at += kPieceBytes) {
        const auto piece = compressed.subspan(at, std::min(kPieceBytes, compressed.size() - at));
        if (checkCrc) sum = lzma_crc32(piece.data(), piece.size(), sum);
        if (auto taken = sink.take(sink.context, piece); !taken) return fail(std::move(taken).error());
      }
      decoded = compressed.size();
      break;
    }
    case kZipDeflated: {
      State& st = state();
      z_stream& z = st.zlib;
      if (!st.zlibReady) {
        // Negative window bits select raw deflate, as ZIP entries carry it, with no zlib header or
        // trailer.
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("zlib decoder: out of memory");
        st.zlibReady = true;
      } else if (inflateReset(&z) != Z_OK) {
        return fail("zlib decoder: reset failed");
      }
      z.next_in = const_cast<Bytef*>(compressed.data());
      z.avail_in = static_cast<uInt>(compressed.size());
      for (int ret = Z_OK; ret != Z_STREAM_END;) {
        z.next_out = st.piece;
        z.avail_out = static_cast<uInt>(kPieceBytes);
        ret = inflate(&z, Z_NO_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END) {
          // Every pass offers a whole empty piece, so Z_BUF_ERROR means inflate lacked input: the
          // data ended before the deflate stream did.
          return failf("zip chunk inflate failed: {}", ret == Z_BUF_ERROR ? "truncated data" : "corrupt data");
        }
        const std::size_t got = kPieceBytes - z.avail_out;
        if (got > entry->size - decoded) return fail("zip chunk entry decodes to more than its stated size");
        // A pass that produced nothing goes round again; inflate returns Z_BUF_ERROR if it still
        // cannot progress, so the loop does not spin.
        if (got == 0) continue;
        if (checkCrc) sum = lzma_crc32(st.piece, got, sum);
        decoded += got;
        if (auto taken = sink.take(sink.context, std::span<const std::uint8_t>(st.piece, got)); !taken) {
          return fail(std::move(taken).error());
        }
      }
      break;
    }
    case kZipLzma: {
      // Two version bytes, the size of the properties (5) and the properties, then the stream; an
      // end marker may follow it (flag bit 1) or not.
      if (compressed.size() < 9 || readLE16(compressed.data() + 2) != 5) {
        return fail("zip chunk lzma header is damaged");
      }
      auto done = decodeLzma(compressed.data() + 4, compressed.subspan(9), entry->size, sink, checkCrc, sum);
      if (!done) return done;
      decoded = *done;
      break;
    }
    default:
      return failf("zip chunk entry uses compression method {}", entry->method);
  }
  if (decoded != entry->size) return failf("zip chunk decoded {} bytes, its entry says {}", decoded, entry->size);
  if (checkCrc && sum != entry->crc) return fail("zip chunk checksum mismatch");
  return decoded;
}

Result<std::vector<std::uint8_t>> decompressVZip(std::span<const std::uint8_t> data,
                                                 const VZipLimits& limits) {
  // A container that states no size is decoded up to the limit.
  const std::optional<std::size_t> declared = ChunkDecoder::DeclaredSize(data);
  // Capping at maxDecodedBytes + 1 keeps an over-limit size over the limit, so Decode refuses it:
  // 20 MiB stated against a 16 MiB limit arrives as 16 MiB plus one.
  const std::size_t size = std::min(declared.value_or(limits.maxDecodedBytes), limits.maxDecodedBytes + 1);
  std::vector<std::uint8_t> out;
  // Reserved only for a stated size within the limit, so an over-limit claim allocates nothing up
  // front.
  if (declared && size <= limits.maxDecodedBytes) out.reserve(size);
  ChunkDecoder decoder(limits);
  auto append = [](void* context, std::span<const std::uint8_t> piece) -> Result<void> {
    auto& bytes = *static_cast<std::vector<std::uint8_t>*>(context);
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return {};
  };
  auto decoded = decoder.Decode(data, size, VZipSink{&out, append});
  if (!decoded) return fail(std::move(decoded).error());
  // Without a stated size the decoded count is not compared.
  if (declared && *decoded != size) {
    return failf("decoded {} bytes, the container says {}", *decoded, size);
  }
  return out;
}

}  // namespace vapormesh
