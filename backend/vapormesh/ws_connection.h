#pragma once

// The secure WebSocket transport: every binary WebSocket message is one protocol message. The
// Beast stream lives on an I/O thread of its own; these calls block the caller until it is done.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vapormesh/connection.h"
#include "vapormesh/ws_dial.h"

namespace vapormesh {

// The connection manager endpoint the application logs on through.
inline constexpr std::string_view kDefaultCmWebSocketUrl = "wss://cmp1-fra1.steamserver.net:443/cmsocket/";

struct WebSocketSettings {
  // Covers the TCP connect, the proxy CONNECT, the TLS handshake and the upgrade together.
  std::chrono::milliseconds handshakeLimit = std::chrono::seconds(45);
  // A PEM file of CAs trusted besides the system store (tests). Verification itself is always on.
  std::filesystem::path extraCaFile;
  // An explicit proxy URL, used for every target; empty: the proxy comes from the environment.
  std::string proxy;
  EnvironmentLookup environment = systemEnvironment;
};

class wsConnection final : public connection {
 public:
  struct Impl;
  explicit wsConnection(std::unique_ptr<Impl> impl);
  ~wsConnection() override;
  wsConnection(const wsConnection&) = delete;
  wsConnection& operator=(const wsConnection&) = delete;

  Result<void> Close() override;
  bool IsEncrypted() const override { return true; }
  // A text message fails with "expected binary websocket message".
  Result<Bytes> ReadMessage() override;
  // TLS protects the channel; there is no key to install.
  void SetEncryptionKey(std::optional<Bytes>) override {}
  Result<void> Write(std::span<const std::uint8_t> message) override;
  Result<void> WriteWithin(std::span<const std::uint8_t> message, std::chrono::milliseconds limit) override;
  std::string RemoteAddress() const override;

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens a secure WebSocket connection to a "wss" URL: certificate chain and host name verified
// (SNI for names), binary messages of at most kMaxMessageSize bytes, no read or write deadlines.
Result<std::unique_ptr<wsConnection>> dialWebSocket(std::string_view url, const WebSocketSettings& settings);

}  // namespace vapormesh
