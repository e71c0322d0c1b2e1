/*
 * Checks that the three message kinds serialize to the expected bytes and sizes, that accessors
 * and setters reach the right header fields, and that serialized messages read back through
 * NewPacket with the same job ids, body and payload. Byte-exact expectations come from the shared
 * golden frames.
 */
#include "vapormesh/protocol/msg.h"

#include <gtest/gtest.h>

#include "steammessages_clientserver_login.pb.h"
#include "testing/frames/golden.h"
#include "vapormesh/protocol/packet.h"

namespace vapormesh::protocol {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace steamlang;
namespace golden = kvtest::golden;

// Copies a fixed byte array into a vector so it compares directly with serialized output.
template <size_t N>
Bytes bytes(const uint8_t (&a)[N]) {
  return Bytes(a, a + N);
}

// A failed Serialize fails the test but still returns whatever was appended.
Bytes serialized(IMsg& msg) {
  Bytes out;
  auto r = msg.Serialize(out);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return out;
}

// What the connection's writer does to every client message before it goes out.
void stamp(IClientMsg& msg, uint64_t steamId, int32_t session) {
  msg.SetSteamId(steamid::SteamId(steamId));
  msg.SetSessionId(session);
}

TEST(ClientMsgProtobuf, HeartbeatGolden) {
  auto msg = NewClientMsgProtobuf(EMsg_ClientHeartBeat, CMsgClientHeartBeat());
  stamp(msg, golden::kGoldenSteamId, 5);
  EXPECT_EQ(serialized(msg), bytes(golden::kHeartbeat));
  // After serializing, the header length is the size of the encoded header record: nine bytes for
  // the Steam ID plus two for the session, as counted in the next test.
  EXPECT_EQ(msg.Header.HeaderLength, 11);
  EXPECT_TRUE(msg.IsProto());
}

// Set fields are encoded even when they hold zero, so a stamp of zeroes still grows the message
// past the eight bytes of an unstamped one.
TEST(ClientMsgProtobuf, StampedZeroesAreStillSent) {
  auto msg = NewClientMsgProtobuf(EMsg_ClientHeartBeat, CMsgClientHeartBeat());
  stamp(msg, 0, 0);
  // 1: steamid 0 (nine bytes), 2: session 0 (two bytes).
  EXPECT_EQ(serialized(msg).size(), 8u + 9u + 2u);
}

TEST(ClientMsgProtobuf, Accessors) {
  auto msg = NewClientMsgProtobuf(EMsg_ClientLogon, CMsgClientLogon());
  EXPECT_EQ(msg.GetMsgType(), EMsg_ClientLogon);
  EXPECT_EQ(msg.GetSessionId(), 0);
  EXPECT_EQ(msg.GetSteamId(), steamid::SteamId(0));
  EXPECT_EQ(msg.GetSourceJobId(), kNoJobId);
  EXPECT_EQ(msg.GetTargetJobId(), kNoJobId);
  EXPECT_EQ(serialized(msg), (Bytes{0x8A, 0x15, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}));

  msg.SetSourceJobId(JobId(12));
  msg.SetTargetJobId(kNoJobId);  // set, so present on the wire though it means no job
  EXPECT_EQ(msg.GetSourceJobId(), JobId(12));
  EXPECT_TRUE(msg.Header.Proto.has_jobid_target());
  // Each job id field adds nine bytes, as the Steam ID does, so with both set the size is 8 + 9 +
  // 9.
  EXPECT_EQ(serialized(msg).size(), 8u + 9u + 9u);

  // Setting the flag bit in Header.Msg does not change GetMsgType, which reads the type without
  // it.
  msg.Header.Msg = static_cast<EMsg>(0x80000000u | 5514u);
  EXPECT_EQ(msg.GetMsgType(), EMsg_ClientLogon);
}

TEST(ClientMsgProtobuf, ThroughAPacketAndBack) {
  CMsgClientLogonResponse body;
  body.set_eresult(5);
  body.set_heartbeat_seconds(9);
  auto msg = NewClientMsgProtobuf(EMsg_ClientLogOnResponse, body);
  msg.SetSourceJobId(JobId(12));
  stamp(msg, golden::kGoldenSteamId, 3);
  // The bytes go through the receive path, so job ids, session and Steam ID must survive both
  // encodings; the target that was never set reads back as kNoJobId.
  auto p = NewPacket(serialized(msg));
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->IsProto());
  EXPECT_EQ(p->EMsg(), EMsg_ClientLogOnResponse);
  EXPECT_EQ(p->SourceJobId(), JobId(12));
  EXPECT_EQ(p->TargetJobId(), kNoJobId);
  auto back = p->ReadProtoMsg<CMsgClientLogonResponse>();
  EXPECT_EQ(back.Body.SerializeAsString(), body.SerializeAsString());
  EXPECT_EQ(back.GetSessionId(), 3);
  EXPECT_EQ(back.GetSteamId(), steamid::SteamId(golden::kGoldenSteamId));
}

TEST(ClientMsg, JoinChatSizesAndHeaderGolden) {
  MsgClientJoinChat body;
  body.SteamIdChat = steamid::SteamId(0x0186000000000001ULL);
  auto client = NewClientMsg(body);
  stamp(client, golden::kGoldenSteamId, 7);
  Bytes out = serialized(client);
  // The 45 bytes are the 36-byte extended header and a 9-byte body; the short form below is the
  // same body after a 20-byte header, 29 bytes in all.
  ASSERT_EQ(out.size(), 45u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 36), bytes(golden::kExtendedHeader801));
  EXPECT_EQ(Bytes(out.begin() + 36, out.end()), (Bytes{0x01, 0, 0, 0, 0, 0, 0x86, 0x01, 0x00}));
  EXPECT_FALSE(client.IsProto());
  EXPECT_EQ(client.GetSessionId(), 7);
  EXPECT_EQ(client.GetMsgType(), EMsg_ClientJoinChat);

  auto shortForm = NewMsg(body);
  EXPECT_EQ(serialized(shortForm).size(), 29u);
  EXPECT_FALSE(shortForm.IsProto());
}

TEST(ClientMsg, JobIdsAndPayloadReadBack) {
  MsgClientChatMsg body;
  body.SteamIdChatter = steamid::SteamId(golden::kGoldenSteamId);
  body.ChatMsgType = EChatEntryType::EChatEntryType_ChatMsg;
  // The payload is written after the body and must come back whole from ReadClientMsg.
  auto msg = NewClientMsg(body, Bytes{'h', 'i', 0});
  msg.SetTargetJobId(JobId(4));
  msg.SetSourceJobId(JobId(6));
  auto p = NewPacket(serialized(msg));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->TargetJobId(), JobId(4));
  EXPECT_EQ(p->SourceJobId(), JobId(6));
  auto back = p->ReadClientMsg<MsgClientChatMsg>();
  EXPECT_EQ(back.Body.SteamIdChatter, body.SteamIdChatter);
  EXPECT_EQ(back.Body.ChatMsgType, body.ChatMsgType);
  EXPECT_EQ(back.Payload, (Bytes{'h', 'i', 0}));
}

TEST(Msg, ChannelEncryptResponse) {
  Bytes payload(128 + 4 + 4, 0x5A);
  auto msg = NewMsg(NewMsgChannelEncryptResponse(), payload);
  Bytes out = serialized(msg);
  // The short header, 8 body bytes, then the payload copied unchanged.
  ASSERT_EQ(out.size(), 20u + 8u + payload.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 20), bytes(golden::kMsgHdr1304));
  EXPECT_EQ(Bytes(out.begin() + 20, out.begin() + 28), (Bytes{1, 0, 0, 0, 0x80, 0, 0, 0}));
  EXPECT_EQ(Bytes(out.begin() + 28, out.end()), payload);
  EXPECT_EQ(msg.GetMsgType(), EMsg_ChannelEncryptResponse);
}

}  // namespace
}  // namespace vapormesh::protocol
