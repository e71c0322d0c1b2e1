#pragma once

// One received connection-manager message: its type, protobuf flag and job ids, read from the
// header alone, and the whole message. The packet shares ownership of the bytes, so copies are
// cheap and Data() stays valid for as long as any copy lives; nothing under it ever changes.

#include <fmt/core.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vapormesh/protocol/job_id.h"
#include "vapormesh/protocol/msg.h"
#include "vapormesh/protocol/steamlang/enums.h"
#include "vapormesh/result.h"

namespace vapormesh::protocol {

class Packet;

// Reads the header the message type calls for: the 20-byte header for 1303 and 1305 whatever bit
// 31 says, else the protobuf header when bit 31 is set, else the 36-byte extended header. Fails
// with the header's first error ("EOF", "unexpected EOF", "negative header length", the decoder's
// error); the bytes after the header are not looked at. The bytes are taken over, not copied.
Result<Packet> NewPacket(std::vector<uint8_t> bytes);
Result<Packet> NewPacket(std::shared_ptr<const std::vector<uint8_t>> bytes);

class Packet {
 public:
  // The message type without the protobuf flag.
  steamlang::EMsg EMsg() const { return emsg_; }
  // True when the message carries the protobuf header.
  bool IsProto() const { return isProto_; }
  JobId TargetJobId() const { return targetJobId_; }
  JobId SourceJobId() const { return sourceJobId_; }
  // The whole message as received, header included.
  std::span<const uint8_t> Data() const { return *bytes_; }

  // "Packet{EMsg = EMsg_ClientLogOnResponse, Proto = true, Len = 42, TargetJobId = 7,
  // SourceJobId = (none)}".
  std::string String() const;

  // The readers fill `body` from the bytes after the header and never fail: what a short or
  // malformed message lacks keeps its default (a protobuf record keeps the fields decoded before
  // the fault). Only the payload of the fixed kinds is copied, into storage of exactly its size.
  template <ProtoBody T>
  ClientMsgProtobuf<T> ReadProtoMsg(T body = T()) const {
    ClientMsgProtobuf<T> msg(steamlang::NewMsgHdrProtoBuf(), std::move(body));
    readProto(msg.Header, msg.Body);
    return msg;
  }
  template <FixedBody B>
  ClientMsg<B> ReadClientMsg(B body = B()) const {
    ClientMsg<B> msg(steamlang::NewExtendedClientMsgHdr(), std::move(body), {});
    msg.Payload = readFixed(msg.Header, msg.Body);
    return msg;
  }
  template <FixedBody B>
  Msg<B> ReadMsg(B body = B()) const {
    Msg<B> msg(steamlang::NewMsgHdr(), std::move(body), {});
    msg.Payload = readFixed(msg.Header, msg.Body);
    return msg;
  }

 private:
  friend Result<Packet> NewPacket(std::shared_ptr<const std::vector<uint8_t>> bytes);
  Packet() = default;

  void readProto(steamlang::MsgHdrProtoBuf& header, google::protobuf::Message& body) const;
  std::vector<uint8_t> readFixed(steamlang::ExtendedClientMsgHdr& header, MessageBody& body) const;
  std::vector<uint8_t> readFixed(steamlang::MsgHdr& header, MessageBody& body) const;

  steamlang::EMsg emsg_ = steamlang::EMsg_Invalid;
  bool isProto_ = false;
  JobId targetJobId_;
  JobId sourceJobId_;
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

}  // namespace vapormesh::protocol

template <>
struct fmt::formatter<vapormesh::protocol::Packet> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const vapormesh::protocol::Packet& p, fmt::format_context& ctx) const {
    const std::string text = p.String();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
