#pragma once

// A tiny HTTP CONNECT proxy on 127.0.0.1: it records each request and tunnels plain TCP to the
// requested host and port.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kvtest {

struct ConnectProxyOptions {
  // When set, a request whose Proxy-Authorization differs is answered with 407.
  std::string requiredAuthorization;
  // Read the request and never answer it.
  bool stall = false;
  // Requested target ("cm.test:443") -> where the tunnel really goes ("127.0.0.1:PORT").
  std::map<std::string, std::string> rewrite;
};

struct ConnectRequest {
  std::string requestLine;    // "CONNECT 127.0.0.1:443 HTTP/1.1"
  std::string target;         // "127.0.0.1:443"
  std::string authorization;  // Proxy-Authorization header, empty when absent
};

class ConnectProxy {
 public:
  explicit ConnectProxy(ConnectProxyOptions options = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"
  std::vector<ConnectRequest> requests() const;
  int tunnels() const;  // tunnels opened to a target

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kvtest
