// CDN auth tokens: asked for over the CM when a content server answers 403, sent as the query of the
// depot's URLs, kept per depot until they expire, and never asked for in a loop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/cm/client_events.h"
#include "testing/cm/fake_cm.h"
#include "testing/content/content_jobs_script.h"
#include "testing/content/fake_content_server.h"
#include "testing/support/patience.h"
#include "testing/tls/test_pki.h"
#include "vapormesh/cdn.h"
#include "vapormesh/content_jobs.h"

namespace vapormesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CdnToken, OnlyTokensAUrlCarriesAsTheyAreAreUsed) {
  struct Case {
    std::string token;
    bool usable;
    std::string url;  // the chunk URL with it, when usable
  };
  const Case cases[] = {
      {"token=abc", true, "https://h/depot/1/chunk/ab?token=abc"},
      {"?token=abc", true, "https://h/depot/1/chunk/ab?token=abc"},
      {"t=1700000000~hmac=0f%2Fa&x=a:b@c/d", true, "https://h/depot/1/chunk/ab?t=1700000000~hmac=0f%2Fa&x=a:b@c/d"},
      {"", false, ""},
      {"?", false, ""},
      {"a b", false, ""},
      {"a#b", false, ""},
      {"a\r\nHost: evil", false, ""},
      {"%zz", false, ""},
      {"ab%2", false, ""},
      {"t\xc3\xb6k", false, ""},
      {"a\"b", false, ""},
      {std::string(4097, 'a'), false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUsableCdnToken(c.token), c.usable) << c.token;
    if (!c.usable) continue;
    std::string url = "https://h/depot/1/chunk/ab";
    AppendCdnToken(url, c.token);
    EXPECT_EQ(url, c.url);
  }
}

kvtest::ContentFixture fixture() {
  kvtest::ContentFixture f;
  f.chunkSize = 4096;
  std::string big(6 * 4096 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  f.files = {{"readme.txt", "hello\n", 1, false}, {"game\\data.bin", big, 1, false}};
  return f;
}

class CdnTokenTest : public ::testing::Test {
 protected:
  CdnTokenTest() {
    dir = fs::temp_directory_path() / ("kv-cdn-token-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~CdnTokenTest() override { fs::remove_all(dir); }

  // The CM hands out the content server's tokens (life from now by our clock), or none when `give`
  // is false.
  void start(std::chrono::seconds life = 1h) {
    kvtest::ContentJobOptions options;
    options.cdnTokens = [this, life](std::uint32_t depot,
                                     const std::string& host) -> std::optional<kvtest::FakeContentServer::CdnToken> {
      if (!give || host != content.host()) return std::nullopt;
      return content.IssueCdnToken(wrongDepot ? depot + 1 : depot, life + (lifeByOurClock ? clockAhead.load() : 0s));
    };
    kvtest::answerContentJobs(cm, {content.fixture()}, options);
    auto cms = kvtest::cmClientSettings(cm, kvtest::patient(5s));
    client = std::make_unique<Client>(cms);
    ASSERT_TRUE(client->ConnectWebSocket());
    ContentSettings settings;
    settings.host = content.host();
    settings.caFile = kvtest::testPki().caCertFile;
    settings.now = [this] { return std::chrono::system_clock::now() + clockAhead.load(); };
    cdn = std::make_unique<ContentClient>(settings);
    cdn->SetCdnTokenSource([this](std::uint32_t depot, const std::string& host) {
      return GetCDNAuthToken(*client, 730, depot, host);
    });
  }

  Result<Manifest> manifest() {
    return GetManifest(*client, *cdn, 730, content.fixture().depotId, content.fixture().manifestId, "public",
                       std::nullopt);
  }

  // Every file of the manifest, byte for byte.
  void downloadAll(const Manifest& m) {
    for (int i = 0; i < m.Payload.mappings_size(); ++i) {
      const auto& mapping = m.Payload.mappings(i);
      auto file = cdn->DownloadFile(content.fixture().depotId, content.fixture().key, mapping, dir / "f");
      ASSERT_TRUE(file) << file.error().text();
      EXPECT_EQ(file->size(), mapping.size());
    }
  }

  fs::path dir;
  kvtest::FakeContentServer content{fixture()};
  kvtest::FakeCm cm;
  std::unique_ptr<Client> client;
  std::unique_ptr<ContentClient> cdn;
  bool give = true;
  bool wrongDepot = false;
  bool lifeByOurClock = true;  // false: our clock is ahead of Steam's
  std::atomic<std::chrono::seconds> clockAhead{0s};
};

// A server that wants a token refuses the first request; the one token Steam gives then serves the
// manifest and every chunk. One that wants none never has one asked for.
TEST_F(CdnTokenTest, AServerThatRefusesWithoutATokenGetsOneAndServesEverything) {
  content.RequireCdnTokens(true);
  start();
  auto m = manifest();
  ASSERT_TRUE(m) << m.error().text();
  downloadAll(*m);

  const auto asked = kvtest::cdnTokenRequests(cm);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].depot_id(), content.fixture().depotId);
  EXPECT_EQ(asked[0].host_name(), content.host());
  EXPECT_EQ(asked[0].app_id(), 730u);
  EXPECT_EQ(content.cdnTokensIssued(), 1);
  EXPECT_EQ(content.cdnTokenRefusals(), 1);  // the first manifest request only
}

TEST_F(CdnTokenTest, AServerThatWantsNoTokenNeverGetsOne) {
  start();
  auto m = manifest();
  ASSERT_TRUE(m) << m.error().text();
  downloadAll(*m);
  EXPECT_TRUE(kvtest::cdnTokenRequests(cm).empty());
  for (const auto& r : content.http().requests()) EXPECT_EQ(r.target.find('?'), std::string::npos) << r.target;
}

// A token the server stops taking (revoked) or one about to expire by our clock is replaced once,
// however many chunk requests were refused together; one that stays good is kept, and so is one
// that our clock, far ahead of Steam's, finds expired on arrival (else every request would ask).
TEST_F(CdnTokenTest, ARefusedOrExpiringTokenIsReplacedOnceAndAGoodOneKept) {
  struct Case {
    const char* name;
    std::chrono::seconds aheadBefore;  // our clock while the manifest is fetched
    bool revoke;
    std::chrono::seconds aheadAfter;  // and while the files are
    bool lifeByOurClock;
    int issued;
  };
  const Case cases[] = {
      {"kept", 0s, false, 10min, true, 1},
      {"revoked", 0s, true, 0s, true, 2},
      {"expiring", 0s, false, 1h - 10s, true, 2},
      {"our clock ahead", 3h, false, 3h, false, 1},
  };
  content.RequireCdnTokens(true);
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    content.RevokeCdnTokens();
    clockAhead = c.aheadBefore;
    lifeByOurClock = c.lifeByOurClock;
    const int before = content.cdnTokensIssued();
    auto m = manifest();  // a fresh token, good for an hour
    ASSERT_TRUE(m) << m.error().text();
    if (c.revoke) content.RevokeCdnTokens();
    clockAhead = c.aheadAfter;
    downloadAll(*m);
    EXPECT_EQ(content.cdnTokensIssued() - before, c.issued);
  }
}

// Steam gives no token, or one the server does not take: the request fails as refused after one
// more try, not in a loop, and the error names no token.
TEST_F(CdnTokenTest, NoTokenOrAWrongOneFailsAfterOneMoreTry) {
  content.RequireCdnTokens(true);
  start();
  struct Case {
    bool give;
    bool wrongDepot;
    int manifestRequests;  // of this case
    const char* says;
  };
  const Case cases[] = {
      {false, false, 1, "403 Forbidden; no CDN auth token: Steam gave no CDN auth token for depot 731"},
      {true, true, 2, "403 Forbidden"},
  };
  for (const auto& c : cases) {
    give = c.give;
    wrongDepot = c.wrongDepot;
    const int before = content.manifestRequests();
    auto m = manifest();
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(base::ErrorKind::kAccessDenied)) << m.error().text();
    EXPECT_TRUE(m.error().text().ends_with(c.says)) << m.error().text();
    EXPECT_EQ(m.error().text().find("token="), std::string::npos) << m.error().text();
    EXPECT_EQ(content.manifestRequests() - before, c.manifestRequests);
  }
}

}  // namespace
}  // namespace vapormesh
