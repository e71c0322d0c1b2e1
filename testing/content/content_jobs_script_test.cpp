/*
 * Runs the client's real depot-key and manifest calls against a fake CM scripted by
 * answerContentJobs and a fake content server with two depots. It checks key overrides and
 * refusals, plain and encrypted file names including a name stored verbatim, and the request
 * counts on both fakes.
 */
#include "testing/content/content_jobs_script.h"

#include <gtest/gtest.h>

#include <chrono>

#include "testing/tls/test_pki.h"
#include "vapormesh/content_jobs.h"
#include "vapormesh/cryptoutil/base64.h"
#include "vapormesh/cryptoutil/cryptoutil.h"

namespace kvtest {
namespace {

using namespace std::chrono_literals;

// No environment variable is ever reported, and each job is bounded by 2 seconds, so a refused
// call fails fast.
vapormesh::ClientSettings cmSettings(const FakeCm& cm) {
  vapormesh::ClientSettings s;
  s.cmUrl = cm.url();
  s.extraCaFile = testPki().caCertFile;
  s.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  s.jobLimit = 2s;
  return s;
}

// Returns "?" when base64 decoding, the cipher or decryption fails, so a bad name fails the
// expectation instead of throwing.
std::string decryptName(const std::vector<std::uint8_t>& key, const std::string& stored) {
  auto bytes = vapormesh::cryptoutil::decodeBase64(stored);
  auto cipher = vapormesh::cryptoutil::NewAESCipher(key);
  if (!bytes || !cipher) return "?";
  auto plain = vapormesh::cryptoutil::SymmetricDecrypt(*cipher, *bytes);
  if (!plain) return "?";
  return {plain->begin(), plain->end()};
}

// Two depots on one host, one with encrypted names and a folder, reached through the real job calls.
TEST(ContentJobsScript, ServesSeveralDepotsOnOneHost) {
  ContentFixture plain;
  plain.depotId = 11;
  plain.manifestId = 111;
  plain.requestCode = 1111;
  plain.files = {{"a.txt", "alpha", 1, false}};
  ContentFixture secret;
  secret.depotId = 22;
  secret.manifestId = 222;
  secret.requestCode = 2222;
  secret.key = std::vector<std::uint8_t>(32, 0x22);
  secret.filenamesEncrypted = true;
  secret.folders = {"bin"};
  secret.files = {{"bin\\b.dll", "beta", 1, false}, {"raw", "gamma", 1, false}};
  // This name is stored as given, not encrypted, so it is not valid base64 and is compared as it
  // stands.
  secret.storedNames = {{"raw", "not base64!"}};
  FakeContentServer content({plain, secret});
  FakeCm cm;
  // Depot 11's key is overridden with a 3-byte value that could not be a real AES key, showing the
  // override is passed through untouched.
  answerContentJobs(cm, content.fixtures(), {.keyRefusals = {}, .keyOverrides = {{11, {1, 2, 3}}}});
  vapormesh::Client client(cmSettings(cm));
  ASSERT_TRUE(client.ConnectWebSocket());
  vapormesh::ContentSettings cs;
  cs.host = content.host();
  cs.caFile = testPki().caCertFile;
  vapormesh::ContentClient cdn(cs);

  auto key11 = vapormesh::GetDepotDecryptionKey(client, 730, 11);
  ASSERT_TRUE(key11);
  EXPECT_EQ(*key11, (std::vector<std::uint8_t>{1, 2, 3}));
  auto key22 = vapormesh::GetDepotDecryptionKey(client, 730, 22);
  ASSERT_TRUE(key22);
  EXPECT_EQ(*key22, secret.key);
  // Depot 33 has no fixture, and app 731 does not own depot 22; both are refused.
  EXPECT_FALSE(vapormesh::GetDepotDecryptionKey(client, 730, 33));
  EXPECT_FALSE(vapormesh::GetDepotDecryptionKey(client, 731, 22));

  auto m11 = vapormesh::GetManifest(client, cdn, 730, 11, 111, "public", std::nullopt);
  ASSERT_TRUE(m11) << m11.error().text();
  EXPECT_FALSE(m11->Meta.filenames_encrypted());
  ASSERT_EQ(m11->Payload.mappings_size(), 1);
  EXPECT_EQ(m11->Payload.mappings(0).filename(), "a.txt");

  auto m22 = vapormesh::GetManifest(client, cdn, 730, 22, 222, "public", std::nullopt);
  ASSERT_TRUE(m22) << m22.error().text();
  EXPECT_TRUE(m22->Meta.filenames_encrypted());
  ASSERT_EQ(m22->Payload.mappings_size(), 3);
  // The folder comes first with flags 0x40, and its decrypted name ends with the NUL that
  // encryption appended.
  EXPECT_EQ(m22->Payload.mappings(0).flags(), 0x40u);
  EXPECT_EQ(decryptName(secret.key, m22->Payload.mappings(0).filename()), std::string("bin\0", 4));
  EXPECT_EQ(decryptName(secret.key, m22->Payload.mappings(1).filename()), std::string("bin\\b.dll\0", 10));
  EXPECT_EQ(m22->Payload.mappings(2).filename(), "not base64!");
  EXPECT_EQ(content.mapping(22, "bin\\b.dll").SerializeAsString(),
            m22->Payload.mappings(1).SerializeAsString());
  // Manifest 111 belongs to depot 11, so no fixture matches (22, 111) and no request code is
  // given.
  EXPECT_FALSE(vapormesh::GetManifest(client, cdn, 730, 22, 111, "public", std::nullopt));
  EXPECT_EQ(content.manifestRequests(), 2);
  // Four key calls (304, 307, 310, 311) and three request-code calls (313, 319, 329).
  EXPECT_EQ(contentJobRequests(cm), 7);  // 4 keys, 3 request codes
}

}  // namespace
}  // namespace kvtest
