#pragma once

// Building and reading connection-manager messages in tests and fakes, with the same classes the
// client uses. Fakes that must not share a bug with the client compare against golden.h instead.

#include <google/protobuf/message.h>

#include <any>
#include <cstdint>
#include <span>
#include <vector>

#include "steammessages_base.pb.h"
#include "vapormesh/protocol/msg.h"
#include "vapormesh/protocol/packet.h"

namespace kvtest {

using Bytes = std::vector<std::uint8_t>;
using vapormesh::protocol::JobId;
using vapormesh::protocol::kNoJobId;
using vapormesh::steamlang::EMsg;

struct FrameJobs {
  JobId target = kNoJobId;
  JobId source = kNoJobId;
};

// A protobuf message of `type` (without the flag) with `header` as its header record.
Bytes ProtoFrame(EMsg type, const google::protobuf::Message& body, const CMsgProtoBufHeader& header = {});
// The answer to a request: the header names the request's source job as its target.
Bytes ProtoReply(EMsg type, const google::protobuf::Message& body, JobId requestSourceJob);

// A fixed-layout message with the 36-byte extended header.
template <vapormesh::protocol::FixedBody B>
Bytes ClientFrame(const B& body, std::span<const std::uint8_t> payload = {}, FrameJobs jobs = {}) {
  auto msg = vapormesh::protocol::NewClientMsg(body, Bytes(payload.begin(), payload.end()));
  msg.SetTargetJobId(jobs.target);
  msg.SetSourceJobId(jobs.source);
  Bytes out;
  (void)msg.Serialize(out);  // fixed layouts cannot fail to serialize
  return out;
}

// A fixed-layout message with the 20-byte header (channel encryption).
template <vapormesh::protocol::FixedBody B>
Bytes ShortFrame(const B& body, std::span<const std::uint8_t> payload = {}, FrameJobs jobs = {}) {
  auto msg = vapormesh::protocol::NewMsg(body, Bytes(payload.begin(), payload.end()));
  msg.SetTargetJobId(jobs.target);
  msg.SetSourceJobId(jobs.source);
  Bytes out;
  (void)msg.Serialize(out);
  return out;
}

// An EMsg_Multi bundle: each inner message behind its 32-bit little-endian length, gzipped when
// asked (size_unzipped then holds the unpacked size).
Bytes MultiFrame(const std::vector<Bytes>& inner, bool gzip = false);

// Decoder hook for FakeCm: the message's Packet, or an empty any when it does not parse.
std::any DecodeFrame(const Bytes& message);

// The body record of a protobuf message, read as the client reads it (defaults where it is short).
template <vapormesh::protocol::ProtoBody T>
T ProtoBodyOf(const Bytes& message) {
  auto packet = vapormesh::protocol::NewPacket(message);
  if (!packet) return T();
  return packet->template ReadProtoMsg<T>().Body;
}

}  // namespace kvtest
