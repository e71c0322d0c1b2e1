#pragma once

// The fixed little-endian headers of connection-manager and game-coordinator messages and the
// fixed-layout bodies the client exchanges. Fields are packed without alignment and go to the wire
// in declaration order. The protobuf-flagged headers are in proto_headers.h.

#include <cstdint>
#include <vector>

#include "vapormesh/protocol/job_id.h"
#include "vapormesh/protocol/message_body.h"
#include "vapormesh/protocol/steamlang/enums.h"
#include "vapormesh/result.h"
#include "vapormesh/rwu/rwu.h"
#include "vapormesh/steamid/steamid.h"

namespace vapormesh::steamlang {

// Bit 31 of a message's first word: a protobuf header follows it.
inline constexpr uint32_t kProtoMask = 0x80000000;

constexpr EMsg NewEMsg(uint32_t raw) { return static_cast<EMsg>(raw & ~kProtoMask); }
constexpr bool IsProto(uint32_t raw) { return (raw & kProtoMask) != 0; }

using protocol::JobId;
using steamid::SteamId;

// 20 bytes; the header of the channel-encryption messages (1303, 1304, 1305).
struct MsgHdr {
  static constexpr size_t kSize = 20;

  // Deserialize keeps the first word as it is, flag included.
  EMsg Msg = EMsg_Invalid;
  JobId TargetJobID;
  JobId SourceJobID;

  Result<void> Serialize(std::vector<uint8_t>& out) const;
  Result<void> Deserialize(rwu::Reader& r);
};

// 36 bytes; the header of every message that is neither protobuf nor channel encryption.
struct ExtendedClientMsgHdr {
  static constexpr size_t kSize = 36;

  EMsg Msg = EMsg_Invalid;
  // Read as they come: a peer's size, version or canary is never checked.
  uint8_t HeaderSize = 36;
  uint16_t HeaderVersion = 2;
  JobId TargetJobID;
  JobId SourceJobID;
  uint8_t HeaderCanary = 239;
  SteamId SteamID;
  int32_t SessionID = 0;

  Result<void> Serialize(std::vector<uint8_t>& out) const;
  Result<void> Deserialize(rwu::Reader& r);
};

// 18 bytes; the header of a game-coordinator message without the protobuf flag. Only ever read.
struct MsgGCHdr {
  static constexpr size_t kSize = 18;

  uint16_t HeaderVersion = 1;
  JobId TargetJobID;
  JobId SourceJobID;

  Result<void> Deserialize(rwu::Reader& r);
};

inline MsgHdr NewMsgHdr() { return {}; }
inline ExtendedClientMsgHdr NewExtendedClientMsgHdr() { return {}; }
inline MsgGCHdr NewMsgGCHdr() { return {}; }

// The fixed bodies. A value-initialised body is all zero; the three channel-encryption bodies also
// have a New... constructor with the values the handshake starts from.

struct MsgChannelEncryptRequest final : protocol::MessageBody {
  static constexpr size_t kSize = 8;
  uint32_t ProtocolVersion = 0;
  EUniverse Universe = EUniverse::EUniverse_Invalid;

  Result<void> Deserialize(rwu::Reader& r) override;
  EMsg GetEMsg() const override { return EMsg_ChannelEncryptRequest; }
  Result<void> Serialize(std::vector<uint8_t>& out) const override;
};

struct MsgChannelEncryptResponse final : protocol::MessageBody {
  static constexpr size_t kSize = 8;
  uint32_t ProtocolVersion = 0;
  uint32_t KeySize = 0;

  Result<void> Deserialize(rwu::Reader& r) override;
  EMsg GetEMsg() const override { return EMsg_ChannelEncryptResponse; }
  Result<void> Serialize(std::vector<uint8_t>& out) const override;
};

struct MsgChannelEncryptResult final : protocol::MessageBody {
  static constexpr size_t kSize = 4;
  EResult Result = EResult_Invalid;

  base::Result<void> Deserialize(rwu::Reader& r) override;
  EMsg GetEMsg() const override { return EMsg_ChannelEncryptResult; }
  base::Result<void> Serialize(std::vector<uint8_t>& out) const override;
};

struct MsgClientLoggedOff final : protocol::MessageBody {
  static constexpr size_t kSize = 12;
  EResult Result = EResult_Invalid;
  int32_t SecMinReconnectHint = 0;
  int32_t SecMaxReconnectHint = 0;

  base::Result<void> Deserialize(rwu::Reader& r) override;
  EMsg GetEMsg() const override { return EMsg_ClientLoggedOff; }
  base::Result<void> Serialize(std::vector<uint8_t>& out) const override;
};

struct MsgClientJoinChat final : protocol::MessageBody {
  static constexpr size_t kSize = 9;
  SteamId SteamIdChat;
  // Any non-zero byte reads as true; written as 0x01 or 0x00.
  bool IsVoiceSpeaker = false;

  Result<void> Deserialize(rwu::Reader& r) override;
  EMsg GetEMsg() const override { return EMsg_ClientJoinChat; }
  Result<void> Serialize(std::vector<uint8_t>& out) const override;
};

struct MsgClientChatEnter final : protocol::MessageBody {
  static constexpr size_t kSize = 45;
  SteamId SteamIdChat;
  SteamId SteamIdFriend;
  EChatRoomType ChatRoomType{};
  SteamId SteamIdOwner;
  SteamId SteamIdClan;
  uint8_t ChatFlags = 0;
  EChatRoomEnterResponse EnterResponse{};
  int32_t NumMembers = 0;

  Result<void> Deserialize(rwu::Reader& r) override;
  EMsg GetEMsg() const override { return EMsg_ClientChatEnter; }
  Result<void> Serialize(std::vector<uint8_t>& out) const override;
};

struct MsgClientChatMsg final : protocol::MessageBody {
  static constexpr size_t kSize = 20;
  SteamId SteamIdChatter;
  SteamId SteamIdChatRoom;
  EChatEntryType ChatMsgType{};

  Result<void> Deserialize(rwu::Reader& r) override;
  EMsg GetEMsg() const override { return EMsg_ClientChatMsg; }
  Result<void> Serialize(std::vector<uint8_t>& out) const override;
};

struct MsgClientChatMemberInfo final : protocol::MessageBody {
  static constexpr size_t kSize = 12;
  SteamId SteamIdChat;
  EChatInfoType Type{};

  Result<void> Deserialize(rwu::Reader& r) override;
  EMsg GetEMsg() const override { return EMsg_ClientChatMemberInfo; }
  Result<void> Serialize(std::vector<uint8_t>& out) const override;
};

struct MsgClientChatAction final : protocol::MessageBody {
  static constexpr size_t kSize = 20;
  SteamId SteamIdChat;
  SteamId SteamIdUserToActOn;
  EChatAction ChatAction{};

  Result<void> Deserialize(rwu::Reader& r) override;
  EMsg GetEMsg() const override { return EMsg_ClientChatAction; }
  Result<void> Serialize(std::vector<uint8_t>& out) const override;
};

struct MsgClientChatActionResult final : protocol::MessageBody {
  static constexpr size_t kSize = 24;
  SteamId SteamIdChat;
  SteamId SteamIdUserActedOn;
  EChatAction ChatAction{};
  EChatActionResult ActionResult{};

  Result<void> Deserialize(rwu::Reader& r) override;
  EMsg GetEMsg() const override { return EMsg_ClientChatActionResult; }
  Result<void> Serialize(std::vector<uint8_t>& out) const override;
};

struct MsgClientSetIgnoreFriend final : protocol::MessageBody {
  static constexpr size_t kSize = 17;
  SteamId MySteamId;
  SteamId SteamIdFriend;
  uint8_t Ignore = 0;

  Result<void> Deserialize(rwu::Reader& r) override;
  EMsg GetEMsg() const override { return EMsg_ClientSetIgnoreFriend; }
  Result<void> Serialize(std::vector<uint8_t>& out) const override;
};

struct MsgClientSetIgnoreFriendResponse final : protocol::MessageBody {
  static constexpr size_t kSize = 12;
  SteamId FriendId;
  EResult Result = EResult_Invalid;

  base::Result<void> Deserialize(rwu::Reader& r) override;
  EMsg GetEMsg() const override { return EMsg_ClientSetIgnoreFriendResponse; }
  base::Result<void> Serialize(std::vector<uint8_t>& out) const override;
};

// ProtocolVersion 1, Universe 0.
MsgChannelEncryptRequest NewMsgChannelEncryptRequest();
// ProtocolVersion 1, KeySize 128.
MsgChannelEncryptResponse NewMsgChannelEncryptResponse();
// Result 0.
MsgChannelEncryptResult NewMsgChannelEncryptResult();

}  // namespace vapormesh::steamlang
