/*
 * Unpacks a CMsgGCClient wrapper into a GCPacket. Bit 31 of the relayed type selects the protobuf
 * or the fixed game-coordinator header, which is read from the start of the payload. The bytes
 * after it become Body, which the two readers decode on demand.
 */
#include "vapormesh/protocol/gamecoordinator/gc_packet.h"

#include <span>

#include "vapormesh/protocol/protobuf/codec.h"
#include "vapormesh/protocol/steamlang/messages.h"
#include "vapormesh/protocol/steamlang/proto_headers.h"
#include "vapormesh/rwu/rwu.h"

namespace vapormesh::protocol::gamecoordinator {

Result<GCPacket> NewGCPacket(const CMsgGCClient& wrapper) {
  GCPacket packet;
  packet.AppId = wrapper.appid();
  packet.MsgType = wrapper.msgtype();
  packet.GCName = wrapper.gcname();
  const std::string& payload = wrapper.payload();
  rwu::Reader r(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));

  // The flag is cleared so MsgType holds the bare type; a header that fails to read returns that
  // error and no packet.
  if ((wrapper.msgtype() & kGCProtoMask) != 0) {
    packet.MsgType &= ~kGCProtoMask;
    packet.IsProto = true;
    steamlang::MsgGCHdrProtoBuf header = steamlang::NewMsgGCHdrProtoBuf();
    if (auto read = header.Deserialize(r); !read) return fail(std::move(read).error());
    // An absent target field is mapped explicitly to kNoJobId.
    packet.TargetJobId = header.Proto.has_jobid_target() ? JobId(header.Proto.jobid_target()) : kNoJobId;
  } else {
    steamlang::MsgGCHdr header = steamlang::NewMsgGCHdr();
    if (auto read = header.Deserialize(r); !read) return fail(std::move(read).error());
    packet.TargetJobId = header.TargetJobID;
  }
  const auto rest = r.rest();
  packet.Body.assign(rest.begin(), rest.end());
  return packet;
}

void GCPacket::ReadProtoMsg(google::protobuf::Message& record) const { (void)protobuf::Decode(record, Body); }

void GCPacket::ReadMsg(MessageBody& body) const {
  rwu::Reader r(Body);
  (void)body.Deserialize(r);
}

}  // namespace vapormesh::protocol::gamecoordinator
