#pragma once

// The pure half of opening a WebSocket connection: reading the URL and choosing the HTTP proxy.
// Kept apart from the Beast code so that it compiles fast and is tested on its own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vapormesh/result.h"

namespace vapormesh {

struct WebSocketUrl {
  std::string host;  // name or IP literal, without brackets
  std::uint16_t port = 443;
  std::string target;      // path and query, at least "/"
  std::string hostHeader;  // the URL's authority as written: what the Host header carries
  bool hostIsIp = false;   // IP literals are verified as addresses and get no SNI
};

// Only "wss" URLs: the channel is always TLS. User info in the URL is refused.
Result<WebSocketUrl> parseWebSocketUrl(std::string_view url);

// An HTTP proxy that tunnels with CONNECT.
struct HttpProxy {
  std::string host;
  std::uint16_t port = 80;
  std::string authorization;  // the Proxy-Authorization value ("Basic ..."), empty without user info
  bool operator==(const HttpProxy&) const = default;
};

// "http://user:pass@host:port" or "host:port" (http assumed); user and password percent-decoded.
Result<HttpProxy> parseProxyUrl(std::string_view text);

// Looks up one environment variable; unset and empty both give none. Injected so that tests never
// touch the process environment.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> systemEnvironment(const char* name);

// The proxy for a TLS connection to host:port: HTTPS_PROXY (else https_proxy), unless NO_PROXY
// (else no_proxy) excludes the target or the target is loopback ("localhost", 127.0.0.0/8, ::1).
// NO_PROXY holds comma-separated entries: "*", IP addresses, CIDR ranges, and domain names that
// match themselves and their subdomains (".name" and "*.name" only the subdomains), each
// optionally with ":port".
Result<std::optional<HttpProxy>> proxyFromEnvironment(std::string_view host, std::uint16_t port,
                                                      const EnvironmentLookup& environment);

}  // namespace vapormesh
