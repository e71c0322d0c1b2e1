/*
 * Talks to a local Discord over its Unix socket to show what the player is playing. Connect finds
 * the socket folder, connects without blocking, refuses a peer that runs as another user and sends
 * a handshake; SetActivity then sends SET_ACTIVITY frames. Every exchange sends one frame (a
 * little-endian opcode and length, then JSON), and reads and discards the reply under a single
 * deadline. The public methods hold mu_, and a failed exchange closes the socket, so the next call
 * must Connect again.
 */
#include "discord/presence.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/syserror.h"

#ifndef KV_DISCORD_CLIENT_ID
#error "KV_DISCORD_CLIENT_ID must be defined by the build"
#endif

namespace discord {
namespace {

using base::fail;
using base::failf;
using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The result is 0 once the deadline has passed, so poll only checks and does not wait, and it is
  // capped at 2^30 so that it fits an int.
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for the socket to be ready for events, until deadline.
base::Result<void> waitFor(int fd, short events, Clock::time_point deadline, const char* what) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, msLeft(deadline));
    if (n > 0) return {};
    if (n == 0) return failf("discord did not {} in time", what);
    // On EINTR the loop polls again with whatever time is left, because msLeft is recomputed on
    // each pass.
    if (errno != EINTR) return failf("discord {}: {}", what, base::sysError(errno));
  }
}

base::Result<void> sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE rather than raising SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is non-blocking, so a full send buffer waits for POLLOUT until the shared
    // deadline.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ok = waitFor(fd, POLLOUT, deadline, "take a frame"); !ok) return ok;
      continue;
    }
    return failf("discord write: {}", base::sysError(errno));
  }
  return {};
}

base::Result<void> recvAll(int fd, char* out, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n > 0) {
      out += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    // recv returning 0 means end of stream: the peer closed before the whole frame arrived.
    if (n == 0) return fail("discord closed the connection");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ok = waitFor(fd, POLLIN, deadline, "reply"); !ok) return ok;
      continue;
    }
    return failf("discord read: {}", base::sysError(errno));
  }
  return {};
}

std::uint32_t readLe32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
         std::uint32_t{b[3]} << 24;
}

void appendLe32(std::string& out, std::uint32_t v) {
  // Lowest byte first: 0x12345678 appends 78 56 34 12, which readLe32 reads back as the same
  // value.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string_view defaultClientId() { return KV_DISCORD_CLIENT_ID; }

std::string socketFolderFrom(const char* xdgRuntimeDir, const char* tmpdir, const char* tmp,
                             const char* temp) {
  // The first variable that is set and not empty wins, in the order given; when none is, the
  // result is /tmp.
  for (const char* v : {xdgRuntimeDir, tmpdir, tmp, temp}) {
    if (v != nullptr && *v != '\0') return v;
  }
  return "/tmp";
}

std::string newNonce() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // getrandom blocks until the pool is seeded and does not otherwise fail for 16 bytes.
    if (n < 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 group the 32 hex digits as 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0xf]);
  }
  return text;
}

std::string encodeFrame(std::uint32_t opcode, std::string_view json) {
  std::string out;
  // The header is 8 bytes, opcode then payload length; a 2-byte JSON makes a 10-byte frame.
  out.reserve(8 + json.size());
  appendLe32(out, opcode);
  appendLe32(out, static_cast<std::uint32_t>(json.size()));
  out.append(json);
  return out;
}

std::string handshakeJson(std::string_view clientId) {
  nlohmann::ordered_json j;
  j["v"] = "1";
  j["client_id"] = std::string(clientId);
  return j.dump();
}

std::string setActivityJson(int pid, const Activity& activity, std::string_view nonce) {
  nlohmann::ordered_json act = nlohmann::ordered_json::object();
  if (!activity.details.empty()) act["details"] = activity.details;
  if (!activity.state.empty()) act["state"] = activity.state;
  nlohmann::ordered_json assets = nlohmann::ordered_json::object();
  if (!activity.largeImage.empty()) assets["large_image"] = activity.largeImage;
  if (!activity.largeText.empty()) assets["large_text"] = activity.largeText;
  // Empty texts and an empty assets object are left out instead of being sent as empty values.
  if (!assets.empty()) act["assets"] = std::move(assets);
  nlohmann::ordered_json j;
  j["cmd"] = "SET_ACTIVITY";
  j["args"]["pid"] = pid;
  j["args"]["activity"] = std::move(act);
  j["nonce"] = std::string(nonce);
  // Texts come from the catalogue; invalid UTF-8 is replaced rather than thrown on.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Client::Client(Settings settings) : settings_(std::move(settings)) {}
Client::~Client() = default;

bool Client::Connected() const {
  base::MutexLock lock(mu_);
  return fd_.valid();
}

void Client::Close() {
  base::MutexLock lock(mu_);
  fd_.reset();
}

base::Result<void> Client::Connect(std::string_view clientId) {
  base::MutexLock lock(mu_);
  // When a socket is already open this returns success without a new handshake.
  if (fd_) return {};
  std::string dir = settings_.socketDir;
  if (dir.empty()) {
    dir = socketFolderFrom(std::getenv("XDG_RUNTIME_DIR"), std::getenv("TMPDIR"), std::getenv("TMP"),
                           std::getenv("TEMP"));
  }
  std::string path = dir + "/" + std::string(kSocketName);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path also needs room for the terminating NUL copied below, hence the >=.
  if (path.size() >= sizeof addr.sun_path) return failf("discord socket path too long: {}", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  // Non-blocking, so that connecting and every later read and write can be bounded by poll.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return failf("discord socket: {}", base::sysError(errno));
  const auto deadline = Clock::now() + settings_.connectTimeout;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // EINPROGRESS or EAGAIN means the connect carries on in the background; its outcome is read
    // from SO_ERROR once the socket becomes writable.
    if (errno != EINPROGRESS && errno != EAGAIN)
      return failf("discord connect {}: {}", path, base::sysError(errno));
    if (auto ok = waitFor(fd.get(), POLLOUT, deadline, "accept the connection"); !ok) return ok;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return failf("discord connect {}: {}", path, base::sysError(err));
  }
  // The socket lies in a folder other users may write to (/tmp): only a Discord of this user hears
  // the program's pid and what it plays.
  ucred peer{};
  socklen_t peerLen = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLen) != 0) {
    return failf("discord connect {}: {}", path, base::sysError(errno));
  }
  if (peer.uid != ::geteuid()) {
    return failf("discord connect {}: the socket belongs to another user (uid {})", path, peer.uid);
  }
  // fd_ is set before exchange because exchange uses it; a failed handshake resets it, so
  // Connected stays false.
  fd_ = std::move(fd);
  auto ok = exchange(kHandshake, handshakeJson(clientId));
  if (!ok) fd_.reset();
  return ok;
}

base::Result<void> Client::SetActivity(const Activity& activity) {
  base::MutexLock lock(mu_);
  if (!fd_) return fail("discord is not connected");
  auto ok = exchange(kFrame, setActivityJson(static_cast<int>(::getpid()), activity, newNonce()));
  if (!ok) fd_.reset();
  return ok;
}

base::Result<void> Client::exchange(std::uint32_t opcode, const std::string& json) {
  // One deadline covers the write and the whole reply, so a slow peer cannot stretch out each read
  // separately.
  const auto deadline = Clock::now() + settings_.replyTimeout;
  if (auto ok = sendAll(fd_.get(), encodeFrame(opcode, json), deadline); !ok) return ok;
  char header[8];
  if (auto ok = recvAll(fd_.get(), header, sizeof header, deadline); !ok) return ok;
  // Only the length half of the header is used; the reply's opcode is not looked at.
  const std::uint32_t length = readLe32(header + 4);
  // The length comes from the peer, so it is bounded before anything is read, and an oversized
  // frame is refused.
  if (length > settings_.maxFrameBytes) {
    return failf("discord frame of {} bytes refused (at most {})", length, settings_.maxFrameBytes);
  }
  // The reply's content is not used; it is read in pieces into one small buffer.
  char buf[4096];
  std::uint32_t left = length;
  while (left > 0) {
    // For example, a 10000-byte reply is read as 4096, 4096 and 1808 bytes.
    std::size_t piece = std::min<std::size_t>(left, sizeof buf);
    if (auto ok = recvAll(fd_.get(), buf, piece, deadline); !ok) return ok;
    left -= static_cast<std::uint32_t>(piece);
  }
  return {};
}

}  // namespace discord
