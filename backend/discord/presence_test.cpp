/*
 * Tests the Discord presence code in two layers. The pure functions (JSON wire forms, frame bytes,
 * nonce shape and socket folder search) are checked against exact expected text. Client is driven
 * against a FakeDiscord that listens in a fresh TempDir passed as socketDir, with a chosen reply
 * behaviour, so the tests never touch the user's own socket. Each failing case checks the error
 * text and that Connected() is false afterwards, since a failure must leave the client closed.
 */
#include "discord/presence.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "testing/discord/fake_discord.h"
#include "testing/support/temp_dir.h"
#include "testing/support/patience.h"

namespace discord {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kvtest::FakeDiscord;
using Clock = std::chrono::steady_clock;

using kvtest::TempDir;

// Accepts exactly 36 characters: dashes at 8, 13, 18 and 23 (the 8-4-4-4-12 split) and lower-case
// hex everywhere else. A capital 'A' passes isxdigit but is refused by the isupper check.
bool isNonce(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    if (!dash && std::isupper(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

Activity sample() { return {"Playing Trailmakers", "Version: 2.4", "logo", "Kavrimonde"}; }

TEST(DiscordFrames, WireForm) {
  EXPECT_EQ(handshakeJson("1318401966813278208"), R"({"v":"1","client_id":"1318401966813278208"})");
  EXPECT_EQ(
      setActivityJson(42, sample(), "n"),
      R"({"cmd":"SET_ACTIVITY","args":{"pid":42,"activity":{"details":"Playing Trailmakers",)"
      R"("state":"Version: 2.4","assets":{"large_image":"logo","large_text":"Kavrimonde"}}},"nonce":"n"})");
  EXPECT_EQ(setActivityJson(1, {"d", "", "", ""}, "n"),
            R"({"cmd":"SET_ACTIVITY","args":{"pid":1,"activity":{"details":"d"}},"nonce":"n"})");
  // Opcode 1 as little-endian bytes 01 00 00 00, length 2 as 02 00 00 00, then the two JSON bytes:
  // 10 in all. The explicit length is needed because the literal holds NUL bytes.
  EXPECT_EQ(encodeFrame(1, "{}"), std::string("\x01\0\0\0\x02\0\0\0{}", 10));
  // The reversed bytes show the opcode is written little-endian. Empty JSON gives a zero length
  // and no payload.
  EXPECT_EQ(encodeFrame(0x01020304, ""), std::string("\x04\x03\x02\x01\0\0\0\0", 8));

  std::set<std::string> seen;
  // Fifty calls must give fifty distinct values, which would catch a fixed or repeating source.
  for (int i = 0; i < 50; ++i) {
    auto n = newNonce();
    EXPECT_TRUE(isNonce(n)) << n;
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 50u);
  // Only the id's length is checked, not its value.
  EXPECT_EQ(defaultClientId().size(), 19u);
}

TEST(DiscordFrames, SocketFolderSearch) {
  EXPECT_EQ(socketFolderFrom("/run/user/1000", "/t1", "/t2", "/t3"), "/run/user/1000");
  EXPECT_EQ(socketFolderFrom(nullptr, "/t1", "/t2", "/t3"), "/t1");
  // An empty variable counts as unset, just as nullptr does, so the search goes on to the third
  // value.
  EXPECT_EQ(socketFolderFrom("", "", "/t2", "/t3"), "/t2");
  EXPECT_EQ(socketFolderFrom(nullptr, nullptr, nullptr, "/t3"), "/t3");
  EXPECT_EQ(socketFolderFrom(nullptr, nullptr, nullptr, nullptr), "/tmp");
}

TEST(DiscordClient, HandshakeActivityAndCloseReachDiscord) {
  TempDir dir("discord-ok");
  FakeDiscord fake(dir.path);
  Client client({.socketDir = dir.path.string()});
  ASSERT_TRUE(client.Connect("1318401966813278208"));
  // The second call must not open another connection or resend the handshake; the single
  // connection and two frames checked below prove it.
  ASSERT_TRUE(client.Connect("1318401966813278208"));  // already connected: nothing more
  ASSERT_TRUE(client.SetActivity(sample()));
  EXPECT_TRUE(client.Connected());
  client.Close();
  EXPECT_FALSE(client.Connected());
  // Waits up to 10 s for the fake to count one closed connection, so its record is complete before
  // connections() is read.
  ASSERT_TRUE(fake.WaitForClosed(1, 10s));

  auto conns = fake.connections();
  ASSERT_EQ(conns.size(), 1u);
  // The handshake and the activity only: Close adds no frame that the fake records.
  ASSERT_EQ(conns[0].frames.size(), 2u);
  EXPECT_EQ(conns[0].frames[0].opcode, 0u);
  EXPECT_EQ(conns[0].frames[0].json, R"({"v":"1","client_id":"1318401966813278208"})");
  EXPECT_EQ(conns[0].frames[1].opcode, 1u);
  auto cmd = nlohmann::json::parse(conns[0].frames[1].json);
  EXPECT_EQ(cmd["cmd"], "SET_ACTIVITY");
  // The client fills in its own process id, which is this test process.
  EXPECT_EQ(cmd["args"]["pid"], ::getpid());
  EXPECT_EQ(cmd["args"]["activity"]["details"], "Playing Trailmakers");
  EXPECT_TRUE(isNonce(cmd["nonce"].get<std::string>()));
}

TEST(DiscordClient, SilentDiscordCostsTheReplyDeadline) {
  TempDir dir("discord-silent");
  FakeDiscord fake(dir.path, FakeDiscord::Reply::kSilent);
  Client client({.socketDir = dir.path.string()});  // the real 2 s deadline
  auto start = Clock::now();
  auto ok = client.Connect(defaultClientId());
  auto took = Clock::now() - start;
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().text().find("did not reply"), std::string::npos) << ok.error().text();
  // At least just under the 2 s reply deadline, so the failure came from waiting out the reply and
  // not from an early error.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, kvtest::patient(4s));
  EXPECT_FALSE(client.Connected());
  EXPECT_TRUE(fake.WaitForClosed(1, 10s));
}

// Each case makes the fake misbehave at a different point. The largest 32-bit length is far over
// the 64 KiB cap and is refused before any body is read. A hang-up fails the handshake. Silence
// after the handshake only shows when the activity is sent.
TEST(DiscordClient, BadPeersEndThePresence) {
  struct Case {
    FakeDiscord::Reply reply;
    bool connects;
    const char* says;
  } cases[] = {
      {FakeDiscord::Reply::kHugeLength, false, "discord frame of 4294967295 bytes refused"},
      {FakeDiscord::Reply::kHangUp, false, "discord closed the connection"},
      {FakeDiscord::Reply::kSilentAfterHandshake, true, "did not reply"},
  };
  for (const auto& c : cases) {
    TempDir dir("discord-bad");
    FakeDiscord fake(dir.path, c.reply);
    // A 200 ms reply deadline keeps the silent case short.
    Client client({.socketDir = dir.path.string(), .replyTimeout = 200ms});
    auto connected = client.Connect(defaultClientId());
    ASSERT_EQ(bool(connected), c.connects) << c.says;
    // Starts as Connect's result and is replaced by SetActivity's only when Connect worked, so
    // each case checks its first failure.
    base::Result<void> failed = connected;
    if (connected) failed = client.SetActivity(sample());
    ASSERT_FALSE(failed) << c.says;
    EXPECT_NE(failed.error().text().find(c.says), std::string::npos) << failed.error().text();
    EXPECT_FALSE(client.Connected());
    // Once the presence has ended, a later SetActivity fails as well instead of reconnecting.
    EXPECT_FALSE(client.SetActivity(sample()));
  }
}

TEST(DiscordClient, NoDiscordRunning) {
  TempDir dir("discord-none");
  Client client({.socketDir = dir.path.string()});
  auto start = Clock::now();
  auto ok = client.Connect(defaultClientId());
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().text().find("no such file or directory"), std::string::npos) << ok.error().text();
  // A missing socket fails at once, well inside the 2 s connect timeout.
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(DiscordClient, RefusesASocketOfAnotherUser) {
  // Listening as another user needs the rights to change uid, so the test runs only as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  TempDir dir("discord-foreign");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A listener of user "nobody" where the program looks for Discord; it never answers. It binds
    // as root (the folder may be closed to others) and listens as nobody: the peer's credentials are
    // those of the listen.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir.path / "discord-ipc-0").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
    (void)::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // If the child exits early, the pipe has no writer left (the parent closed its copy), so read
  // returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  Client client({.socketDir = dir.path.string(), .replyTimeout = 200ms});
  // The listener never answers, so only the ownership check can produce the expected error; the
  // short reply deadline bounds the wait otherwise.
  auto ok = client.Connect(defaultClientId());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().text().find("belongs to another user (uid 65534)"), std::string::npos) << ok.error().text();
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace discord
