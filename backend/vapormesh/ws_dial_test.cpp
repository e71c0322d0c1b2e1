#include "vapormesh/ws_dial.h"

#include <gtest/gtest.h>

#include <map>

namespace vapormesh {
namespace {

TEST(ParseWebSocketUrl, ReadsHostPortAndTarget) {
  struct Case {
    const char* url;
    const char* host;
    std::uint16_t port;
    const char* target;
    const char* hostHeader;
    bool ip;
  };
  const Case cases[] = {
      {"wss://cm.example.net:443/cmsocket/", "cm.example.net", 443, "/cmsocket/", "cm.example.net:443",
       false},
      {"wss://cm.example.net/cmsocket/", "cm.example.net", 443, "/cmsocket/", "cm.example.net", false},
      {"WSS://127.0.0.1:27020", "127.0.0.1", 27020, "/", "127.0.0.1:27020", true},
      {"wss://[::1]:8443/a?b=c#frag", "::1", 8443, "/a?b=c", "[::1]:8443", true},
      {"wss://h?x=1", "h", 443, "/?x=1", "h", false},
  };
  for (const auto& c : cases) {
    auto url = parseWebSocketUrl(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error().text();
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
    EXPECT_EQ(url->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(url->hostIsIp, c.ip) << c.url;
  }
}

TEST(ParseWebSocketUrl, RefusesPlainAndMalformedUrls) {
  for (const char* url : {"ws://cm.example.net/cmsocket/", "https://cm.example.net/", "cm.example.net:443",
                          "wss://user:pw@cm.example.net/", "wss:///cmsocket/", "wss://h:0/", "wss://h:65536/",
                          "wss://h:x/", "wss://[::1/", "wss://::1/", "wss://h:/"}) {
    EXPECT_FALSE(parseWebSocketUrl(url)) << url;
  }
  EXPECT_EQ(parseWebSocketUrl("ws://h/").error().text(), "unsupported websocket url scheme \"ws\"");
}

TEST(ParseProxyUrl, ReadsHostPortAndCredentials) {
  auto p = parseProxyUrl("http://user:p%40ss@proxy.lan:3128/");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (HttpProxy{"proxy.lan", 3128, "Basic dXNlcjpwQHNz"}));  // base64("user:p@ss")
  auto bare = parseProxyUrl(" proxy.lan ");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (HttpProxy{"proxy.lan", 80, ""}));
  auto v6 = parseProxyUrl("[fd00::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, (HttpProxy{"fd00::1", 8080, ""}));
}

TEST(ParseProxyUrl, RefusesOtherSchemesAndKeepsSecretsOutOfErrors) {
  EXPECT_EQ(parseProxyUrl("socks5://proxy.lan:1080").error().text(), "unsupported proxy scheme \"socks5\"");
  EXPECT_FALSE(parseProxyUrl("https://proxy.lan"));
  auto bad = parseProxyUrl("http://user:secret%zz@proxy.lan");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().find("secret"), std::string::npos);
  EXPECT_FALSE(parseProxyUrl("http://proxy.lan:99999"));
}

EnvironmentLookup fakeEnvironment(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyFromEnvironment, ChoosesTheProxyByTheUsualRules) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* host;
    std::uint16_t port;
    const char* proxyHost;  // nullptr: direct
  };
  const Case cases[] = {
      {{}, "cm.example.net", 443, nullptr},
      {{{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       "cm.example.net",
       443,
       "upper"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}}, "cm.example.net", 443, "lower"},
      {{{"HTTP_PROXY", "http://plain:1"}}, "cm.example.net", 443, nullptr},  // only the https variables count
      // Loopback never goes through a proxy.
      {{{"HTTPS_PROXY", "p:1"}}, "localhost", 443, nullptr},
      {{{"HTTPS_PROXY", "p:1"}}, "127.0.0.1", 443, nullptr},
      {{{"HTTPS_PROXY", "p:1"}}, "127.9.9.9", 443, nullptr},
      {{{"HTTPS_PROXY", "p:1"}}, "::1", 443, nullptr},
      {{{"HTTPS_PROXY", "p:1"}}, "::ffff:127.0.0.1", 443, nullptr},
      {{{"HTTPS_PROXY", "p:1"}}, "128.0.0.1", 443, "p"},
      // NO_PROXY (else no_proxy).
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*"}}, "cm.example.net", 443, nullptr},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.net"}}, "cm.example.net", 443, nullptr},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.net"}}, "example.net", 443, nullptr},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.net"}}, "badexample.net", 443, "p"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", ".example.net"}}, "example.net", 443, "p"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "*.example.net"}}, "cm.example.net", 443, nullptr},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", " other.org , EXAMPLE.net:443"}},
       "CM.example.net",
       443,
       nullptr},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "example.net:8443"}}, "cm.example.net", 443, "p"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "10.1.2.3", 443, nullptr},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "11.1.2.3", 443, "p"},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "192.168.1.7"}}, "192.168.1.7", 443, nullptr},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "fd00::/16"}}, "fd00::5", 443, nullptr},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "fd00::5"}}, "fd00::5", 443, nullptr},
      {{{"HTTPS_PROXY", "p:1"}, {"no_proxy", "example.net"}}, "cm.example.net", 443, nullptr},
      {{{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "other.org"}, {"no_proxy", "example.net"}},
       "cm.example.net",
       443,
       "p"},
  };
  for (const auto& c : cases) {
    auto proxy = proxyFromEnvironment(c.host, c.port, fakeEnvironment(c.env));
    ASSERT_TRUE(proxy) << c.host << ": " << proxy.error().text();
    if (c.proxyHost == nullptr) {
      EXPECT_FALSE(proxy->has_value()) << c.host << " went through " << (*proxy)->host;
    } else {
      ASSERT_TRUE(proxy->has_value()) << c.host;
      EXPECT_EQ((*proxy)->host, c.proxyHost) << c.host;
    }
  }
}

TEST(ProxyFromEnvironment, ReportsAnUnusableProxySetting) {
  auto proxy = proxyFromEnvironment("cm.example.net", 443, fakeEnvironment({{"HTTPS_PROXY", "ftp://p"}}));
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().text(), "unsupported proxy scheme \"ftp\"");
}

}  // namespace
}  // namespace vapormesh
