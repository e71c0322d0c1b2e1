/*
 * Tests for NewPacket and the Packet readers. They cover the exact rejection texts, the header
 * choice by message type, job ids, shared ownership of the bytes, the text form, and how each
 * reader fills a body from whole, short or padded messages. Inputs are built from golden frames
 * and from little-endian words joined with cat.
 */
#include "vapormesh/protocol/packet.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "steammessages_clientserver_login.pb.h"
#include "testing/frames/golden.h"

namespace vapormesh::protocol {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace steamlang;
namespace golden = kvtest::golden;

// Copies all N bytes of a fixed array, zeros included, so golden frames keep their exact length.
template <size_t N>
Bytes bytes(const uint8_t (&a)[N]) {
  return Bytes(a, a + N);
}

// Little-endian 32-bit word, as the header type field is read. For example, le32(1303) is {0x17,
// 0x05, 0x00, 0x00}.
Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Joins the parts in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reports the parse error text in the test output when the input is unexpectedly refused.
Packet parse(Bytes in) {
  auto p = NewPacket(std::move(in));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
  return *p;
}

// "EOF" is expected when nothing is left where a header part begins, and "unexpected EOF" when a
// part is cut partway. For example, le32(1303) alone ends before the job ids, while 1305 with 6
// bytes ends inside the first 8-byte job id. The largest length, 0x7FFFFFFF, with 10 bytes left is
// simply short; it is not treated as overflow.
TEST(NewPacket, Rejects) {
  struct Case {
    const char* name;
    Bytes in;
    std::string error;
  };
  const Case cases[] = {
      {"empty", {}, "EOF"},
      {"one byte", {0x17}, "unexpected EOF"},
      {"three bytes", {0x17, 0x05, 0x00}, "unexpected EOF"},
      {"1303 with the type only", le32(1303), "EOF"},
      {"1305 cut inside a job id", cat({le32(1305), Bytes(6, 0xFF)}), "unexpected EOF"},
      {"1303 flagged, 19 bytes", cat({le32(0x80000517), Bytes(15, 0xFF)}), "unexpected EOF"},
      {"extended, type only", le32(757), "EOF"},
      {"extended, 35 bytes", cat({le32(757), Bytes(31, 0)}), "unexpected EOF"},
      {"1304 takes the extended header: 20 bytes are short", bytes(golden::kMsgHdr1304), "unexpected EOF"},
      {"proto, no length", le32(0x800002BF), "EOF"},
      {"proto, length -1", cat({le32(0x800002BF), le32(0xFFFFFFFF), Bytes(4, 0)}), "negative header length"},
      {"proto, 1000 with 10 left", cat({le32(0x800002BF), le32(1000), Bytes(10, 0)}), "unexpected EOF"},
      {"proto, 1000 with none left", cat({le32(0x800002BF), le32(1000)}), "EOF"},
      {"proto, largest length with 10 left", cat({le32(0x800002BF), le32(0x7FFFFFFF), Bytes(10, 0)}),
       "unexpected EOF"},
  };
  // Each input must fail; ASSERT_FALSE stops at the first one accepted, so error() is only read on
  // failures.
  for (const Case& c : cases) {
    auto got = NewPacket(c.in);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
}

// The header length 3 covers exactly the three bytes given, so the length check passes. The record
// decoder fails instead, and its error names the record type.
TEST(NewPacket, MalformedHeaderRecordIsTheDecoderError) {
  // Field 11 (fixed64) cut after two of its eight bytes.
  auto got = NewPacket(cat({le32(0x800002EF), le32(3), {0x59, 0x07, 0x00}}));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text(), "unexpected EOF");
  EXPECT_NE(got.error().text().find("CMsgProtoBufHeader"), std::string::npos) << got.error().text();
}

// Besides the parsed type, flag and job ids, each case checks that Data() returns the input
// unchanged.
TEST(NewPacket, HeaderChosenByType) {
  struct Case {
    const char* name;
    Bytes in;
    int32_t emsg;
    bool proto;
    JobId target;
    JobId source;
  };
  Bytes flagged1303 = bytes(golden::kChannelEncryptRequest);
  // Byte 3 is the top byte of the little-endian type word, so this sets bit 31. The case expects
  // 1303 still to be read with the 20-byte header and reported as not protobuf.
  flagged1303[3] = 0x80;
  // 1304 is not a short-header type, so it needs all 36 bytes. The zero job ids here read as
  // JobId(0), which differs from kNoJobId.
  Bytes request1304 = cat({le32(1304), Bytes(32, 0x00)});  // job ids 0 in the extended header
  const Case cases[] = {
      {"heartbeat", bytes(golden::kHeartbeat), 703, true, kNoJobId, kNoJobId},
      {"answer to job 7", bytes(golden::kLogonResponseToJob7), 751, true, JobId(7), kNoJobId},
      {"empty header record", cat({le32(0x800002BF), le32(0)}), 703, true, kNoJobId, kNoJobId},
      {"channel encrypt request", bytes(golden::kChannelEncryptRequest), 1303, false, kNoJobId, kNoJobId},
      {"1303 with the flag", flagged1303, 1303, false, kNoJobId, kNoJobId},
      {"channel encrypt result", bytes(golden::kChannelEncryptResultOK), 1305, false, kNoJobId, kNoJobId},
      {"1304 reads the extended header", request1304, 1304, false, JobId(0), JobId(0)},
      {"logged off, extended", bytes(golden::kLoggedOffExtended), 757, false, kNoJobId, kNoJobId},
      {"extended header alone", bytes(golden::kExtendedHeader801), 801, false, kNoJobId, kNoJobId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packet p = parse(c.in);
    EXPECT_EQ(static_cast<int32_t>(p.EMsg()), c.emsg);
    EXPECT_EQ(p.IsProto(), c.proto);
    EXPECT_EQ(p.TargetJobId(), c.target);
    EXPECT_EQ(p.SourceJobId(), c.source);
    EXPECT_EQ(Bytes(p.Data().begin(), p.Data().end()), c.in);
  }
}

TEST(NewPacket, JobIdsFromTheExtendedHeader) {
  Bytes in = bytes(golden::kExtendedHeader801);
  // In the extended header, the target job id occupies bytes 7 to 14 and the source job id bytes
  // 15 to 22, both little-endian.
  for (int i = 0; i < 8; ++i) in[7 + i] = i == 0 ? 0x05 : 0x00;   // target 5
  for (int i = 0; i < 8; ++i) in[15 + i] = i == 0 ? 0x09 : 0x00;  // source 9
  Packet p = parse(in);
  EXPECT_EQ(p.TargetJobId(), JobId(5));
  EXPECT_EQ(p.SourceJobId(), JobId(9));
}

// Data() must point into the caller's own buffer. Once the caller's pointer and the first packet
// have both dropped their hold, the remaining copy must still keep those bytes alive.
TEST(NewPacket, SharesTheBytesItIsGiven) {
  auto buffer = std::make_shared<const Bytes>(bytes(golden::kHeartbeat));
  const uint8_t* where = buffer->data();
  auto p = NewPacket(buffer);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Data().data(), where);
  buffer.reset();
  Packet copy = *p;
  p = NewPacket(Bytes{});  // drops the first packet's hold
  EXPECT_EQ(copy.Data().data(), where);
  EXPECT_EQ(copy.Data().size(), sizeof golden::kHeartbeat);
  EXPECT_EQ(copy.Data()[0], 0xBF);

  Bytes moved = bytes(golden::kHeartbeat);
  where = moved.data();
  // A vector passed by move keeps its storage: the packet's data sits at the same address.
  EXPECT_EQ(parse(std::move(moved)).Data().data(), where);
}

// Len is the size of the whole message, header included, and job ids that are absent print as
// "(none)". The fmt formatter must give the same text as String().
TEST(Packet, TextForm) {
  Packet p = parse(bytes(golden::kLogonResponseToJob7));
  const char* want =
      "Packet{EMsg = EMsg_ClientLogOnResponse, Proto = true, Len = 19, TargetJobId = 7, SourceJobId = "
      "(none)}";
  EXPECT_EQ(p.String(), want);
  EXPECT_EQ(fmt::format("{}", p), want);
  EXPECT_EQ(parse(bytes(golden::kChannelEncryptRequest)).String(),
            "Packet{EMsg = EMsg_ChannelEncryptRequest, Proto = false, Len = 28, TargetJobId = (none), "
            "SourceJobId = (none)}");
}

// This golden frame is 19 bytes: a 4-byte type word, a 4-byte length, the 9-byte header record and
// 2 body bytes.
TEST(ReadProtoMsg, BodyAndHeader) {
  Packet p = parse(bytes(golden::kLogonResponseToJob7));
  auto msg = p.ReadProtoMsg<CMsgClientLogonResponse>();
  EXPECT_EQ(msg.Body.eresult(), 1);
  EXPECT_EQ(msg.Header.Msg, EMsg_ClientLogOnResponse);
  EXPECT_EQ(msg.Header.HeaderLength, 9);
  EXPECT_EQ(msg.GetTargetJobId(), JobId(7));
  EXPECT_EQ(msg.GetSourceJobId(), kNoJobId);
}

TEST(ReadProtoMsg, ShortOrMalformedBodyKeepsDefaultsAndWhatDecoded) {
  // Header alone: every field at its default (eresult 2).
  auto bare = parse(cat({le32(0x800002EF), le32(0)})).ReadProtoMsg<CMsgClientLogonResponse>();
  EXPECT_FALSE(bare.Body.has_eresult());
  EXPECT_EQ(bare.Body.eresult(), 2);
  // eresult 1, heartbeat_seconds 9, then cell_id (7) whose varint never ends.
  auto cut = parse(cat({le32(0x800002EF), le32(0), {0x08, 0x01, 0x18, 0x09, 0x38, 0xFF}}))
                 .ReadProtoMsg<CMsgClientLogonResponse>();
  EXPECT_EQ(cut.Body.eresult(), 1);
  EXPECT_EQ(cut.Body.heartbeat_seconds(), 9);
  EXPECT_FALSE(cut.Body.has_cell_id());
}

TEST(ReadClientMsg, HeaderOnlyAndPayload) {
  // The header alone: the body keeps its zero values, no payload.
  Bytes only = bytes(golden::kLoggedOffExtended);
  // Cutting to 36 bytes leaves only the extended header, so the body keeps its zero values.
  only.resize(36);
  auto loggedOff = parse(only).ReadClientMsg<MsgClientLoggedOff>();
  EXPECT_EQ(loggedOff.Body.Result, EResult_Invalid);
  EXPECT_TRUE(loggedOff.Payload.empty());

  auto full = parse(bytes(golden::kLoggedOffExtended)).ReadClientMsg<MsgClientLoggedOff>();
  EXPECT_EQ(full.Body.Result, EResult_TryAnotherCM);
  EXPECT_EQ(full.Body.SecMinReconnectHint, 5);
  EXPECT_EQ(full.Body.SecMaxReconnectHint, 10);
  EXPECT_EQ(full.Header.Msg, EMsg_ClientLoggedOff);
  EXPECT_TRUE(full.Payload.empty());

  // 36 + 20 + 6: the six bytes after the chat body are the payload.
  Bytes chat = cat({le32(799), Bytes(32, 0), Bytes(20, 0), {'h', 'e', 'l', 'l', 'o', 0}});
  auto msg = parse(chat).ReadClientMsg<MsgClientChatMsg>();
  EXPECT_EQ(msg.Payload, (Bytes{'h', 'e', 'l', 'l', 'o', 0}));
  // Capacity 6 shows the payload is stored in exactly its size.
  EXPECT_EQ(msg.Payload.capacity(), 6u);
}

TEST(ReadMsg, ChannelEncryptBodies) {
  auto request = parse(bytes(golden::kChannelEncryptRequest)).ReadMsg(NewMsgChannelEncryptRequest());
  EXPECT_EQ(request.Body.ProtocolVersion, 1u);
  EXPECT_EQ(request.Body.Universe, EUniverse_Public);
  EXPECT_TRUE(request.Payload.empty());

  auto result = parse(bytes(golden::kChannelEncryptResultOK)).ReadMsg(NewMsgChannelEncryptResult());
  EXPECT_EQ(result.Body.Result, EResult_OK);

  // Header with half a body: the version is read, the universe keeps the constructor's 0.
  Bytes cut = bytes(golden::kChannelEncryptRequest);
  // The 20-byte header plus 6 body bytes: ProtocolVersion is complete, but Universe is cut and
  // keeps its constructor value.
  cut.resize(20 + 6);
  auto shortRequest = parse(cut).ReadMsg(NewMsgChannelEncryptRequest());
  EXPECT_EQ(shortRequest.Body.ProtocolVersion, 1u);
  EXPECT_EQ(shortRequest.Body.Universe, EUniverse_Invalid);

  // A request with a trailing challenge: it becomes the payload.
  Bytes withTail = cat({bytes(golden::kChannelEncryptRequest), Bytes(16, 0xAB)});
  // Bytes past header and body are returned unchanged as the payload.
  EXPECT_EQ(parse(withTail).ReadMsg(NewMsgChannelEncryptRequest()).Payload, Bytes(16, 0xAB));
}

}  // namespace
}  // namespace vapormesh::protocol
