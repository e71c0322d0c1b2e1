#pragma once

#include <algorithm>

#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vapormesh::netutil {

// A dialable endpoint: the address bytes as the PortAddr holds them, and the port. Kept free of any
// socket library so that the wire layer stays light; the transport turns it into its own endpoint.
struct TCPAddr {
  std::vector<uint8_t> IP;
  uint16_t Port = 0;
  bool operator==(const TCPAddr&) const = default;
};

struct UDPAddr {
  std::vector<uint8_t> IP;
  uint16_t Port = 0;
  bool operator==(const UDPAddr&) const = default;
};

// An IPv4 address with a port. IP is 4 bytes in network order or the 16-byte IPv4-in-IPv6 form
// (ten 0x00, two 0xFF, then the address) that ParsePortAddr produces; every operation takes both.
struct PortAddr {
  std::vector<uint8_t> IP;
  uint16_t Port = 0;

  // "a.b.c.d:port" for both IP forms.
  std::string String() const;
  TCPAddr ToTCPAddr() const { return TCPAddr{IP, Port}; }
  UDPAddr ToUDPAddr() const { return UDPAddr{IP, Port}; }

  bool operator==(const PortAddr&) const = default;
};

// Accepts exactly "a.b.c.d:port": four decimal fields of 0-255 without leading zeros, one colon and a
// decimal port of 0-65535 (leading zeros allowed). Anything else, IPv6 and host names included, is none.
std::optional<PortAddr> ParsePortAddr(std::string_view text);

// The four IPv4 bytes of ip when it holds 4 bytes or the IPv4-in-IPv6 form; none otherwise.
std::optional<std::array<uint8_t, 4>> To4(std::span<const uint8_t> ip);

}  // namespace vapormesh::netutil

template <>
struct fmt::formatter<vapormesh::netutil::PortAddr> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const vapormesh::netutil::PortAddr& addr, fmt::format_context& ctx) const {
    // Copied directly: format_to here does not link against Debian's shared fmt under clang.
    const std::string text = addr.String();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
