/*
 * Carries messages over a stream socket in frames with an 8-byte header (little-endian payload
 * length, then kTcpMagic), and opens such sockets either directly or through an HTTP CONNECT
 * tunnel. readTcpFrame pulls one frame through a ReadSome callback, and decryptTcpPayload unwraps
 * it when a cipher is installed; buildTcpFrame does the reverse into a reused buffer.
 * tcpConnection lets one reader in at a time through readMutex_ and one writer through
 * writeMutex_, while cipherMutex_ guards the cipher and the fault text. closed_ is checked at the
 * start of every read and write, and Close only shuts the socket down so that a blocked call
 * returns. dialTCP fixes a single deadline up front, and the connect and the proxy exchange share
 * it.
 */
#include "vapormesh/tcp_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "base/syserror.h"
#include "vapormesh/ws_dial.h"

namespace vapormesh {
namespace {

using Clock = std::chrono::steady_clock;

// Text a read or write reports once closed_ is set, unless SetEncryptionKey recorded fault_.
constexpr const char* kClosedText = "use of closed network connection";
constexpr const char* kBadKeyText = "Connection AES key is not 32 bytes long!";
// The payload grows by at most this much per read, so a false length costs no more than what came.
constexpr std::size_t kReadPiece = 1024 * 1024;
// Size of the first payload buffer; kReadPiece then bounds each later step (see readTcpFrame).
constexpr std::size_t kFirstPiece = 64 * 1024;
// A proxy's answer to CONNECT is a status line and a few headers.
constexpr std::size_t kMaxProxyAnswer = 16 * 1024;

// Bytes 01 00 00 00 decode to 1: the first byte is the lowest.
std::uint32_t loadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Inverse of loadLe32: writes the lowest byte first.
void storeLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Turns a deadline into poll's timeout. A past deadline gives 0, so poll only checks, and the
// clamp to 2^30 ms keeps time_point::max() from overflowing the int.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits for `events` on fd until the deadline: true when ready, false on time-out.
Result<bool> waitFor(int fd, short events, Clock::time_point deadline) {
  // Each retry after EINTR recomputes the time left, so interruptions never stretch the deadline.
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, remainingMs(deadline));
    // Any returned event counts as ready, error or hang-up included; the send, recv or getsockopt
    // that follows reports the actual error.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return fail(base::sysError(errno));
  }
}

// Reads exactly dst.size() bytes; returns how many came before the stream ended.
Result<std::size_t> readFull(const ReadSome& readSome, std::span<std::uint8_t> dst) {
  // Gives a short count only when readSome reports the end (0); errors pass through. A count of 0
  // lets callers tell a clean end from a cut one.
  std::size_t got = 0;
  while (got < dst.size()) {
    auto n = readSome(dst.subspan(got));
    if (!n) return fail(std::move(n).error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

struct SockAddr {
  sockaddr_in in{};
};

// Only IPv4 is accepted; the port is stored in network byte order and the four address bytes are
// copied as they are.
Result<SockAddr> toSockAddr(const netutil::PortAddr& addr) {
  auto ip = netutil::To4(addr.IP);
  if (!ip) return fail("not an IPv4 address");
  SockAddr out;
  out.in.sin_family = AF_INET;
  out.in.sin_port = htons(addr.Port);
  std::memcpy(&out.in.sin_addr, ip->data(), 4);
  return out;
}

// A non-blocking connect finished by the deadline; the socket is blocking again afterwards.
Result<void> connectWithin(int fd, const sockaddr* addr, socklen_t length, Clock::time_point deadline,
                           std::chrono::milliseconds limit) {
  // The original flags are kept so the socket can be switched back to them after the connect.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(base::sysError(errno));
  if (::connect(fd, addr, length) != 0) {
    // EINPROGRESS is the normal non-blocking answer, and after EINTR the connect also carries on
    // in the background, so both cases wait for writability.
    if (errno != EINPROGRESS && errno != EINTR) return fail(base::sysError(errno));
    auto ready = waitFor(fd, POLLOUT, deadline);
    if (!ready) return fail(std::move(ready).error());
    if (!*ready) return failf(base::ErrorKind::kTimedOut, "connect timed out after {} ms", limit.count());
    int err = 0;
    socklen_t errLength = sizeof err;
    // Writability only means the connect attempt ended; SO_ERROR tells whether it worked, e.g. a
    // refused connection gives ECONNREFUSED here.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLength) != 0) return fail(base::sysError(errno));
    if (err != 0) return fail(base::sysError(err));
  }
  // Also reached when connect succeeded at once. Restoring blocking mode is what lets
  // ReadMessage's recv and an unlimited Write block.
  if (::fcntl(fd, F_SETFL, flags) < 0) return fail(base::sysError(errno));
  return {};
}

Result<base::UniqueFd> newSocket(int family) {
  base::UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(base::sysError(errno));
  // TCP_NODELAY sends small frames without delay; a failure to set it is ignored.
  int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Polls before every send so that a peer which stops reading runs into the deadline; MSG_DONTWAIT
// keeps a single send from blocking past it, and MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE.
Result<void> sendAllBefore(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    auto ready = waitFor(fd, POLLOUT, deadline);
    if (!ready) return fail(std::move(ready).error());
    if (!*ready) return fail(base::ErrorKind::kTimedOut, "timed out");
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(base::sysError(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Opens the tunnel: CONNECT, then the proxy's status line and headers, nothing more.
Result<void> proxyConnect(int fd, const HttpProxy& proxy, const std::string& target, Clock::time_point deadline,
                          std::chrono::milliseconds limit) {
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (!proxy.authorization.empty()) request += fmt::format("Proxy-Authorization: {}\r\n", proxy.authorization);
  request += "\r\n";
  // Send and receive time-outs share this message, which names the proxy and the limit.
  auto timedOut = [&] { return failf(base::ErrorKind::kTimedOut, "proxy connect {}:{}: timed out after {} ms", proxy.host, proxy.port, limit.count()); };
  if (auto sent = sendAllBefore(fd, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()),
                                deadline);
      !sent) {
    // A send time-out gets the same text as a receive time-out.
    if (sent.error().is(base::ErrorKind::kTimedOut)) return timedOut();
    return failf("proxy connect {}:{}: {}", proxy.host, proxy.port, sent.error());
  }
  std::string answer;
  for (;;) {
    // Checked before every read, so reading stops at the byte that completes the blank line.
    if (answer.find("\r\n\r\n") != std::string::npos) break;
    if (answer.size() >= kMaxProxyAnswer) return fail("proxy answer to CONNECT is too long");
    auto ready = waitFor(fd, POLLIN, deadline);
    if (!ready) return fail(std::move(ready).error());
    if (!*ready) return timedOut();
    // One byte at a time: the CM speaks first, so its bytes may follow the answer at once and
    // must stay in the socket for the frame reader.
    char buf[1];
    // poll said readable, so MSG_DONTWAIT only guards against a spurious wake-up, and EAGAIN there
    // is retried.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return failf("proxy connect {}:{}: {}", proxy.host, proxy.port, base::sysError(errno));
    }
    // The proxy closed before it finished its headers.
    if (n == 0) return failf("proxy connect {}:{}: EOF", proxy.host, proxy.port);
    answer.append(buf, static_cast<std::size_t>(n));
  }
  // "HTTP/1.1 200 Connection established"
  const auto lineEnd = answer.find("\r\n");
  // The blank line was found, so a line end always exists here.
  const std::string line = answer.substr(0, lineEnd);
  const auto space = line.find(' ');
  // Requires "HTTP/", a space, and three characters after it. For "HTTP/1.1 200 Connection
  // established" the space is at 8 and the size 36 is at least 12.
  if (line.rfind("HTTP/", 0) != 0 || space == std::string::npos || line.size() < space + 4)
    return fail("proxy answered CONNECT with a malformed status line");
  // In the example the code is "200", and the reason starts after any spaces from position 12:
  // "Connection established".
  const std::string code = line.substr(space + 1, 3);
  const auto reasonStart = line.find_first_not_of(' ', space + 4);
  const std::string reason = reasonStart == std::string::npos ? std::string() : line.substr(reasonStart);
  // Only 2xx opens the tunnel; e.g. a 407 answer fails with "proxy refused the tunnel: 407 "
  // followed by its reason.
  if (code.size() != 3 || code[0] != '2' || !std::all_of(code.begin(), code.end(), ::isdigit))
    return failf("proxy refused the tunnel: {} {}", code, reason);
  return {};
}

}  // namespace

Result<Bytes> readTcpFrame(const ReadSome& readSome) {
  std::uint8_t header[kTcpHeaderSize];
  auto got = readFull(readSome, header);
  if (!got) return fail(std::move(got).error());
  // No byte at all means the stream ended cleanly between frames; this is reported as plain "EOF".
  if (*got == 0) return fail("EOF");
  if (*got < kTcpHeaderSize) return failf("Expected {} bytes, got {}", kTcpHeaderSize, *got);
  const std::uint32_t length = loadLe32(header);
  const std::uint32_t magic = loadLe32(header + 4);
  if (magic != kTcpMagic) return failf("Invalid connection magic! Expected {}, got {}!", kTcpMagic, magic);
  // The limit is checked before any allocation, so a false length costs nothing.
  if (length > kMaxMessageSize)
    return failf("frame payload of {} bytes exceeds the limit of {} bytes", length, kMaxMessageSize);

  // A length of 0 skips the loop and gives an empty payload.
  Bytes payload;
  std::size_t have = 0;
  while (have < length) {
    // Doubling from a small first piece: the storage stays within twice what has arrived.
    payload.resize(std::min<std::size_t>({length, std::max(kFirstPiece, 2 * have), have + kReadPiece}));
    auto n = readFull(readSome, std::span(payload).subspan(have));
    if (!n) return fail(std::move(n).error());
    have += *n;
    // readFull came back short, so the stream ended inside the payload.
    if (have < payload.size()) return fail("EOF");
  }
  return payload;
}

Result<Bytes> decryptTcpPayload(const cryptoutil::BlockCipher& cipher, Bytes payload) {
  auto plain = cryptoutil::SymmetricDecrypt(cipher, payload);
  if (!plain) return fail(std::move(plain).error());
  // The plaintext lies inside payload's own storage; its offset is found by pointer difference,
  // and memmove is used because the source and destination can overlap.
  const std::size_t offset = static_cast<std::size_t>(plain->data() - payload.data());
  const std::size_t size = plain->size();
  std::memmove(payload.data(), payload.data() + offset, size);
  payload.resize(size);
  return payload;
}

Result<void> buildTcpFrame(std::span<const std::uint8_t> message, const cryptoutil::BlockCipher* cipher,
                           Bytes& out) {
  // The encrypted size is what goes into the header; the test expects messages of 0, 16 and 17
  // bytes to give payloads of 32, 48 and 48 bytes.
  const std::size_t payloadSize = cipher ? cryptoutil::EncryptedSize(message.size()) : message.size();
  // This is the same limit readTcpFrame enforces, so any frame built here is one the reader
  // accepts.
  if (payloadSize > kMaxMessageSize)
    return failf("frame payload of {} bytes exceeds the limit of {} bytes", payloadSize, kMaxMessageSize);
  // Resizing keeps out's capacity, which write relies on when it reuses frame_.
  out.resize(kTcpHeaderSize + payloadSize);
  storeLe32(out.data(), static_cast<std::uint32_t>(payloadSize));
  storeLe32(out.data() + 4, kTcpMagic);
  if (cipher) {
    cryptoutil::SymmetricEncryptInto(*cipher, std::span(out).subspan(kTcpHeaderSize), message);
  } else if (!message.empty()) {
    std::memcpy(out.data() + kTcpHeaderSize, message.data(), message.size());
  }
  return {};
}

tcpConnection::tcpConnection(base::UniqueFd socket, std::string remote)
    : conn_(std::move(socket)), remote_(std::move(remote)) {}

tcpConnection::~tcpConnection() = default;

Result<void> tcpConnection::Close() {
  // exchange makes only the first call shut down. The descriptor stays open until destruction, so
  // a call in progress on another thread keeps the same descriptor, and every call returns
  // success.
  if (!closed_.exchange(true)) (void)::shutdown(conn_.get(), SHUT_RDWR);
  return {};
}

// Once the connection is closed, the caller's text is replaced: a recv ended by shutdown reports
// kClosedText (or the key fault) instead of "EOF". fault_ is read under cipherMutex_.
Unexpected<Error> tcpConnection::ioError(std::string text) const {
  if (closed_) {
    base::ReaderLock lock(cipherMutex_);
    return fail(fault_.empty() ? std::string(kClosedText) : fault_);
  }
  return fail(std::move(text));
}

bool tcpConnection::IsEncrypted() const {
  base::ReaderLock lock(cipherMutex_);
  return ciph_.has_value();
}

// Returns the cipher by value, so encryption and decryption run without holding cipherMutex_.
std::optional<cryptoutil::BlockCipher> tcpConnection::cipher() const {
  base::ReaderLock lock(cipherMutex_);
  return ciph_;
}

// fault_ is written before Close sets closed_, so any caller that sees closed_ and then takes the
// lock also sees the fault text.
void tcpConnection::SetEncryptionKey(std::optional<Bytes> key) {
  {
    base::WriterLock lock(cipherMutex_);
    if (!key) {
      ciph_.reset();
      return;
    }
    if (key->size() == 32) {
      // If NewAESCipher fails, the key is treated as refused, the same as a wrong length.
      if (auto made = cryptoutil::NewAESCipher(*key)) {
        ciph_ = std::move(*made);
        return;
      }
    }
    ciph_.reset();
    fault_ = kBadKeyText;
  }
  (void)Close();
}

Result<Bytes> tcpConnection::ReadMessage() {
  // Holding readMutex_ keeps two readers from taking bytes of the same frame.
  base::MutexLock lock(readMutex_);
  if (closed_) return ioError(kClosedText);
  const int fd = conn_.get();
  // A blocking recv retried after EINTR; after shutdown it returns 0, which readTcpFrame turns
  // into "EOF".
  ReadSome readSome = [fd](std::span<std::uint8_t> dst) -> Result<std::size_t> {
    for (;;) {
      ssize_t n = ::recv(fd, dst.data(), dst.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(base::sysError(errno));
    }
  };
  auto payload = readTcpFrame(readSome);
  if (!payload) return ioError(std::move(payload).error().text());
  // The cipher is fetched after the frame has arrived, so a key installed while the read was
  // blocked applies to this frame.
  auto key = cipher();
  if (!key) return payload;
  return decryptTcpPayload(*key, std::move(*payload));
}

Result<void> tcpConnection::write(std::span<const std::uint8_t> message,
                                  std::optional<std::chrono::milliseconds> limit) {
  // With no limit the deadline is time_point::max(), which is never reached.
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  if (limit) {
    // A writer stuck on a peer that stopped reading must not hold a limited write beyond its limit.
    while (!writeMutex_.try_lock()) {
      if (Clock::now() >= deadline) return failf(base::ErrorKind::kTimedOut, "write timed out after {} ms", limit->count());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else {
    writeMutex_.lock();
  }
  // adopt_lock takes over the mutex locked above, so every return below unlocks it.
  base::MutexLock lock(writeMutex_, std::adopt_lock);
  if (closed_) return ioError(kClosedText);
  auto key = cipher();
  // frame_ is reused; the key is read once, so the whole frame uses one cipher.
  if (auto built = buildTcpFrame(message, key ? &*key : nullptr, frame_); !built) return built;
  std::span<const std::uint8_t> rest(frame_);
  const int fd = conn_.get();
  Result<void> outcome;
  while (!rest.empty()) {
    if (limit) {
      // Only limited writes poll; unlimited writes rely on send blocking.
      auto ready = waitFor(fd, POLLOUT, deadline);
      if (!ready) {
        outcome = fail(std::move(ready).error());
        break;
      }
      if (!*ready) {
        // A frame cut short leaves the stream unusable.
        (void)Close();
        outcome = failf(base::ErrorKind::kTimedOut, "write timed out after {} ms", limit->count());
        break;
      }
    }
    // MSG_DONTWAIT only for limited writes; MSG_NOSIGNAL makes a vanished peer an EPIPE error
    // instead of a signal.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | (limit ? MSG_DONTWAIT : 0));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // Through ioError, a send that fails because of Close reports the closed text.
      outcome = ioError(base::sysErrorText(errno));
      break;
    }
    rest = rest.subspan(static_cast<std::size_t>(n));
  }
  // Do not keep a large message's room for the rest of the connection.
  if (frame_.capacity() > kReadPiece) Bytes().swap(frame_);
  return outcome;
}

Result<void> tcpConnection::Write(std::span<const std::uint8_t> message) { return write(message, std::nullopt); }

Result<void> tcpConnection::WriteWithin(std::span<const std::uint8_t> message, std::chrono::milliseconds limit) {
  return write(message, limit);
}

Result<std::unique_ptr<tcpConnection>> dialTCP(const std::optional<netutil::PortAddr>& local,
                                               const netutil::PortAddr& remote, const TcpSettings& settings) {
  // A single deadline covers every proxy address tried and the CONNECT exchange, so the whole dial
  // fits within connectLimit.
  const auto deadline = Clock::now() + settings.connectLimit;
  const std::string target = remote.String();
  // The target must be IPv4 even through a proxy, since this check comes before the proxy branch.
  auto remoteAddr = toSockAddr(remote);
  if (!remoteAddr) return failf("dial tcp {}: {}", target, remoteAddr.error());

  if (!settings.proxy.empty()) {
    auto proxy = parseProxyUrl(settings.proxy);
    if (!proxy) return fail(std::move(proxy).error());
    const std::string proxyAt = fmt::format("{}:{}", proxy->host, proxy->port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // The port is numeric, so only the host is looked up, and its addresses may be of any family.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(proxy->port);
    if (int rc = ::getaddrinfo(proxy->host.c_str(), port.c_str(), &hints, &found); rc != 0)
      return failf("dial tcp {}: {}", proxyAt, ::gai_strerror(rc));
    // list frees the getaddrinfo result on every return.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    std::string lastError = "no address";
    for (addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
      auto fd = newSocket(ai->ai_family);
      // A failure to create a socket ends the dial; only connect failures move on to the next
      // address.
      if (!fd) return failf("dial tcp {}: {}", proxyAt, fd.error());
      auto connected = connectWithin(fd->get(), ai->ai_addr, ai->ai_addrlen, deadline, settings.connectLimit);
      if (!connected) {
        // The last connect error is the one reported when no address works.
        lastError = connected.error().text();
        continue;
      }
      // A refused or stalled tunnel is final: no further address is tried.
      if (auto tunnel = proxyConnect(fd->get(), *proxy, target, deadline, settings.connectLimit); !tunnel)
        return fail(std::move(tunnel).error());
      // RemoteAddress reports the proxy's host:port, not the target.
      return std::make_unique<tcpConnection>(std::move(*fd), proxyAt);
    }
    return failf("dial tcp {}: {}", proxyAt, lastError);
  }

  auto fd = newSocket(AF_INET);
  if (!fd) return failf("dial tcp {}: {}", target, fd.error());
  // local is used only on the direct path.
  if (local) {
    auto localAddr = toSockAddr(*local);
    if (!localAddr) return failf("dial tcp {}: local address: {}", target, localAddr.error());
    if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&localAddr->in), sizeof localAddr->in) != 0)
      return failf("dial tcp {}: bind {}: {}", target, local->String(), base::sysError(errno));
  }
  auto connected = connectWithin(fd->get(), reinterpret_cast<const sockaddr*>(&remoteAddr->in),
                                 sizeof remoteAddr->in, deadline, settings.connectLimit);
  if (!connected) return failf("dial tcp {}: {}", target, connected.error());
  return std::make_unique<tcpConnection>(std::move(*fd), target);
}

}  // namespace vapormesh
