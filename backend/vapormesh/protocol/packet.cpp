/*
 * Parses a received message into a Packet. The first word picks one of three header layouts, and
 * that header is decoded for its job ids and protobuf flag. The Packet keeps a shared pointer to
 * the whole buffer, and the typed readers later decode header and body again from it on demand,
 * ignoring errors.
 */
#include "vapormesh/protocol/packet.h"

#include "vapormesh/protocol/protobuf/codec.h"
#include "vapormesh/rwu/rwu.h"

namespace vapormesh::protocol {

using steamlang::EMsg;

// Moves the bytes into a shared buffer so that copies of the Packet share one allocation.
Result<Packet> NewPacket(std::vector<uint8_t> bytes) {
  return NewPacket(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
}

Result<Packet> NewPacket(std::shared_ptr<const std::vector<uint8_t>> bytes) {
  // A null buffer is parsed as an empty one, so it fails at the first word instead of being
  // dereferenced.
  if (!bytes) bytes = std::make_shared<const std::vector<uint8_t>>();
  rwu::Reader r(*bytes);
  auto word = rwu::ReadUint32(r);
  if (!word) return fail(std::move(word).error());

  Packet p;
  p.emsg_ = steamlang::NewEMsg(*word);
  // Each header is read from the start of the message; the first word is read again as its field.
  rwu::Reader header(*bytes);
  // Only the two channel-encryption messages use the short MsgHdr; their type is tested before the
  // protobuf flag.
  if (p.emsg_ == EMsg::EMsg_ChannelEncryptRequest || p.emsg_ == EMsg::EMsg_ChannelEncryptResult) {
    steamlang::MsgHdr h = steamlang::NewMsgHdr();
    if (auto got = h.Deserialize(header); !got) return fail(std::move(got).error());
    p.targetJobId_ = h.TargetJobID;
    p.sourceJobId_ = h.SourceJobID;
  } else if (steamlang::IsProto(*word)) {
    steamlang::MsgHdrProtoBuf h = steamlang::NewMsgHdrProtoBuf();
    if (auto got = h.Deserialize(header); !got) return fail(std::move(got).error());
    p.isProto_ = true;
    // An absent job id field comes back as kNoJobId here, as the round-trip test expects.
    p.targetJobId_ = JobId(h.Proto.jobid_target());
    p.sourceJobId_ = JobId(h.Proto.jobid_source());
  } else {
    steamlang::ExtendedClientMsgHdr h = steamlang::NewExtendedClientMsgHdr();
    if (auto got = h.Deserialize(header); !got) return fail(std::move(got).error());
    p.targetJobId_ = h.TargetJobID;
    p.sourceJobId_ = h.SourceJobID;
  }
  // The buffer is attached only once the header has decoded, so a failed parse returns no Packet.
  p.bytes_ = std::move(bytes);
  return p;
}

// Built by hand: under clang, fmt's format_to into a context does not link against Debian's fmt.
std::string Packet::String() const {
  return "Packet{EMsg = " + steamlang::String(emsg_) + ", Proto = " + (isProto_ ? "true" : "false") +
         ", Len = " + std::to_string(bytes_->size()) + ", TargetJobId = " + targetJobId_.String() +
         ", SourceJobId = " + sourceJobId_.String() + "}";
}

// Decodes the header again from the start, then the body record from the bytes after it; failures
// leave the fields partly filled.
void Packet::readProto(steamlang::MsgHdrProtoBuf& header, google::protobuf::Message& body) const {
  rwu::Reader r(*bytes_);
  (void)header.Deserialize(r);
  (void)protobuf::Decode(body, r.rest());
}

namespace {

// The payload is whatever the reader has left after header and body, so its size never exceeds the
// received bytes.
template <class H>
std::vector<uint8_t> readFixedMessage(std::span<const uint8_t> data, H& header, MessageBody& body) {
  rwu::Reader r(data);
  (void)header.Deserialize(r);
  (void)body.Deserialize(r);
  std::span<const uint8_t> rest = r.rest();
  return std::vector<uint8_t>(rest.begin(), rest.end());
}

}  // namespace

std::vector<uint8_t> Packet::readFixed(steamlang::ExtendedClientMsgHdr& header, MessageBody& body) const {
  return readFixedMessage(*bytes_, header, body);
}

std::vector<uint8_t> Packet::readFixed(steamlang::MsgHdr& header, MessageBody& body) const {
  return readFixedMessage(*bytes_, header, body);
}

}  // namespace vapormesh::protocol
