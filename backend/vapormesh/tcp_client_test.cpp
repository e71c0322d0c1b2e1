// The client over the TCP transport against the fake CM speaking TCP: the key exchange, the
// refusals around it, encrypted frames both ways, the logon, the proxy, and choosing a CM.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "steammessages_clientserver.pb.h"
#include "steammessages_clientserver_login.pb.h"
#include "testing/cm/cm_crypto.h"
#include "testing/cm/connect_proxy.h"
#include "testing/cm/fake_cm.h"
#include "testing/frames/frames.h"
#include "vapormesh/auth.h"
#include "vapormesh/client.h"
#include "vapormesh/keys.h"

namespace vapormesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace steamlang;

// Turns an EMsg into the raw number the fake records, for comparison with rawType.
constexpr std::uint32_t raw(EMsg type) { return static_cast<std::uint32_t>(type); }

kvtest::FakeCmOptions tcpOptions(kvtest::CmTcpOptions tcp = {}) {
  kvtest::FakeCmOptions options;
  options.transport = kvtest::CmTransport::tcp;
  options.tcp = tcp;
  return options;
}

// The fake's own public key is configured for the public universe, so the fake can decrypt the
// session key the client encrypts with it.
ClientSettings tcpSettings() {
  ClientSettings settings;
  settings.cmKeys = {{EUniverse_Public, kvtest::FakeCm::tcpPublicKey()}};
  settings.jobLimit = 2s;
  settings.tcpConnectLimit = 10s;
  // Nothing listens here: a Connect that asks the directory fails fast.
  settings.directory.apiBase = "https://127.0.0.1:1";
  settings.directory.requestLimit = 2s;
  return settings;
}

netutil::PortAddr at(const kvtest::FakeCm& cm) {
  // Dereferences without a check, on the basis that a dotted IPv4 address with a port always
  // parses.
  return *netutil::ParsePortAddr("127.0.0.1:" + std::to_string(cm.port()));
}

// Every event until one of type T (included) or the limit; the caller looks at what came.
template <class T>
std::vector<Event> eventsUntil(Client& client, std::chrono::milliseconds limit = 10s) {
  std::vector<Event> out;
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // PopFor waits at most for the time left, so the loop ends by the deadline even when no event
    // of type T ever comes.
    auto event = client.Events().PopFor(deadline - Clock::now());
    if (!event) continue;
    out.push_back(*event);
    if (event->type() == typeid(T)) break;
  }
  return out;
}

template <class T>
int count(const std::vector<Event>& events) {
  int n = 0;
  // Adding the comparison result counts each match as 1.
  for (const auto& e : events) n += e.type() == typeid(T);
  return n;
}

std::string fatalText(const std::vector<Event>& events) {
  for (const auto& e : events)
    if (auto* f = e.As<FatalErrorEvent>()) return f->text;
  return "(no fatal event)";
}

// Fatalf emits before it disconnects.
bool disconnects(const Client& client) {
  // Polls every 5ms; a client still connected after 10s counts as not disconnecting.
  auto deadline = Clock::now() + 10s;
  while (client.Connected() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return !client.Connected();
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
  // Little-endian: bytes 01 00 00 00 at the offset read as 1.
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(CMKeys, TableLookups) {
  // Without a table, the lookup for the public universe fails with this text.
  EXPECT_EQ(GetPublicKey(EUniverse_Public).error().text(), "no CM public key for EUniverse_Public");
  // The beta entry is only 3 bytes, which the lookup rejects with an error text that starts with
  // the universe.
  CMKeyTable table{{EUniverse_Public, kvtest::FakeCm::tcpPublicKey()}, {EUniverse_Beta, Bytes{1, 2, 3}}};
  auto key = GetPublicKey(EUniverse_Public, table);
  ASSERT_TRUE(key);
  // The fake's key is 128 bytes, matching the key size the response carries.
  EXPECT_EQ(key->Size(), 128u);
  EXPECT_EQ(GetPublicKey(EUniverse_Beta, table).error().text().rfind("CM public key for EUniverse_Beta: ", 0), 0u);
  EXPECT_FALSE(GetPublicKey(EUniverse_Dev, table));
}

TEST(TcpClient, KeyExchangeThenEncryptedFramesBothWays) {
  kvtest::FakeCm cm(tcpOptions());
  Client client(tcpSettings());
  ASSERT_TRUE(client.ConnectTo(at(cm)));
  auto events = eventsUntil<ConnectedEvent>(client);
  ASSERT_EQ(count<ConnectedEvent>(events), 1) << fatalText(events);
  // The ConnectedEvent must be the very first event.
  EXPECT_EQ(events.size(), 1u);

  // The fake decrypted the session key with its private key and checked the CRC and zero bytes.
  ASSERT_TRUE(cm.waitForTcpHandshakes(1));
  auto handshake = cm.tcpHandshakes()[0];
  EXPECT_TRUE(handshake.ok) << handshake.failure;
  EXPECT_EQ(handshake.sessionKey.size(), 32u);
  // The response: short header, version 1, key size 128, then 136 bytes. The fake records the
  // message after it has checked the handshake.
  ASSERT_TRUE(cm.waitForMessages(1));
  auto response = cm.received()[0];
  ASSERT_EQ(response.rawType, raw(EMsg_ChannelEncryptResponse));
  // That is 164 bytes: 20 of header, 4 of version, 4 of key size, then 128 of encrypted key, its
  // 4-byte CRC and 4 zero bytes.
  ASSERT_EQ(response.data.size(), 20u + 8 + 136);
  EXPECT_EQ(le32(response.data, 20), 1u);
  EXPECT_EQ(le32(response.data, 24), 128u);
  // Bytes 28-155 are the encrypted key; the CRC at 156 must cover exactly them, and bytes 160-163
  // must be zero.
  Bytes rsa(response.data.begin() + 28, response.data.begin() + 28 + 128);
  EXPECT_EQ(le32(response.data, 28 + 128), kvtest::cmCrc32(rsa));
  EXPECT_EQ(le32(response.data, 28 + 132), 0u);

  // Client to CM: the fake reads it only through the session key.
  CMsgClientHeartBeat beat;
  ASSERT_TRUE(client.Send(std::make_unique<protocol::ClientMsgProtobuf<CMsgClientHeartBeat>>(
      protocol::NewClientMsgProtobuf(EMsg_ClientHeartBeat, beat))));
  ASSERT_TRUE(cm.waitForMessages(2));
  // This is index 1 because index 0 is the encryption response.
  EXPECT_EQ(cm.received()[1].rawType, raw(EMsg_ClientHeartBeat));
  // CM to client.
  CMsgClientCMList list;
  list.add_cm_addresses(0x7F000001);
  list.add_cm_ports(27017);
  cm.send(kvtest::ProtoFrame(EMsg_ClientCMList, list));
  auto listed = eventsUntil<ClientCMListEvent>(client);
  ASSERT_EQ(count<ClientCMListEvent>(listed), 1) << fatalText(listed);
  EXPECT_EQ(listed.back().As<ClientCMListEvent>()->Addresses[0].String(), "127.0.0.1:27017");
  EXPECT_TRUE(client.Connected());
}

TEST(TcpClient, LogOnWorksOverTheEncryptedChannel) {
  kvtest::FakeCm cm(tcpOptions());
  cm.on(raw(EMsg_ClientLogon), [](const kvtest::CmMessage& m, kvtest::CmPeer& peer) {
    CMsgClientLogonResponse response;
    // Logon succeeds with eresult 1 only when the refresh token arrived in access_token; any other
    // token gets 5.
    response.set_eresult(kvtest::ProtoBodyOf<CMsgClientLogon>(m.data).access_token() == "refresh" ? 1 : 5);
    CMsgProtoBufHeader header;
    // The header's session id and SteamId are what the client must adopt, as the last two checks
    // show.
    header.set_client_sessionid(77);
    header.set_steamid(76561197960278073ULL);
    peer.send(kvtest::ProtoFrame(EMsg_ClientLogOnResponse, response, header));
  });
  Client client(tcpSettings());
  auto auth = std::make_shared<Auth>(client);
  // Auth sees incoming packets only once registered, which lets the logon response reach it.
  client.RegisterPacketHandler(auth);
  ASSERT_TRUE(client.ConnectTo(at(cm)));
  auto connected = eventsUntil<ConnectedEvent>(client);
  ASSERT_EQ(count<ConnectedEvent>(connected), 1) << fatalText(connected);
  // LogOn is sent only after the ConnectedEvent, so it travels over the encrypted channel.
  ASSERT_TRUE(auth->LogOn(LogOnDetails{.Username = "alice", .RefreshToken = "refresh"}));
  auto events = eventsUntil<LoggedOnEvent>(client);
  ASSERT_EQ(count<LoggedOnEvent>(events), 1) << fatalText(events);
  EXPECT_EQ(client.SessionId(), 77);
  EXPECT_EQ(client.SteamId().ToUint64(), 76561197960278073ULL);
}

// The exchanges that end the connection, each with its text and never a ConnectedEvent.
TEST(TcpClient, RefusedExchanges) {
  struct Case {
    const char* name;
    kvtest::CmTcpOptions tcp;
    bool withKey;
    std::string text;
  };
  // Each fake breaks the key exchange differently: a request for another universe, a result other
  // than OK, or a client with no key for the public universe.
  const Case cases[] = {
      {"another universe", {.keyExchange = true, .universe = 2, .result = 1}, true, "Invalid univserse EUniverse_Beta!"},
      {"result not OK", {.keyExchange = true, .universe = 1, .result = 2}, true, "Encryption failed: EResult_Fail"},
      {"no key configured", {}, false, "channel encryption: no CM public key for EUniverse_Public"},
  };
  for (const auto& c : cases) {
    kvtest::FakeCm cm(tcpOptions(c.tcp));
    auto settings = tcpSettings();
    // DefaultCMKeys replaces the fake's key, and the expected text shows it holds none for the
    // public universe.
    if (!c.withKey) settings.cmKeys = DefaultCMKeys();
    Client client(settings);
    ASSERT_TRUE(client.ConnectTo(at(cm))) << c.name;
    auto events = eventsUntil<FatalErrorEvent>(client);
    EXPECT_EQ(fatalText(events), c.text) << c.name;
    EXPECT_EQ(count<ConnectedEvent>(events), 0) << c.name;
    // Each refusal must also close the connection.
    EXPECT_TRUE(disconnects(client)) << c.name;
  }
}

// Messages out of order or cut short, sent by the CM instead of its own exchange.
TEST(TcpClient, OutOfOrderOrShortExchangeMessagesAreFatal) {
  auto ok = NewMsgChannelEncryptResult();
  ok.Result = EResult_OK;
  // Cutting a frame to 20 bytes keeps only its header, so the body fields read as defaults: the
  // universe comes out as EUniverse_Invalid and the result as EResult_Invalid.
  Bytes requestHeaderOnly = kvtest::ShortFrame(NewMsgChannelEncryptRequest());
  requestHeaderOnly.resize(20);
  Bytes resultHeaderOnly = kvtest::ShortFrame(ok);
  resultHeaderOnly.resize(20);
  struct Case {
    const char* name;
    Bytes message;
    std::string text;
  };
  const Case cases[] = {
      {"result before any request", kvtest::ShortFrame(ok), "channel encryption result without a pending session key"},
      {"request without a body", requestHeaderOnly, "Invalid univserse EUniverse_Invalid!"},
      {"result without a body", resultHeaderOnly, "Encryption failed: EResult_Invalid"},
  };
  for (const auto& c : cases) {
    // The fake skips its own exchange, so the test's message is the only one the client sees.
    kvtest::FakeCm cm(tcpOptions({.keyExchange = false}));
    Client client(tcpSettings());
    ASSERT_TRUE(client.ConnectTo(at(cm))) << c.name;
    // Waiting for the accepted socket makes sure the message goes to this client's connection.
    ASSERT_TRUE(cm.waitForConnections(1)) << c.name;
    cm.send(c.message);
    auto events = eventsUntil<FatalErrorEvent>(client);
    EXPECT_EQ(fatalText(events), c.text) << c.name;
    EXPECT_EQ(count<ConnectedEvent>(events), 0) << c.name;
    EXPECT_TRUE(disconnects(client)) << c.name;
  }
}

TEST(TcpClient, BindsTheLocalAddressWhenGiven) {
  kvtest::FakeCm cm(tcpOptions());
  Client client(tcpSettings());
  // Port 0 lets the system pick the local port.
  ASSERT_TRUE(client.ConnectToBind(at(cm), netutil::ParsePortAddr("127.0.0.1:0")));
  EXPECT_EQ(count<ConnectedEvent>(eventsUntil<ConnectedEvent>(client)), 1);
  // An address of no interface here cannot be bound.
  auto refused = client.ConnectToBind(at(cm), netutil::ParsePortAddr("192.0.2.1:0"));
  ASSERT_FALSE(refused);
  // The error names the bind step and the address; the system's reason follows and may vary.
  EXPECT_NE(refused.error().text().find(": bind 192.0.2.1:0: "), std::string::npos) << refused.error().text();
}

TEST(TcpClient, BadFramesFromTheCmEndTheConnection) {
  // Only the 8-byte frame header is sent, so the client must refuse from the length field alone,
  // before any payload arrives.
  Bytes hugeLength = {0xFF, 0xFF, 0xFF, 0xFF, 0x56, 0x54, 0x30, 0x31};
  Bytes undecryptable = {48, 0, 0, 0, 0x56, 0x54, 0x30, 0x31};
  // The declared length of 48 matches the 48 filler bytes, so the frame is complete and only
  // decryption can fail.
  undecryptable.resize(8 + 48, 0x11);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string prefix;
  };
  const Case cases[] = {
      {"length of 4 GiB", hugeLength,
       "Error reading from the connection: frame payload of 4294967295 bytes exceeds the limit"},
      {"payload that does not decrypt", undecryptable, "Error reading from the connection: "},
  };
  for (const auto& c : cases) {
    kvtest::FakeCm cm(tcpOptions());
    Client client(tcpSettings());
    ASSERT_TRUE(client.ConnectTo(at(cm)));
    ASSERT_EQ(count<ConnectedEvent>(eventsUntil<ConnectedEvent>(client)), 1) << c.name;
    cm.sendRaw(c.bytes);
    auto events = eventsUntil<FatalErrorEvent>(client);
    // rfind(prefix, 0) == 0 checks that the text starts with the prefix, since the detail after it
    // may vary.
    EXPECT_EQ(fatalText(events).rfind(c.prefix, 0), 0u) << c.name << ": " << fatalText(events);
    EXPECT_TRUE(disconnects(client)) << c.name;
  }
}

TEST(TcpClient, ThroughTheProxy) {
  kvtest::FakeCm cm(tcpOptions());
  kvtest::ConnectProxy proxy;
  auto settings = tcpSettings();
  settings.proxy = proxy.url();
  Client client(settings);
  ASSERT_TRUE(client.ConnectTo(at(cm)));
  auto events = eventsUntil<ConnectedEvent>(client);
  ASSERT_EQ(count<ConnectedEvent>(events), 1) << fatalText(events);
  // The proxy sees exactly one tunnel request, and its target is the fake CM's address.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "127.0.0.1:" + std::to_string(cm.port()));
}

TEST(TcpClient, DialFailureIsReportedAndReturned) {
  Client client(tcpSettings());
  // Nothing listens on port 1, so the dial fails.
  auto connected = client.ConnectTo(*netutil::ParsePortAddr("127.0.0.1:1"));
  ASSERT_FALSE(connected);
  auto events = eventsUntil<FatalErrorEvent>(client);
  // The returned error and the fatal event carry the same text, the event's with a prefix.
  EXPECT_EQ(fatalText(events), "Connect failed: " + connected.error().text());
  EXPECT_TRUE(disconnects(client));
}

TEST(TcpClient, ConnectFallsBackToTheListAndFailsWithNeither) {
  kvtest::FakeCm cm(tcpOptions());
  {
    Client client(tcpSettings());  // unreachable directory, empty list
    auto connected = client.Connect();
    ASSERT_FALSE(connected);
    // The error names both sources that came up empty: the empty list and the unreachable
    // directory.
    EXPECT_EQ(connected.error().text().rfind("no CM to connect to: no CM servers configured (steam directory: ", 0), 0u)
        << connected.error().text();
    // No socket was accepted, so Connect dialed nothing when neither source had an address.
    EXPECT_EQ(cm.acceptedSockets(), 0);
  }
  auto settings = tcpSettings();
  settings.cmServers = {"127.0.0.1:" + std::to_string(cm.port())};
  Client client(settings);
  auto connected = client.Connect();
  ASSERT_TRUE(connected) << connected.error().text();
  // Connect returns the address it actually used.
  EXPECT_EQ(*connected, at(cm));
  EXPECT_EQ(count<ConnectedEvent>(eventsUntil<ConnectedEvent>(client)), 1);
}

}  // namespace
}  // namespace vapormesh
