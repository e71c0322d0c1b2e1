#pragma once

// Electronic-codebook modes, used only to encrypt and decrypt the frame cipher's IV block.

#include <cstdint>
#include <span>

#include "vapormesh/cryptoutil/cryptoutil.h"

namespace vapormesh::cryptoutil {

class ecbEncrypter {
 public:
  explicit ecbEncrypter(BlockCipher b) : b_(std::move(b)), blockSize_(b_.BlockSize()) {}
  size_t BlockSize() const { return blockSize_; }
  // Encrypts src block by block into the same positions of dst; dst and src may be the same storage.
  // The process stops when src is not whole blocks or dst is shorter than src.
  void CryptBlocks(std::span<uint8_t> dst, std::span<const uint8_t> src) const;

 private:
  BlockCipher b_;
  size_t blockSize_;
};

class ecbDecrypter {
 public:
  explicit ecbDecrypter(BlockCipher b) : b_(std::move(b)), blockSize_(b_.BlockSize()) {}
  size_t BlockSize() const { return blockSize_; }
  void CryptBlocks(std::span<uint8_t> dst, std::span<const uint8_t> src) const;

 private:
  BlockCipher b_;
  size_t blockSize_;
};

}  // namespace vapormesh::cryptoutil
