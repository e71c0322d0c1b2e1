/*
 * Reads and writes fixed-layout headers and bodies one field at a time, each at the width of its
 * C++ type, through the rwu reader and writer. readField and writeField choose that width at
 * compile time; readFields and writeFields walk a field list in the order given, and reading stops
 * at the first field that fails. The macro builds each body's Deserialize and Serialize from a
 * single list, so both directions always use the same order. The New... functions return the
 * starting values for the channel-encryption bodies.
 */
#include "vapormesh/protocol/steamlang/messages.h"

#include <type_traits>

namespace vapormesh::steamlang {
namespace {

// One field at its wire width. A field is assigned only once it was read whole, so a short read
// leaves it (and every field after it) as it was.
template <class T>
Result<void> readField(rwu::Reader& r, T& field) {
  // The assignment runs only after a full read succeeds. The cast turns the read value into T, so
  // an int32 can become an enum and a bool read stays a bool.
  auto assign = [&field](auto got) -> Result<void> {
    if (!got) return fail(std::move(got).error());
    field = static_cast<T>(*got);
    return {};
  };
  // bool and uint8_t are distinct types, so each takes its own branch: a one-byte bool goes
  // through ReadBool and a one-byte integer through ReadByte.
  if constexpr (std::is_same_v<T, bool>) {
    return assign(rwu::ReadBool(r));
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return assign(rwu::ReadByte(r));
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return assign(rwu::ReadUint16(r));
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return assign(rwu::ReadUint32(r));
  } else if constexpr (std::is_same_v<T, int32_t> || std::is_enum_v<T>) {
    static_assert(sizeof(T) == 4);
    return assign(rwu::ReadInt32(r));
  } else if constexpr (std::is_same_v<T, JobId>) {
    // JobId and SteamId are built from the raw 64-bit value with their constructors, not with
    // static_cast. That is why they get their own branches instead of sharing assign.
    auto got = rwu::ReadUint64(r);
    if (!got) return fail(std::move(got).error());
    field = JobId(*got);
    return {};
  } else {
    static_assert(std::is_same_v<T, SteamId>);
    auto got = rwu::ReadUint64(r);
    if (!got) return fail(std::move(got).error());
    field = SteamId(*got);
    return {};
  }
}

template <class... T>
Result<void> readFields(rwu::Reader& r, T&... fields) {
  // A default Result<void> means success, so this is what comes back when every field was read.
  // Otherwise the && chain stops right after the assignment that failed, and result keeps that
  // field's error.
  Result<void> result;
  // The fold stops at the first field that fails.
  (void)((result = readField(r, fields), result.has_value()) && ...);
  return result;
}

// The mirror of readField, with the same type-to-width mapping. Enums are written as int32.
template <class T>
void writeField(std::vector<uint8_t>& out, const T& field) {
  if constexpr (std::is_same_v<T, bool>) {
    rwu::WriteBool(out, field);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    rwu::WriteByte(out, field);
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    rwu::WriteUint16(out, field);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    rwu::WriteUint32(out, field);
  } else if constexpr (std::is_same_v<T, int32_t> || std::is_enum_v<T>) {
    static_assert(sizeof(T) == 4);
    rwu::WriteInt32(out, static_cast<int32_t>(field));
  } else {
    static_assert(std::is_same_v<T, JobId> || std::is_same_v<T, SteamId>);
    rwu::WriteUint64(out, field.ToUint64());
  }
}

// Writing to a vector cannot fail here. The Result is returned only so Serialize has the same
// shape as Deserialize.
template <class... T>
Result<void> writeFields(std::vector<uint8_t>& out, const T&... fields) {
  (writeField(out, fields), ...);
  return {};
}

}  // namespace

Result<void> MsgHdr::Serialize(std::vector<uint8_t>& out) const {
  // Writes 4 + 8 + 8 = 20 bytes, MsgHdr::kSize. Msg is written as stored, so a flag bit kept by
  // Deserialize is written back out.
  return writeFields(out, Msg, TargetJobID, SourceJobID);
}
Result<void> MsgHdr::Deserialize(rwu::Reader& r) { return readFields(r, Msg, TargetJobID, SourceJobID); }

Result<void> ExtendedClientMsgHdr::Serialize(std::vector<uint8_t>& out) const {
  // Writes 4 + 1 + 2 + 8 + 8 + 1 + 8 + 4 = 36 bytes. Unaligned fields such as the one-byte
  // HeaderSize come before the 16-bit version with no padding.
  return writeFields(out, Msg, HeaderSize, HeaderVersion, TargetJobID, SourceJobID, HeaderCanary, SteamID,
                     SessionID);
}
Result<void> ExtendedClientMsgHdr::Deserialize(rwu::Reader& r) {
  return readFields(r, Msg, HeaderSize, HeaderVersion, TargetJobID, SourceJobID, HeaderCanary, SteamID,
                    SessionID);
}

Result<void> MsgGCHdr::Deserialize(rwu::Reader& r) {
  // 2 + 8 + 8 = 18 bytes. This header has no message-type word.
  return readFields(r, HeaderVersion, TargetJobID, SourceJobID);
}

// Each body's fields, once, in wire order; Deserialize and Serialize both go through this list.
#define KV_BODY_FIELDS(Body, ...)                                                       \
  Result<void> Body::Deserialize(rwu::Reader& r) { return readFields(r, __VA_ARGS__); } \
  Result<void> Body::Serialize(std::vector<uint8_t>& out) const { return writeFields(out, __VA_ARGS__); }

// The order of the names is the wire order for both directions. Moving a name changes the read and
// the write together, so a round trip still matches while the bytes on the wire change.
KV_BODY_FIELDS(MsgChannelEncryptRequest, ProtocolVersion, Universe)
KV_BODY_FIELDS(MsgChannelEncryptResponse, ProtocolVersion, KeySize)
KV_BODY_FIELDS(MsgChannelEncryptResult, Result)
KV_BODY_FIELDS(MsgClientLoggedOff, Result, SecMinReconnectHint, SecMaxReconnectHint)
KV_BODY_FIELDS(MsgClientJoinChat, SteamIdChat, IsVoiceSpeaker)
KV_BODY_FIELDS(MsgClientChatEnter, SteamIdChat, SteamIdFriend, ChatRoomType, SteamIdOwner, SteamIdClan,
               ChatFlags, EnterResponse, NumMembers)
KV_BODY_FIELDS(MsgClientChatMsg, SteamIdChatter, SteamIdChatRoom, ChatMsgType)
KV_BODY_FIELDS(MsgClientChatMemberInfo, SteamIdChat, Type)
KV_BODY_FIELDS(MsgClientChatAction, SteamIdChat, SteamIdUserToActOn, ChatAction)
KV_BODY_FIELDS(MsgClientChatActionResult, SteamIdChat, SteamIdUserActedOn, ChatAction, ActionResult)
KV_BODY_FIELDS(MsgClientSetIgnoreFriend, MySteamId, SteamIdFriend, Ignore)
KV_BODY_FIELDS(MsgClientSetIgnoreFriendResponse, FriendId, Result)

#undef KV_BODY_FIELDS

MsgChannelEncryptRequest NewMsgChannelEncryptRequest() {
  MsgChannelEncryptRequest body;
  // Every other field keeps its zero default.
  body.ProtocolVersion = 1;
  return body;
}

MsgChannelEncryptResponse NewMsgChannelEncryptResponse() {
  MsgChannelEncryptResponse body;
  body.ProtocolVersion = 1;
  // Both ProtocolVersion and KeySize are set here; the header declares no other fields.
  body.KeySize = 128;
  return body;
}

// Every field stays at its default, which the test shows serialises as four zero bytes.
MsgChannelEncryptResult NewMsgChannelEncryptResult() { return {}; }

}  // namespace vapormesh::steamlang
