/*
 * Tests the frame reader against byte streams cut into chosen piece sizes, the frame builder and
 * decryption round trip, tcpConnection over a Unix socket pair, and dialTCP against a closed port
 * and a local CONNECT proxy.
 */
#include "vapormesh/tcp_connection.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "testing/cm/connect_proxy.h"

namespace vapormesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Writes the length and the magic lowest byte first, the same layout storeLe32 produces.
Bytes header(std::uint32_t length, std::uint32_t magic = kTcpMagic) {
  Bytes out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(magic >> (8 * i)));
  return out;
}

// Hands out the stream in the given piece sizes (the last repeats), then the end; remembers the
// largest room a read offered.
struct Pieces {
  Bytes data;
  std::vector<std::size_t> sizes{};
  // pos is the offset into data, next the index into sizes, largestRoom the biggest dst seen, and
  // reads the number of calls.
  std::size_t pos = 0, next = 0, largestRoom = 0, reads = 0;

  ReadSome reader() {
    return [this](std::span<std::uint8_t> dst) -> Result<std::size_t> {
      ++reads;
      largestRoom = std::max(largestRoom, dst.size());
      // At the end, this and every later call return 0.
      if (pos == data.size()) return std::size_t{0};
      // With no sizes, each read fills dst; with {3, 5, 1} the header comes as 3 and then 5 bytes,
      // and the payload one byte at a time.
      std::size_t want = sizes.empty() ? dst.size() : sizes[std::min(next++, sizes.size() - 1)];
      std::size_t n = std::min({want, dst.size(), data.size() - pos});
      std::memcpy(dst.data(), data.data() + pos, n);
      pos += n;
      return n;
    };
  }
};

Bytes concat(Bytes a, std::span<const std::uint8_t> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes prefix(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

TEST(TcpFrame, ReaderCases) {
  const Bytes body = {0xAA, 0xBB, 0xCC};
  // XOR flips the highest byte, which goes last on the wire.
  Bytes wrongMagic = header(3, kTcpMagic ^ 0x01000000u);  // last byte differs
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<std::size_t> pieces;
    std::string error;  // empty: the body comes out
  };
  // "7 bytes of header" arrives as 2, 2, 2 and 1 bytes before the end; "payload cut" claims 5
  // bytes but only 3 follow.
  const Case cases[] = {
      {"whole", concat(header(3), body), {}, ""},
      {"header in 3 + 5 bytes", concat(header(3), body), {3, 5, 1}, ""},
      {"one byte at a time", concat(header(3), body), {1}, ""},
      {"nothing", {}, {}, "EOF"},
      {"1 byte of header", prefix(header(3), 1), {}, "Expected 8 bytes, got 1"},
      {"7 bytes of header", prefix(header(3), 7), {2}, "Expected 8 bytes, got 7"},
      {"wrong magic", concat(wrongMagic, body), {}, "Invalid connection magic! Expected 825250902, got 808473686!"},
      {"payload cut", concat(header(5), body), {}, "EOF"},
  };
  for (const auto& c : cases) {
    Pieces p{c.stream, c.pieces};
    auto frame = readTcpFrame(p.reader());
    if (c.error.empty()) {
      ASSERT_TRUE(frame) << c.name << ": " << frame.error().text();
      EXPECT_EQ(*frame, body) << c.name;
    } else {
      ASSERT_FALSE(frame) << c.name;
      EXPECT_EQ(frame.error().text(), c.error) << c.name;
    }
  }
}

TEST(TcpFrame, MergedFramesComeOutOneByOne) {
  const Bytes two = {1, 2}, nine = {9};
  // Three frames back to back: 2 bytes, empty, 1 byte. readFull asks only for the bytes still
  // missing, so a 5-byte piece never runs into the next frame.
  Bytes stream = concat(concat(header(2), two), concat(header(0), concat(header(1), nine)));
  Pieces p{stream, {5}};
  auto reader = p.reader();
  EXPECT_EQ(*readTcpFrame(reader), (Bytes{1, 2}));
  EXPECT_EQ(*readTcpFrame(reader), Bytes{});
  EXPECT_EQ(*readTcpFrame(reader), Bytes{9});
  EXPECT_EQ(readTcpFrame(reader).error().text(), "EOF");
}

TEST(TcpFrame, FalseLengthsAllocateNothingTheyClaim) {
  // 4 GiB - 1: refused at the header, nothing more is read.
  Pieces huge{concat(header(0xFFFFFFFFu), Bytes(100, 0))};
  auto frame = readTcpFrame(huge.reader());
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().text(), "frame payload of 4294967295 bytes exceeds the limit of 33554432 bytes");
  EXPECT_EQ(huge.pos, 8u);
  // Just under the limit with 10 bytes behind it: the room offered stays at the first small piece.
  Pieces claimed{concat(header(static_cast<std::uint32_t>(kMaxMessageSize)), Bytes(10, 0))};
  frame = readTcpFrame(claimed.reader());
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().text(), "EOF");
  EXPECT_LE(claimed.largestRoom, 64u * 1024);
}

TEST(TcpFrame, EncryptedPayloadSizesAndRoundTrip) {
  const Bytes key(32, 7);
  auto cipher = cryptoutil::NewAESCipher(key);
  ASSERT_TRUE(cipher);
  // Pairs of message size and expected encrypted payload size.
  for (auto [n, expected] : {std::pair<std::size_t, std::size_t>{0, 32}, {16, 48}, {17, 48}}) {
    Bytes message(n, 0x5A);
    Bytes frame;
    ASSERT_TRUE(buildTcpFrame(message, &*cipher, frame));
    ASSERT_EQ(frame.size(), 8 + expected) << n;
    Pieces p{frame};
    auto payload = readTcpFrame(p.reader());
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->size(), expected);
    auto plain = decryptTcpPayload(*cipher, std::move(*payload));
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, message);
  }
  // Without a key the payload is the message itself.
  Bytes frame;
  ASSERT_TRUE(buildTcpFrame(Bytes{1, 2, 3}, nullptr, frame));
  const Bytes three = {1, 2, 3};
  EXPECT_EQ(frame, concat(header(3), three));
  // Too large to frame.
  EXPECT_FALSE(buildTcpFrame(Bytes(kMaxMessageSize + 1), nullptr, frame));
}

// Two connections over a socket pair.
struct Pair {
  std::unique_ptr<tcpConnection> a, b;
  Pair() {
    int fds[2];
    // A Unix socket pair; tcpConnection needs only recv, send and shutdown on it.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = std::make_unique<tcpConnection>(base::UniqueFd(fds[0]), "a");
    b = std::make_unique<tcpConnection>(base::UniqueFd(fds[1]), "b");
  }
};

TEST(TcpConnection, EncryptedBothWaysOnceKeyed) {
  Pair p;
  EXPECT_FALSE(p.a->IsEncrypted());
  ASSERT_TRUE(p.a->Write(Bytes{1, 2, 3}));
  EXPECT_EQ(*p.b->ReadMessage(), (Bytes{1, 2, 3}));

  const Bytes key(32, 0x42);
  // Both ends are keyed before the writer starts; message i has i bytes, each of value i, so both
  // order and content are checked.
  p.a->SetEncryptionKey(key);
  p.b->SetEncryptionKey(key);
  EXPECT_TRUE(p.a->IsEncrypted());
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(p.a->Write(Bytes(static_cast<std::size_t>(i), static_cast<std::uint8_t>(i))));
  });
  for (int i = 0; i < 50; ++i) {
    auto message = p.b->ReadMessage();
    ASSERT_TRUE(message) << message.error().text();
    EXPECT_EQ(*message, Bytes(static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
  }
  writer.join();

  // Under another key the payload does not decrypt (or decrypts to something else).
  p.b->SetEncryptionKey(Bytes(32, 0x43));
  ASSERT_TRUE(p.a->Write(Bytes(40, 1)));
  auto other = p.b->ReadMessage();
  // Either decryption fails or it yields different bytes; both count as a pass.
  EXPECT_TRUE(!other || *other != Bytes(40, 1));
  // None removes the key.
  p.a->SetEncryptionKey(std::nullopt);
  EXPECT_FALSE(p.a->IsEncrypted());
}

TEST(TcpConnection, KeyOfAnotherLengthIsRefusedAndEndsTheConnection) {
  Pair p;
  // A 16-byte key closes the connection, so the read and the write below report the fault text
  // instead of the closed text.
  p.a->SetEncryptionKey(Bytes(16, 1));
  EXPECT_FALSE(p.a->IsEncrypted());
  auto read = p.a->ReadMessage();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "Connection AES key is not 32 bytes long!");
  EXPECT_EQ(p.a->Write(Bytes{1}).error().text(), "Connection AES key is not 32 bytes long!");
}

TEST(TcpConnection, CloseFailsAPendingReadAtOnce) {
  Pair p;
  // The outcome as a text ("" when a message came), handed over by the reading thread.
  std::promise<std::string> outcome;
  auto pending = outcome.get_future();
  std::thread reader([&] {
    auto read = p.a->ReadMessage();
    outcome.set_value(read ? std::string() : read.error().text());
  });
  // Whether the read has blocked yet or not, closed_ or shutdown gives the same text.
  std::this_thread::sleep_for(50ms);  // let the read block (the outcome is the same either way)
  auto start = Clock::now();
  ASSERT_TRUE(p.a->Close());
  EXPECT_EQ(pending.wait_for(10s), std::future_status::ready);
  reader.join();
  EXPECT_LT(Clock::now() - start, 5s);
  // recv returned 0 after shutdown, and ioError replaced "EOF" with the closed text.
  EXPECT_EQ(pending.get(), "use of closed network connection");
  EXPECT_TRUE(p.a->Close());  // twice is harmless
}

TEST(TcpConnection, PeerEndIsEndOfStream) {
  Pair p;
  // Destroying b closes its end, so a's recv returns 0 before any header byte; a itself is not
  // closed, so the text stays "EOF".
  p.b.reset();
  EXPECT_EQ(p.a->ReadMessage().error().text(), "EOF");
}

TEST(TcpConnection, LimitedWriteToAPeerThatDoesNotReadGivesUp) {
  Pair p;
  const Bytes big(1 << 20, 1);
  Result<void> written;
  auto start = Clock::now();
  // b never reads, so the socket buffers fill up; each 1 MiB write gets 200 ms, and the loop stops
  // at the first failure or after 64 writes.
  for (int i = 0; i < 64 && written; ++i) written = p.a->WriteWithin(big, 200ms);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "write timed out after 200 ms");
  EXPECT_LT(Clock::now() - start, 30s);
}

netutil::PortAddr loopback(std::uint16_t port) { return *netutil::ParsePortAddr("127.0.0.1:" + std::to_string(port)); }

// A port nobody listens on: bound, then closed.
std::uint16_t closedPort() {
  // Binding to port 0 picks a free loopback port, getsockname reads it back, and closing the
  // socket leaves it without a listener.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(DialTcp, RefusedConnectionNamesTheAddress) {
  const auto port = closedPort();
  // Default settings: a 30 s limit and no proxy.
  auto dialed = dialTCP(std::nullopt, loopback(port), TcpSettings{});
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused");
}

TEST(DialTcp, StalledProxyHitsTheConnectLimit) {
  kvtest::ConnectProxyOptions options;
  // With stall set, the test expects the dial to run into the 300 ms limit.
  options.stall = true;
  kvtest::ConnectProxy proxy(options);
  TcpSettings settings;
  settings.proxy = proxy.url();
  settings.connectLimit = 300ms;
  auto start = Clock::now();
  auto dialed = dialTCP(std::nullopt, loopback(27017), settings);
  ASSERT_FALSE(dialed);
  // find rather than equality, since the text also names the proxy's host and port.
  EXPECT_NE(dialed.error().text().find("timed out after 300 ms"), std::string::npos) << dialed.error().text();
  EXPECT_LT(Clock::now() - start, 20s);
}

TEST(DialTcp, ProxyRefusalIsReported) {
  kvtest::ConnectProxyOptions options;
  // The proxy requires an authorization the settings never send; the test expects a 407 refusal.
  options.requiredAuthorization = "Basic eDp5";
  kvtest::ConnectProxy proxy(options);
  TcpSettings settings;
  settings.proxy = proxy.url();
  auto dialed = dialTCP(std::nullopt, loopback(27017), settings);
  ASSERT_FALSE(dialed);
  // rfind at position 0 checks for a prefix; the reason text that follows is not compared.
  EXPECT_EQ(dialed.error().text().rfind("proxy refused the tunnel: 407", 0), 0u) << dialed.error().text();
}

}  // namespace
}  // namespace vapormesh
