#include "vapormesh/cryptoutil/ecb.h"

#include <vector>

#include "vapormesh/cryptoutil/internal.h"

namespace vapormesh::cryptoutil {
namespace {

void cryptBlocks(const BlockCipher& b, size_t blockSize, bool encrypt, std::span<uint8_t> dst,
                 std::span<const uint8_t> src) {
  if (src.size() % blockSize != 0) detail::fatal("cryptoutil/ecb: input not full blocks");
  if (dst.size() < src.size()) detail::fatal("cryptoutil/ecb: output smaller than input");
  if (src.empty()) return;
  // The cipher works in place or between separate buffers, not across a partial overlap.
  std::vector<uint8_t> copy;
  const uint8_t* in = src.data();
  if (in != dst.data() && in < dst.data() + src.size() && dst.data() < in + src.size()) {
    copy.assign(src.begin(), src.end());
    in = copy.data();
  }
  // Blocks are independent, so one ECB pass over all of them is the same as one block at a time.
  detail::runCipher(b.key().ecb, b.key(), nullptr, encrypt, in, dst.data(), src.size());
}

}  // namespace

void ecbEncrypter::CryptBlocks(std::span<uint8_t> dst, std::span<const uint8_t> src) const {
  cryptBlocks(b_, blockSize_, true, dst, src);
}

void ecbDecrypter::CryptBlocks(std::span<uint8_t> dst, std::span<const uint8_t> src) const {
  cryptBlocks(b_, blockSize_, false, dst, src);
}

}  // namespace vapormesh::cryptoutil
