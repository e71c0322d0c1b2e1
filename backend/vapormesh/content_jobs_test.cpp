/*
 * Drives the content jobs against a fake CM, and against a fake content server trusted through the
 * test PKI. The tests cover a full key, manifest and file download; refused keys and request
 * codes; calls on a client that never connected; the access token feeding product info; and each
 * refusal path of GetAppInfoText. Each test builds its own fake CM, registers handlers on it and
 * connects one Client over WebSocket before calling the jobs.
 */
#include "vapormesh/content_jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "steammessages_clientserver_2.pb.h"
#include "steammessages_contentsystem.steamclient.pb.h"
#include "testing/cm/client_events.h"
#include "testing/cm/fake_cm.h"
#include "testing/cm/product_info_script.h"
#include "testing/content/content_jobs_script.h"
#include "testing/content/fake_content_server.h"
#include "testing/frames/frames.h"
#include "testing/tls/test_pki.h"

namespace vapormesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steamlang::EMsg;

// Converts the enum to the plain number the fake CM registers handlers under.
constexpr std::uint32_t raw(EMsg type) { return static_cast<std::uint32_t>(type); }

// Uses 4096-byte chunks. The second file is 5 * 4096 + 17 = 20497 bytes: five full chunks and a
// 17-byte tail. An empty file covers the zero-length case. Its bytes come from (i * 7919) >> 3
// truncated to char, so they vary along the file.
kvtest::ContentFixture fixture() {
  kvtest::ContentFixture f;
  f.chunkSize = 4096;
  std::string big(5 * 4096 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  f.files = {{"empty", "", 1, false}, {"game\\data.bin", big, 1, false}};
  return f;
}

// Product information is not the downloader's: answered here, the other jobs by the shared script.
void answerProductInfo(kvtest::FakeCm& cm) {
  // Echoes each asked app id back with no buffer and response_pending set. GetProductInfo returns
  // this first reply, so the end-to-end test sees one app whose id matches.
  cm.on(raw(steamlang::EMsg_ClientPICSProductInfoRequest),
        [](const kvtest::CmMessage& m, kvtest::CmPeer& peer) {
          auto packet = protocol::NewPacket(m.data);
          auto request = kvtest::ProtoBodyOf<CMsgClientPICSProductInfoRequest>(m.data);
          CMsgClientPICSProductInfoResponse reply;
          for (const auto& app : request.apps()) reply.add_apps()->set_appid(app.appid());
          reply.set_response_pending(true);
          peer.send(kvtest::ProtoReply(steamlang::EMsg_ClientPICSProductInfoResponse, reply,
                                       packet->SourceJobId()));
        });
}

TEST(ContentJobs, KeyManifestAndFilesEndToEnd) {
  kvtest::FakeContentServer content(fixture());
  const auto& f = content.fixture();
  kvtest::FakeCm cm;
  kvtest::answerContentJobs(cm, {f});
  answerProductInfo(cm);
  Client client(kvtest::cmClientSettings(cm, 2s));
  ASSERT_TRUE(client.ConnectWebSocket());

  // The key must equal the fixture's key byte for byte.
  auto key = GetDepotDecryptionKey(client, 730, f.depotId);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(*key, f.key);

  ContentSettings settings;
  settings.host = content.host();
  settings.caFile = kvtest::testPki().caCertFile;
  ContentClient cdn(settings);
  // The fixture has two files, so the manifest holds two mappings.
  auto manifest = GetManifest(client, cdn, 730, f.depotId, f.manifestId, "public", std::nullopt);
  ASSERT_TRUE(manifest) << manifest.error().text();
  ASSERT_EQ(manifest->Payload.mappings_size(), 2);
  EXPECT_EQ(manifest->Meta.gid_manifest(), f.manifestId);

  // The directory name carries the process id so that concurrent test runs do not share it; it is
  // removed after the loop.
  const fs::path dir = fs::temp_directory_path() / ("kv-content-jobs-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (int i = 0; i < manifest->Payload.mappings_size(); ++i) {
    const auto& mapping = manifest->Payload.mappings(i);
    // Each mapping is downloaded and committed to the same path. The file is then read back and
    // compared with the fixture's content for that index.
    auto temp = cdn.DownloadFile(f.depotId, *key, mapping, dir / std::to_string(i));
    ASSERT_TRUE(temp) << temp.error().text();
    ASSERT_TRUE(temp->Commit(dir / std::to_string(i)));
    std::ifstream in(dir / std::to_string(i), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              f.files[static_cast<std::size_t>(i)].content);
  }
  fs::remove_all(dir);

  auto info = GetProductInfo(client, 440);
  ASSERT_TRUE(info) << info.error().text();
  ASSERT_EQ(info->apps_size(), 1);
  EXPECT_EQ(info->apps(0).appid(), 440u);
}

TEST(ContentJobs, RefusalsAreErrors) {
  kvtest::ContentFixture f;
  kvtest::FakeCm cm;
  // No depot served: the key is refused with AccessDenied (15) and no request code is given.
  kvtest::answerContentJobs(cm, {});
  Client client(kvtest::cmClientSettings(cm, 2s));
  ASSERT_TRUE(client.ConnectWebSocket());

  auto key = GetDepotDecryptionKey(client, 730, f.depotId);
  ASSERT_FALSE(key);
  // The expected text follows the "depot key refused: {}" format with the name of result 15.
  EXPECT_EQ(key.error().text(), "depot key refused: " + steamlang::String(steamlang::EResult(15)));
  auto code = GetManifestRequestCode(client, 730, f.depotId, f.manifestId, "public", std::nullopt);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().text(), "no request code");
}

TEST(ContentJobs, NotConnectedFailsAtOnce) {
  kvtest::FakeCm cm;
  Client client(kvtest::cmClientSettings(cm, 2s));
  auto started = std::chrono::steady_clock::now();
  // The client never connected. Both calls must fail within one second, well under the two seconds
  // given to its settings.
  EXPECT_FALSE(GetDepotDecryptionKey(client, 730, 731));
  EXPECT_FALSE(GetProductInfo(client, 730));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

constexpr char kAppInfo[] = "\"appinfo\"\n{\n\t\"appid\"\t\t\"440\"\n\t\"common\"\n\t{\n\t\t\"name\"\t\t\"TF\"\n\t}\n}\n";

// The token is asked for first and goes with the product-info request, whose text comes back
// without the NUL that ends Steam's buffer.
TEST(ContentJobs, AppInfoTextWithAccessToken) {
  kvtest::FakeCm cm;
  kvtest::ProductInfoAnswers answers;
  // App 570 is marked public, so its token request is denied and returns 0. Its text must still
  // come back, because public information needs no token.
  answers.texts = {{440, kAppInfo}, {570, "\"appinfo\" { \"appid\" \"570\" }"}};
  answers.publicApps = {{570, true}};
  auto counts = kvtest::answerProductInfo(cm, answers);
  Client client(kvtest::cmClientSettings(cm, 2s));
  ASSERT_TRUE(client.ConnectWebSocket());

  EXPECT_EQ(*GetPICSAccessToken(client, 440), kvtest::fakeAccessToken(440));
  EXPECT_EQ(*GetPICSAccessToken(client, 570), 0u);  // denied: public information only
  auto tf = GetAppInfoText(client, 440);
  ASSERT_TRUE(tf) << tf.error().text();
  EXPECT_EQ(tf->text, kAppInfo);
  EXPECT_EQ(tf->changeNumber, 1440u);
  auto dota = GetAppInfoText(client, 570);
  ASSERT_TRUE(dota) << dota.error().text();
  EXPECT_EQ(dota->text, answers.texts[570]);
  // Four token requests: two direct ones plus one inside each GetAppInfoText. Two info requests:
  // one per GetAppInfoText.
  EXPECT_EQ(counts->tokenRequests.load(), 4);
  EXPECT_EQ(counts->infoRequests.load(), 2);

  // Without the token the fake, like Steam, withholds the text.
  auto bare = GetProductInfo(client, 440);
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->apps_size(), 1);
  EXPECT_TRUE(bare->apps(0).missing_token());
  EXPECT_FALSE(bare->apps(0).has_buffer());
}

TEST(ContentJobs, AppInfoRefusals) {
  kvtest::FakeCm cm;
  kvtest::ProductInfoAnswers answers;
  // App 730's text is one byte over the limit, app 10's text is empty, and app 999 is absent, so
  // the fake names it unknown.
  answers.texts = {{440, kAppInfo}, {730, std::string(kMaxAppInfoBytes + 1, ' ')}, {10, ""}};
  kvtest::answerProductInfo(cm, answers);
  auto settings = kvtest::cmClientSettings(cm, 2s);
  settings.jobLimit = kvtest::patient(30s);  // a 16 MB answer over TLS on a loaded machine
  Client client(settings);
  ASSERT_TRUE(client.ConnectWebSocket());

  struct Case {
    std::uint32_t app;
    std::string error;
  };
  const Case cases[] = {
      {999, "steam does not know app 999"},
      {730, "product info for app 730 is 16777218 bytes, over the limit of 16777216"},
      {10, "product info for app 10 carries no app info"},
  };
  for (const auto& c : cases) {
    auto got = GetAppInfoText(client, c.app);
    ASSERT_FALSE(got) << c.app;
    EXPECT_EQ(got.error().text(), c.error);
  }

  // A token that Steam does not accept: the answer says the token is missing.
  cm.on(raw(steamlang::EMsg_ClientPICSAccessTokenRequest), [](const kvtest::CmMessage& m, kvtest::CmPeer& peer) {
    CMsgClientPICSAccessTokenResponse reply;
    auto* token = reply.add_app_access_tokens();
    token->set_appid(440);
    token->set_access_token(12345);
    peer.send(kvtest::ProtoReply(steamlang::EMsg_ClientPICSAccessTokenResponse, reply,
                                 protocol::NewPacket(m.data)->SourceJobId()));
  });
  auto wrongToken = GetAppInfoText(client, 440);
  ASSERT_FALSE(wrongToken);
  EXPECT_EQ(wrongToken.error().text(), "product info for app 440 needs an access token");

  client.Disconnect();
  // After Disconnect the first step, the token request, fails, so the error carries that step's
  // prefix.
  auto offline = GetAppInfoText(client, 440);
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().text().starts_with("failed to get access token for app 440: ")) << offline.error().text();
}

}  // namespace
}  // namespace vapormesh
