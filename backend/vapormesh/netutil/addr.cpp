/*
 * Parses and prints IPv4 host:port pairs held as PortAddr. ParsePortAddr accepts only a strict
 * dotted quad with a decimal port, and stores the address in 16 bytes behind a fixed 12-byte
 * prefix. To4 recognises both 4-byte addresses and that 16-byte form, and String() uses it to
 * print them as dotted quads. Other 16-byte addresses print in brackets, and any other length
 * prints as hex.
 */
#include "vapormesh/netutil/addr.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

namespace vapormesh::netutil {
namespace {

// ParsePortAddr puts this in front of the four IPv4 bytes, and To4 strips it again.
constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One dotted-quad field: 1 to 3 digits, no leading zero unless the field is "0", at most 255.
std::optional<uint8_t> parseOctet(std::string_view field) {
  if (field.empty() || field.size() > 3) return std::nullopt;
  // Rejects "01" and "007"; "0" alone passes.
  if (field.size() > 1 && field[0] == '0') return std::nullopt;
  unsigned v = 0;
  for (char c : field) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  // Three digits at most keep v below 1000 before this check; "256" fails here.
  if (v > 255) return std::nullopt;
  return static_cast<uint8_t>(v);
}

std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    size_t dot = text.find('.');
    // The first three fields must end in a dot. The fourth is the rest of the text, so a fifth
    // field leaves a dot in it and fails as a non-digit.
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    std::string_view field = i < 3 ? text.substr(0, dot) : text;
    auto octet = parseOctet(field);
    if (!octet) return std::nullopt;
    out[i] = *octet;
    if (i < 3) text.remove_prefix(dot + 1);
  }
  return out;
}

// Digits only, at least one, leading zeros allowed; the value must fit 16 bits.
std::optional<uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so a long run of digits cannot wrap v; "00080" gives 80.
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::string ipText(std::span<const uint8_t> ip) {
  if (auto v4 = To4(ip)) return fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  // Empty gives "<nil>". A 16-byte address that inet_ntop cannot print, and any other length, fall
  // through to "?" followed by hex bytes.
  if (ip.empty()) return "<nil>";
  if (ip.size() == 16) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, ip.data(), buf, sizeof buf) != nullptr) return fmt::format("[{}]", buf);
  }
  std::string out = "?";
  for (uint8_t b : ip) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> To4(std::span<const uint8_t> ip) {
  std::array<uint8_t, 4> out{};
  if (ip.size() == 4) {
    std::copy(ip.begin(), ip.end(), out.begin());
    return out;
  }
  if (ip.size() == 16 && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.begin())) {
    std::copy(ip.begin() + 12, ip.end(), out.begin());
    return out;
  }
  return std::nullopt;
}

std::string PortAddr::String() const { return fmt::format("{}:{}", ipText(IP), Port); }

std::optional<PortAddr> ParsePortAddr(std::string_view text) {
  size_t colon = text.find(':');
  // Exactly one colon is allowed, so bare IPv6 text is refused.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto v4 = parseIPv4(text.substr(0, colon));
  if (!v4) return std::nullopt;
  auto port = parsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  PortAddr addr;
  addr.IP.assign(kV4InV6Prefix.begin(), kV4InV6Prefix.end());
  addr.IP.insert(addr.IP.end(), v4->begin(), v4->end());
  addr.Port = *port;
  return addr;
}

}  // namespace vapormesh::netutil
