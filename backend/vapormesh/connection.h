#pragma once

// The transport under the client: one whole protocol message in, one whole message out. The
// WebSocket transport and the TCP transport both implement it; the client holds it as `Conn`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vapormesh/result.h"

namespace vapormesh {

using Bytes = std::vector<std::uint8_t>;

// Largest protocol message either transport accepts or sends. A peer's length field or frame
// header never sizes an allocation beyond this.
inline constexpr std::size_t kMaxMessageSize = 32u * 1024 * 1024;

// Every operation may be called from any thread. One reader and one writer may run at the same
// time; concurrent reads (or writes) are serialized. `Close` may be called at any time, also while
// a read or write waits, and makes it fail promptly. The owner destroys it only when no call runs.
class connection {
 public:
  virtual ~connection() = default;

  // Closes the underlying network connection at once. Closing twice is harmless.
  virtual Result<void> Close() = 0;

  // Whether frames are protected (always true for TLS; after the key exchange on TCP).
  virtual bool IsEncrypted() const = 0;

  // Waits for the next whole protocol message and returns its bytes; the client parses them into
  // a packet.
  virtual Result<Bytes> ReadMessage() = 0;

  // Installs (or, with none, removes) the session key of channel encryption.
  virtual void SetEncryptionKey(std::optional<Bytes> key) = 0;

  // Sends one serialized protocol message.
  virtual Result<void> Write(std::span<const std::uint8_t> message) = 0;

  // Like Write, but gives up after `limit`. A write cut short leaves the stream in an unknown state,
  // so the connection is closed then.
  virtual Result<void> WriteWithin(std::span<const std::uint8_t> message,
                                   std::chrono::milliseconds limit) = 0;

  // The peer's address as "ip:port" (for a proxied connection, the proxy's), for diagnostics.
  virtual std::string RemoteAddress() const = 0;
};

}  // namespace vapormesh
