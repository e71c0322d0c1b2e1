#include "vapormesh/vzip.h"

#include <lzma.h>

#include <cstring>

namespace vapormesh {

namespace {

std::uint32_t readLE32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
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

struct Stream {
  lzma_stream s = LZMA_STREAM_INIT;
  ~Stream() { lzma_end(&s); }
};

}  // namespace

Result<std::vector<std::uint8_t>> decompressVZip(std::span<const std::uint8_t> data,
                                                 const VZipLimits& limits) {
  const std::size_t n = data.size();
  if (n < 3) return fail("vzip data too short");
  if (data[2] != 'a') return failf("Version \"{}b\" not supported", static_cast<int>(data[2]));
  if (data[n - 2] != 'z' || data[n - 1] != 'v') {
    return failf("Unknown Footer \"{}\"", static_cast<unsigned>(data[n - 2] | data[n - 1] << 8));
  }
  if (n < 22) return fail("vzip data too short");

  const std::uint32_t crc = readLE32(data.data() + n - 10);
  const std::uint32_t size = readLE32(data.data() + n - 6);
  if (size > limits.maxDecodedBytes) {
    return failf("vzip declares {} decoded bytes, more than the limit of {}", size, limits.maxDecodedBytes);
  }

  // The LZMA-alone header: the 5 property bytes and the decoded size as 64 bits. The compressed data
  // follows it directly from the container, so nothing of the input is copied.
  std::uint8_t header[13];
  std::memcpy(header, data.data() + 7, 5);
  for (int i = 0; i < 8; ++i) header[5 + i] = i < 4 ? static_cast<std::uint8_t>(size >> (8 * i)) : 0;
  const std::span<const std::uint8_t> compressed = data.subspan(12, n - 22);
  static constexpr std::uint8_t kTrailer[4] = {0, 0, 0, 0};

  Stream stream;
  lzma_ret ret = lzma_alone_decoder(&stream.s, limits.memoryLimit);
  if (ret != LZMA_OK) return failf("lzma decoder: {}", lzmaText(ret));

  std::vector<std::uint8_t> out(size);
  stream.s.next_out = out.data();
  stream.s.avail_out = out.size();
  const std::span<const std::uint8_t> parts[] = {std::span<const std::uint8_t>(header), compressed,
                                                 std::span<const std::uint8_t>(kTrailer)};
  ret = LZMA_OK;
  for (const auto& part : parts) {
    stream.s.next_in = part.data();
    stream.s.avail_in = part.size();
    while (stream.s.avail_in > 0 && ret == LZMA_OK) ret = lzma_code(&stream.s, LZMA_RUN);
    if (ret != LZMA_OK) break;
  }
  if (ret == LZMA_OK) ret = lzma_code(&stream.s, LZMA_FINISH);
  if (ret != LZMA_STREAM_END) {
    if (ret == LZMA_OK) ret = LZMA_BUF_ERROR;
    return failf("lzma decoding failed: {}", lzmaText(ret));
  }
  if (stream.s.total_out != size) {
    return failf("vzip decoded {} bytes, expected {}", stream.s.total_out, size);
  }
  if (lzma_crc32(out.data(), out.size(), 0) != crc) return fail("vzip checksum mismatch");
  return out;
}

}  // namespace vapormesh
