/*
 * Tests the Web handler against a fake CM server and a fake HTTPS Web API. Fixture builds a Client
 * with the default handlers, so Auth and Web are both registered, then connects and waits until
 * the fake CM has counted the connection. The fake API decrypts the posted session key with a test
 * RSA key whose public half Web was given, which checks the encryption end to end. Tests drive Web
 * through CM messages or LogOn. They then read back events, stored values and the counts of
 * requests the fakes saw.
 */
#include "vapormesh/web.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "steammessages_clientserver_login.pb.h"
#include "testing/cm/client_events.h"
#include "testing/cm/fake_cm.h"
#include "testing/frames/frames.h"
#include "testing/http/fake_https_server.h"
#include "testing/support/patience.h"
#include "testing/tls/test_pki.h"
#include "vapormesh/auth.h"
#include "vapormesh/default_handlers.h"
#include "vapormesh/cryptoutil/cryptoutil.h"

namespace vapormesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace steamlang;

// The message type as the fake CM records it.
constexpr std::uint32_t raw(EMsg type) { return static_cast<std::uint32_t>(type); }
constexpr const char* kPath = "/ISteamUserAuth/AuthenticateUser/v0001";

// A throwaway 1024-bit key standing in for the universe key; the fake Web API holds the private half.
struct TestKey {
  // The key is generated when the object is built. testKey() shares one instance across all tests,
  // so it is made once per run.
  EVP_PKEY* key = EVP_RSA_gen(1024);
  ~TestKey() { EVP_PKEY_free(key); }
  // The key's public half as DER SubjectPublicKeyInfo, the form that WebSettings.publicKeyDer
  // takes.
  std::vector<uint8_t> publicDer() const {
    unsigned char* out = nullptr;
    int n = i2d_PUBKEY(key, &out);
    std::vector<uint8_t> der(out, out + n);
    OPENSSL_free(out);
    return der;
  }
  // RSA-OAEP decryption with SHA-1. 256 bytes bounds the output for this 1024-bit key, and any
  // failure returns an empty vector.
  std::vector<uint8_t> decrypt(const std::string& data) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1());
    std::size_t len = 256;
    std::vector<uint8_t> out(len);
    if (EVP_PKEY_decrypt(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size()) != 1)
      len = 0;
    EVP_PKEY_CTX_free(ctx);
    out.resize(len);
    return out;
  }
};

const TestKey& testKey() {
  static TestKey key;
  return key;
}

struct Fixture {
  kvtest::FakeCm cm;
  kvtest::FakeHttpsServer api;
  std::unique_ptr<Client> client;
  Auth* auth = nullptr;
  Web* web = nullptr;

  Fixture() {
    cm.setDecoder(kvtest::DecodeFrame);
    ClientSettings settings;
    settings.cmUrl = cm.url();
    settings.extraCaFile = kvtest::testPki().caCertFile;
    // An environment that returns nothing keeps the process's variables out of the client's
    // settings.
    settings.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    client = std::make_unique<Client>(settings);
    WebSettings webSettings;
    webSettings.apiBase = api.url();
    webSettings.caFile = kvtest::testPki().caCertFile;
    webSettings.publicKeyDer = testKey().publicDer();
    webSettings.logOnLimit = 3s;
    // The default registration: logon before web, with the logon's nonce wired into the web session.
    auto handlers = AddDefaultHandlers(*client, webSettings);
    auth = handlers.auth;
    web = handlers.web;
    EXPECT_TRUE(client->ConnectWebSocket());
    EXPECT_TRUE(kvtest::nextEvent<ConnectedEvent>(*client));
    EXPECT_TRUE(cm.waitForConnections(1));  // the fake sends only to connections it has counted
  }
  // Stop runs in the body, before client and the fakes are destroyed as members, so no web-logon
  // task outlives them.
  ~Fixture() { web->Stop(); }

  // Counts the messages of one type the fake CM has received so far.
  std::size_t sentOf(EMsg type) const {
    std::size_t n = 0;
    for (auto& m : cm.received()) n += m.rawType == raw(type);
    return n;
  }
};

// Auth and Web both answer the login key, so the fake CM should see two acknowledgements carrying
// its id.
TEST(Web, NewLoginKeyGivesTwoAcksAndTheSessionId) {
  Fixture f;
  CMsgClientNewLoginKey key;
  key.set_unique_id(7);
  key.set_login_key("k");
  f.cm.send(kvtest::ProtoFrame(EMsg_ClientNewLoginKey, key));

  // Auth's event first, then Web's; the session id is in place when Web's event is taken.
  std::vector<std::string> order;
  auto deadline = Clock::now() + kvtest::patient(30s);
  while (order.size() < 2 && Clock::now() < deadline) {
    auto event = f.client->Events().PopFor(100ms);
    if (!event) continue;
    if (event->type() == typeid(LoginKeyEvent)) order.push_back("key");
    if (event->type() == typeid(WebSessionIdEvent)) {
      order.push_back("session");
      // The id 7 as the decimal text "7", Base64-encoded.
      EXPECT_EQ(f.web->SessionId(), "Nw==");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"key", "session"}));
  ASSERT_TRUE(f.cm.waitForMessages(2));
  std::vector<std::uint32_t> acks;
  for (auto& m : f.cm.received())
    if (m.rawType == raw(EMsg_ClientNewLoginKeyAccepted))
      acks.push_back(kvtest::ProtoBodyOf<CMsgClientNewLoginKeyAccepted>(m.data).unique_id());
  EXPECT_EQ(acks, (std::vector<std::uint32_t>{7, 7}));
}

TEST(Web, LogOnWithoutNonceIsAnError) {
  Fixture f;
  f.web->LogOn();
  auto error = kvtest::nextEvent<WebLogOnErrorEvent>(*f.client);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Error(), "Web: webLoginKey not initialized!");
  EXPECT_EQ(f.api.requestCount(), 0u);
}

TEST(Web, LogOnPostsTheEncryptedNonceAndStoresTheTokens) {
  Fixture f;
  // The logon response carries the nonce that the default handlers wire into Web. It also carries
  // the SteamID that the form's steamid field must echo.
  f.cm.on(raw(EMsg_ClientLogon), [](const kvtest::CmMessage&, kvtest::CmPeer& peer) {
    CMsgClientLogonResponse response;
    response.set_eresult(1);
    response.set_webapi_authenticate_user_nonce("nonce-from-logon");
    CMsgProtoBufHeader header;
    header.set_steamid(76561197960278073ULL);
    peer.send(kvtest::ProtoFrame(EMsg_ClientLogOnResponse, response, header));
  });
  std::mutex m;
  std::string nonceSeen;
  // Recovers the nonce as the real service would: it RSA-decrypts the session key, then
  // AES-decrypts the login key. The lock guards nonceSeen against the test thread.
  f.api.Handle("POST", kPath, [&](const httplib::Request& req, httplib::Response& res) {
    auto sessionKey = testKey().decrypt(req.get_param_value("sessionkey"));
    auto cipher = cryptoutil::NewAESCipher(sessionKey);
    if (cipher) {
      auto enc = req.get_param_value("encrypted_loginkey");
      std::vector<uint8_t> buf(enc.begin(), enc.end());
      auto plain = cryptoutil::SymmetricDecrypt(*cipher, buf);
      std::lock_guard lock(m);
      if (plain) nonceSeen.assign(plain->begin(), plain->end());
    }
    // Keys in odd letter case exercise Web's case-insensitive member lookup.
    res.set_content(R"({"authenticateUser":{"token":"T1","TOKENSECURE":"T2"}})", "application/json");
  });
  ASSERT_TRUE(f.auth->LogOn(LogOnDetails{.Username = "u", .RefreshToken = "r"}));
  ASSERT_TRUE(kvtest::nextEvent<LoggedOnEvent>(*f.client));
  f.web->LogOn();
  ASSERT_TRUE(kvtest::nextEvent<WebLoggedOnEvent>(*f.client));
  EXPECT_EQ(f.web->SteamLogin(), "T1");
  EXPECT_EQ(f.web->SteamLoginSecure(), "T2");

  auto requests = f.api.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.body.substr(0, 19), "encrypted_loginkey=");
  EXPECT_NE(r.body.find("&format=json&sessionkey="), std::string::npos);
  EXPECT_NE(r.body.find("&steamid=76561197960278073"), std::string::npos);
  // "&steamid=" plus 17 digits is 26 characters, so the field must end the body.
  EXPECT_EQ(r.body.rfind("&steamid=76561197960278073"), r.body.size() - 26);
  // A 1024-bit RSA ciphertext is 128 bytes.
  EXPECT_EQ(r.params.find("sessionkey")->second.size(), 128u);
  std::lock_guard lock(m);
  EXPECT_EQ(nonceSeen, "nonce-from-logon");
}

TEST(Web, FailingStatusIsRetriedThreeTimesThenReported) {
  Fixture f;
  f.api.Handle("POST", kPath, [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  f.web->SetWebLoginKey("n");
  f.web->LogOn();
  auto error = kvtest::nextEvent<WebLogOnErrorEvent>(*f.client);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Error(), "steam.Web.apiLogOn: request failed with status 500 Internal Server Error");
  // One request per attempt of the task, each answered with 500, then a single error event.
  EXPECT_EQ(f.api.requestCount(), 3u);
}

TEST(Web, UnauthorizedFetchesANewNonceABoundedNumberOfTimes) {
  Fixture f;
  int served = 0;
  f.cm.on(raw(EMsg_ClientRequestWebAPIAuthenticateUserNonce),
          [&](const kvtest::CmMessage&, kvtest::CmPeer& peer) {
            CMsgClientRequestWebAPIAuthenticateUserNonceResponse response;
            response.set_webapi_authenticate_user_nonce("fresh-" + std::to_string(++served));
            peer.send(kvtest::ProtoFrame(EMsg_ClientRequestWebAPIAuthenticateUserNonceResponse, response));
          });
  f.api.Handle("POST", kPath, [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
  f.web->SetWebLoginKey("stale");
  f.web->LogOn();
  auto error = kvtest::nextEvent<WebLogOnErrorEvent>(*f.client);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Error(), "steam.Web.apiLogOn: request failed with status 401 Unauthorized");
  // Three restarts, each on a fresh nonce, then three plain attempts.
  EXPECT_EQ(f.sentOf(EMsg_ClientRequestWebAPIAuthenticateUserNonce), 3u);
  // The fourth request finds the budget spent, and that task's two remaining attempts fail too: 3
  // + 3 = 6.
  EXPECT_EQ(f.api.requestCount(), 6u);
  // Waits to show that no late task sends a seventh request.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.api.requestCount(), 6u);
}

TEST(Web, UnauthorizedThenAcceptedWithTheNewNonce) {
  Fixture f;
  f.cm.on(raw(EMsg_ClientRequestWebAPIAuthenticateUserNonce),
          [](const kvtest::CmMessage&, kvtest::CmPeer& peer) {
            CMsgClientRequestWebAPIAuthenticateUserNonceResponse response;
            response.set_webapi_authenticate_user_nonce("fresh");
            peer.send(kvtest::ProtoFrame(EMsg_ClientRequestWebAPIAuthenticateUserNonceResponse, response));
          });
  std::atomic<int> calls{0};
  f.api.Handle("POST", kPath, [&](const httplib::Request&, httplib::Response& res) {
    // The first request is refused. The second carries the nonce "fresh" and succeeds.
    if (calls++ == 0) {
      res.status = 401;
      return;
    }
    res.set_content(R"({"authenticateuser":{"token":"A","tokensecure":"B"}})", "application/json");
  });
  f.web->SetWebLoginKey("stale");
  f.web->LogOn();
  ASSERT_TRUE(kvtest::nextEvent<WebLoggedOnEvent>(*f.client));
  EXPECT_EQ(f.web->SteamLogin(), "A");
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace vapormesh
