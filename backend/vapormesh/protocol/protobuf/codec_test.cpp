/*
 * Tests Decode, Encode and EncodeAppend on generated schema records and on one record type built
 * at run time. They pin down presence versus default values, field-number output order, oneof
 * behaviour, unknown fields, and keeping the decoded prefix when data is malformed. They also
 * cover the recursion limit and required fields. Expected results are written as literal wire
 * bytes, so any change in encoding shows up as a byte mismatch.
 */
#include "vapormesh/protocol/protobuf/codec.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "steammessages_auth.steamclient.pb.h"
#include "steammessages_base.pb.h"
#include "steammessages_clientserver_appinfo.pb.h"
#include "vapormesh/protocol/protobuf/text_form.h"

namespace vapormesh::protobuf {
namespace {

using Bytes = std::vector<std::uint8_t>;
// The header's job id fields read as all ones when absent.
constexpr std::uint64_t kNoJob = std::numeric_limits<std::uint64_t>::max();

// On an encoding failure the test is marked failed and an empty vector is returned, so the
// caller's comparison also fails instead of reading a missing value.
Bytes encoded(const google::protobuf::Message& m) {
  auto r = Encode(m);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : Bytes{};
}

// An empty header encodes to zero bytes, and decoding zero bytes succeeds with every field at its
// schema default and marked absent.
TEST(ProtobufCodec, EmptyHeaderEncodesToNothingAndReadsTheDefaults) {
  CMsgProtoBufHeader header;
  EXPECT_TRUE(encoded(header).empty());
  ASSERT_TRUE(Decode(header, Bytes{}));
  EXPECT_EQ(header.jobid_source(), kNoJob);
  EXPECT_EQ(header.jobid_target(), kNoJob);
  EXPECT_EQ(header.eresult(), 2);
  EXPECT_FALSE(header.has_jobid_target());
}

// Fields are set in the order jobid_source, client_sessionid, steamid, but written in field-number
// order. The client_sessionid set to 0 is still written, because presence, not value, decides.
TEST(ProtobufCodec, HeaderBytesInFieldNumberOrder) {
  CMsgProtoBufHeader header;
  header.set_jobid_source(1);
  header.set_client_sessionid(0);
  header.set_steamid(76561197960278073ULL);
  const Bytes want = {0x09, 0x39, 0x30, 0x00, 0x00, 0x01, 0x00, 0x10, 0x01, 0x10,
                      0x00, 0x51, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(encoded(header), want);
}

TEST(ProtobufCodec, JobIdTargetPresence) {
  CMsgProtoBufHeader header;
  ASSERT_TRUE(Decode(header, Bytes{0x09, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(header.jobid_target(), kNoJob);
  header.set_jobid_target(5);
  EXPECT_EQ(header.jobid_target(), 5u);
  const Bytes out = encoded(header);
  const Bytes field11 = {0x59, 5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(out.end() - 9, out.end()), field11);
  // Set to the default it is still written, and reads like an absent one.
  header.set_jobid_target(kNoJob);
  // 18 bytes are field 1 and field 11 at 9 bytes each. A field set to its default value is
  // written, yet reads the same as an absent one.
  EXPECT_EQ(encoded(header).size(), 18u);
  EXPECT_EQ(header.jobid_target(), CMsgProtoBufHeader().jobid_target());
}

TEST(ProtobufCodec, PresentZeroIsNotTheDefault) {
  CMsgProtoBufHeader header;
  // A present zero differs from absence: has_eresult is true while the value is 0.
  ASSERT_TRUE(Decode(header, Bytes{0x68, 0x00}));  // eresult = 0
  EXPECT_TRUE(header.has_eresult());
  EXPECT_EQ(header.eresult(), 0);
  CMsgAuthTicket ticket;
  ASSERT_TRUE(Decode(ticket, Bytes{0x08, 0x01}));  // estate only
  // CMsgAuthTicket's eresult was never sent, so it reads that schema's default.
  EXPECT_EQ(ticket.eresult(), 2u);
}

TEST(ProtobufCodec, AbsentRecordReadsDefaults) {
  CMsgIPAddressBucket bucket;
  // An unset sub-record reads as the default instance, and the text form of a null record is
  // "<nil>".
  EXPECT_FALSE(bucket.has_original_ip_address());
  EXPECT_EQ(bucket.original_ip_address().v4(), 0u);
  EXPECT_EQ(bucket.original_ip_address().v6(), "");
  EXPECT_EQ(String(static_cast<const google::protobuf::Message*>(nullptr)), "<nil>");
}

TEST(ProtobufCodec, OneofHoldsTheMemberSetLast) {
  CMsgIPAddress address;
  address.set_v4(0x0A000001);
  EXPECT_EQ(address.v6(), "") << "v6 is not the case";
  address.set_v6("\x20\x01");
  EXPECT_EQ(address.ip_case(), CMsgIPAddress::kV6);
  EXPECT_EQ(address.v4(), 0u);
  EXPECT_EQ(encoded(address), (Bytes{0x12, 0x02, 0x20, 0x01}));
  // On the wire too the member seen last wins.
  ASSERT_TRUE(Decode(address, Bytes{0x0D, 1, 0, 0, 0, 0x12, 0x00}));
  EXPECT_EQ(address.ip_case(), CMsgIPAddress::kV6);
}

// libprotobuf writes a oneof member in field-number order among the other fields, not after them;
// the same on the wire to any reader, and no path of the system sets these members.
TEST(ProtobufCodec, OneofMemberWrittenInFieldNumberOrder) {
  // Fields 13, 15 and 16 come out in ascending order, with the oneof member ip placed among them.
  CMsgProtoBufHeader header;
  header.set_eresult(1);
  header.set_auth_account_flags(2);
  header.set_ip(3);
  EXPECT_EQ(encoded(header), (Bytes{0x68, 0x01, 0x78, 0x03, 0x80, 0x01, 0x02}));
}

TEST(ProtobufCodec, DecodeStartsFromAnEmptyRecord) {
  CMsgProtoBufHeader header;
  header.set_steamid(7);
  header.set_client_sessionid(9);
  // Decode clears the record first, so the client_sessionid set earlier is gone.
  ASSERT_TRUE(Decode(header, Bytes{0x09, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(header.steamid(), 1u);
  EXPECT_FALSE(header.has_client_sessionid());
}

TEST(ProtobufCodec, UnknownFieldSurvivesAfterTheKnownOnes) {
  // Field 99 (varint 7) arrives before field 2.
  const Bytes wire = {0x98, 0x06, 0x07, 0x10, 0x05};
  CMsgProtoBufHeader header;
  ASSERT_TRUE(Decode(header, wire));
  EXPECT_EQ(header.client_sessionid(), 5);
  // Unknown field 99 is kept and re-emitted after the known fields, whatever its position on the
  // wire.
  EXPECT_EQ(encoded(header), (Bytes{0x10, 0x05, 0x98, 0x06, 0x07}));
  EXPECT_NE(String(header).find("99: 7"), std::string::npos) << String(header);
}

struct Malformed {
  const char* what;
  Bytes wire;
};

// Each case starts with a whole steamid (field 1), then a fault; nothing from the fault on stays.
TEST(ProtobufCodec, MalformedDataKeepsWhatCameBeforeAndNotTheFaultyField) {
  // Every case begins with a whole steamid of 42.
  const Bytes steamid = {0x09, 0x2A, 0, 0, 0, 0, 0, 0, 0};
  const Malformed cases[] = {
      {"truncated varint", {0x10, 0x80}},
      {"truncated fixed64", {0x51, 1, 2, 3}},
      {"string longer than the data", {0x62, 0x05, 'a', 'b'}},
      {"wire type 7", {0x17, 0x01}},
      {"field number 0", {0x00, 0x01}},
      {"end of group at the top", {0x0C}},
      {"malformed record inside a whole field", {0xAA, 0x02, 0x02, 0x08, 0x80}},  // routing_gc
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes wire = steamid;
    wire.insert(wire.end(), c.wire.begin(), c.wire.end());
    CMsgProtoBufHeader header;
    // Set before decoding to show the record is cleared even when decoding fails.
    header.set_token_id(99);
    const auto r = Decode(header, wire);
    EXPECT_FALSE(r);
    EXPECT_EQ(header.steamid(), 42u);
    EXPECT_FALSE(header.has_token_id());
    EXPECT_FALSE(header.has_client_sessionid());
    EXPECT_FALSE(header.has_jobid_source());
    EXPECT_FALSE(header.has_target_job_name());
    EXPECT_FALSE(header.has_routing_gc());
    // Nothing from the faulty tail is kept, not even as an unknown field.
    EXPECT_TRUE(header.unknown_fields().empty());
  }
  CMsgProtoBufHeader header;
  Bytes wire = steamid;
  // A whole client_sessionid sits between the steamid and a fixed64 cut after one byte.
  wire.insert(wire.end(), {0x10, 0x03, 0x51, 0x01});
  ASSERT_FALSE(Decode(header, wire));
  EXPECT_EQ(header.client_sessionid(), 3) << "a whole field before the fault stays";
}

TEST(ProtobufCodec, NestingBeyondTheRecursionLimitIsRefused) {
  // Unknown groups (field 99) nested `depth` deep after a whole field 2.
  auto nested = [](int depth) {
    Bytes wire = {0x10, 0x05};
    for (int i = 0; i < depth; ++i) wire.insert(wire.end(), {0x9B, 0x06});
    for (int i = 0; i < depth; ++i) wire.insert(wire.end(), {0x9C, 0x06});
    return wire;
  };
  CMsgProtoBufHeader header;
  // 90 nested groups stay under the limit of 100 and form a single unknown field.
  EXPECT_TRUE(Decode(header, nested(90)));
  EXPECT_EQ(header.unknown_fields().field_count(), 1);
  // 150 exceeds the limit, so Decode fails: field 2 is kept and the nested group is dropped
  // entirely.
  EXPECT_FALSE(Decode(header, nested(150)));
  EXPECT_EQ(header.client_sessionid(), 5);
  EXPECT_EQ(header.unknown_fields().field_count(), 0);
}

// A record type with a required field, built at run time: no schema file of ours declares one.
class RequiredField : public ::testing::Test {
 protected:
  // Builds the WithRequired type in pool_ and creates record_ from factory_. Members are destroyed
  // in reverse order, so record_ goes before the factory and pool it depends on.
  void SetUp() override {
    google::protobuf::FileDescriptorProto file;
    file.set_name("required_test.proto");
    auto* msg = file.add_message_type();
    msg->set_name("WithRequired");
    auto* f = msg->add_field();
    f->set_name("id");
    f->set_number(1);
    f->set_label(google::protobuf::FieldDescriptorProto::LABEL_REQUIRED);
    f->set_type(google::protobuf::FieldDescriptorProto::TYPE_UINT32);
    auto* g = msg->add_field();
    g->set_name("note");
    g->set_number(2);
    g->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
    g->set_type(google::protobuf::FieldDescriptorProto::TYPE_STRING);
    ASSERT_NE(pool_.BuildFile(file), nullptr);
    record_.reset(factory_.GetPrototype(pool_.FindMessageTypeByName("WithRequired"))->New());
  }
  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_;
  std::unique_ptr<google::protobuf::Message> record_;
};

// Only the optional note is set. EncodeAppend must refuse, name the missing "id" in its error, and
// leave out's earlier byte untouched.
TEST_F(RequiredField, EncodeRefusesAMissingRequiredField) {
  const auto* note = record_->GetDescriptor()->FindFieldByName("note");
  record_->GetReflection()->SetString(record_.get(), note, "x");
  Bytes out = {0xEE};
  const auto r = EncodeAppend(*record_, out);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("id"), std::string::npos) << r.error().text();
  EXPECT_EQ(out, Bytes{0xEE});
}

// With id missing, Decode reports an error but keeps note. Once id is present, decoding succeeds.
TEST_F(RequiredField, DecodeReportsAMissingRequiredFieldAndKeepsTheRest) {
  const auto r = Decode(*record_, Bytes{0x12, 0x01, 'x'});
  ASSERT_FALSE(r);
  EXPECT_EQ(String(*record_), "note: \"x\"");
  EXPECT_TRUE(Decode(*record_, Bytes{0x08, 0x07}));
}

TEST(ProtobufCodec, ProductInfoRequestForOneApp) {
  CMsgClientPICSProductInfoRequest request;
  request.add_apps()->set_appid(10);
  // The single app is written as a length-delimited nested record holding appid 10.
  EXPECT_EQ(encoded(request), (Bytes{0x12, 0x02, 0x08, 0x0A}));
}

TEST(ProtobufCodec, RepeatedNumbersReadPackedAndUnpacked) {
  CMsgClientPICSProductInfoResponse response;
  // An unpacked element 1 and a packed run of 2 and 3 merge into 1, 2, 3. Encoding writes the
  // elements unpacked.
  ASSERT_TRUE(Decode(response, Bytes{0x10, 0x01, 0x12, 0x02, 0x02, 0x03}));
  EXPECT_EQ(std::vector<std::uint32_t>(response.unknown_appids().begin(), response.unknown_appids().end()),
            (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_FALSE(response.response_pending());
  response.Clear();
  response.add_unknown_appids(4);
  response.add_unknown_appids(5);
  EXPECT_EQ(encoded(response), (Bytes{0x10, 0x04, 0x10, 0x05})) << "written unpacked";
}

TEST(ProtobufCodec, NegativeEnumIsATenByteVarint) {
  CAuthentication_GetAuthSessionInfo_Response info;
  EXPECT_EQ(info.requested_persistence(), k_ESessionPersistence_Invalid);
  info.set_requested_persistence(k_ESessionPersistence_Invalid);
  // A negative enum is sign-extended to 64 bits, so its varint takes ten bytes.
  EXPECT_EQ(encoded(info), (Bytes{0x60, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(ProtobufCodec, BeginAuthSessionDefaults) {
  CAuthentication_BeginAuthSessionViaCredentials_Request begin;
  EXPECT_EQ(begin.qos_level(), 2);
  EXPECT_EQ(begin.website_id(), "Unknown");
  EXPECT_EQ(begin.persistence(), k_ESessionPersistence_Persistent);
  EXPECT_EQ(begin.platform_type(), k_EAuthTokenPlatformType_Unknown);
  begin.set_persistence(k_ESessionPersistence_Persistent);
  // These defaults come from the schema. Setting persistence to its default still writes it, since
  // presence is tracked.
  EXPECT_EQ(encoded(begin), (Bytes{0x38, 0x01})) << "a set default is written";
}

}  // namespace
}  // namespace vapormesh::protobuf
