// Peer bytes into NewPacket and the three readers. Invariants that must hold for any input abort
// the run when broken.

#include <cstdlib>
#include <string>

#include "steammessages_clientserver_login.pb.h"
#include "vapormesh/protocol/packet.h"

namespace {

using namespace vapormesh;
using Bytes = std::vector<uint8_t>;

// A broken invariant aborts instead of returning, so the fuzzing engine records it as a crash
// together with the input that caused it.
void check(bool ok) {
  if (!ok) std::abort();
}

// Re-encodes a message that one of the readers produced. A failed Serialize counts as a broken
// invariant, so every read message must be re-encodable.
Bytes serialized(protocol::IMsg& msg) {
  Bytes out;
  check(msg.Serialize(out).has_value());
  return out;
}

// All three readers run on every accepted packet, whatever header it really has, because readers
// must never fail. Only the round-trip checks depend on the input's size or protobuf flag.
void fuzzReaders(const protocol::Packet& p, const Bytes& in) {
  // The fixed layouts are one-to-one: a message long enough for header and body comes back whole.
  auto enter = p.ReadClientMsg<steamlang::MsgClientChatEnter>();
  constexpr size_t kEnter = steamlang::ExtendedClientMsgHdr::kSize + steamlang::MsgClientChatEnter::kSize;
  // Payload is whatever follows header and body. For example, kEnter + 5 input bytes give a 5-byte
  // payload, and any input no longer than kEnter gives an empty one.
  check(enter.Payload.size() == (in.size() > kEnter ? in.size() - kEnter : 0));
  // Shorter inputs are not compared, since the fields they lack come back as defaults that were
  // never in the input.
  if (in.size() >= kEnter) check(serialized(enter) == in);

  auto request = p.ReadMsg(steamlang::NewMsgChannelEncryptRequest());
  constexpr size_t kRequest = steamlang::MsgHdr::kSize + steamlang::MsgChannelEncryptRequest::kSize;
  check(request.Payload.size() == (in.size() > kRequest ? in.size() - kRequest : 0));
  if (in.size() >= kRequest) check(serialized(request) == in);

  auto logon = p.ReadProtoMsg<CMsgClientLogonResponse>();
  // The protobuf reader ran above only to show it survives non-protobuf bytes; its result is
  // checked just for protobuf packets.
  if (!p.IsProto()) return;
  // A protobuf packet re-encoded parses to the same type and jobs.
  check(logon.GetMsgType() == p.EMsg());
  // The re-encoded header need not match the input byte for byte, so only the type and job ids are
  // compared after parsing it again.
  auto again = protocol::NewPacket(serialized(logon));
  check(again.has_value());
  check(again->IsProto() && again->EMsg() == p.EMsg());
  check(again->TargetJobId() == p.TargetJobId() && again->SourceJobId() == p.SourceJobId());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, data + size);
  auto p = protocol::NewPacket(in);
  if (!p) {
    // These are the only error texts NewPacket may report; decoder errors are matched by their
    // prefix.
    const std::string& e = p.error().text();
    check(e == "EOF" || e == "unexpected EOF" || e == "negative header length" ||
          e.rfind("cannot decode CMsgProtoBufHeader", 0) == 0);
    // "negative header length" needs at least the type word to have been read.
    check(size >= 4 || e != "negative header length");
    return 0;
  }
  check(size >= 4);
  const uint32_t word =
      uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
  // Bit 31 is the protobuf flag; EMsg() must report the type without it.
  const int32_t type = static_cast<int32_t>(word & 0x7FFFFFFF);
  check(static_cast<int32_t>(p->EMsg()) == type);
  const bool shortHeader = type == 1303 || type == 1305;
  // 1303 and 1305 never count as protobuf, even with bit 31 set.
  check(p->IsProto() == (!shortHeader && (word & 0x80000000) != 0));
  check(p->Data().size() == size && std::equal(p->Data().begin(), p->Data().end(), data));
  // An accepted fixed-header packet must hold its whole header: 20 bytes for the short types, 36
  // for the rest.
  if (shortHeader) check(size >= steamlang::MsgHdr::kSize);
  if (!shortHeader && !p->IsProto()) check(size >= steamlang::ExtendedClientMsgHdr::kSize);
  fuzzReaders(*p, in);
  return 0;
}
