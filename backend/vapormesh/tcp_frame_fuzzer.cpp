// The TCP frame reader over peer bytes delivered in pieces of fuzzer-chosen sizes, with or without a
// session key: any input gives a payload or an error, never a crash or an allocation beyond the bytes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <span>

#include "vapormesh/tcp_connection.h"

namespace {

// Byte 0: bit 0 = decrypt with a fixed key. Byte 1: the piece size pattern seed. The rest: the
// stream the peer sends.
struct Pieces {
  std::span<const std::uint8_t> data;
  std::uint8_t seed = 1;
  vapormesh::Result<std::size_t> operator()(std::span<std::uint8_t> dst) {
    if (data.empty()) return std::size_t{0};
    seed = static_cast<std::uint8_t>(seed * 37 + 11);
    std::size_t n = std::min<std::size_t>({dst.size(), data.size(), static_cast<std::size_t>(seed % 13) + 1});
    std::copy_n(data.begin(), n, dst.begin());
    data = data.subspan(n);
    return n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool withKey = (data[0] & 1) != 0;
  auto pieces = std::make_shared<Pieces>();
  pieces->data = std::span(data + 2, size - 2);
  pieces->seed = data[1];
  vapormesh::ReadSome readSome = [pieces](std::span<std::uint8_t> dst) { return (*pieces)(dst); };
  static const std::uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  static const auto cipher = vapormesh::cryptoutil::NewAESCipher(key);
  // Every frame of the stream, until the first error.
  for (int frames = 0; frames < 64; ++frames) {
    auto payload = vapormesh::readTcpFrame(readSome);
    if (!payload) break;
    if (withKey) {
      auto plain = vapormesh::decryptTcpPayload(*cipher, std::move(*payload));
      (void)plain;
    }
  }
  return 0;
}
