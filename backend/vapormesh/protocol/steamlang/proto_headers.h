#pragma once

// The protobuf-flagged headers: the message type with bit 31 set, a signed 32-bit length and that
// many bytes of CMsgProtoBufHeader. The game-coordinator form has the same layout and is only read.

#include <cstdint>
#include <vector>

#include "steammessages_base.pb.h"
#include "vapormesh/protocol/steamlang/enums.h"
#include "vapormesh/result.h"
#include "vapormesh/rwu/rwu.h"

namespace vapormesh::steamlang {

// The length field is read from the peer: a negative one fails with this text before anything
// after the eight fixed bytes is consumed.
inline constexpr std::string_view kNegativeHeaderLength = "negative header length";

struct MsgHdrProtoBuf {
  static constexpr size_t kFixedSize = 8;

  // Without the flag; Serialize adds it, Deserialize clears it.
  EMsg Msg = EMsg_Invalid;
  // Set by every Serialize and Deserialize.
  int32_t HeaderLength = 0;
  CMsgProtoBufHeader Proto;

  // Encodes Proto first: an encoding error leaves `out` untouched.
  Result<void> Serialize(std::vector<uint8_t>& out);
  // A length beyond the bytes left fails with "EOF" (none left) or "unexpected EOF" after
  // consuming the rest; no storage is sized by it. A record the decoder rejects returns the
  // decoder's error, with Proto holding what decoded before the fault.
  Result<void> Deserialize(rwu::Reader& r);
};

struct MsgGCHdrProtoBuf {
  // The game-coordinator message type, bit 31 cleared.
  uint32_t Msg = 0;
  int32_t HeaderLength = 0;
  CMsgProtoBufHeader Proto;

  // As MsgHdrProtoBuf::Deserialize.
  Result<void> Deserialize(rwu::Reader& r);
};

inline MsgHdrProtoBuf NewMsgHdrProtoBuf() { return {}; }
inline MsgGCHdrProtoBuf NewMsgGCHdrProtoBuf() { return {}; }

}  // namespace vapormesh::steamlang
