#include "vapormesh/ws_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "testing/cm/connect_proxy.h"
#include "testing/cm/fake_cm.h"
#include "testing/tls/test_pki.h"
#include "testing/support/patience.h"

namespace vapormesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<std::string> noEnvironment(const char*) { return std::nullopt; }

WebSocketSettings trustingTestCa() {
  WebSocketSettings settings;
  settings.extraCaFile = kvtest::testPki().caCertFile;
  settings.environment = noEnvironment;
  return settings;
}

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

std::unique_ptr<wsConnection> mustDial(const std::string& url,
                                       const WebSocketSettings& settings = trustingTestCa()) {
  auto conn = dialWebSocket(url, settings);
  if (!conn) ADD_FAILURE() << url << ": " << conn.error().text();
  return conn ? std::move(*conn) : nullptr;
}

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(WebSocket, EchoesBinaryMessagesWholeAndInOrder) {
  kvtest::FakeCm cm;
  cm.onAny(kvtest::FakeCm::echo());
  auto conn = mustDial(cm.url());
  ASSERT_TRUE(conn);
  EXPECT_TRUE(conn->IsEncrypted());
  EXPECT_EQ(conn->RemoteAddress(), "127.0.0.1:" + std::to_string(cm.port()));

  const std::vector<Bytes> messages = {
      pattern(0, 0), pattern(1, 1), pattern(4096, 2), pattern(1 << 20, 3), {0x05, 0x15, 0x00, 0x80, 0x01}};
  for (const auto& m : messages) ASSERT_TRUE(conn->Write(m));
  for (const auto& m : messages) {
    auto got = conn->ReadMessage();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, m);
  }

  auto received = cm.received();
  ASSERT_EQ(received.size(), messages.size());
  EXPECT_EQ(received.back().rawType, 5u + (0x15u << 8));
  EXPECT_TRUE(received.back().proto);
  EXPECT_FALSE(received.back().text);
  auto handshakes = cm.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].target, "/cmsocket/");
  EXPECT_EQ(handshakes[0].host, "127.0.0.1:" + std::to_string(cm.port()));
  EXPECT_EQ(handshakes[0].serverName, "");  // no SNI for an address
  EXPECT_EQ(handshakes[0].userAgent, "");   // no extra request headers
}

TEST(WebSocket, HostNameIsVerifiedAndSentAsSni) {
  kvtest::FakeCm cm;
  auto conn = mustDial(cm.url("localhost"));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(cm.waitForConnections(1));
  auto handshakes = cm.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].serverName, "localhost");
  EXPECT_EQ(handshakes[0].host, "localhost:" + std::to_string(cm.port()));
}

TEST(WebSocket, ReadAndWriteRunConcurrently) {
  kvtest::FakeCm cm;
  cm.onAny(kvtest::FakeCm::echo());
  auto conn = mustDial(cm.url());
  ASSERT_TRUE(conn);
  constexpr int kCount = 200;
  std::thread writer([&] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(conn->Write(pattern(100 + i, static_cast<std::uint8_t>(i))));
  });
  for (int i = 0; i < kCount; ++i) {
    auto got = conn->ReadMessage();
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(*got, pattern(100 + i, static_cast<std::uint8_t>(i)));
  }
  writer.join();
}

TEST(WebSocket, TextMessageEndsTheRead) {
  kvtest::FakeCm cm;
  auto conn = mustDial(cm.url());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(cm.waitForConnections(1));
  cm.sendText("hello");
  auto got = conn->ReadMessage();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "expected binary websocket message");
}

TEST(WebSocket, PeerCloseAndDropEndTheRead) {
  for (bool drop : {false, true}) {
    kvtest::FakeCm cm;
    auto conn = mustDial(cm.url());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(cm.waitForConnections(1));
    drop ? cm.dropAll() : cm.closeAll();
    auto got = conn->ReadMessage();
    ASSERT_FALSE(got);
    if (!drop) {
      EXPECT_EQ(got.error().text(), "websocket: close 1000");
    }
    EXPECT_FALSE(got.error().text().empty());
  }
}

TEST(WebSocket, RefusesPeersItCannotVerify) {
  struct Case {
    const char* name;
    kvtest::FakeCmOptions options;
    const char* host;  // as written in the URL
    bool trustTestCa;
    const char* error;
  };
  const Case cases[] = {
      {"untrusted CA",
       {"127.0.0.1", &kvtest::untrustedPki()},
       "127.0.0.1",
       true,
       "tls handshake: certificate verify failed: unable to get local issuer certificate"},
      {"test CA not added",
       {},
       "127.0.0.1",
       false,
       "tls handshake: certificate verify failed: unable to get local issuer certificate"},
      // The certificate names localhost and 127.0.0.1 only.
      {"wrong address",
       {"127.0.0.2"},
       "127.0.0.2",
       true,
       "tls handshake: certificate verify failed: IP address mismatch"},
  };
  for (const auto& c : cases) {
    kvtest::FakeCm cm(c.options);
    WebSocketSettings settings = trustingTestCa();
    if (!c.trustTestCa) settings.extraCaFile.clear();
    auto conn = dialWebSocket(cm.url(c.host), settings);
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().text(), c.error) << c.name;
    EXPECT_EQ(cm.connections(), 0) << c.name;
  }
}

TEST(WebSocket, ReportsDialFailures) {
  std::uint16_t freePort = 0;
  {
    kvtest::FakeCm probe;
    freePort = probe.port();
  }
  auto refused =
      dialWebSocket("wss://127.0.0.1:" + std::to_string(freePort) + "/cmsocket/", trustingTestCa());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "dial tcp 127.0.0.1:" + std::to_string(freePort) + ": connection refused");

  WebSocketSettings missingCa = trustingTestCa();
  missingCa.extraCaFile = "/nonexistent/ca.pem";
  auto noCa = dialWebSocket("wss://127.0.0.1:1/", missingCa);
  ASSERT_FALSE(noCa);
  EXPECT_EQ(noCa.error().text().rfind("cannot load trusted ca file /nonexistent/ca.pem: ", 0), 0u)
      << noCa.error().text();

  EXPECT_FALSE(dialWebSocket("ws://127.0.0.1:1/", trustingTestCa()));
}

TEST(WebSocket, StalledHandshakeFailsAtTheLimit) {
  struct Case {
    const char* name;
    kvtest::CmStall stall;
    bool viaStalledProxy;
  };
  const Case cases[] = {
      {"tls", kvtest::CmStall::tls, false},
      {"upgrade", kvtest::CmStall::upgrade, false},
      {"proxy connect", kvtest::CmStall::none, true},
  };
  for (const auto& c : cases) {
    kvtest::FakeCm cm({"127.0.0.1", nullptr, c.stall});
    kvtest::ConnectProxy proxy({"", true, {}});
    WebSocketSettings settings = trustingTestCa();
    settings.handshakeLimit = 300ms;
    if (c.viaStalledProxy) settings.proxy = proxy.url();
    auto start = Clock::now();
    auto conn = dialWebSocket(cm.url(), settings);
    auto elapsed = millisSince(start);
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().text(), "websocket handshake timed out after 300 ms") << c.name;
    EXPECT_GE(elapsed, 295) << c.name;
    EXPECT_LT(elapsed, kvtest::patient(1500ms).count()) << c.name;
    EXPECT_EQ(cm.acceptedSockets(), c.viaStalledProxy ? 0 : 1) << c.name;
    EXPECT_EQ(proxy.requests().size(), c.viaStalledProxy ? 1u : 0u) << c.name;
  }
}

TEST(WebSocket, ConnectsThroughAnHttpProxyWithCredentials) {
  kvtest::FakeCm cm;
  cm.onAny(kvtest::FakeCm::echo());
  kvtest::ConnectProxy proxy({"Basic dXNlcjpwQHNz", false, {}});  // user:p@ss
  WebSocketSettings settings = trustingTestCa();
  settings.proxy = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  auto conn = mustDial(cm.url(), settings);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->RemoteAddress(), "127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(conn->Write(pattern(3000, 9)));
  auto got = conn->ReadMessage();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, pattern(3000, 9));

  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string target = "127.0.0.1:" + std::to_string(cm.port());
  EXPECT_EQ(requests[0].requestLine, "CONNECT " + target + " HTTP/1.1");
  EXPECT_EQ(requests[0].authorization, "Basic dXNlcjpwQHNz");
  EXPECT_EQ(proxy.tunnels(), 1);

  settings.proxy = "http://user:wrong@127.0.0.1:" + std::to_string(proxy.port());
  auto refused = dialWebSocket(cm.url(), settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "proxy refused the tunnel: 407 Proxy Authentication Required");
}

TEST(WebSocket, ProxyFromTheEnvironmentSkipsLoopbackAndCarriesOtherHosts) {
  kvtest::FakeCm cm;
  cm.onAny(kvtest::FakeCm::echo());
  kvtest::ConnectProxy proxy(
      {"", false, {{"cm.example.test:443", "127.0.0.1:" + std::to_string(cm.port())}}});
  WebSocketSettings settings = trustingTestCa();
  std::map<std::string, std::string> env = {{"https_proxy", proxy.url()}};
  settings.environment = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };

  auto direct = mustDial(cm.url(), settings);
  ASSERT_TRUE(direct);
  EXPECT_TRUE(proxy.requests().empty());

  // A real name goes through the proxy, and inside the tunnel the name is checked: the certificate
  // carries localhost and 127.0.0.1 only.
  auto viaProxy = dialWebSocket("wss://cm.example.test/cmsocket/", settings);
  ASSERT_FALSE(viaProxy);
  EXPECT_EQ(viaProxy.error().text(), "tls handshake: certificate verify failed: hostname mismatch");
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "cm.example.test:443");
  EXPECT_EQ(requests[0].authorization, "");
}

TEST(WebSocket, CloseUnblocksAPendingReadPromptly) {
  kvtest::FakeCm cm;
  auto conn = mustDial(cm.url());
  ASSERT_TRUE(conn);
  std::atomic<long long> closedAt{0};
  std::atomic<long long> returnedAt{0};
  Result<Bytes> got = fail("not read");
  const auto origin = Clock::now();
  std::thread reader([&] {
    got = conn->ReadMessage();
    returnedAt = millisSince(origin);
  });
  std::this_thread::sleep_for(100ms);
  closedAt = millisSince(origin);
  ASSERT_TRUE(conn->Close());
  reader.join();
  EXPECT_LT(returnedAt - closedAt, 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "use of closed network connection");
  EXPECT_EQ(conn->Write(pattern(10, 0)).error().text(), "use of closed network connection");
  EXPECT_TRUE(conn->Close());
}

TEST(WebSocket, WriteWithinGivesUpOnAPeerThatStopsReading) {
  kvtest::FakeCm cm;
  auto conn = mustDial(cm.url());
  ASSERT_TRUE(cm.waitForConnections(1));
  cm.stopReading();
  const Bytes big = pattern(1 << 20, 4);
  auto start = Clock::now();
  Result<void> written;
  int count = 0;
  while (written && count < 256) {
    written = conn->WriteWithin(big, 200ms);
    ++count;
  }
  ASSERT_FALSE(written) << "socket buffers never filled";
  EXPECT_EQ(written.error().text(), "write timed out after 200 ms");
  EXPECT_LT(millisSince(start), 10000);
  EXPECT_EQ(conn->ReadMessage().error().text(), "use of closed network connection");
}

TEST(WebSocket, MessagesAreBoundedInBothDirections) {
  kvtest::FakeCm cm;
  auto conn = mustDial(cm.url());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(cm.waitForConnections(1));

  EXPECT_EQ(conn->Write(Bytes(kMaxMessageSize + 1)).error().text(),
            "message of 33554433 bytes exceeds the limit of 33554432 bytes");
  EXPECT_TRUE(cm.received().empty());

  cm.send(pattern(kMaxMessageSize, 1));
  auto atLimit = conn->ReadMessage();
  ASSERT_TRUE(atLimit) << atLimit.error().text();
  EXPECT_EQ(atLimit->size(), kMaxMessageSize);

  cm.send(Bytes(kMaxMessageSize + 1));
  auto over = conn->ReadMessage();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "websocket message larger than the limit of 33554432 bytes");
}

}  // namespace
}  // namespace vapormesh
