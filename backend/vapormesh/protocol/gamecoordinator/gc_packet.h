#pragma once

// Messages relayed between a game's coordinator server and the client, inside CMsgGCClient.

#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "steammessages_clientserver_2.pb.h"
#include "vapormesh/protocol/job_id.h"
#include "vapormesh/protocol/message_body.h"
#include "vapormesh/result.h"

namespace vapormesh::protocol::gamecoordinator {

// Bit 31 of a relayed message type: the payload starts with the protobuf game-coordinator header.
inline constexpr std::uint32_t kGCProtoMask = 0x80000000;

struct GCPacket {
  std::uint32_t AppId = 0;
  std::uint32_t MsgType = 0;  // bit 31 cleared
  bool IsProto = false;
  std::string GCName;
  std::vector<std::uint8_t> Body;  // the bytes after the header
  JobId TargetJobId;

  // Decoding errors are ignored: the record keeps what decoded.
  void ReadProtoMsg(google::protobuf::Message& record) const;
  void ReadMsg(MessageBody& body) const;
};

// Reads the header the message type calls for; a payload shorter than its header, a negative header
// length or one past the payload, and a header that does not decode are errors.
Result<GCPacket> NewGCPacket(const CMsgGCClient& wrapper);

// An outgoing game-coordinator message.
class IGCMsg {
 public:
  virtual ~IGCMsg() = default;
  virtual std::uint32_t GetAppId() const = 0;
  virtual std::uint32_t GetMsgType() const = 0;
  virtual JobId GetSourceJobId() const = 0;
  virtual JobId GetTargetJobId() const = 0;
  virtual bool IsProto() const = 0;
  virtual Result<void> Serialize(std::vector<std::uint8_t>& out) = 0;
  virtual void SetSourceJobId(JobId id) = 0;
  virtual void SetTargetJobId(JobId id) = 0;
};

}  // namespace vapormesh::protocol::gamecoordinator
