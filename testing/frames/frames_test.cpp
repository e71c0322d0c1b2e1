/*
 * Checks the frame builders against golden byte arrays, decodes a golden reply back, and checks
 * the EMsg_Multi layout with and without gzip against an expected body built by hand.
 */
#include "testing/frames/frames.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "steammessages_clientserver_login.pb.h"
#include "testing/frames/golden.h"

namespace kvtest {
namespace {

using namespace vapormesh::steamlang;

template <size_t N>
Bytes bytes(const std::uint8_t (&a)[N]) {
  return Bytes(a, a + N);
}

// Expects a gzip wrapper (15+16) and inflates into a fixed 4096 bytes. That is enough for the
// test's small bundle, and a larger result would fail the Z_STREAM_END check.
Bytes gunzip(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  Bytes out(4096);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(Frames, BuildTheGoldenMessages) {
  // The golden heartbeat carries this steam id and session id 5 in its header.
  CMsgProtoBufHeader stamped;
  stamped.set_steamid(golden::kGoldenSteamId);
  stamped.set_client_sessionid(5);
  EXPECT_EQ(ProtoFrame(EMsg_ClientHeartBeat, CMsgClientHeartBeat(), stamped), bytes(golden::kHeartbeat));

  CMsgClientLogonResponse ok;
  ok.set_eresult(1);
  EXPECT_EQ(ProtoReply(EMsg_ClientLogOnResponse, ok, JobId(7)), bytes(golden::kLogonResponseToJob7));

  MsgChannelEncryptRequest request = NewMsgChannelEncryptRequest();
  request.Universe = EUniverse_Public;
  EXPECT_EQ(ShortFrame(request), bytes(golden::kChannelEncryptRequest));
  MsgChannelEncryptResult result;
  result.Result = EResult_OK;
  EXPECT_EQ(ShortFrame(result), bytes(golden::kChannelEncryptResultOK));

  MsgClientLoggedOff loggedOff;
  loggedOff.Result = EResult_TryAnotherCM;
  loggedOff.SecMinReconnectHint = 5;
  loggedOff.SecMaxReconnectHint = 10;
  EXPECT_EQ(ClientFrame(loggedOff), bytes(golden::kLoggedOffExtended));
}

TEST(Frames, ReadBack) {
  auto decoded = DecodeFrame(bytes(golden::kLogonResponseToJob7));
  ASSERT_TRUE(decoded.has_value());
  const auto& p = std::any_cast<const vapormesh::protocol::Packet&>(decoded);
  EXPECT_EQ(p.TargetJobId(), JobId(7));
  // Two bytes are too short to be a message.
  EXPECT_FALSE(DecodeFrame(Bytes{0x01, 0x02}).has_value());
  EXPECT_EQ(ProtoBodyOf<CMsgClientLogonResponse>(bytes(golden::kLogonResponseToJob7)).eresult(), 1);
  // Not a message at all: the record's defaults.
  EXPECT_EQ(ProtoBodyOf<CMsgClientLogonResponse>(Bytes{0x01}).eresult(), 2);
}

TEST(Frames, Multi) {
  const std::vector<Bytes> inner = {bytes(golden::kHeartbeat), bytes(golden::kChannelEncryptResultOK)};
  Bytes joined;
  for (const Bytes& m : inner) {
    // Writes the length as one byte plus three zeros, which equals the little-endian 32-bit form
    // only while each golden message is under 256 bytes.
    joined.push_back(static_cast<std::uint8_t>(m.size()));
    joined.insert(joined.end(), 3, 0x00);
    joined.insert(joined.end(), m.begin(), m.end());
  }
  // The same inner messages go through both paths, so the only difference is compression.
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip);
    Bytes frame = MultiFrame(inner, gzip);
    auto p = vapormesh::protocol::NewPacket(frame);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->EMsg(), EMsg_Multi);
    EXPECT_TRUE(p->IsProto());
    CMsgMulti multi = p->ReadProtoMsg<CMsgMulti>().Body;
    if (gzip) {
      EXPECT_EQ(multi.size_unzipped(), joined.size());
      EXPECT_EQ(gunzip(multi.message_body()), joined);
    } else {
      // Without gzip, size_unzipped is never set, and the body is the plain joined bytes.
      EXPECT_FALSE(multi.has_size_unzipped());
      EXPECT_EQ(Bytes(multi.message_body().begin(), multi.message_body().end()), joined);
    }
  }
}

}  // namespace
}  // namespace kvtest
