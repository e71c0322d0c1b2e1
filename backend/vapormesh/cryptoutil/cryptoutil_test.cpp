/*
 * Tests the frame cipher and the ECB helpers with fixed known answers, length rules, destination
 * reuse, overlapping buffers and the decryptor's unpadding. The helpers build keys from hex and
 * deterministic plaintexts. rawFrame builds frames whose decrypted body is exactly chosen, so
 * unpadding can be driven directly. Death tests check the fatal messages for contract violations.
 * Most tests also assert that decryption returns a view into the frame starting at byte 16 and
 * leaves the plain IV in the first block.
 */
#include "vapormesh/cryptoutil/cryptoutil.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "vapormesh/cryptoutil/ecb.h"

namespace vapormesh::cryptoutil {
namespace {

using Bytes = std::vector<uint8_t>;

// Parses two hex digits at a time. A trailing odd digit is dropped, and a non-hex pair throws from
// std::stoi.
Bytes hex(std::string_view text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// Copies a subrange into an owned vector so EXPECT_EQ can compare and print it.
Bytes slice(std::span<const uint8_t> s, size_t from, size_t len) {
  auto part = s.subspan(from, len);
  return Bytes(part.begin(), part.end());
}

// A refused key adds a non-fatal failure with the error text; every key used here has a valid
// length.
BlockCipher aes(std::string_view keyHex) {
  auto c = NewAESCipher(hex(keyHex));
  if (!c) ADD_FAILURE() << c.error().text();
  return *c;
}

// Gives a deterministic non-constant pattern 3, 10, 17, …, truncated to 8 bits.
Bytes counting(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  return out;
}

// A frame with a chosen decrypted body and no padding added, built from single ECB blocks, so the
// decryptor's unpadding can be fed any last byte.
Bytes rawFrame(const BlockCipher& c, const Bytes& iv, const Bytes& body) {
  // The body must be a whole number of blocks, because it is read 16 bytes at a time.
  Bytes out(16 + body.size());
  ecbEncrypter(c).CryptBlocks(std::span(out).first(16), iv);
  Bytes prev = iv;
  // This is CBC done by hand: each block is XORed with the previous ciphertext block (the IV
  // first), then ECB-encrypted. Because no padding is added, the last body byte reaches the
  // unpadder unchanged.
  for (size_t off = 0; off < body.size(); off += 16) {
    Bytes block(16);
    for (size_t i = 0; i < 16; ++i) block[i] = body[off + i] ^ prev[i];
    ecbEncrypter(c).CryptBlocks(std::span(out).subspan(16 + off, 16), block);
    prev = slice(out, 16 + off, 16);
  }
  return out;
}

const char* kKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

TEST(NewAESCipher, KeySizes) {
  // Only 16, 24 and 32 are accepted. Zero and the neighbouring sizes fail, with the size in the
  // error text.
  for (size_t n : {16, 24, 32}) EXPECT_TRUE(NewAESCipher(Bytes(n, 1))) << n;
  for (size_t n : {0, 1, 15, 17, 31, 33, 64}) {
    auto c = NewAESCipher(Bytes(n, 1));
    ASSERT_FALSE(c) << n;
    EXPECT_EQ(c.error().text(), "invalid aes key size " + std::to_string(n));
  }
}

// FIPS-197 appendix C.
TEST(Ecb, KnownAnswers) {
  struct Case {
    const char* key;
    const char* cipher;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "8ea2b7ca516745bfeafc49904b496089"},
  };
  const Bytes plain = hex("00112233445566778899aabbccddeeff");
  for (const auto& c : cases) {
    BlockCipher b = aes(c.key);
    Bytes out(16);
    // Encrypts into separate storage, the case with no aliasing.
    ecbEncrypter(b).CryptBlocks(out, plain);
    EXPECT_EQ(out, hex(c.cipher)) << c.key;
    // In place, both ways; two blocks are handled independently.
    Bytes twice = plain;
    twice.insert(twice.end(), plain.begin(), plain.end());
    // dst and src are the same storage, the in-place path.
    ecbEncrypter(b).CryptBlocks(twice, twice);
    EXPECT_EQ(slice(twice, 16, 16), hex(c.cipher)) << c.key;
    ecbDecrypter(b).CryptBlocks(twice, twice);
    EXPECT_EQ(slice(twice, 0, 16), plain) << c.key;
    EXPECT_EQ(slice(twice, 16, 16), plain) << c.key;
  }
}

TEST(EcbDeathTest, ContractChecks) {
  BlockCipher b = aes(kKey256);
  Bytes out(32);
  // Each call breaks one CryptBlocks precondition, and EXPECT_DEATH matches the fatal text as a
  // regex.
  EXPECT_DEATH(ecbEncrypter(b).CryptBlocks(out, Bytes(15)), "cryptoutil/ecb: input not full blocks");
  EXPECT_DEATH(ecbDecrypter(b).CryptBlocks(out, Bytes(17)), "cryptoutil/ecb: input not full blocks");
  Bytes small(16);
  EXPECT_DEATH(ecbEncrypter(b).CryptBlocks(small, Bytes(32)), "cryptoutil/ecb: output smaller than input");
  EXPECT_DEATH(ecbDecrypter(b).CryptBlocks(small, Bytes(32)), "cryptoutil/ecb: output smaller than input");
}

// SP 800-38A F.2 (CBC) through the frame format with a fixed IV. The encrypted IV block is the
// first output block of F.4 (OFB), which is exactly E(IV); the last block encrypts the padding.
TEST(SymmetricEncrypt, KnownAnswersWithFixedIV) {
  struct Case {
    const char* key;
    const char* ivBlock;
    const char* body;
    const char* padBlock;
  };
  const Case cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", "50fe67cc996d32b6da0937e99bafec60",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7",
       "8cb82807230e1321d3fae00d18cc2012"},
      {kKey256, "b7bf3a5df43989dd97f0fa97ebce2f4a",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b",
       "3f461796d6b0d6b2e0c2a72b4d80e644"},
  };
  const Bytes plain =
      hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  for (const auto& c : cases) {
    BlockCipher b = aes(c.key);
    // The 64-byte plaintext is whole blocks, so the frame is 16 IV + 64 body + 16 padding = 96
    // bytes.
    Bytes frame(EncryptedSize(plain.size()));
    auto out = detail::symmetricEncryptWithIV(b, frame, plain, std::span<const uint8_t, 16>(iv.data(), 16));
    ASSERT_EQ(out.size(), 96u);
    EXPECT_EQ(slice(frame, 0, 16), hex(c.ivBlock)) << c.key;
    EXPECT_EQ(slice(frame, 16, 64), hex(c.body)) << c.key;
    // The last block encrypts a full padding block of sixteen 16s, chained from the last body
    // block.
    EXPECT_EQ(slice(frame, 80, 16), hex(c.padBlock)) << c.key;

    auto back = SymmetricDecrypt(b, frame);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(Bytes(back->begin(), back->end()), plain);
    EXPECT_EQ(slice(frame, 0, 16), iv) << "the IV block is decrypted in place";
  }
}

TEST(SymmetricEncrypt, LengthsAndRoundTrip) {
  struct Case {
    size_t n, want;
  };
  // Each case traces n - n % 16 + 32. For example, 100 gives 128 and 16 gives 48, because a
  // whole-block plaintext gets a full padding block.
  const Case cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 48}, {31, 48}, {32, 64}, {100, 128}, {4096, 4128}};
  BlockCipher b = aes(kKey256);
  for (const auto& c : cases) {
    EXPECT_EQ(EncryptedSize(c.n), c.want);
    const Bytes plain = counting(c.n);
    Bytes frame = SymmetricEncrypt(b, plain);
    ASSERT_EQ(frame.size(), c.want) << c.n;
    auto back = SymmetricDecrypt(b, frame);
    ASSERT_TRUE(back) << c.n << ": " << back.error().text();
    EXPECT_EQ(Bytes(back->begin(), back->end()), plain) << c.n;
    EXPECT_EQ(back->data(), frame.data() + 16) << "plaintext is a view at byte 16";
    // The padding stays in the buffer after the view: p bytes of value p.
    const size_t p = 16 - c.n % 16;
    // Padding bytes stay in the buffer after the view: p bytes of value p, e.g. 12 bytes of 12 for
    // n = 100.
    EXPECT_EQ(slice(frame, 16 + c.n, p), Bytes(p, static_cast<uint8_t>(p))) << c.n;
  }
}

TEST(SymmetricEncrypt, FreshIVEveryTime) {
  BlockCipher b = aes(kKey256);
  const Bytes plain = counting(40);
  Bytes first = SymmetricEncrypt(b, plain);
  Bytes second = SymmetricEncrypt(b, plain);
  // The same plaintext gives different frames because each call draws a random IV, so a collision
  // is vanishingly unlikely.
  EXPECT_NE(first, second);
  EXPECT_NE(slice(first, 0, 16), slice(second, 0, 16));
  for (Bytes* frame : {&first, &second}) {
    auto back = SymmetricDecrypt(b, *frame);
    ASSERT_TRUE(back);
    EXPECT_EQ(Bytes(back->begin(), back->end()), plain);
  }
}

// Capacity 200 covers the 48-byte ciphertext, so dst keeps its storage and capacity, and its three
// old bytes are overwritten.
TEST(SymmetricEncrypt, ReusesDestinationWithRoom) {
  BlockCipher b = aes(kKey256);
  const Bytes plain = counting(20);
  Bytes dst{9, 9, 9};
  dst.reserve(200);
  const uint8_t* storage = dst.data();
  auto out = SymmetricEncrypt(b, dst, plain);
  EXPECT_EQ(dst.data(), storage);
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(dst.size(), 48u);
  EXPECT_EQ(out.size(), 48u);
  EXPECT_EQ(dst.capacity(), 200u);

  // A destination longer than the ciphertext is cut to it.
  Bytes longer(300, 0xAA);
  SymmetricEncrypt(b, longer, plain);
  EXPECT_EQ(longer.size(), 48u);
  auto back = SymmetricDecrypt(b, longer);
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->begin(), back->end()), plain);
}

TEST(SymmetricEncrypt, GivesSmallDestinationNewStorageOfExactSize) {
  BlockCipher b = aes(kKey256);
  const Bytes plain = counting(100);
  Bytes dst(10, 1);
  dst.shrink_to_fit();
  // Any capacity below 128 takes the fresh-storage path, whose vector is sized exactly to the
  // ciphertext. shrink_to_fit is only a request, but it cannot leave more than 128 here.
  SymmetricEncrypt(b, dst, plain);
  EXPECT_EQ(dst.size(), 128u);
  EXPECT_EQ(dst.capacity(), 128u);
  auto back = SymmetricDecrypt(b, dst);
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->begin(), back->end()), plain);
}

TEST(SymmetricEncrypt, PlaintextInsideTheDestination) {
  BlockCipher b = aes(kKey256);
  // Without a reserve, the copy's capacity is typically below EncryptedSize(n), which takes the
  // fresh-storage path. With 1000 it grows in place, with the plaintext at the start of dst.
  for (size_t reserve : {0, 1000}) {
    for (size_t n : {0, 5, 16, 33, 256}) {
      const Bytes plain = counting(n);
      Bytes buf = plain;
      buf.reserve(reserve);
      // The same vector is both the plaintext and the destination.
      SymmetricEncrypt(b, buf, buf);
      ASSERT_EQ(buf.size(), EncryptedSize(n));
      auto back = SymmetricDecrypt(b, buf);
      ASSERT_TRUE(back);
      EXPECT_EQ(Bytes(back->begin(), back->end()), plain) << n << " " << reserve;
    }
  }
}

// The TCP frame writer's layout: the message sits at the start of the buffer and the ciphertext goes
// right after an 8-byte header, so the plaintext starts 8 bytes before the destination.
TEST(SymmetricEncrypt, FrameWriterOverlap) {
  BlockCipher b = aes(kKey256);
  // For n up to 8 the plaintext ends before the ciphertext starts. Larger n overlap it, and sizes
  // around 16 cross a block boundary.
  for (size_t n : {0, 1, 7, 8, 15, 16, 17, 100, 1500}) {
    const Bytes message = counting(n);
    Bytes buf = message;
    buf.resize(8 + EncryptedSize(n));
    std::span<uint8_t> whole(buf);
    auto out = SymmetricEncryptInto(b, whole.subspan(8), whole.first(n));
    EXPECT_EQ(out.data(), buf.data() + 8);
    ASSERT_EQ(out.size(), EncryptedSize(n));
    auto back = SymmetricDecrypt(b, whole.subspan(8));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(Bytes(back->begin(), back->end()), message) << n;
  }
  // Plaintext after the destination, overlapping it, works too.
  const Bytes message = counting(50);
  // The plaintext sits at bytes 10..59 and the 80-byte destination starts at 0, so moving it to
  // byte 16 is an overlapping forward move.
  Bytes buf(EncryptedSize(50) + 10);
  std::copy(message.begin(), message.end(), buf.begin() + 10);
  std::span<uint8_t> whole(buf);
  SymmetricEncryptInto(b, whole, whole.subspan(10, 50));
  auto back = SymmetricDecrypt(b, whole.first(EncryptedSize(50)));
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->begin(), back->end()), message);
}

TEST(SymmetricEncryptDeathTest, SpanDestinationTooSmall) {
  BlockCipher b = aes(kKey256);
  Bytes dst(47);
  // A 16-byte plaintext needs 48 bytes, one more than given.
  EXPECT_DEATH(SymmetricEncryptInto(b, dst, counting(16)), "destination smaller than the ciphertext");
}

TEST(SymmetricDecrypt, RefusesBadLengthsUntouched) {
  BlockCipher b = aes(kKey256);
  // Length checks run before any block is decrypted, so refused input stays byte-for-byte
  // unchanged.
  for (size_t m : {0, 1, 15}) {
    Bytes in(m, 0x5A);
    auto got = SymmetricDecrypt(b, in);
    ASSERT_FALSE(got) << m;
    EXPECT_EQ(got.error().text(), "ciphertext shorter than one block");
    EXPECT_EQ(in, Bytes(m, 0x5A));
  }
  for (size_t m : {17, 31, 33, 47}) {
    Bytes in(m, 0x5A);
    auto got = SymmetricDecrypt(b, in);
    ASSERT_FALSE(got) << m;
    EXPECT_EQ(got.error().text(), "ciphertext is not a whole number of blocks");
    EXPECT_EQ(in, Bytes(m, 0x5A)) << "nothing decrypted";
  }
}

TEST(SymmetricDecrypt, Unpadding) {
  BlockCipher b = aes(kKey256);
  const Bytes iv = hex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
  auto body = [](size_t len, uint8_t last) {
    Bytes out = counting(len);
    out.back() = last;
    return out;
  };
  struct Case {
    const char* name;
    Bytes body;
    size_t wantLen;  // of the plaintext view, when no error
    std::string error;
  };
  // The last byte alone decides the cut. A value of 0 keeps everything, values above 16 are
  // accepted up to the body length, and other padding bytes are never compared.
  const Case cases[] = {
      {"last byte 0 removes nothing", body(16, 0), 16, ""},
      {"last byte 1", body(16, 1), 15, ""},
      {"whole block of padding", body(16, 16), 0, ""},
      {"other padding bytes are not checked", body(32, 4), 28, ""},
      {"padding above 16 accepted", body(32, 20), 12, ""},
      {"padding equal to the body", body(32, 32), 0, ""},
      {"padding beyond the body", body(16, 17), 0, "negative pkcs7 size"},
      {"padding far beyond the body", body(32, 255), 0, "negative pkcs7 size"},
  };
  for (const auto& c : cases) {
    Bytes frame = rawFrame(b, iv, c.body);
    auto got = SymmetricDecrypt(b, frame);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(got->data(), frame.data() + 16) << c.name;
    EXPECT_EQ(Bytes(got->begin(), got->end()), slice(c.body, 0, c.wantLen)) << c.name;
    EXPECT_EQ(slice(frame, 0, 16), iv) << c.name;
  }
}

TEST(SymmetricDecrypt, OneBlockCannotBeUnpadded) {
  BlockCipher b = aes(kKey256);
  const Bytes iv = hex("00112233445566778899aabbccddeeff");
  // An empty body gives a frame that is only the encrypted IV, which passes both length checks and
  // reaches the unpad step.
  Bytes frame = rawFrame(b, iv, {});
  ASSERT_EQ(frame.size(), 16u);
  auto got = SymmetricDecrypt(b, frame);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "cannot unpad empty bytes");
}

}  // namespace
}  // namespace vapormesh::cryptoutil
