#pragma once

// The plain TCP transport: every protocol message travels in a frame of its length (u32, little
// endian), the magic "VT01" and the payload; once the key exchange has installed a session key the
// payload is the message encrypted with the frame cipher. Plain POSIX sockets (no Asio here).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/fd.h"
#include "base/mutex.h"
#include "vapormesh/connection.h"
#include "vapormesh/cryptoutil/cryptoutil.h"
#include "vapormesh/netutil/addr.h"
#include "vapormesh/result.h"

namespace vapormesh {

inline constexpr std::uint32_t kTcpMagic = 0x31305456;  // "VT01"
inline constexpr std::size_t kTcpHeaderSize = 8;

struct TcpSettings {
  // The TCP connect (and, through a proxy, the proxy's answer to CONNECT).
  std::chrono::milliseconds connectLimit = std::chrono::seconds(30);
  // An HTTP proxy URL that tunnels with CONNECT; empty: a direct connection.
  std::string proxy;
};

// Reads up to dst.size() bytes, at least one; 0 means the stream ended.
using ReadSome = std::function<Result<std::size_t>(std::span<std::uint8_t> dst)>;

// Reads one frame and returns its payload. The header is read in full however it arrives; an end
// after 1 to 7 bytes gives "Expected 8 bytes, got N", a wrong magic "Invalid connection magic!
// Expected 825250902, got N!", an end before the first byte or inside the payload "EOF". A length
// over kMaxMessageSize fails before anything is allocated; the payload's storage grows only as its
// bytes arrive.
Result<Bytes> readTcpFrame(const ReadSome& readSome);
// The message inside an encrypted payload (decrypted in place, then moved to the front).
Result<Bytes> decryptTcpPayload(const cryptoutil::BlockCipher& cipher, Bytes payload);
// Replaces `out` by the frame of `message`, encrypted when a cipher is given.
Result<void> buildTcpFrame(std::span<const std::uint8_t> message, const cryptoutil::BlockCipher* cipher,
                           Bytes& out);

class tcpConnection final : public connection {
 public:
  tcpConnection(base::UniqueFd socket, std::string remote);
  ~tcpConnection() override;
  tcpConnection(const tcpConnection&) = delete;
  tcpConnection& operator=(const tcpConnection&) = delete;

  // Shuts the socket down, which fails a pending read or write at once; the descriptor itself goes
  // with the object.
  Result<void> Close() override;
  bool IsEncrypted() const override;
  Result<Bytes> ReadMessage() override;
  // None removes the key. A key of any other length than 32 bytes is refused: nothing may travel in
  // the clear after it, so the connection is closed and its reads and writes fail with "Connection
  // AES key is not 32 bytes long!".
  void SetEncryptionKey(std::optional<Bytes> key) override;
  Result<void> Write(std::span<const std::uint8_t> message) override;
  Result<void> WriteWithin(std::span<const std::uint8_t> message, std::chrono::milliseconds limit) override;
  std::string RemoteAddress() const override { return remote_; }

 private:
  std::optional<cryptoutil::BlockCipher> cipher() const;
  Result<void> write(std::span<const std::uint8_t> message, std::optional<std::chrono::milliseconds> limit);
  Unexpected<Error> ioError(std::string text) const;

  base::UniqueFd conn_;
  const std::string remote_;
  mutable base::SharedMutex cipherMutex_;
  std::optional<cryptoutil::BlockCipher> ciph_ GUARDED_BY(cipherMutex_);
  std::atomic<bool> closed_{false};
  // Why the connection was closed by SetEncryptionKey.
  std::string fault_ GUARDED_BY(cipherMutex_);
  base::Mutex readMutex_;  // one reader at a time; guards no member
  base::Mutex writeMutex_;
  Bytes frame_ GUARDED_BY(writeMutex_);  // reused for every outgoing frame
};

// Opens a TCP connection to `remote`, from `local` when given (not used through a proxy), within
// settings.connectLimit.
Result<std::unique_ptr<tcpConnection>> dialTCP(const std::optional<netutil::PortAddr>& local,
                                               const netutil::PortAddr& remote, const TcpSettings& settings);

}  // namespace vapormesh
