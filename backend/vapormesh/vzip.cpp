#include "vapormesh/vzip.h"

#include <lzma.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/memory.h"

namespace vapormesh {

namespace {

std::uint32_t readLE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void putLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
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

// liblzma's own allocations, its dictionary among them, with their pages mapped up front: a
// dictionary is sized to the chunks it decodes, which write it through.
void* lzmaAlloc(void*, std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* block = std::malloc(count * size);
  base::prefaultForWriting(block, count * size);
  return block;
}
void lzmaFree(void*, void* block) { std::free(block); }
const lzma_allocator kLzmaAllocator{lzmaAlloc, lzmaFree, nullptr};

}  // namespace

struct VZipDecoder::State {
  lzma_stream stream = [] {
    lzma_stream s = LZMA_STREAM_INIT;
    s.allocator = &kLzmaAllocator;
    return s;
  }();
  std::uint8_t piece[kPieceBytes];
  std::uint32_t dictBytes = 0;  // the largest dictionary this decoder has needed
  ~State() { lzma_end(&stream); }
};

VZipDecoder::VZipDecoder(VZipLimits limits) : limits_(limits) {}

VZipDecoder::~VZipDecoder() = default;

Result<std::size_t> VZipDecoder::Decode(std::span<const std::uint8_t> data, VZipSink sink, bool checkCrc) {
  const std::size_t n = data.size();
  if (n < 3) return fail("vzip data too short");
  if (data[2] != 'a') return failf("Version \"{}b\" not supported", static_cast<int>(data[2]));
  if (data[n - 2] != 'z' || data[n - 1] != 'v') {
    return failf("Unknown Footer \"{}\"", static_cast<unsigned>(data[n - 2] | data[n - 1] << 8));
  }
  if (n < 22) return fail("vzip data too short");

  const std::uint32_t crc = readLE32(data.data() + n - 10);
  const std::uint32_t size = readLE32(data.data() + n - 6);
  if (size > limits_.maxDecodedBytes) {
    return failf("vzip declares {} decoded bytes, more than the limit of {}", size, limits_.maxDecodedBytes);
  }

  // The LZMA-alone header: the 5 property bytes and the decoded size as 64 bits. The compressed data
  // follows it directly from the container, so nothing of the input is copied. No match can reach
  // further back than the bytes decoded so far, so a dictionary of the decoded size serves any
  // container, and a larger one does too: the decoder keeps the largest it has needed, since liblzma
  // allocates (and the kernel zero-fills) a new one whenever the size changes.
  if (!state_) state_.reset(new State);  // not value-initialised: the piece buffer is not zero-filled
  std::uint8_t header[13];
  std::memcpy(header, data.data() + 7, 5);
  const std::uint32_t declaredDict = readLE32(header + 1);
  const std::uint32_t needed = std::bit_ceil(std::max<std::uint32_t>(size, 4096));
  state_->dictBytes = std::max(state_->dictBytes, std::min(declaredDict, needed));
  putLE32(header + 1, state_->dictBytes);
  for (int i = 0; i < 8; ++i) header[5 + i] = i < 4 ? static_cast<std::uint8_t>(size >> (8 * i)) : 0;
  const std::span<const std::uint8_t> compressed = data.subspan(12, n - 22);
  static constexpr std::uint8_t kTrailer[4] = {0, 0, 0, 0};

  lzma_stream& s = state_->stream;
  // On a stream that already holds an alone decoder this re-initialises it in place: its
  // allocations (the dictionary among them, when its size is unchanged) are kept.
  lzma_ret ret = lzma_alone_decoder(&s, limits_.memoryLimit);
  if (ret != LZMA_OK) return failf("lzma decoder: {}", lzmaText(ret));

  std::uint32_t sum = 0;
  std::size_t decoded = 0;
  std::uint8_t* const piece = state_->piece;
  s.next_out = piece;
  s.avail_out = kPieceBytes;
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
  while (ret == LZMA_OK) {
    ret = lzma_code(&s, LZMA_FINISH);
    if (s.avail_out == 0) {
      if (auto taken = flush(); !taken) return fail(std::move(taken).error());
    }
  }
  if (ret != LZMA_STREAM_END) return failf("lzma decoding failed: {}", lzmaText(ret));
  if (auto taken = flush(); !taken) return fail(std::move(taken).error());
  if (decoded != size) return failf("vzip decoded {} bytes, expected {}", decoded, size);
  if (checkCrc && sum != crc) return fail("vzip checksum mismatch");
  return decoded;
}

Result<std::vector<std::uint8_t>> decompressVZip(std::span<const std::uint8_t> data,
                                                 const VZipLimits& limits) {
  std::vector<std::uint8_t> out;
  if (data.size() >= 22) {
    const std::uint32_t size = readLE32(data.data() + data.size() - 6);
    if (size <= limits.maxDecodedBytes) out.reserve(size);
  }
  VZipDecoder decoder(limits);
  auto append = [](void* context, std::span<const std::uint8_t> piece) -> Result<void> {
    auto& bytes = *static_cast<std::vector<std::uint8_t>*>(context);
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return {};
  };
  auto decoded = decoder.Decode(data, VZipSink{&out, append});
  if (!decoded) return fail(std::move(decoded).error());
  return out;
}

}  // namespace vapormesh
