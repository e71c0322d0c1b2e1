/*
 * Checks the protobuf-flagged headers against hand-assembled bytes: the flag set on write and
 * cleared on read, the recomputed length, and a record golden that is decoded back. One table runs
 * both header kinds through every bad-length case, checking the error text and how many bytes are
 * left unconsumed. Separate cases cover a record the decoder rejects and a game-coordinator header
 * followed by its body.
 */
#include "vapormesh/protocol/steamlang/proto_headers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace vapormesh::steamlang {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes le32(uint32_t v) {
  // Little-endian, low byte first.
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  // Joins the parts in order, so the test inputs can be written as type word, length word, then
  // the record.
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MsgHdrProtoBuf, EmptyRecordGolden) {
  MsgHdrProtoBuf h = NewMsgHdrProtoBuf();
  h.Msg = EMsg_ClientHeartBeat;
  h.HeaderLength = 99;
  Bytes out;
  ASSERT_TRUE(h.Serialize(out).has_value());
  // 0x2BF with bit 31 becomes BF 02 00 80. An empty Proto encodes to zero bytes, so the length
  // word is 0 and the 99 set above is replaced.
  EXPECT_EQ(out, (Bytes{0xBF, 0x02, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(h.HeaderLength, 0);
}

TEST(MsgHdrProtoBuf, RecordGoldenAndReadBack) {
  MsgHdrProtoBuf h;
  h.Msg = EMsg_ClientLogon;  // 5514 = 0x158A
  h.Proto.set_steamid(76561197960278073ULL);
  h.Proto.set_client_sessionid(0);
  h.Proto.set_jobid_source(1);
  Bytes out;
  ASSERT_TRUE(h.Serialize(out).has_value());
  // 20 = 9 (tag plus eight bytes of steamid) + 2 (tag plus session 0) + 9 (tag plus eight bytes of
  // source job).
  const Bytes want = {0x8A, 0x15, 0x00, 0x80, 0x14, 0x00, 0x00, 0x00,         // type | flag, length 20
                      0x09, 0x39, 0x30, 0x00, 0x00, 0x01, 0x00, 0x10, 0x01,   // 1: steamid
                      0x10, 0x00,                                             // 2: session 0
                      0x51, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};  // 10: source job 1
  EXPECT_EQ(out, want);
  EXPECT_EQ(h.HeaderLength, 20);

  Bytes in = want;
  in.push_back(0x42);  // first body byte, left unread
  MsgHdrProtoBuf back;
  rwu::Reader r(in);
  ASSERT_TRUE(back.Deserialize(r).has_value());
  EXPECT_EQ(back.Msg, EMsg_ClientLogon);
  EXPECT_EQ(back.HeaderLength, 20);
  EXPECT_EQ(back.Proto.steamid(), 76561197960278073ULL);
  // Session 0 was set explicitly, so it counts as present after decoding even though its value is
  // zero.
  EXPECT_TRUE(back.Proto.has_client_sessionid());
  EXPECT_EQ(back.Proto.jobid_source(), 1u);
  EXPECT_FALSE(back.Proto.has_jobid_target());
  // An unset jobid_target reads back as all ones, the field's default, while has_ stays false.
  EXPECT_EQ(back.Proto.jobid_target(), 18446744073709551615ULL);
  EXPECT_EQ(r.remaining(), 1u);
}

TEST(MsgHdrProtoBuf, ClearsTheFlagOnRead) {
  // A length of 0 with no bytes after it is a full, empty record, so the read succeeds and only
  // the flag is cleared.
  Bytes in = cat({le32(0x80000517), le32(0)});
  MsgHdrProtoBuf h;
  rwu::Reader r(in);
  ASSERT_TRUE(h.Deserialize(r).has_value());
  EXPECT_EQ(h.Msg, EMsg_ChannelEncryptRequest);
}

// Both protobuf headers read the peer's length the same way.
TEST(ProtoHeaders, BadLengths) {
  struct Case {
    const char* name;
    Bytes in;
    std::string error;
    size_t left;  // bytes the failed read leaves unconsumed
  };
  const Case cases[] = {
      {"no bytes", {}, "EOF", 0},
      {"part of the type", {0x01, 0x02}, "unexpected EOF", 0},
      {"no length", le32(0x80000001), "EOF", 0},
      {"part of the length", cat({le32(0x80000001), {0x05, 0x00}}), "unexpected EOF", 0},
      {"negative", cat({le32(0x80000001), le32(0xFFFFFFFF), Bytes(10, 0x08)}), "negative header length", 10},
      {"most negative", cat({le32(0x80000001), le32(0x80000000)}), "negative header length", 0},
      {"1000 with 10 left", cat({le32(0x80000001), le32(1000), Bytes(10, 0x08)}), "unexpected EOF", 0},
      {"1000 with none left", cat({le32(0x80000001), le32(1000)}), "EOF", 0},
      {"largest with 10 left", cat({le32(0x80000001), le32(0x7FFFFFFF), Bytes(10, 0x08)}), "unexpected EOF",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgHdrProtoBuf h;
    rwu::Reader r(c.in);
    auto got = h.Deserialize(r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_EQ(r.remaining(), c.left);

    MsgGCHdrProtoBuf gc = NewMsgGCHdrProtoBuf();
    rwu::Reader gr(c.in);
    auto gcGot = gc.Deserialize(gr);
    ASSERT_FALSE(gcGot.has_value());
    EXPECT_EQ(gcGot.error().text(), c.error);
    EXPECT_EQ(gr.remaining(), c.left);
  }
}

TEST(ProtoHeaders, MalformedRecordReturnsTheDecoderError) {
  // Field 10 as fixed64 cut after three bytes.
  Bytes in = cat({le32(0x800002BF), le32(4), {0x51, 0x01, 0x02, 0x03}});
  MsgHdrProtoBuf h;
  rwu::Reader r(in);
  auto got = h.Deserialize(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().text(), ::testing::HasSubstr("CMsgProtoBufHeader"));
  EXPECT_EQ(h.Msg, EMsg_ClientHeartBeat);
  EXPECT_EQ(h.HeaderLength, 4);
  EXPECT_FALSE(h.Proto.has_jobid_source());
}

TEST(MsgGCHdrProtoBuf, ReadsTypeWithoutFlagAndTargetJob) {
  // GC type 0x800012C4 (4804 with the flag), record {11: 7}, then the body.
  Bytes in = cat({le32(0x800012C4), le32(9), {0x59, 0x07, 0, 0, 0, 0, 0, 0, 0}, {0xAA, 0xBB}});
  MsgGCHdrProtoBuf h;
  rwu::Reader r(in);
  ASSERT_TRUE(h.Deserialize(r).has_value());
  EXPECT_EQ(h.Msg, 4804u);
  EXPECT_EQ(h.HeaderLength, 9);
  EXPECT_EQ(h.Proto.jobid_target(), 7u);
  EXPECT_EQ(r.remaining(), 2u);
}

}  // namespace
}  // namespace vapormesh::steamlang
