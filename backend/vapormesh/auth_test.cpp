/*
 * Tests Auth's direct LogOn and its handlers for incoming messages against the fake CM, which has
 * a decoder set so that each received frame carries a parsed Packet. Each test builds a fixture
 * and connects. It then either calls LogOn and inspects the CMsgClientLogon that reached the fake,
 * or sends a frame from the fake and waits for the client event it causes. Logon checks compare
 * which protobuf fields are present as well as their values. Helpers poll the fake's record of
 * received messages against a deadline.
 */
#include "vapormesh/auth.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "steammessages_base.pb.h"
#include "steammessages_clientserver_2.pb.h"
#include "steammessages_clientserver_login.pb.h"
#include "testing/cm/client_events.h"
#include "testing/cm/fake_cm.h"
#include "testing/frames/frames.h"
#include "testing/support/patience.h"
#include "testing/tls/test_pki.h"

namespace vapormesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::JobId;
using steamlang::EMsg;
using namespace steamlang;

// Converts an EMsg to the raw uint32 that the fake records as rawType.
constexpr std::uint32_t raw(EMsg type) { return static_cast<std::uint32_t>(type); }

// Every message of `type` the fake has seen.
std::vector<kvtest::CmMessage> ofType(const kvtest::FakeCm& cm, EMsg type) {
  std::vector<kvtest::CmMessage> out;
  for (auto& m : cm.received())
    if (m.rawType == raw(type)) out.push_back(m);
  return out;
}

// Polls every 5 ms until count messages of that type have arrived; the default limit comes from
// kvtest::patient.
bool waitForType(const kvtest::FakeCm& cm, EMsg type, std::size_t count,
                 std::chrono::milliseconds limit = kvtest::patient(30s)) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ofType(cm, type).size() >= count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// ListFields reports only the fields present in the message, so the result is the set of field
// numbers the sender wrote.
std::set<int> presentFields(const google::protobuf::Message& message) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  message.GetReflection()->ListFields(message, &fields);
  std::set<int> numbers;
  for (auto* f : fields) numbers.insert(f->number());
  return numbers;
}

struct Fixture {
  kvtest::FakeCm cm;
  std::unique_ptr<Client> client;
  std::shared_ptr<Auth> auth;

  Fixture() {
    // With the decoder set, received messages carry a decoded Packet that tests extract with
    // std::any_cast.
    cm.setDecoder(kvtest::DecodeFrame);
    client = std::make_unique<Client>(kvtest::cmClientSettings(cm));
    auth = std::make_shared<Auth>(*client);
    // Registered so that the Auth sees the packets the client receives.
    client->RegisterPacketHandler(auth);
  }
  void connect() {
    ASSERT_TRUE(client->ConnectWebSocket());
    // Waits for ConnectedEvent before anything is sent.
    ASSERT_TRUE(kvtest::nextEvent<ConnectedEvent>(*client));
    // The client is connected once it has the fake's answer; the fake counts (and sends to) the
    // connection only a moment later.
    ASSERT_TRUE(cm.waitForConnections(1));
  }
};

// Checks the record's layout. It is 155 bytes and starts with the 15 bytes "\0MessageObject\0".
// Three 46-byte entries follow at offsets 15, 61 and 107. Each entry is a 0x01 byte, a
// three-character name, a zero, 40 lower-case hex digits and a zero. Two 0x08 bytes at 153 and 154
// close it, and a second call returns the same bytes.
TEST(MachineId, IsTheFixedKeyValuesDocument) {
  auto id = MachineIdRecord();
  ASSERT_EQ(id.size(), 155u);
  std::string text(id.begin(), id.end());
  EXPECT_EQ(text.substr(0, 15), std::string("\0MessageObject\0", 15));
  for (std::size_t at : {15u, 61u, 107u}) {
    EXPECT_EQ(id[at], 0x01);
    EXPECT_EQ(id[at + 4], 0x00);
    // isxdigit together with not isupper lets only 0-9 and a-f pass.
    for (std::size_t i = at + 5; i < at + 45; ++i) EXPECT_TRUE(std::isxdigit(id[i]) && !std::isupper(id[i]));
    EXPECT_EQ(id[at + 45], 0x00);
  }
  EXPECT_EQ(text.substr(16, 3), "BB3");
  EXPECT_EQ(text.substr(62, 3), "FF2");
  EXPECT_EQ(text.substr(108, 3), "3B3");
  EXPECT_EQ(id[153], 0x08);
  EXPECT_EQ(id[154], 0x08);
  EXPECT_EQ(MachineIdRecord(), id);
}

// Unlike LogOnCredentials, LogOn accepts a refresh token alone as the credential. Neither refusal
// sends anything.
TEST(AuthLogOn, RefusesMissingCredentialsWithoutSending) {
  Fixture f;
  f.connect();
  struct Case {
    LogOnDetails details;
    const char* error;
  } cases[] = {
      {LogOnDetails{.RefreshToken = "tok"}, "Username must be set!"},
      {LogOnDetails{.Username = "u"}, "Password, LoginKey or RefreshToken must be set!"},
  };
  for (auto& c : cases) {
    auto r = f.auth->LogOn(c.details);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(ofType(f.cm, EMsg_ClientLogon).empty());
}

// Field numbers of CMsgClientLogon.
constexpr int kProtocolVersion = 1, kDeprecatedPrivateIp = 2, kCellId = 3, kPackageVersion = 5, kLanguage = 6,
              kOsType = 7, kRemember = 8, kPrivateIp = 11, kMachineId = 30, kAccountName = 50, kPassword = 51,
              kLoginKey = 60, kAnonTarget = 80, kSentryResult = 82, kShaSentry = 83, kAuthCode = 84,
              kTicketRequest = 88, kMachineName = 96, kTwoFactor = 101, kRateLimit = 102, kAccessToken = 108;

// A username plus refresh token sends the token as access_token, with no password, login key or
// codes. The header carries the individual Steam ID template and session id 0, and the logon has
// no source job id.
TEST(AuthLogOn, RefreshTokenLogonCarriesExactlyTheListedFields) {
  Fixture f;
  f.connect();
  ASSERT_TRUE(f.auth->LogOn(LogOnDetails{.Username = "alice", .RefreshToken = "refresh-xyz"}));
  ASSERT_TRUE(waitForType(f.cm, EMsg_ClientLogon, 1));
  auto sent = ofType(f.cm, EMsg_ClientLogon)[0];
  ASSERT_TRUE(sent.proto);
  auto packet = std::any_cast<protocol::Packet>(sent.decoded);
  auto msg = packet.ReadProtoMsg<CMsgClientLogon>();
  EXPECT_EQ(msg.Header.Proto.steamid(), 76561197960265728ULL);
  EXPECT_EQ(msg.Header.Proto.client_sessionid(), 0);
  EXPECT_EQ(packet.SourceJobId(), protocol::kNoJobId);

  const auto& b = msg.Body;
  EXPECT_EQ(presentFields(b),
            (std::set<int>{kProtocolVersion, kDeprecatedPrivateIp, kCellId, kPackageVersion, kLanguage,
                           kOsType, kPrivateIp, kMachineId, kAccountName, kSentryResult, kTicketRequest,
                           kMachineName, kRateLimit, kAccessToken}));
  EXPECT_EQ(b.access_token(), "refresh-xyz");
  EXPECT_EQ(b.account_name(), "alice");
  EXPECT_EQ(b.client_language(), "english");
  EXPECT_EQ(b.machine_name(), "HKIRASD-XPCKY");
  auto machineId = MachineIdRecord();
  EXPECT_EQ(b.machine_id(), std::string(machineId.begin(), machineId.end()));
  EXPECT_EQ(b.eresult_sentryfile(), 9);
  EXPECT_EQ(b.client_os_type(), 16u);
  EXPECT_EQ(b.protocol_version(), 65580u);
  // Both IP fields carry the same v4 value.
  EXPECT_TRUE(b.obfuscated_private_ip().has_v4());
  EXPECT_EQ(b.obfuscated_private_ip().v4(), b.deprecated_obfustucated_private_ip());
  EXPECT_EQ(b.cell_id(), 5u);
  EXPECT_EQ(b.client_package_version(), 1771u);
  EXPECT_TRUE(b.supports_rate_limit_response());
  EXPECT_FALSE(b.steam2_ticket_request());
}

// Every named logon carries the fields in `always`, and each row lists the extra fields its
// details add. A login key brings an empty password field along with it. A refresh token leaves
// out both the password and the login key.
TEST(AuthLogOn, CredentialFieldsFollowTheDetails) {
  struct Case {
    const char* name;
    LogOnDetails details;
    std::set<int> credentialFields;  // besides the ones every named logon carries
  } cases[] = {
      {"login key, empty password", {.Username = "u", .LoginKey = "lk"}, {kPassword, kLoginKey}},
      {"password and codes, sentry, remember",
       {.Username = "u",
        .Password = "pw",
        .AuthCode = "AC",
        .TwoFactorCode = "2F",
        .SentryFileHash = {1, 2, 3},
        .ShouldRememberPassword = true},
       {kPassword, kAuthCode, kTwoFactor, kShaSentry, kRemember}},
      {"refresh token wins over password",
       {.Username = "u", .Password = "pw", .LoginKey = "lk", .RefreshToken = "t"},
       {kAccessToken}},
  };
  const std::set<int> always{
      kProtocolVersion, kDeprecatedPrivateIp, kCellId,    kPackageVersion, kLanguage,
      kOsType,          kPrivateIp,           kMachineId, kAccountName,    kSentryResult,
      kTicketRequest,   kMachineName,         kRateLimit};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.connect();
    ASSERT_TRUE(f.auth->LogOn(c.details));
    ASSERT_TRUE(waitForType(f.cm, EMsg_ClientLogon, 1));
    auto b = kvtest::ProtoBodyOf<CMsgClientLogon>(ofType(f.cm, EMsg_ClientLogon)[0].data);
    auto expected = always;
    expected.insert(c.credentialFields.begin(), c.credentialFields.end());
    EXPECT_EQ(presentFields(b), expected);
    // password() reads "" both when the field is absent and when it is empty.
    EXPECT_EQ(b.password(), c.details.RefreshToken.empty() ? c.details.Password : "");
    // Only the second row has a sentry hash. Its sentry result is 1, against the 9 seen in the
    // refresh-token test.
    if (!c.details.SentryFileHash.empty()) {
      EXPECT_EQ(b.eresult_sentryfile(), 1);
      EXPECT_EQ(b.sha_sentryfile(), std::string("\x01\x02\x03"));
      EXPECT_EQ(b.auth_code(), "AC");
      EXPECT_EQ(b.two_factor_code(), "2F");
      EXPECT_TRUE(b.should_remember_password());
    }
  }
}

// The header Steam ID differs from the individual one. The logon carries the anonymous target
// instead of any account, machine id, machine name or language field, and the rate-limit field is
// present but false.
TEST(AuthLogOn, AnonymousLogon) {
  Fixture f;
  f.connect();
  ASSERT_TRUE(f.auth->LogOn(LogOnDetails{.Anonymous = true}));
  ASSERT_TRUE(waitForType(f.cm, EMsg_ClientLogon, 1));
  auto packet = std::any_cast<protocol::Packet>(ofType(f.cm, EMsg_ClientLogon)[0].decoded);
  auto msg = packet.ReadProtoMsg<CMsgClientLogon>();
  EXPECT_EQ(msg.Header.Proto.steamid(), 117093590311632896ULL);
  EXPECT_EQ(presentFields(msg.Body),
            (std::set<int>{kProtocolVersion, kDeprecatedPrivateIp, kCellId, kPackageVersion, kOsType,
                           kPrivateIp, kAnonTarget, kSentryResult, kTicketRequest, kRateLimit}));
  EXPECT_EQ(msg.Body.anon_user_target_account_name(), "anonymous");
  EXPECT_FALSE(msg.Body.supports_rate_limit_response());
}

// The response header's session id and Steam ID become the client's own and stamp later
// heartbeats. The nonce reaches the sink, which was set before connecting.
TEST(AuthLogOn, SuccessStoresSessionAndSteamIdAndStartsHeartbeat) {
  Fixture f;
  std::string nonce;
  std::mutex nonceMutex;
  f.auth->SetWebNonceSink([&](const std::string& n) {
    std::lock_guard lock(nonceMutex);
    nonce = n;
  });
  f.cm.on(raw(EMsg_ClientLogon), [](const kvtest::CmMessage&, kvtest::CmPeer& peer) {
    CMsgClientLogonResponse response;
    response.set_eresult(1);
    response.set_heartbeat_seconds(1);
    response.set_cell_id(42);
    response.set_webapi_authenticate_user_nonce("nonce-1");
    response.set_vanity_url("vanity");
    CMsgProtoBufHeader header;
    header.set_client_sessionid(1234);
    header.set_steamid(76561197960278073ULL);
    peer.send(kvtest::ProtoFrame(EMsg_ClientLogOnResponse, response, header));
  });
  f.connect();
  ASSERT_TRUE(f.auth->LogOn(LogOnDetails{.Username = "alice", .RefreshToken = "t"}));
  auto event = kvtest::nextEvent<LoggedOnEvent>(*f.client);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Result, EResult_OK);
  EXPECT_EQ(event->InGameSecsPerHeartbeat, 1);
  EXPECT_EQ(event->CellId, 42u);
  EXPECT_EQ(event->VanityUrl, "vanity");
  EXPECT_EQ(event->WebApiUserNonce, "nonce-1");
  EXPECT_EQ(f.client->SessionId(), 1234);
  EXPECT_EQ(f.client->SteamId().ToUint64(), 76561197960278073ULL);
  {
    std::lock_guard lock(nonceMutex);
    EXPECT_EQ(nonce, "nonce-1");
  }

  // Two heartbeats about a second apart, stamped with the stored session and Steam ID.
  auto start = Clock::now();
  // With heartbeat_seconds 1, two beats take at least 1.5 s after the event, so the first beat
  // does not go out immediately. The 4 s limit bounds the wait.
  ASSERT_TRUE(waitForType(f.cm, EMsg_ClientHeartBeat, 2, 4s));
  auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 1500ms);
  auto beat = std::any_cast<protocol::Packet>(ofType(f.cm, EMsg_ClientHeartBeat)[0].decoded);
  auto header = beat.ReadProtoMsg<CMsgClientHeartBeat>().Header.Proto;
  EXPECT_EQ(header.client_sessionid(), 1234);
  EXPECT_EQ(header.steamid(), 76561197960278073ULL);
}

// Without heartbeat_seconds no heartbeat starts; 1.5 s is longer than a 1-second interval would
// need.
TEST(AuthLogOn, SuccessWithoutHeartbeatSecondsStartsNone) {
  Fixture f;
  f.cm.on(raw(EMsg_ClientLogon), [](const kvtest::CmMessage&, kvtest::CmPeer& peer) {
    CMsgClientLogonResponse response;
    response.set_eresult(1);
    peer.send(kvtest::ProtoFrame(EMsg_ClientLogOnResponse, response));
  });
  f.connect();
  ASSERT_TRUE(f.auth->LogOn(LogOnDetails{.Username = "alice", .RefreshToken = "t"}));
  ASSERT_TRUE(kvtest::nextEvent<LoggedOnEvent>(*f.client));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(ofType(f.cm, EMsg_ClientHeartBeat).empty());
}

// An absent eresult counts as EResult_Fail. The client logs off and closes before it publishes
// LogOnFailedEvent, and the log-off is the last frame the fake received.
TEST(AuthLogOn, RefusedLogonLogsOffClosesThenReportsResult) {
  Fixture f;
  f.cm.on(raw(EMsg_ClientLogon), [](const kvtest::CmMessage&, kvtest::CmPeer& peer) {
    CMsgClientLogonResponse response;  // eresult absent
    peer.send(kvtest::ProtoFrame(EMsg_ClientLogOnResponse, response));
  });
  f.connect();
  ASSERT_TRUE(f.auth->LogOn(LogOnDetails{.Username = "alice", .RefreshToken = "secret-token"}));
  auto failed = kvtest::nextEvent<LogOnFailedEvent>(*f.client);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Result, EResult_Fail);
  // By the time the event is out the connection is closed; the log-off was its last message.
  EXPECT_FALSE(f.client->Connected());
  ASSERT_TRUE(waitForType(f.cm, EMsg_ClientLogOff, 1));
  EXPECT_EQ(f.cm.received().back().rawType, raw(EMsg_ClientLogOff));
}

// The fixed-layout frame's leading type word is overwritten with the logon-response type, so the
// client gets a non-protobuf logon response. That is fatal, and no LoggedOnEvent follows within
// 200 ms.
TEST(AuthLogOn, NonProtoLogonResponseIsFatal) {
  Fixture f;
  f.connect();
  MsgClientLoggedOff body;  // any fixed-layout body under type 751
  auto frame = kvtest::ClientFrame(body);
  const uint32_t type = raw(EMsg_ClientLogOnResponse);
  std::memcpy(frame.data(), &type, 4);
  f.cm.send(frame);
  auto fatal = kvtest::nextEvent<FatalErrorEvent>(*f.client);
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->Error(), "Got non-proto logon response!");
  EXPECT_FALSE(kvtest::nextEvent<LoggedOnEvent>(*f.client, 200ms));
}

// The fixed-layout form carries the reconnect hints, and the protobuf form gives 0. An empty
// protobuf gives EResult_Fail. The connection is still open after all three.
TEST(AuthHandlers, LoggedOffBothForms) {
  Fixture f;
  f.connect();
  MsgClientLoggedOff fixed;
  fixed.Result = static_cast<EResult>(6);
  fixed.SecMinReconnectHint = 30;
  fixed.SecMaxReconnectHint = 60;
  f.cm.send(kvtest::ClientFrame(fixed));
  auto first = kvtest::nextEvent<LoggedOffEvent>(*f.client);
  ASSERT_TRUE(first);
  EXPECT_EQ(static_cast<int>(first->Result), 6);
  EXPECT_EQ(first->MinReconnect, 30);

  CMsgClientLoggedOff proto;
  proto.set_eresult(48);
  f.cm.send(kvtest::ProtoFrame(EMsg_ClientLoggedOff, proto));
  auto second = kvtest::nextEvent<LoggedOffEvent>(*f.client);
  ASSERT_TRUE(second);
  EXPECT_EQ(static_cast<int>(second->Result), 48);
  EXPECT_EQ(second->MinReconnect, 0);

  f.cm.send(kvtest::ProtoFrame(EMsg_ClientLoggedOff, CMsgClientLoggedOff()));
  auto third = kvtest::nextEvent<LoggedOffEvent>(*f.client);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Result, EResult_Fail);
  EXPECT_TRUE(f.client->Connected());
}

// FacebookName stays empty because the message sets no name.
TEST(AuthHandlers, AccountInfo) {
  Fixture f;
  f.connect();
  CMsgClientAccountInfo info;
  info.set_persona_name("Al");
  info.set_ip_country("FR");
  info.set_count_authed_computers(3);
  info.set_account_flags(4);
  info.set_facebook_id(99);
  f.cm.send(kvtest::ProtoFrame(EMsg_ClientAccountInfo, info));
  auto event = kvtest::nextEvent<AccountInfoEvent>(*f.client);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->PersonaName, "Al");
  EXPECT_EQ(event->Country, "FR");
  EXPECT_EQ(event->CountAuthedComputers, 3);
  EXPECT_EQ(static_cast<int>(event->AccountFlags), 4);
  EXPECT_EQ(event->FacebookId, 99u);
  EXPECT_EQ(event->FacebookName, "");
}

// The key is reported as an event and also acknowledged with a message that explicitly carries the
// same unique id.
TEST(AuthHandlers, NewLoginKeyIsAcknowledgedThenReported) {
  Fixture f;
  f.connect();
  CMsgClientNewLoginKey key;
  key.set_unique_id(7);
  key.set_login_key("the-key");
  f.cm.send(kvtest::ProtoFrame(EMsg_ClientNewLoginKey, key));
  auto event = kvtest::nextEvent<LoginKeyEvent>(*f.client);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->UniqueId, 7u);
  EXPECT_EQ(event->LoginKey, "the-key");
  ASSERT_TRUE(waitForType(f.cm, EMsg_ClientNewLoginKeyAccepted, 1));
  auto ack = kvtest::ProtoBodyOf<CMsgClientNewLoginKeyAccepted>(
      ofType(f.cm, EMsg_ClientNewLoginKeyAccepted)[0].data);
  EXPECT_TRUE(ack.has_unique_id());
  EXPECT_EQ(ack.unique_id(), 7u);
}

// The hash is SHA-1 over the whole frame as sent, header included, not only over the bytes field.
// The reply targets the job id that the request header named as its source, and it carries only
// sha_file.
TEST(AuthHandlers, MachineAuthAnsweredWithDigestOfWholeMessage) {
  Fixture f;
  f.connect();
  CMsgClientUpdateMachineAuth update;
  update.set_filename("sentry");
  update.set_bytes("abcdef");
  CMsgProtoBufHeader header;
  header.set_jobid_source(0x1234567890ULL);
  auto frame = kvtest::ProtoFrame(EMsg_ClientUpdateMachineAuth, update, header);
  f.cm.send(frame);

  std::vector<uint8_t> digest(SHA_DIGEST_LENGTH);
  SHA1(frame.data(), frame.size(), digest.data());
  auto event = kvtest::nextEvent<MachineAuthUpdateEvent>(*f.client);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Hash, digest);

  ASSERT_TRUE(waitForType(f.cm, EMsg_ClientUpdateMachineAuthResponse, 1));
  auto packet =
      std::any_cast<protocol::Packet>(ofType(f.cm, EMsg_ClientUpdateMachineAuthResponse)[0].decoded);
  auto reply = packet.ReadProtoMsg<CMsgClientUpdateMachineAuthResponse>();
  EXPECT_EQ(packet.TargetJobId().ToUint64(), 0x1234567890ULL);
  EXPECT_EQ(presentFields(reply.Body),
            std::set<int>{CMsgClientUpdateMachineAuthResponse::kShaFileFieldNumber});
  EXPECT_EQ(reply.Body.sha_file(), std::string(digest.begin(), digest.end()));
}

}  // namespace
}  // namespace vapormesh
