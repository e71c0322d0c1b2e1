/*
 * Tests the "a.b.c.d:port" parser and the printing and conversions of PortAddr, checking that the
 * 4-byte and the 16-byte IPv4-in-IPv6 address forms behave alike. Parsed results are compared
 * against the 16-byte form, since that is the form ParsePortAddr returns.
 */
#include "vapormesh/netutil/addr.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vapormesh::netutil {
namespace {

// Builds the 16-byte IPv4-in-IPv6 form of a.b.c.d: ten zero bytes, two 0xFF, then the four address
// bytes.
std::vector<uint8_t> mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

TEST(ParsePortAddr, Accepts) {
  struct Case {
    const char* text;
    std::vector<uint8_t> ip;
    uint16_t port;
    const char* printed;
  };
  // The last two cases show that leading zeros in the port are accepted in any count and dropped
  // when printed: "0080" parses to 80 and prints as "80".
  const Case cases[] = {
      {"1.2.3.4:27017", mapped(1, 2, 3, 4), 27017, "1.2.3.4:27017"},
      {"0.0.0.0:0", mapped(0, 0, 0, 0), 0, "0.0.0.0:0"},
      {"255.255.255.255:65535", mapped(255, 255, 255, 255), 65535, "255.255.255.255:65535"},
      {"10.0.200.9:0080", mapped(10, 0, 200, 9), 80, "10.0.200.9:80"},
      {"10.0.200.9:000000000000000443", mapped(10, 0, 200, 9), 443, "10.0.200.9:443"},
  };
  for (const auto& c : cases) {
    auto got = ParsePortAddr(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->IP, c.ip) << c.text;
    EXPECT_EQ(got->Port, c.port) << c.text;
    EXPECT_EQ(got->String(), c.printed);
  }
}

// Every text here must give none; the twenty-digit port checks that an overflowing value is
// rejected rather than wrapped into range.
TEST(ParsePortAddr, Rejects) {
  const char* cases[] = {
      "",
      "1.2.3.4",        // no colon
      "1.2.3.4:",       // empty port
      ":80",            // empty address
      "1.2.3.4:65536",  // port too large
      "1.2.3.4:99999999999999999999",
      "1.2.3.4:-1",  // sign
      "1.2.3.4:+1",
      "1.2.3.4:8 0",
      "1.2.3.4:80:1",  // two colons
      "::1",           // IPv6, bare and bracketed
      "[::1]:80",
      "[::ffff:1.2.3.4]:80",
      "example.com:80",  // host name
      "localhost:80",
      "01.2.3.4:80",  // leading zero in a field
      "1.2.3.00:80",
      "1.2.3:80",      // three fields
      "1.2.3.4.5:80",  // five fields
      "1..3.4:80",     // empty field
      "1.2.3.4.:80",
      ".1.2.3:80",
      "256.1.1.1:80",  // field too large
      "1000.1.1.1:80",
      "1.2.3.-4:80",
      " 1.2.3.4:80",  // spaces
      "1.2.3.4 :80",
      "1.2.3.4: 80",
      "0x1.2.3.4:80",
  };
  for (const char* text : cases) EXPECT_FALSE(ParsePortAddr(text).has_value()) << '"' << text << '"';
}

TEST(PortAddr, BothIPFormsPrintTheSame) {
  PortAddr four{{1, 2, 3, 4}, 27017};
  PortAddr sixteen{mapped(1, 2, 3, 4), 27017};
  EXPECT_EQ(four.String(), "1.2.3.4:27017");
  EXPECT_EQ(sixteen.String(), "1.2.3.4:27017");
  EXPECT_EQ(fmt::format("{}", four), "1.2.3.4:27017");
  EXPECT_EQ(To4(four.IP), To4(sixteen.IP));
  // Three bytes are neither accepted form, so To4 gives none.
  EXPECT_EQ(To4(std::vector<uint8_t>{1, 2, 3}), std::nullopt);
  // Not produced by our callers, but printed unambiguously.
  std::vector<uint8_t> loopback6(16, 0);
  loopback6[15] = 1;
  // A 16-byte address outside the IPv4-in-IPv6 form prints in bracketed IPv6 notation, and an
  // empty one prints as "<nil>".
  EXPECT_EQ((PortAddr{loopback6, 80}.String()), "[::1]:80");
  EXPECT_EQ((PortAddr{{}, 80}.String()), "<nil>:80");
}

TEST(PortAddr, EndpointsKeepAddressAndPort) {
  PortAddr addr = *ParsePortAddr("162.254.196.67:27017");
  TCPAddr tcp = addr.ToTCPAddr();
  UDPAddr udp = addr.ToUDPAddr();
  EXPECT_EQ(tcp.IP, addr.IP);
  EXPECT_EQ(tcp.Port, 27017);
  EXPECT_EQ(udp.IP, addr.IP);
  EXPECT_EQ(udp.Port, 27017);
  // The endpoint keeps the parser's 16-byte form, and To4 recovers the four bytes from it.
  auto v4 = To4(tcp.IP);
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(*v4, (std::array<uint8_t, 4>{162, 254, 196, 67}));
}

}  // namespace
}  // namespace vapormesh::netutil
