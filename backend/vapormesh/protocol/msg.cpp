/*
 * Serializes message objects: a protobuf message is its header followed by the encoded body
 * record, and a fixed-layout one is its header, its body fields and then the raw payload.
 */
#include "vapormesh/protocol/msg.h"

#include "vapormesh/protocol/protobuf/codec.h"

namespace vapormesh::protocol::detail {

Result<void> serializeProto(steamlang::MsgHdrProtoBuf& header, const google::protobuf::Message& body,
                            std::vector<uint8_t>& out) {
  if (auto r = header.Serialize(out); !r) return r;
  return protobuf::EncodeAppend(body, out);
}

namespace {

// Stops at the first failure and leaves whatever was already appended, for the caller to discard.
template <class H>
Result<void> writeFixed(const H& header, const MessageBody& body, std::span<const uint8_t> payload,
                        std::vector<uint8_t>& out) {
  if (auto r = header.Serialize(out); !r) return r;
  if (auto r = body.Serialize(out); !r) return r;
  rwu::WriteBytes(out, payload);
  return {};
}

}  // namespace

// The two overloads cover the header types used by ClientMsg and Msg, so the template itself stays
// in this file.
Result<void> serializeFixed(const steamlang::ExtendedClientMsgHdr& header, const MessageBody& body,
                            std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  return writeFixed(header, body, payload, out);
}

Result<void> serializeFixed(const steamlang::MsgHdr& header, const MessageBody& body,
                            std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  return writeFixed(header, body, payload, out);
}

}  // namespace vapormesh::protocol::detail
