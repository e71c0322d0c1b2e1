/*
 * Implements the little-endian field codecs declared in the header. Fixed-width reads take
 * sizeof(T) bytes from the Reader and assemble them low byte first, and writes append bytes low
 * byte first, so a value written here reads back unchanged. ReadBytes and ReadString advance the
 * same Reader cursor, so mixed reads walk one message in order.
 */
#include "vapormesh/rwu/rwu.h"

#include <cstring>

namespace vapormesh::rwu {
namespace {

template <class T>
Result<T> readLE(Reader& r) {
  std::span<const uint8_t> got = r.take(sizeof(T));
  // take has already consumed the partial bytes. Getting no bytes at all is EOF; getting some but
  // not all is unexpected EOF.
  if (got.size() < sizeof(T)) return fail(got.empty() ? EOFError() : UnexpectedEOFError());
  std::make_unsigned_t<T> v = 0;
  // Working in the unsigned type keeps the shifts well defined; bytes 0x34 0x12 give 0x1234.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>(got[i]) << (8 * i);
  // The value is converted back to T: for int32_t, bytes 0xFE 0xFF 0xFF 0xFF give -2.
  return static_cast<T>(v);
}

template <class T>
void writeLE(std::vector<uint8_t>& out, T value) {
  // Shifting the unsigned form makes the right shift logical; -2 as int32_t writes FE FF FF FF.
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

Result<uint8_t> ReadByte(Reader& r) { return readLE<uint8_t>(r); }
Result<uint8_t> ReadUint8(Reader& r) { return readLE<uint8_t>(r); }

Result<bool> ReadBool(Reader& r) {
  auto b = readLE<uint8_t>(r);
  if (!b) return fail(std::move(b).error());
  return *b != 0;
}

Result<uint16_t> ReadUint16(Reader& r) { return readLE<uint16_t>(r); }
Result<int32_t> ReadInt32(Reader& r) { return readLE<int32_t>(r); }
Result<uint32_t> ReadUint32(Reader& r) { return readLE<uint32_t>(r); }
Result<uint64_t> ReadUint64(Reader& r) { return readLE<uint64_t>(r); }

Result<std::vector<uint8_t>> ReadBytes(Reader& r, size_t n) {
  std::span<const uint8_t> got = r.take(n);
  // The vector is built only from bytes already present, so n itself never sizes an allocation.
  if (got.size() < n) return fail(got.empty() ? EOFError() : UnexpectedEOFError());
  return std::vector<uint8_t>(got.begin(), got.end());
}

StringRead ReadString(Reader& r) {
  std::span<const uint8_t> rest = r.rest();
  // An empty span may have a null data pointer, so memchr is not called on it.
  const void* nul = rest.empty() ? nullptr : std::memchr(rest.data(), 0, rest.size());
  if (nul == nullptr) {
    r.take(rest.size());
    return {std::string(rest.begin(), rest.end()), EOFError()};
  }
  size_t len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - rest.data());
  // len + 1 also consumes the 0x00, leaving the cursor on the next field.
  r.take(len + 1);
  return {std::string(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(len)), std::nullopt};
}

void WriteByte(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
void WriteUint8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
void WriteBool(std::vector<uint8_t>& out, bool v) { out.push_back(v ? 0x01 : 0x00); }
void WriteUint16(std::vector<uint8_t>& out, uint16_t v) { writeLE(out, v); }
void WriteInt32(std::vector<uint8_t>& out, int32_t v) { writeLE(out, v); }
void WriteUint32(std::vector<uint8_t>& out, uint32_t v) { writeLE(out, v); }
void WriteUint64(std::vector<uint8_t>& out, uint64_t v) { writeLE(out, v); }
void WriteBytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace vapormesh::rwu
