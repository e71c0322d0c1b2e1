/*
 * Tests the fixed headers and bodies against hand-built little-endian bytes and against the
 * pattern buffer, whose bytes all differ, to check width, field order and flag handling. It also
 * checks the error text a short read returns and which fields it leaves unchanged. A shared table
 * runs every body through the same type, zero-write, round-trip and one-byte-short checks.
 */
#include "vapormesh/protocol/steamlang/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace vapormesh::steamlang {
namespace {

using Bytes = std::vector<uint8_t>;

// 0x01, 0x02, ... n: every byte differs, so a field read from the wrong offset shows.
Bytes pattern(size_t n) {
  Bytes b(n);
  // Byte i holds i + 1, so a field read at offset k starts with the value k + 1 and an offset
  // error shows up as a wrong value. Past 255 the values would wrap, but no test asks for that
  // many bytes.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
  return b;
}

template <class T>
Bytes serialized(const T& v) {
  Bytes out;
  // A failed Serialize marks the test as failed but still returns whatever was written, so the
  // comparison that follows also reports the mismatch.
  EXPECT_TRUE(v.Serialize(out).has_value());
  return out;
}

void appendLE(Bytes& out, uint64_t v, int width) {
  // Writes the low byte first. For example, v = 7 with width 8 gives 07 00 00 00 00 00 00 00.
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr uint64_t kSteamId = 76561197960278073ULL;  // 0x0110000100003039

TEST(EMsgWord, FlagAndType) {
  // NewEMsg clears only bit 31, so 0x80000517 gives 0x517 and 0xFFFFFFFF gives 0x7FFFFFFF. IsProto
  // tests only that bit.
  EXPECT_EQ(NewEMsg(0x80000517), EMsg_ChannelEncryptRequest);
  EXPECT_TRUE(IsProto(0x80000517));
  EXPECT_EQ(NewEMsg(0x000002BF), EMsg_ClientHeartBeat);
  EXPECT_FALSE(IsProto(0x000002BF));
  EXPECT_EQ(static_cast<int32_t>(NewEMsg(0xFFFFFFFF)), 0x7FFFFFFF);
}

TEST(MsgHdr, Golden1304) {
  MsgHdr h = NewMsgHdr();
  h.Msg = EMsg_ChannelEncryptResponse;
  // 1304 is 0x518, written low byte first. The 16 0xFF bytes that follow are the two default
  // JobIds, which serialise as all ones.
  Bytes want = {0x18, 0x05, 0x00, 0x00};
  want.insert(want.end(), 16, 0xFF);
  EXPECT_EQ(serialized(h), want);
  EXPECT_EQ(want.size(), MsgHdr::kSize);
}

TEST(MsgHdr, KeepsFlagOfFirstWord) {
  // The last byte 0x80 sets bit 31 of the type word. Deserialize keeps it, which is unlike
  // MsgHdrProtoBuf, which clears it.
  Bytes in = {0x17, 0x05, 0x00, 0x80};
  appendLE(in, 7, 8);
  appendLE(in, 9, 8);
  MsgHdr h;
  rwu::Reader r(in);
  ASSERT_TRUE(h.Deserialize(r).has_value());
  EXPECT_EQ(static_cast<uint32_t>(h.Msg), 0x80000517u);
  EXPECT_EQ(h.TargetJobID, JobId(7));
  EXPECT_EQ(h.SourceJobID, JobId(9));
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(ExtendedClientMsgHdr, Golden801) {
  ExtendedClientMsgHdr h = NewExtendedClientMsgHdr();
  h.Msg = EMsg_ClientJoinChat;
  h.SteamID = SteamId(kSteamId);
  h.SessionID = 7;
  // 801 is 0x321, followed by size 36 (0x24) and version 2 as two bytes. Next come the default job
  // ids, the canary 239 (0xEF), kSteamId low byte first and SessionID 7.
  Bytes want = {0x21, 0x03, 0x00, 0x00, 0x24, 0x02, 0x00};
  want.insert(want.end(), 16, 0xFF);
  want.push_back(0xEF);
  for (uint8_t b : {0x39, 0x30, 0x00, 0x00, 0x01, 0x00, 0x10, 0x01}) want.push_back(b);
  for (uint8_t b : {0x07, 0x00, 0x00, 0x00}) want.push_back(b);
  EXPECT_EQ(serialized(h), want);
  EXPECT_EQ(want.size(), ExtendedClientMsgHdr::kSize);
}

TEST(ExtendedClientMsgHdr, ReadsUnalignedFieldsAndAcceptsAnySizeVersionCanary) {
  Bytes in = pattern(36);
  // In the pattern, offsets 4, 5 to 6 and 23 hold the size, the version and the canary.
  // Overwriting them proves Deserialize takes any value. Setting in[6] to 0 makes the version read
  // as 9.
  in[4] = 40;  // size
  in[5] = 9;   // version
  in[6] = 0;
  in[23] = 0;  // canary
  ExtendedClientMsgHdr h;
  rwu::Reader r(in);
  ASSERT_TRUE(h.Deserialize(r).has_value());
  // Each expected value is the pattern bytes at that field's offset, read low byte first. For
  // example, the target job at offsets 7 to 14 holds 08 to 0F.
  EXPECT_EQ(static_cast<uint32_t>(h.Msg), 0x04030201u);
  EXPECT_EQ(h.HeaderSize, 40);
  EXPECT_EQ(h.HeaderVersion, 9);
  EXPECT_EQ(h.TargetJobID, JobId(0x0F0E0D0C0B0A0908ULL));
  EXPECT_EQ(h.SourceJobID, JobId(0x1716151413121110ULL));
  EXPECT_EQ(h.HeaderCanary, 0);
  EXPECT_EQ(h.SteamID, SteamId(0x201F1E1D1C1B1A19ULL));
  EXPECT_EQ(h.SessionID, 0x24232221);
}

TEST(ExtendedClientMsgHdr, ShortReadStopsAtTheFirstIncompleteField) {
  struct Case {
    size_t have;
    const char* error;
  };
  // 4: HeaderSize has no byte; 6: HeaderVersion has one of two; 15: SourceJobID has none; 35: the
  // session id has three of four.
  const Case cases[] = {{0, "EOF"},  {2, "unexpected EOF"}, {4, "EOF"}, {6, "unexpected EOF"},
                        {15, "EOF"}, {35, "unexpected EOF"}};
  for (const Case& c : cases) {
    Bytes in = pattern(c.have);
    ExtendedClientMsgHdr h;
    rwu::Reader r(in);
    auto got = h.Deserialize(r);
    ASSERT_FALSE(got.has_value()) << c.have;
    EXPECT_EQ(got.error().text(), c.error) << c.have;
    EXPECT_EQ(r.remaining(), 0u) << c.have;
  }
  // The fields before the fault hold what was read; from it onward they keep their defaults.
  Bytes in = pattern(15);
  // With 15 bytes, Msg, size, version and target (offsets 0 to 14) are complete. SourceJobID gets
  // no byte and so keeps kNoJobId, and the canary after it keeps 239.
  ExtendedClientMsgHdr h;
  rwu::Reader r(in);
  ASSERT_FALSE(h.Deserialize(r).has_value());
  EXPECT_EQ(h.TargetJobID, JobId(0x0F0E0D0C0B0A0908ULL));
  EXPECT_EQ(h.SourceJobID, protocol::kNoJobId);
  EXPECT_EQ(h.HeaderCanary, 239);
}

TEST(MsgGCHdr, ReadsEighteenBytes) {
  Bytes in = {0x01, 0x00};
  appendLE(in, 0x1234, 8);
  // The source job is written with JobId::kNoneValue, so IsNone holds after the read. The extra
  // 0xAA byte stands for the body and must stay unread.
  appendLE(in, JobId::kNoneValue, 8);
  in.push_back(0xAA);  // body
  MsgGCHdr h = NewMsgGCHdr();
  rwu::Reader r(in);
  ASSERT_TRUE(h.Deserialize(r).has_value());
  EXPECT_EQ(h.HeaderVersion, 1);
  EXPECT_EQ(h.TargetJobID, JobId(0x1234));
  EXPECT_TRUE(h.SourceJobID.IsNone());
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_EQ(in.size() - 1, MsgGCHdr::kSize);
}

TEST(Bodies, TypeSizeAndRoundTrip) {
  struct Case {
    std::function<std::unique_ptr<protocol::MessageBody>()> make;
    int32_t emsg;
    size_t size;
  };
  // of turns a default-constructed tag into a factory that makes a new heap object on each call.
  // This lets the short-read check below start from an untouched body.
  auto of = [](auto tag) { return [] { return std::make_unique<decltype(tag)>(); }; };
  const Case cases[] = {
      {of(MsgChannelEncryptRequest{}), 1303, 8}, {of(MsgChannelEncryptResponse{}), 1304, 8},
      {of(MsgChannelEncryptResult{}), 1305, 4},  {of(MsgClientLoggedOff{}), 757, 12},
      {of(MsgClientJoinChat{}), 801, 9},         {of(MsgClientChatEnter{}), 807, 45},
      {of(MsgClientChatMsg{}), 799, 20},         {of(MsgClientChatMemberInfo{}), 802, 12},
      {of(MsgClientChatAction{}), 597, 20},      {of(MsgClientChatActionResult{}), 814, 24},
      {of(MsgClientSetIgnoreFriend{}), 855, 17}, {of(MsgClientSetIgnoreFriendResponse{}), 856, 12},
  };
  for (const Case& c : cases) {
    auto body = c.make();
    SCOPED_TRACE(c.emsg);
    EXPECT_EQ(static_cast<int32_t>(body->GetEMsg()), c.emsg);
    // A zero body is all zero bytes at its full width.
    EXPECT_EQ(serialized(*body), Bytes(c.size, 0));

    // Whatever is read comes back out unchanged (the one bool of the join body aside), and the
    // read takes exactly the body's width.
    Bytes in = pattern(c.size + 3);
    // Offset 8 is the join body's bool. The pattern would put 0x09 there, which reads as true but
    // writes back as 0x01, so it is set to 0x01 to make the round-trip comparison hold.
    if (c.emsg == 801) in[8] = 0x01;
    rwu::Reader r(in);
    ASSERT_TRUE(body->Deserialize(r).has_value());
    EXPECT_EQ(r.remaining(), 3u);
    EXPECT_EQ(serialized(*body), Bytes(in.begin(), in.begin() + static_cast<long>(c.size)));
    EXPECT_EQ(static_cast<int32_t>(body->GetEMsg()), c.emsg);

    // One byte short fails with "unexpected EOF" (every body ends in a field wider than a byte,
    // or in the one-byte bool, which then has none left: "EOF").
    Bytes shortIn = pattern(c.size - 1);
    rwu::Reader sr(shortIn);
    auto got = c.make()->Deserialize(sr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.emsg == 801 || c.emsg == 855 ? "EOF" : "unexpected EOF");
  }
}

TEST(Bodies, ChatEnterFieldOrder) {
  // The offsets are 0 to 7, 8 to 15, 16 to 19 for the room type, 20 to 27, 28 to 35, 36 for the
  // one-byte flags, 37 to 40 and 41 to 44. The expected values below are exactly those pattern
  // bytes.
  Bytes in = pattern(45);
  MsgClientChatEnter b;
  rwu::Reader r(in);
  ASSERT_TRUE(b.Deserialize(r).has_value());
  EXPECT_EQ(b.SteamIdChat.ToUint64(), 0x0807060504030201ULL);
  EXPECT_EQ(b.SteamIdFriend.ToUint64(), 0x100F0E0D0C0B0A09ULL);
  EXPECT_EQ(static_cast<int32_t>(b.ChatRoomType), 0x14131211);
  EXPECT_EQ(b.SteamIdOwner.ToUint64(), 0x1C1B1A1918171615ULL);
  EXPECT_EQ(b.SteamIdClan.ToUint64(), 0x24232221201F1E1DULL);
  EXPECT_EQ(b.ChatFlags, 0x25);
  EXPECT_EQ(static_cast<int32_t>(b.EnterResponse), 0x29282726);
  EXPECT_EQ(b.NumMembers, 0x2D2C2B2A);
}

TEST(Bodies, FieldOrderOfTheOthers) {
  // One 24-byte buffer serves every body, and each reader starts again at offset 0. The shorter
  // bodies simply leave the tail unread.
  Bytes in = pattern(24);
  {
    MsgClientChatActionResult b;
    rwu::Reader r(in);
    ASSERT_TRUE(b.Deserialize(r).has_value());
    EXPECT_EQ(b.SteamIdChat.ToUint64(), 0x0807060504030201ULL);
    EXPECT_EQ(b.SteamIdUserActedOn.ToUint64(), 0x100F0E0D0C0B0A09ULL);
    EXPECT_EQ(static_cast<int32_t>(b.ChatAction), 0x14131211);
    EXPECT_EQ(static_cast<int32_t>(b.ActionResult), 0x18171615);
  }
  {
    MsgClientSetIgnoreFriend b;
    rwu::Reader r(in);
    ASSERT_TRUE(b.Deserialize(r).has_value());
    EXPECT_EQ(b.MySteamId.ToUint64(), 0x0807060504030201ULL);
    EXPECT_EQ(b.SteamIdFriend.ToUint64(), 0x100F0E0D0C0B0A09ULL);
    // Ignore is a uint8_t and keeps the raw byte 0x11 (offset 16). Only the join body's bool is
    // normalised.
    EXPECT_EQ(b.Ignore, 0x11);
  }
  {
    MsgClientLoggedOff b;
    rwu::Reader r(in);
    ASSERT_TRUE(b.Deserialize(r).has_value());
    EXPECT_EQ(static_cast<int32_t>(b.Result), 0x04030201);
    EXPECT_EQ(b.SecMinReconnectHint, 0x08070605);
    EXPECT_EQ(b.SecMaxReconnectHint, 0x0C0B0A09);
  }
  {
    MsgClientSetIgnoreFriendResponse b;
    rwu::Reader r(in);
    ASSERT_TRUE(b.Deserialize(r).has_value());
    EXPECT_EQ(b.FriendId.ToUint64(), 0x0807060504030201ULL);
    EXPECT_EQ(static_cast<int32_t>(b.Result), 0x0C0B0A09);
  }
}

TEST(Bodies, ChannelEncryptConstructors) {
  // Each constructor's non-zero values show up low byte first: version 1 in the first word and
  // KeySize 128 (0x80) in the second.
  EXPECT_EQ(serialized(NewMsgChannelEncryptRequest()), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(serialized(NewMsgChannelEncryptResponse()), (Bytes{1, 0, 0, 0, 0x80, 0, 0, 0}));
  EXPECT_EQ(serialized(NewMsgChannelEncryptResult()), (Bytes{0, 0, 0, 0}));
}

TEST(Bodies, ShortReadKeepsWhatCameBefore) {
  // Universe has two of four bytes: the version is read, the universe keeps its value.
  Bytes in = {0x02, 0x00, 0x00, 0x00, 0x01, 0x00};
  MsgChannelEncryptRequest b = NewMsgChannelEncryptRequest();
  b.Universe = EUniverse_Beta;
  rwu::Reader r(in);
  auto got = b.Deserialize(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "unexpected EOF");
  EXPECT_EQ(b.ProtocolVersion, 2u);
  EXPECT_EQ(b.Universe, EUniverse_Beta);
}

TEST(Bodies, JoinChatBool) {
  MsgClientJoinChat b;
  // The bool byte 0x05 reads as true and is written back as 0x01. The SteamId bytes pass through
  // unchanged.
  Bytes in = {0x01, 0, 0, 0, 0, 0, 0, 0, 0x05};
  rwu::Reader r(in);
  ASSERT_TRUE(b.Deserialize(r).has_value());
  EXPECT_TRUE(b.IsVoiceSpeaker);
  EXPECT_EQ(b.SteamIdChat.ToUint64(), 1u);
  EXPECT_EQ(serialized(b), (Bytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0x01}));
}

}  // namespace
}  // namespace vapormesh::steamlang
