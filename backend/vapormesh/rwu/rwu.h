#pragma once

// Little-endian readers and writers for the fixed-layout parts of Steam messages.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vapormesh/result.h"

namespace vapormesh::rwu {

// Running out of data inside a field: "EOF" when not one byte of it was there, "unexpected EOF" when
// only part of it was. Callers pass these on unchanged and may test for them.
inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

inline Error EOFError() { return Error(base::ErrorKind::kEndOfData, std::string(kEOF)); }
inline Error UnexpectedEOFError() { return Error(base::ErrorKind::kUnexpectedEnd, std::string(kUnexpectedEOF)); }
inline bool IsEOF(const Error& e) { return e.is(base::ErrorKind::kEndOfData); }
inline bool IsUnexpectedEOF(const Error& e) { return e.is(base::ErrorKind::kUnexpectedEnd); }

// A cursor over bytes it does not own. Each read consumes exactly the bytes it takes, so reads in a row
// walk through a message field by field; a short read consumes what was left.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  // The bytes not read yet.
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

  // Consumes up to n bytes and returns them (fewer when fewer remain).
  std::span<const uint8_t> take(size_t n) {
    std::span<const uint8_t> out = data_.subspan(pos_, n < remaining() ? n : remaining());
    pos_ += out.size();
    return out;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Fixed-width readers. On short data they fail with EOFError or UnexpectedEOFError, which stands for
// the value 0 (false); `value_or(0)` gives that value to callers that ignore the error.
Result<uint8_t> ReadByte(Reader& r);
Result<uint8_t> ReadUint8(Reader& r);
// True for any non-zero byte.
Result<bool> ReadBool(Reader& r);
Result<uint16_t> ReadUint16(Reader& r);
Result<int32_t> ReadInt32(Reader& r);
Result<uint32_t> ReadUint32(Reader& r);
Result<uint64_t> ReadUint64(Reader& r);

// Exactly n bytes. When fewer remain they are consumed and the read fails; no storage is sized by n
// before the bytes are known to be there, so a length taken from a peer cannot force a large allocation.
Result<std::vector<uint8_t>> ReadBytes(Reader& r, size_t n);

// ReadString's result: the bytes gathered, and the error of the read that stopped it (none when the
// terminating 0x00 was found).
struct StringRead {
  std::string value;
  std::optional<Error> error;
};

// The bytes up to the first 0x00 (consumed, not returned), unchanged. Without a 0x00 it returns
// everything that was left and EOFError.
StringRead ReadString(Reader& r);

// Little-endian writers; they append to out. Appending to memory cannot fail, so none returns an error.
void WriteByte(std::vector<uint8_t>& out, uint8_t v);
void WriteUint8(std::vector<uint8_t>& out, uint8_t v);
// Exactly one byte, 0x01 or 0x00.
void WriteBool(std::vector<uint8_t>& out, bool v);
void WriteUint16(std::vector<uint8_t>& out, uint16_t v);
void WriteInt32(std::vector<uint8_t>& out, int32_t v);
void WriteUint32(std::vector<uint8_t>& out, uint32_t v);
void WriteUint64(std::vector<uint8_t>& out, uint64_t v);
void WriteBytes(std::vector<uint8_t>& out, std::span<const uint8_t> bytes);

}  // namespace vapormesh::rwu
