/*
 * Writes and reads the protobuf-flagged headers: a type word with bit 31 set, a signed 32-bit
 * length, and that many bytes of CMsgProtoBufHeader. Both header kinds read through
 * readProtoHeader, which fills type, length and Proto in wire order and stops at the first fault.
 * Serialize encodes the record before it writes anything.
 */
#include "vapormesh/protocol/steamlang/proto_headers.h"

#include "vapormesh/protocol/protobuf/codec.h"
#include "vapormesh/protocol/steamlang/messages.h"

namespace vapormesh::steamlang {
namespace {

// Outputs are set in wire order: type after four bytes, length after eight, then the decode. A
// failure leaves everything after it unchanged.
Result<void> readProtoHeader(rwu::Reader& r, uint32_t& type, int32_t& length, CMsgProtoBufHeader& proto) {
  auto raw = rwu::ReadUint32(r);
  if (!raw) return fail(std::move(raw).error());
  type = raw.value() & ~kProtoMask;
  auto len = rwu::ReadInt32(r);
  if (!len) return fail(std::move(len).error());
  length = *len;
  // This check comes before take, so a negative length consumes nothing past the fixed eight
  // bytes. In the test, 10 trailing bytes stay unread.
  if (length < 0) return fail(std::string(kNegativeHeaderLength));
  // take() hands back at most what is left, so a huge length costs nothing.
  std::span<const uint8_t> record = r.take(static_cast<size_t>(length));
  if (record.size() < static_cast<size_t>(length)) {
    // At this point take has already consumed whatever was left. Nothing left gives EOF; some but
    // too few gives unexpected EOF.
    return fail(record.empty() ? rwu::EOFError() : rwu::UnexpectedEOFError());
  }
  return protobuf::Decode(proto, record);
}

}  // namespace

Result<void> MsgHdrProtoBuf::Serialize(std::vector<uint8_t>& out) {
  auto record = protobuf::Encode(Proto);
  if (!record) return fail(std::move(record).error());
  // HeaderLength is always overwritten from the encoded size, so a value set beforehand, such as
  // 99, becomes the real length.
  HeaderLength = static_cast<int32_t>(record->size());  // Encode refuses anything above INT_MAX
  // The flag is added only on the wire. Msg itself stays unflagged.
  rwu::WriteUint32(out, static_cast<uint32_t>(Msg) | kProtoMask);
  rwu::WriteInt32(out, HeaderLength);
  rwu::WriteBytes(out, *record);
  return {};
}

Result<void> MsgHdrProtoBuf::Deserialize(rwu::Reader& r) {
  // type is seeded from Msg, so if the type word cannot be read, the line that writes Msg back
  // puts the old value in place.
  uint32_t type = static_cast<uint32_t>(Msg);
  auto got = readProtoHeader(r, type, HeaderLength, Proto);
  Msg = static_cast<EMsg>(type);
  return got;
}

Result<void> MsgGCHdrProtoBuf::Deserialize(rwu::Reader& r) {
  // Msg is already a uint32_t, so readProtoHeader writes to it directly without any enum
  // conversion.
  return readProtoHeader(r, Msg, HeaderLength, Proto);
}

}  // namespace vapormesh::steamlang
