#include "vapormesh/ws_dial.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vapormesh/cryptoutil/base64.h"

namespace vapormesh {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An IP address in network byte order: 4 bytes for IPv4, 16 for IPv6.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  int size = 0;
};

std::optional<IpAddress> parseIp(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.size = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.size = 16;
    // An IPv4-mapped address is the IPv4 address.
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
      ip.size = 4;
    }
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const IpAddress& ip) {
  if (ip.size == 4) return ip.bytes[0] == 127;
  static constexpr std::uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes.data(), kOne, 16) == 0;
}

bool prefixMatches(const IpAddress& net, int bits, const IpAddress& ip) {
  if (net.size != ip.size) return false;
  int whole = bits / 8;
  if (std::memcmp(net.bytes.data(), ip.bytes.data(), static_cast<std::size_t>(whole)) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (net.bytes[static_cast<std::size_t>(whole)] & mask) ==
         (ip.bytes[static_cast<std::size_t>(whole)] & mask);
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// host[:port] or [v6][:port]; the port text is empty when absent.
struct HostPort {
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
};

std::optional<HostPort> splitHostPort(std::string_view authority) {
  HostPort hp;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = authority.substr(1, close - 1);
    hp.bracketed = true;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      hp.port = rest.substr(1);
      if (hp.port.empty()) return std::nullopt;
    }
    return hp;
  }
  auto colon = authority.find(':');
  if (colon == std::string_view::npos) {
    hp.host = authority;
    return hp;
  }
  if (authority.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  hp.host = authority.substr(0, colon);
  hp.port = authority.substr(colon + 1);
  if (hp.port.empty()) return std::nullopt;
  return hp;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(s[i + 1]);
    int lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::string> firstSet(const EnvironmentLookup& environment, const char* upper,
                                    const char* lowerName) {
  if (auto v = environment(upper); v && !v->empty()) return v;
  if (auto v = environment(lowerName); v && !v->empty()) return v;
  return std::nullopt;
}

// Whether one NO_PROXY entry (already lower case and trimmed) excludes host:port.
bool excludes(std::string_view entry, const std::string& host, const std::optional<IpAddress>& hostIp,
              std::uint16_t port) {
  if (entry == "*") return true;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = parseIp(entry.substr(0, slash));
    auto bits = parsePort(entry.substr(slash + 1));
    if (!net || !bits || *bits > net->size * 8 || !hostIp) return false;
    return prefixMatches(*net, *bits, *hostIp);
  }
  std::string_view entryHost = entry;
  std::optional<std::uint16_t> entryPort;
  // A bare IPv6 address has colons but no port.
  if (!parseIp(entry)) {
    auto hp = splitHostPort(entry);
    if (!hp) return false;
    entryHost = hp->host;
    if (!hp->port.empty()) {
      entryPort = parsePort(hp->port);
      if (!entryPort) return false;
    }
  }
  if (entryHost.empty()) return false;
  if (entryPort && *entryPort != port) return false;
  if (auto ip = parseIp(entryHost)) {
    return hostIp && ip->size == hostIp->size &&
           std::memcmp(ip->bytes.data(), hostIp->bytes.data(), static_cast<std::size_t>(ip->size)) == 0;
  }
  bool matchSelf = true;
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  if (entryHost.front() == '.') matchSelf = false;
  std::string suffix = matchSelf ? "." + std::string(entryHost) : std::string(entryHost);
  if (host.size() > suffix.size() && host.ends_with(suffix)) return true;
  return matchSelf && host == entryHost;
}

}  // namespace

Result<WebSocketUrl> parseWebSocketUrl(std::string_view url) {
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos)
    return failf("invalid websocket url \"{}\": no scheme", std::string(url));
  std::string scheme = lower(url.substr(0, schemeEnd));
  if (scheme != "wss") return failf("unsupported websocket url scheme \"{}\"", scheme);
  std::string_view rest = url.substr(schemeEnd + 3);
  auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) return fail("websocket url must not carry user info");
  auto hp = splitHostPort(authority);
  if (!hp || hp->host.empty()) return failf("invalid websocket url \"{}\": bad host", std::string(url));

  WebSocketUrl out;
  out.host = std::string(hp->host);
  auto ip = parseIp(out.host);
  if (hp->bracketed && (!ip || out.host.find(':') == std::string::npos)) {
    return failf("invalid websocket url \"{}\": bad host", std::string(url));
  }
  if (!hp->bracketed && out.host.find(':') != std::string::npos) {
    return failf("invalid websocket url \"{}\": bad host", std::string(url));
  }
  out.hostIsIp = ip.has_value();
  if (!hp->port.empty()) {
    auto port = parsePort(hp->port);
    if (!port || *port == 0) return failf("invalid websocket url \"{}\": bad port", std::string(url));
    out.port = *port;
  }
  out.hostHeader = std::string(authority);
  std::string_view target = tail.substr(0, tail.find('#'));
  out.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return out;
}

Result<HttpProxy> parseProxyUrl(std::string_view text) {
  std::string_view rest = trim(text);
  if (auto schemeEnd = rest.find("://"); schemeEnd != std::string_view::npos) {
    std::string scheme = lower(rest.substr(0, schemeEnd));
    if (scheme != "http") return failf("unsupported proxy scheme \"{}\"", scheme);
    rest = rest.substr(schemeEnd + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  HttpProxy proxy;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = userinfo.find(':');
    auto user = percentDecode(userinfo.substr(0, colon));
    auto password =
        percentDecode(colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1));
    // The credentials stay out of the error text.
    if (!user || !password) return fail("invalid proxy address: bad user info");
    proxy.authorization = "Basic " + cryptoutil::encodeBase64(*user + ":" + *password);
  }
  auto hp = splitHostPort(authority);
  if (!hp || hp->host.empty()) return fail("invalid proxy address: bad host");
  proxy.host = std::string(hp->host);
  if (!hp->port.empty()) {
    auto port = parsePort(hp->port);
    if (!port || *port == 0) return fail("invalid proxy address: bad port");
    proxy.port = *port;
  }
  return proxy;
}

std::optional<std::string> systemEnvironment(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): only read, never set
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

Result<std::optional<HttpProxy>> proxyFromEnvironment(std::string_view host, std::uint16_t port,
                                                      const EnvironmentLookup& environment) {
  auto proxyText = firstSet(environment, "HTTPS_PROXY", "https_proxy");
  if (!proxyText) return std::optional<HttpProxy>();
  std::string target = lower(host);
  if (target == "localhost" || target.ends_with(".localhost")) return std::optional<HttpProxy>();
  auto targetIp = parseIp(target);
  if (targetIp && isLoopback(*targetIp)) return std::optional<HttpProxy>();
  if (auto noProxy = firstSet(environment, "NO_PROXY", "no_proxy")) {
    std::string_view list = *noProxy;
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string entry = lower(trim(list.substr(0, comma)));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (!entry.empty() && excludes(entry, target, targetIp, port)) return std::optional<HttpProxy>();
    }
  }
  auto proxy = parseProxyUrl(*proxyText);
  if (!proxy) return fail(proxy.error());
  return std::optional<HttpProxy>(std::move(*proxy));
}

}  // namespace vapormesh
