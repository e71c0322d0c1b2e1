/*
 * Table-driven tests for the little-endian codecs. Each fixed-width reader is checked for its
 * value, its error text and the bytes left over, including on empty and short input. ReadBytes and
 * ReadString are checked on their edge cases. A sequence of writes is compared byte for byte and
 * then read back in the same order.
 */
#include "vapormesh/rwu/rwu.h"

#include <gtest/gtest.h>

#include <functional>

namespace vapormesh::rwu {
namespace {

using Bytes = std::vector<uint8_t>;

// Runs one reader and flattens its outcome: the value (0 on failure) and the error text ("" on success).
template <class T>
std::function<std::pair<uint64_t, std::string>(Reader&)> run(Result<T> (*read)(Reader&)) {
  // The lambda captures the function pointer, so readers of different return types fit one table
  // column.
  return [read](Reader& r) -> std::pair<uint64_t, std::string> {
    auto got = read(r);
    // On failure value_or(T{}) yields 0 (false for bool), which matches the header's rule that a
    // failed read stands for 0.
    if (!got) return {static_cast<uint64_t>(got.value_or(T{})), got.error().text()};
    if constexpr (std::is_same_v<T, bool>) {
      return {*got ? 1u : 0u, ""};
    } else {
      // Casting to the unsigned type first stops sign extension: int32 -2 becomes 0xFFFFFFFE, not
      // a 64-bit all-ones value.
      return {static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(*got)), ""};
    }
  };
}

TEST(Readers, FixedWidth) {
  struct Case {
    const char* name;
    std::function<std::pair<uint64_t, std::string>(Reader&)> read;
    Bytes in;
    uint64_t value;
    std::string error;
    // The bytes still unread afterwards; 0 after a short read shows that the partial bytes were
    // consumed.
    size_t left;
  };
  const Case cases[] = {
      {"byte", run(ReadByte), {0xAB, 0x01}, 0xAB, "", 1},
      {"uint8", run(ReadUint8), {0xFF}, 0xFF, "", 0},
      {"bool 0", run(ReadBool), {0x00}, 0, "", 0},
      {"bool 1", run(ReadBool), {0x01}, 1, "", 0},
      {"bool 2 is true", run(ReadBool), {0x02}, 1, "", 0},
      {"uint16", run(ReadUint16), {0x34, 0x12, 0x99}, 0x1234, "", 1},
      {"int32 negative", run(ReadInt32), {0xFE, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFE, "", 0},
      {"uint32", run(ReadUint32), {0x78, 0x56, 0x34, 0x12}, 0x12345678, "", 0},
      {"uint64",
       run(ReadUint64),
       {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0x00},
       0x0123456789ABCDEF,
       "",
       1},
      // Short data: 0 and EOF when nothing was there, unexpected EOF (and the partial bytes gone)
      // when some of the field was.
      {"byte empty", run(ReadByte), {}, 0, "EOF", 0},
      {"bool empty", run(ReadBool), {}, 0, "EOF", 0},
      {"uint16 empty", run(ReadUint16), {}, 0, "EOF", 0},
      {"uint16 short", run(ReadUint16), {0x01}, 0, "unexpected EOF", 0},
      {"int32 short", run(ReadInt32), {0x01, 0x02, 0x03}, 0, "unexpected EOF", 0},
      {"uint32 empty", run(ReadUint32), {}, 0, "EOF", 0},
      {"uint32 two bytes", run(ReadUint32), {0x01, 0x02}, 0, "unexpected EOF", 0},
      {"uint64 empty", run(ReadUint64), {}, 0, "EOF", 0},
      {"uint64 seven bytes", run(ReadUint64), {1, 2, 3, 4, 5, 6, 7}, 0, "unexpected EOF", 0},
  };
  for (const auto& c : cases) {
    // A fresh Reader for each case keeps the cases independent.
    Reader r(c.in);
    auto [value, error] = c.read(r);
    EXPECT_EQ(value, c.value) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(r.remaining(), c.left) << c.name;
  }
}

TEST(Readers, ErrorsAreRecognisable) {
  // A default Reader has no data, so the first read sees nothing and gives EOF, not unexpected
  // EOF.
  Reader empty;
  auto eof = ReadUint32(empty);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(IsEOF(eof.error()));
  EXPECT_FALSE(IsUnexpectedEOF(eof.error()));
  EXPECT_EQ(eof.error(), EOFError());

  // Two of the four bytes are present, which gives the partial case.
  Bytes two{1, 2};
  Reader partial(two);
  auto unexpected = ReadUint32(partial);
  ASSERT_FALSE(unexpected);
  EXPECT_TRUE(IsUnexpectedEOF(unexpected.error()));
  EXPECT_EQ(unexpected.error(), UnexpectedEOFError());
}

TEST(Readers, WalkFieldByField) {
  // Layout: a bool (1 byte), a uint16 (2), a uint32 (4), "hi" plus its 0x00 (3), then three tail
  // bytes.
  Bytes in{0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 'h', 'i', 0x00, 0xAA, 0xBB, 0xCC};
  Reader r(in);
  EXPECT_EQ(ReadBool(r).value_or(false), true);
  EXPECT_EQ(ReadUint16(r).value_or(0), 0x1234);
  EXPECT_EQ(ReadUint32(r).value_or(0), 0x12345678u);
  EXPECT_EQ(ReadString(r).value, "hi");
  // 1 + 2 + 4 + 3 = 10, which shows the terminator was consumed.
  EXPECT_EQ(r.position(), 10u);
  auto tail = ReadBytes(r, 2);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, (Bytes{0xAA, 0xBB}));
  // ReadBytes took exactly two bytes, leaving 0xCC.
  ASSERT_EQ(r.rest().size(), 1u);
  EXPECT_EQ(r.rest()[0], 0xCC);
}

TEST(Readers, ReadBytes) {
  struct Case {
    const char* name;
    Bytes in;
    size_t n;
    Bytes want;
    std::string error;
    size_t left;
  };
  // Asking for zero bytes of empty data succeeds. A length of SIZE_MAX against two bytes fails
  // without allocating, because ReadBytes only copies what take returned.
  const Case cases[] = {
      {"exact", {1, 2, 3}, 3, {1, 2, 3}, "", 0},
      {"prefix", {1, 2, 3}, 2, {1, 2}, "", 1},
      {"zero of empty", {}, 0, {}, "", 0},
      {"empty", {}, 6, {}, "EOF", 0},
      {"short", {1, 2}, 6, {}, "unexpected EOF", 0},
      // A peer-given length far beyond the data must not allocate that much.
      {"huge length", {1, 2}, SIZE_MAX, {}, "unexpected EOF", 0},
  };
  for (const auto& c : cases) {
    Reader r(c.in);
    auto got = ReadBytes(r, c.n);
    // An empty expected error marks a case that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
    EXPECT_EQ(r.remaining(), c.left) << c.name;
  }
}

TEST(Readers, ReadString) {
  struct Case {
    const char* name;
    Bytes in;
    std::string want;
    std::optional<std::string> error;
    size_t left;
  };
  // The last case shows that ReadString does no text validation: invalid UTF-8 bytes come back as
  // they were.
  const Case cases[] = {
      {"stops at the terminator", {0x61, 0x62, 0x00, 0x63}, "ab", std::nullopt, 1},
      {"empty text", {0x00, 0x61}, "", std::nullopt, 1},
      {"no terminator", {0x61, 0x62}, "ab", "EOF", 0},
      {"empty source", {}, "", "EOF", 0},
      {"bytes kept unchanged", {0xFF, 0xC3, 0x28, 0x00}, "\xFF\xC3\x28", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    Reader r(c.in);
    StringRead got = ReadString(r);
    EXPECT_EQ(got.value, c.want) << c.name;
    EXPECT_EQ(got.error.has_value(), c.error.has_value()) << c.name;
    // The texts are compared only when both sides have an error; the previous check already makes
    // sure they agree on having one.
    if (got.error && c.error) {
      EXPECT_EQ(got.error->text(), *c.error) << c.name;
    }
    EXPECT_EQ(r.remaining(), c.left) << c.name;
  }
}

TEST(Writers, LittleEndianAndRoundTrip) {
  Bytes out;
  WriteBool(out, true);
  WriteBool(out, false);
  WriteByte(out, 0x7F);
  WriteUint8(out, 0x80);
  WriteUint16(out, 0x1234);
  WriteInt32(out, -2);
  WriteUint32(out, 0xDEADBEEF);
  // 0x0110000100003039 is written as 39 30 00 00 01 00 10 01.
  WriteUint64(out, 0x0110000100003039);
  WriteBytes(out, Bytes{0xAA, 0xBB});
  // One byte for each bool, then each value low byte first: -2 as FE FF FF FF and 0xDEADBEEF as EF
  // BE AD DE.
  const Bytes want{0x01, 0x00, 0x7F, 0x80, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0xEF, 0xBE,
                   0xAD, 0xDE, 0x39, 0x30, 0x00, 0x00, 0x01, 0x00, 0x10, 0x01, 0xAA, 0xBB};
  EXPECT_EQ(out, want);

  // Reading back in write order must give every value and leave nothing behind.
  Reader r(out);
  EXPECT_EQ(ReadBool(r).value_or(false), true);
  EXPECT_EQ(ReadBool(r).value_or(true), false);
  EXPECT_EQ(ReadByte(r).value_or(0), 0x7F);
  EXPECT_EQ(ReadUint8(r).value_or(0), 0x80);
  EXPECT_EQ(ReadUint16(r).value_or(0), 0x1234);
  EXPECT_EQ(ReadInt32(r).value_or(0), -2);
  EXPECT_EQ(ReadUint32(r).value_or(0), 0xDEADBEEFu);
  EXPECT_EQ(ReadUint64(r).value_or(0), 0x0110000100003039u);
  EXPECT_EQ(ReadBytes(r, 2).value_or(Bytes{}), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(r.remaining(), 0u);
}

}  // namespace
}  // namespace vapormesh::rwu
