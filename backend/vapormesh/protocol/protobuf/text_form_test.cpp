/*
 * Checks the diagnostic texts. Enum values print by declared name or as decimal digits. Records
 * print on one line with every set field, nested records and escaped bytes included. Message
 * descriptions are built only from type, protobuf flag and job ids.
 */
#include "vapormesh/protocol/protobuf/text_form.h"

#include <gtest/gtest.h>

#include <limits>

#include "steammessages_auth.steamclient.pb.h"
#include "steammessages_base.pb.h"

namespace vapormesh::protobuf {
namespace {

TEST(ProtobufText, EnumValueNameOrDecimal) {
  EXPECT_EQ(String(k_ESessionPersistence_Invalid), "k_ESessionPersistence_Invalid");
  EXPECT_EQ(String(k_EAuthTokenRevokeAutomatic), "k_EAuthTokenRevokeAutomatic");
  EXPECT_EQ(String(static_cast<ETokenRenewalType>(7)), "7");
  EXPECT_EQ(String(static_cast<ESessionPersistence>(-5)), "-5");
  // 7 is not declared in EAuthTokenState but 99 is, so the text depends on the descriptor, not on
  // a numeric range.
  EXPECT_EQ(String(static_cast<EAuthTokenState>(7)), "7");
  EXPECT_EQ(String(static_cast<EAuthTokenState>(99)), "k_EAuthTokenState_Revoked");
}

TEST(ProtobufText, RecordOnOneLine) {
  CMsgProtoBufHeader header;
  header.set_client_sessionid(5);
  header.set_target_job_name("Authentication.PollAuthSessionStatus#1");
  header.set_session_disposition(CMsgProtoBufHeader::k_ESessionDispositionDisconnect);
  header.mutable_routing_gc()->set_dst_gc_dir_index(2);
  // A zero byte and a one byte come out as octal escapes, as the part list below expects.
  header.set_ip_v6(std::string("\x00\x01", 2));
  const std::string text = String(header);
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  for (const char* part :
       {"client_sessionid: 5", "target_job_name: \"Authentication.PollAuthSessionStatus#1\"", "routing_gc {",
        "dst_gc_dir_index: 2", "session_disposition: k_ESessionDispositionDisconnect",
        "ip_v6: \"\\000\\001\""}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
  // A record with no field set gives an empty string, not <nil>.
  EXPECT_EQ(String(CMsgProtoBufHeader()), "");
}

TEST(ProtobufText, MessageNamedWithoutItsBody) {
  // The all-ones id prints as none in either position, while 0 prints as a number.
  constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(DescribeMessage(steamlang::EMsg_ClientLogon, true, 12, none),
            "EMsg_ClientLogon (protobuf, source job 12, target job none)");
  EXPECT_EQ(DescribeMessage(steamlang::EMsg_ClientHeartBeat, false, none, 0),
            "EMsg_ClientHeartBeat (not protobuf, source job none, target job 0)");
}

}  // namespace
}  // namespace vapormesh::protobuf
