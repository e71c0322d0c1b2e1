/*
 * Runs steamDirectory against a local HTTPS fake that trusts the test CA. The tests cover a good
 * answer and the random pick over it, each refused answer with its exact error text, an entry that
 * is not an address, and a stalled server against the time limit. They also cover Client::Connect
 * choosing between the directory and the configured CM list. Each test registers a canned handler
 * with answer before Initialize runs, so the directory's single request has something to hit.
 */
#include "vapormesh/steam_directory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "testing/cm/fake_cm.h"
#include "testing/http/fake_https_server.h"
#include "testing/tls/test_pki.h"
#include "vapormesh/client.h"

namespace vapormesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The handler matches on the path alone; the query string the directory appends shows only in the
// recorded target.
constexpr const char* kPath = "/ISteamDirectory/GetCMList/v1/";

SteamDirectorySettings settingsFor(const kvtest::FakeHttpsServer& server) {
  SteamDirectorySettings settings;
  settings.apiBase = server.url();
  settings.caFile = kvtest::testPki().caCertFile;
  settings.requestLimit = 10s;
  return settings;
}

void answer(kvtest::FakeHttpsServer& server, std::string body, int status = 200) {
  // Body and status are captured by value, so the handler stays valid after answer returns.
  server.Handle("GET", kPath, [body, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
}

TEST(SteamDirectory, GoodListIsKeptAndPickedFrom) {
  kvtest::FakeHttpsServer server;
  // serverlist_websockets is ignored; only serverlist entries can be picked.
  answer(server, R"({"response":{"serverlist":["10.0.0.1:27017","10.0.0.2:27018"],
                    "serverlist_websockets":["cm.test:443"],"result":1,"message":""}})");
  steamDirectory directory(settingsFor(server));
  // Before Initialize, the pick fails rather than returning none.
  EXPECT_EQ(directory.GetRandomCM().error().text(), "steam directory is not initialized");
  ASSERT_TRUE(directory.Initialize());
  EXPECT_TRUE(directory.Initialized());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/ISteamDirectory/GetCMList/v1/?cellId=0");
  std::set<std::string> seen;
  // With two entries, 200 draws miss one of them only with probability 2^-199, so seeing both is
  // effectively certain.
  for (int i = 0; i < 200; ++i) {
    auto pick = directory.GetRandomCM();
    ASSERT_TRUE(pick && *pick);
    seen.insert((*pick)->String());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"10.0.0.1:27017", "10.0.0.2:27018"}));
}

TEST(SteamDirectory, RefusedAnswers) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  // Each case fails at a different stage: the HTTP status, the JSON shape, the result code or an
  // empty list. A missing serverlist ends up as an empty one and fails on the count.
  const Case cases[] = {
      {"empty list", R"({"response":{"serverlist":[],"result":1,"message":""}})", 200,
       "Steam returned zero servers for steam directory request\n"},
      {"no list", R"({"response":{"result":1}})", 200, "Steam returned zero servers for steam directory request\n"},
      {"result not 1", R"({"response":{"serverlist":["10.0.0.1:27017"],"result":2,"message":"busy"}})", 200,
       "Failed to get steam directory, result: 2, message: busy\n"},
      {"not JSON", "<html>", 200, "steam directory: response is not a JSON object"},
      {"list of numbers", R"({"response":{"serverlist":[1],"result":1}})", 200,
       "steam directory: \"serverlist\" holds a value that is not a text"},
      {"server error", "{}", 500, "steam directory request failed with status 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    kvtest::FakeHttpsServer server;
    answer(server, c.body, c.status);
    steamDirectory directory(settingsFor(server));
    auto initialized = directory.Initialize();
    ASSERT_FALSE(initialized) << c.name;
    EXPECT_EQ(initialized.error().text(), c.error) << c.name;
    // A failed Initialize must leave the directory uninitialized.
    EXPECT_FALSE(directory.Initialized()) << c.name;
  }
}

TEST(SteamDirectory, EntryThatIsNotAnAddressGivesNone) {
  kvtest::FakeHttpsServer server;
  // The only entry holds a host name, so Initialize succeeds but the pick parses to none.
  answer(server, R"({"response":{"serverlist":["cm.test:27017"],"result":1}})");
  steamDirectory directory(settingsFor(server));
  ASSERT_TRUE(directory.Initialize());
  auto pick = directory.GetRandomCM();
  ASSERT_TRUE(pick);
  EXPECT_FALSE(*pick);
}

TEST(SteamDirectory, StalledServerHitsTheTimeLimit) {
  kvtest::FakeHttpsServer server;
  server.Handle("GET", kPath, [&server](const httplib::Request&, httplib::Response& res) {
    // The handler blocks for up to 60s or until Stop, far beyond the 500ms limit.
    server.HoldUntilStopped(60s);
    res.set_content("{}", "application/json");
  });
  auto settings = settingsFor(server);
  settings.requestLimit = 500ms;
  steamDirectory directory(settings);
  auto start = Clock::now();
  EXPECT_FALSE(directory.Initialize());
  // The 30s bound leaves slack for slow machines while still proving the limit cut the request
  // well short of the 60s hold.
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_FALSE(directory.Initialized());
  // Stop releases the held handler so the server can shut down.
  server.Stop();
}

// Connect: a directory that lists the fake CM is used; an empty one falls back to the list setting.
TEST(SteamDirectory, ConnectUsesTheDirectoryElseTheList) {
  kvtest::FakeCmOptions options;
  options.transport = kvtest::CmTransport::tcp;
  kvtest::FakeCm cm(options);
  const std::string cmAddress = "127.0.0.1:" + std::to_string(cm.port());
  // In the listed round the directory names the fake CM. In the other, its list is empty,
  // Initialize fails, and only cmServers can supply the address.
  for (bool listed : {true, false}) {
    kvtest::FakeHttpsServer server;
    answer(server, listed ? R"({"response":{"serverlist":[")" + cmAddress + R"("],"result":1}})"
                          : R"({"response":{"serverlist":[],"result":1}})");
    ClientSettings settings;
    settings.cmKeys = {{steamlang::EUniverse_Public, kvtest::FakeCm::tcpPublicKey()}};
    settings.directory = settingsFor(server);
    if (!listed) settings.cmServers = {cmAddress};
    Client client(settings);
    auto connected = client.Connect();
    ASSERT_TRUE(connected) << connected.error().text();
    EXPECT_EQ(connected->String(), cmAddress);
    EXPECT_EQ(client.Directory().Initialized(), listed);
    // Either way, Connect asks the directory exactly once.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

}  // namespace
}  // namespace vapormesh
