#pragma once

// The fake CM's side of Steam's TCP channel encryption, written against OpenSSL directly so that it
// shares no code with the client it tests: its RSA key pair, OAEP decryption of the session key and
// the frame cipher (IV encrypted alone with ECB, then CBC with PKCS #7 padding).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kvtest {

using Bytes = std::vector<std::uint8_t>;

struct CmTestKey {
  std::string privatePem;
  Bytes publicDer;  // SubjectPublicKeyInfo: what the client's key table holds
};

// A 1024-bit RSA key pair made once per process.
const CmTestKey& cmTestKey();

// RSA-OAEP (SHA-1, empty label) decryption under the key; none when it does not decrypt.
std::optional<Bytes> cmRsaDecrypt(const CmTestKey& key, std::span<const std::uint8_t> cipher);

// The frame cipher under a 32-byte key.
Bytes cmFrameEncrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> plain);
std::optional<Bytes> cmFrameDecrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> cipher);

// CRC-32 (IEEE).
std::uint32_t cmCrc32(std::span<const std::uint8_t> bytes);

}  // namespace kvtest
