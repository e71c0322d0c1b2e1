/*
 * Exercises the Steam WebAPI authentication client against a local HTTPS fake of the
 * authentication service, covering the RSA key fetch, password encryption, session begin (password
 * and QR), guard-code update and polling. Each test points the client at the fake through
 * settingsFor, then either scripts the fake's answers or overrides one method's answer with
 * setFailure and resets it with clearFailures. Results are checked both on the client side and
 * through what the fake recorded: requests, decrypted passwords, guard codes and its own list of
 * problems. Error texts, kinds, fields and Steam verdicts are compared exactly, so those strings
 * are part of the client's contract. The last test pins the strict Base64 codec used for request
 * ids.
 */
#include "steam/webapi_auth.h"
#include "vapormesh/cryptoutil/base64.h"

#include <gtest/gtest.h>

#include <functional>
#include <stop_token>
#include <thread>

#include "testing/http/fake_auth_service.h"

namespace {

using namespace std::chrono_literals;
using kvtest::FakeAuthService;
using steam::WebAPIAuth;
using steam::WebAPIAuthSettings;

// Aims the client at the fake and trusts only the test PKI's CA file, so every test talks TLS to
// the fake alone; the community origin is set to a test host.
WebAPIAuthSettings settingsFor(const FakeAuthService& fake) {
  WebAPIAuthSettings s;
  s.baseUrl = fake.baseUrl();
  s.communityOrigin = "https://community.test";
  s.http.caFile = kvtest::testPki().caCertFile;
  return s;
}

// Joins the fake's recorded complaints one per line, so a failed expectation prints all of them at
// once.
std::string show(const std::vector<std::string>& problems) {
  std::string out;
  for (const auto& p : problems) out += p + "\n";
  return out;
}

// Pins the defaults a caller gets with no configuration: Steam's hosts, a 15-second overall limit,
// and an empty CA file, which later tests show means the system trust store.
TEST(WebAPIAuth, DefaultsAreSteamsOwn) {
  WebAPIAuthSettings s;
  EXPECT_EQ(s.baseUrl, "https://api.steampowered.com");
  EXPECT_EQ(s.communityOrigin, "https://steamcommunity.com");
  EXPECT_EQ(s.http.overallTimeout, 15s);
  EXPECT_TRUE(s.http.caFile.empty());
}

// Walks the whole password sign-in against a scripted fake that offers two confirmation types and
// withholds tokens for two polls.
TEST(WebAPIAuth, SignInFromKeyToTokens) {
  FakeAuthService::Script script;
  // With two pending polls, polls one and two fail with the waiting text and poll three returns
  // tokens, which is why pollCount ends at 3.
  script.pendingPolls = 2;
  script.confirmations = {2, 3};
  FakeAuthService fake(script);
  auto auth = steam::NewWebAPIAuth(settingsFor(fake));

  auto key = auth.GetRSAPublicKey("gabe");
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->publickeyMod, fake.modulusHex());
  EXPECT_EQ(key->publickeyExp, "010001");
  EXPECT_EQ(key->timestamp, script.timestamp);

  auto encrypted = auth.EncryptPassword("hunter2", *key);
  ASSERT_TRUE(encrypted) << encrypted.error().text();
  auto begun = auth.BeginAuthSession("gabe", *encrypted, key->timestamp);
  ASSERT_TRUE(begun) << begun.error().text();
  EXPECT_EQ(begun->clientId, script.clientId);
  // The last two request id bytes encode to "+/" in standard Base64 (see the Base64 test below),
  // so this checks the client decodes with the standard alphabet rather than the URL-safe one.
  EXPECT_EQ(begun->requestId, (std::vector<std::uint8_t>{1, 2, 3, 0xfb, 0xff}));
  ASSERT_EQ(begun->allowedConfirmations.size(), 2u);
  EXPECT_EQ(begun->allowedConfirmations[1].confirmationType, steam::k_EAuthSessionGuardType_DeviceCode);
  EXPECT_EQ(begun->steamId, script.steamId);

  // The code holds a space and a plus, both of which form encoding would change unless escaped;
  // the fake records the EmailCode guard type as the decimal text "2".
  ASSERT_TRUE(auth.UpdateAuthSession(begun->clientId, begun->steamId, "AB CD+",
                                     steam::k_EAuthSessionGuardType_EmailCode));
  ASSERT_EQ(fake.codesSent().size(), 1u);
  EXPECT_EQ(fake.codesSent()[0].code, "AB CD+");
  EXPECT_EQ(fake.codesSent()[0].codeType, "2");

  for (int i = 0; i < 2; ++i) {
    auto pending = auth.PollAuthSession(begun->clientId, begun->requestId);
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().text(), "still waiting for authentication (no access token returned)");
  }
  auto tokens = auth.PollAuthSession(begun->clientId, begun->requestId);
  ASSERT_TRUE(tokens) << tokens.error().text();
  EXPECT_EQ(tokens->refreshToken, script.refreshToken);
  EXPECT_EQ(tokens->accessToken, script.accessToken);
  EXPECT_EQ(tokens->accountName, "gabe");
  EXPECT_EQ(fake.pollCount(), 3);
  // The fake decrypts what it received, so seeing the plaintext proves the ciphertext was made
  // with the served key and survived transport.
  EXPECT_EQ(fake.passwordsSeen(), std::vector<std::string>{"hunter2"});
  EXPECT_TRUE(fake.problems().empty()) << show(fake.problems());
}

// Account names with query-reserved characters, an empty name and non-ASCII bytes must each reach
// the service as exactly one account_name value.
TEST(WebAPIAuth, AccountNameTravelsAsOneQueryValue) {
  FakeAuthService fake;
  auto auth = steam::NewWebAPIAuth(settingsFor(fake));
  for (std::string name : {"a&b=c+d e", "", "\xC3\xBC/?#%"}) {
    auto script = FakeAuthService::Script();
    script.accountName = name;
    // Each name gets its own script so the fake expects that exact decoded name; any mismatch
    // lands in problems().
    fake.setScript(script);
    EXPECT_TRUE(auth.GetRSAPublicKey(name)) << name;
  }
  EXPECT_TRUE(fake.problems().empty()) << show(fake.problems());
  auto first = fake.server().requests().at(0);
  // Form encoding worked through: '&' becomes %26, '=' becomes %3D, '+' becomes %2B and the space
  // becomes '+', giving "a%26b%3Dc%2Bd+e".
  EXPECT_EQ(first.target, "/IAuthenticationService/GetPasswordRSAPublicKey/v1?account_name=a%26b%3Dc%2Bd+e");
  // The empty name still sends the key, with an empty value.
  EXPECT_EQ(fake.server().requests().at(1).target,
            "/IAuthenticationService/GetPasswordRSAPublicKey/v1?account_name=");
}

// Base64 ciphertext can contain '+', '/' and '=', all of which must be escaped in the form body or
// the service would decode a different password.
TEST(WebAPIAuth, CiphertextWithPlusSlashAndPaddingArrivesIntact) {
  FakeAuthService fake;
  auto auth = steam::NewWebAPIAuth(settingsFor(fake));
  auto key = auth.GetRSAPublicKey("gabe");
  ASSERT_TRUE(key);
  std::string encrypted;
  // Up to 100 attempts, stopping once a ciphertext holds both characters; only '+' is required
  // afterwards, since a run without '/' is possible.
  for (int i = 0; i < 100; ++i) {  // fresh random padding each time
    encrypted = auth.EncryptPassword("hunter2", *key).value();
    if (encrypted.find('+') != std::string::npos && encrypted.find('/') != std::string::npos) break;
  }
  ASSERT_NE(encrypted.find('+'), std::string::npos);
  // 256 bytes is 85 full three-byte groups plus one leftover byte, and a one-byte tail always
  // encodes with two padding characters.
  ASSERT_TRUE(encrypted.ends_with("=="));  // 256 bytes
  ASSERT_TRUE(auth.BeginAuthSession("gabe", encrypted, key->timestamp));
  EXPECT_EQ(fake.passwordsSeen(), std::vector<std::string>{"hunter2"});
  EXPECT_TRUE(fake.problems().empty()) << show(fake.problems());
  // The body of the begin request carries the plus sign escaped.
  EXPECT_NE(fake.server().requests().back().body.find("%2B"), std::string::npos);
}

// Built directly rather than through NewWebAPIAuth; every bad key or oversized password must be
// rejected locally, before anything is sent.
TEST(WebAPIAuth, EncryptPasswordRefusesUnusableKeys) {
  FakeAuthService fake;
  WebAPIAuth auth(settingsFor(fake));
  const std::string mod = fake.modulusHex();
  struct Case {
    std::string mod, exp, password, error;
  } cases[] = {
      {mod, "1", "pw", "RSA public exponent too small"},
      {mod, "0", "pw", "RSA public exponent too small"},
      {mod, "-10001", "pw", "RSA public exponent too small"},
      {mod, "8000000000000000", "pw", "RSA public exponent out of range"},
      {mod, "1000000000000000001", "pw", "RSA public exponent out of range"},
      {mod, "", "pw", "invalid RSA public exponent"},
      {mod, "0x10001", "pw", "invalid RSA public exponent"},
      {"", "010001", "pw", "invalid RSA modulus"},
      {"12g4", "010001", "pw", "invalid RSA modulus"},
      {mod, "010001", std::string(246, 'p'), "message too long for RSA key size"},
      {"c5", "03", "pw", "message too long for RSA key size"},
  };
  for (const auto& c : cases) {
    // The key is given as modulus text, exponent text and a timestamp, which plays no part in
    // encryption here.
    auto encrypted = auth.EncryptPassword(c.password, {c.mod, c.exp, "1"});
    ASSERT_FALSE(encrypted) << c.exp << " " << c.mod;
    EXPECT_EQ(encrypted.error().text(), c.error) << c.exp << " " << c.mod;
  }
  // 245 bytes is the most a 2048-bit key carries; "10001" and "010001" are the same exponent.
  EXPECT_TRUE(auth.EncryptPassword(std::string(245, 'p'), {mod, "10001", "1"}));
  // Encryption is purely local: neither the failing cases nor the successful one contacted the
  // fake.
  EXPECT_TRUE(fake.server().requests().empty());
}

// Only status 200 counts as success: 201 and 204 fail too. Begin, Update and Poll quote the body
// verbatim, even when empty, while the key fetch reports the status alone. Update with 200
// succeeds on a non-JSON body, so its answer body is not parsed.
TEST(WebAPIAuth, StatusOtherThanTwoHundredFails) {
  FakeAuthService fake;
  auto auth = steam::NewWebAPIAuth(settingsFor(fake));
  const std::vector<std::uint8_t> requestId{1, 2, 3};
  // Flattens each method's typed result into "ok" or its error text so one table covers all four
  // methods.
  auto run = [&](const std::string& method) -> std::string {
    // A default-constructed Result<void> is success; only a failed call replaces it.
    base::Result<void> outcome;
    if (method == FakeAuthService::kGetKey) {
      auto r = auth.GetRSAPublicKey("gabe");
      if (!r) outcome = base::fail(r.error());
    } else if (method == FakeAuthService::kBegin) {
      auto r = auth.BeginAuthSession("gabe", "x", "1");
      if (!r) outcome = base::fail(r.error());
    } else if (method == FakeAuthService::kUpdate) {
      auto r = auth.UpdateAuthSession("1", "2", "c", steam::k_EAuthSessionGuardType_DeviceCode);
      if (!r) outcome = base::fail(r.error());
    } else {
      auto r = auth.PollAuthSession("1", requestId);
      if (!r) outcome = base::fail(r.error());
    }
    return outcome ? "ok" : outcome.error().text();
  };
  struct Case {
    const char* method;
    int status;
    const char* body;
    const char* expected;
  } cases[] = {
      {FakeAuthService::kGetKey, 500, "oops", "failed to fetch RSA key, status: 500"},
      {FakeAuthService::kGetKey, 201, "{}", "failed to fetch RSA key, status: 201"},
      {FakeAuthService::kBegin, 500, "oops", "BeginAuth failed with status 500: oops"},
      {FakeAuthService::kBegin, 429, "", "BeginAuth failed with status 429: "},
      {FakeAuthService::kUpdate, 500, "oops", "UpdateAuthSession failed with status 500: oops"},
      {FakeAuthService::kUpdate, 204, "", "UpdateAuthSession failed with status 204: "},
      {FakeAuthService::kUpdate, 200, "not json at all", "ok"},
      {FakeAuthService::kPoll, 500, "", "PollAuthSession failed with status 500: "},
      {FakeAuthService::kPoll, 403, "{\"response\":{}}",
       "PollAuthSession failed with status 403: {\"response\":{}}"},
  };
  for (const auto& c : cases) {
    // The override affects only that method; clearing afterwards keeps one case's answer from
    // leaking into the next.
    fake.setFailure(c.method, {c.status, c.body});
    EXPECT_EQ(run(c.method), c.expected) << c.method << " " << c.status;
    fake.clearFailures();
  }
}

// Every method reads Steam's verdict from "x-eresult", before the status and the body.
TEST(WebAPIAuth, AResultOtherThanOkRefusesWhateverTheStatusAndBody) {
  // The table pairs each "x-eresult" value with the name, error kind and field the client must
  // report: 5 is a wrong password, 84 rate limiting even under a 429 status, 65 and 88 need a
  // guard code for the email or device field, 9 is not-found, an unknown value is reported by
  // number with kind kOther, and 1 lets the tokens through.
  FakeAuthService fake;
  auto auth = steam::NewWebAPIAuth(settingsFor(fake));
  const std::vector<std::uint8_t> requestId{1, 2, 3};
  // Reduces every method's typed result to void so the same table can drive all five methods, QR
  // begin included.
  auto run = [&](const std::string& method) -> steam::WebAPIResult<void> {
    auto none = [](auto r) -> steam::WebAPIResult<void> {
      if (!r) return base::Unexpected(r.error());
      return {};
    };
    if (method == FakeAuthService::kGetKey) return none(auth.GetRSAPublicKey("gabe"));
    if (method == FakeAuthService::kBegin) return none(auth.BeginAuthSession("gabe", "x", "1"));
    if (method == FakeAuthService::kBeginQR) return none(auth.BeginAuthSessionViaQR());
    if (method == FakeAuthService::kUpdate)
      return auth.UpdateAuthSession("1", "2", "c", steam::k_EAuthSessionGuardType_DeviceCode);
    return none(auth.PollAuthSession("1", requestId));
  };
  const std::string tokens = R"({"response":{"refresh_token":"r","access_token":"a"}})";
  struct Case {
    const char* method;
    int status;
    std::string body;
    int eresult;
    const char* expected;  // "ok" for success
    // Defaults cover the rows that omit them: kind kOther and no field.
    base::ErrorKind kind = base::ErrorKind::kOther;
    const char* field = "";
  } cases[] = {
      {FakeAuthService::kBegin, 200, "{\"response\":{}}", 5, "refused by Steam: InvalidPassword",
       base::ErrorKind::kWrongPassword},
      {FakeAuthService::kBeginQR, 200, "{\"response\":{}}", 84, "refused by Steam: RateLimitExceeded",
       base::ErrorKind::kRateLimited},
      {FakeAuthService::kGetKey, 429, "", 84, "refused by Steam: RateLimitExceeded", base::ErrorKind::kRateLimited},
      {FakeAuthService::kUpdate, 200, "", 65, "refused by Steam: InvalidLoginAuthCode",
       base::ErrorKind::kNeedsGuardCode, "email"},
      {FakeAuthService::kUpdate, 200, "", 88, "refused by Steam: TwoFactorCodeMismatch",
       base::ErrorKind::kNeedsGuardCode, "device"},
      // Tokens in a refused answer are not taken.
      {FakeAuthService::kPoll, 200, tokens, 9, "refused by Steam: FileNotFound", base::ErrorKind::kNotFound},
      {FakeAuthService::kPoll, 200, tokens, 123456, "refused by Steam: 123456"},
      {FakeAuthService::kPoll, 200, tokens, 1, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.eresult));
    // The override carries a JSON content type, no delay, and the verdict header value.
    fake.setFailure(c.method, {c.status, c.body, "application/json", 0ms, c.eresult});
    auto outcome = run(c.method);
    if (std::string(c.expected) == "ok") {
      EXPECT_TRUE(outcome) << outcome.error().text();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().text(), c.expected);
      EXPECT_TRUE(outcome.error().refusedBySteam());
      // result() is the part after the prefix: the verdict's name, or its decimal number when
      // unnamed.
      EXPECT_EQ("refused by Steam: " + outcome.error().result(), c.expected);
      EXPECT_EQ(base::kindName(outcome.error().kind()), base::kindName(c.kind));
      EXPECT_EQ(outcome.error().field(), c.field);
    }
    fake.clearFailures();
  }
  // A status that is not 200 without a verdict stays what it was.
  fake.setFailure(FakeAuthService::kBegin, {500, "oops"});
  // A 500 with no verdict header is not a Steam refusal and keeps kind kOther.
  auto begun = auth.BeginAuthSession("gabe", "x", "1");
  ASSERT_FALSE(begun);
  EXPECT_FALSE(begun.error().refusedBySteam());
  EXPECT_TRUE(begun.error().is(base::ErrorKind::kOther));
  // Nor does the HTTP status alone make it a verdict; it still says what a caller may do.
  fake.setFailure(FakeAuthService::kBegin, {429, "slow down"});
  // A 429 without a verdict is still not a refusal, yet its kind comes from the status, so callers
  // can back off.
  begun = auth.BeginAuthSession("gabe", "x", "1");
  ASSERT_FALSE(begun);
  EXPECT_FALSE(begun.error().refusedBySteam());
  EXPECT_TRUE(begun.error().is(base::ErrorKind::kRateLimited));
}

// A port whose fake has already been destroyed has no listener, so both a GET and the QR begin
// must fail as a lost connection rather than as an HTTP error.
TEST(WebAPIAuth, NoAnswerAtAllIsUnreachable) {
  std::uint16_t port = 0;
  {
    FakeAuthService gone;
    port = gone.server().port();
  }
  WebAPIAuthSettings s;
  s.baseUrl = "https://127.0.0.1:" + std::to_string(port);
  s.http.caFile = kvtest::testPki().caCertFile;
  auto auth = steam::NewWebAPIAuth(s);
  auto key = auth.GetRSAPublicKey("gabe");
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().is(base::ErrorKind::kConnectionLost));
  auto qr = auth.BeginAuthSessionViaQR();
  ASSERT_FALSE(qr);
  EXPECT_TRUE(qr.error().is(base::ErrorKind::kConnectionLost));
}

// Follows a QR sign-in: begin yields a challenge URL, a status poll before any change reports
// neither tokens nor a new challenge, renewal yields a new URL and client id, and after the scan
// the final poll returns tokens.
TEST(WebAPIAuth, QRSessionFromChallengeToTokens) {
  FakeAuthService fake;
  auto auth = steam::NewWebAPIAuth(settingsFor(fake));
  auto begun = auth.BeginAuthSessionViaQR();
  ASSERT_TRUE(begun) << begun.error().text();
  const auto script = FakeAuthService::Script();
  EXPECT_EQ(begun->clientId, script.qrClientId);
  EXPECT_EQ(begun->challengeUrl, fake.qrChallengeUrl());
  EXPECT_EQ(begun->requestId, (std::vector<std::uint8_t>{9, 8, 7, 6, 5}));

  auto pending = auth.PollAuthSessionStatus(begun->clientId, begun->requestId);
  ASSERT_TRUE(pending) << pending.error().text();
  EXPECT_TRUE(pending->accessToken.empty());
  EXPECT_TRUE(pending->newChallengeUrl.empty());

  fake.renewQRChallenge();
  auto renewed = auth.PollAuthSessionStatus(begun->clientId, begun->requestId);
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(renewed->newChallengeUrl, fake.qrChallengeUrl());
  EXPECT_NE(renewed->newClientId, begun->clientId);
  EXPECT_TRUE(renewed->accessToken.empty());

  fake.scanQR();
  // After renewal the new client id must be used, while the request id from the begin call stays
  // the same.
  auto done = auth.PollAuthSession(renewed->newClientId, begun->requestId);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->refreshToken, script.refreshToken);
  EXPECT_EQ(done->accountName, script.accountName);
  EXPECT_TRUE(fake.problems().empty()) << show(fake.problems());
}

// Status-200 bodies that decode badly. The key fetch tolerates bytes after the first JSON value
// while Begin rejects them; Begin accepts "null" or an empty response object as all-empty fields.
// Wrong JSON types name the offending key, Base64 with misplaced or missing padding is refused,
// and a poll with only a refresh token still counts as waiting.
TEST(WebAPIAuth, AnswersThatDoNotDecode) {
  FakeAuthService fake;
  auto auth = steam::NewWebAPIAuth(settingsFor(fake));
  const std::vector<std::uint8_t> requestId{1};
  struct Case {
    const char* method;
    const char* body;
    const char* expected;  // "ok" for success
  } cases[] = {
      {FakeAuthService::kGetKey, "<html>", "malformed JSON answer"},
      {FakeAuthService::kGetKey, "{\"response\":{\"publickey_mod\":\"ab\"}} trailing bytes", "ok"},
      {FakeAuthService::kGetKey, "{\"response\":{\"publickey_exp\":65537}}",
       "unexpected JSON type for \"publickey_exp\""},
      {FakeAuthService::kGetKey, "{\"response\":[]}", "unexpected JSON type for \"response\""},
      {FakeAuthService::kBegin, "{\"response\":{}}", "ok"},
      {FakeAuthService::kBegin, "null", "ok"},
      {FakeAuthService::kBegin, "", "malformed JSON answer"},
      {FakeAuthService::kBegin, "{\"response\":{}} trailing", "malformed JSON answer"},
      {FakeAuthService::kBegin, "{\"response\":{\"client_id\":5}}", "unexpected JSON type for \"client_id\""},
      {FakeAuthService::kBegin, "{\"response\":{\"request_id\":\"AQ=D\"}}",
       "malformed Base64 in \"request_id\""},
      {FakeAuthService::kBegin, "{\"response\":{\"request_id\":\"AQ\"}}",
       "malformed Base64 in \"request_id\""},
      {FakeAuthService::kBegin, "{\"response\":{\"allowed_confirmations\":{}}}",
       "unexpected JSON type for \"allowed_confirmations\""},
      {FakeAuthService::kBegin, "{\"response\":{\"allowed_confirmations\":[{\"confirmation_type\":\"3\"}]}}",
       "unexpected JSON type for \"confirmation_type\""},
      {FakeAuthService::kBegin, "{\"response\":{\"allowed_confirmations\":[{\"confirmation_type\":3.5}]}}",
       "unexpected JSON type for \"confirmation_type\""},
      {FakeAuthService::kPoll, "{\"response\":{\"refresh_token\":\"r\"}}",
       "still waiting for authentication (no access token returned)"},
      {FakeAuthService::kPoll, "{\"response\":{\"access_token\":\"secret.token\"", "malformed JSON answer"},
      {FakeAuthService::kPoll, "{\"response\":{\"access_token\":[\"secret.token\"]}}",
       "unexpected JSON type for \"access_token\""},
  };
  for (const auto& c : cases) {
    fake.setFailure(c.method, {200, c.body});
    std::string outcome;
    if (c.method == std::string(FakeAuthService::kGetKey)) {
      auto r = auth.GetRSAPublicKey("gabe");
      outcome = r ? "ok" : r.error().text();
    } else if (c.method == std::string(FakeAuthService::kBegin)) {
      auto r = auth.BeginAuthSession("gabe", "x", "1");
      outcome = r ? "ok" : r.error().text();
      // A begin answer with no fields must produce an entirely empty result rather than partial
      // defaults.
      if (r) {
        EXPECT_TRUE(r->clientId.empty() && r->requestId.empty() && r->allowedConfirmations.empty() &&
                    r->steamId.empty());
      }
    } else {
      auto r = auth.PollAuthSession("1", requestId);
      outcome = r ? "ok" : r.error().text();
    }
    EXPECT_EQ(outcome, c.expected) << c.body;
  }
}

// Each method is held five seconds against a 300 ms limit and must give up well within three
// seconds with "timed out" in its text. The texts must not contain the password, the ciphertext or
// its first 16 characters, the request id as sent, the guard code, or the account_name parameter
// name.
TEST(WebAPIAuth, HeldRequestEndsAtTheTimeLimitWithoutSecretsInTheText) {
  FakeAuthService fake;
  auto settings = settingsFor(fake);
  settings.http.overallTimeout = 300ms;
  auto auth = steam::NewWebAPIAuth(settings);
  const std::string password = "Pa55word-secret";
  auto key = auth.GetRSAPublicKey("gabe");
  ASSERT_TRUE(key);
  const std::string encrypted = auth.EncryptPassword(password, *key).value();
  const std::vector<std::uint8_t> requestId{0xfb, 0xef, 0xbe, 0x11, 0x22, 0x33};
  // The request id in the encoded form it takes on the wire, which is what could leak into an
  // error text.
  const std::string requestIdText = vapormesh::cryptoutil::encodeBase64(requestId);

  std::vector<std::string> texts;
  for (const char* method : {FakeAuthService::kGetKey, FakeAuthService::kBegin, FakeAuthService::kUpdate,
                             FakeAuthService::kPoll}) {
    fake.clearFailures();
    // Clearing first leaves only this method held; the others answer normally.
    fake.setFailure(method, {200, "{}", "application/json", 5s});
    auto start = std::chrono::steady_clock::now();
    std::string text;
    if (method == std::string(FakeAuthService::kGetKey)) {
      text = auth.GetRSAPublicKey("gabe").error().text();
    } else if (method == std::string(FakeAuthService::kBegin)) {
      text = auth.BeginAuthSession("gabe", encrypted, key->timestamp).error().text();
    } else if (method == std::string(FakeAuthService::kUpdate)) {
      text = auth.UpdateAuthSession("cid", "sid", "CODE7", steam::k_EAuthSessionGuardType_EmailCode)
                 .error()
                 .text();
    } else {
      text = auth.PollAuthSession("cid", requestId).error().text();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    texts.push_back(text);
  }
  // rfind at position 0 is a prefix test: the key fetch's timeout text begins with the method and
  // the URL without its query string.
  EXPECT_EQ(
      texts[0].rfind("GET " + fake.baseUrl() + "/IAuthenticationService/GetPasswordRSAPublicKey/v1: ", 0), 0u)
      << texts[0];
  for (const auto& text : texts) {
    for (const std::string& secret : {password, encrypted, encrypted.substr(0, 16), requestIdText,
                                      std::string("CODE7"), std::string("account_name")}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

// For each method, a stop requested 200 ms into a 10-second hold must end the call as a failure
// within three seconds; a second call with the same already-stopped token must fail without
// sending anything.
TEST(WebAPIAuth, AStopRequestAbandonsTheExchange) {
  FakeAuthService fake;
  auto auth = steam::NewWebAPIAuth(settingsFor(fake));
  auto key = auth.GetRSAPublicKey("gabe");
  ASSERT_TRUE(key);
  const std::string encrypted = auth.EncryptPassword("hunter2", *key).value();
  const std::vector<std::uint8_t> requestId{1, 2, 3};
  struct Case {
    const char* method;
    std::function<bool(std::stop_token)> call;  // true when the operation succeeded
  };
  const std::vector<Case> cases = {
      {FakeAuthService::kGetKey, [&](std::stop_token s) { return bool(auth.GetRSAPublicKey("gabe", s)); }},
      {FakeAuthService::kBegin,
       [&](std::stop_token s) { return bool(auth.BeginAuthSession("gabe", encrypted, key->timestamp, s)); }},
      {FakeAuthService::kUpdate,
       [&](std::stop_token s) {
         return bool(auth.UpdateAuthSession("cid", "sid", "C", steam::k_EAuthSessionGuardType_EmailCode, s));
       }},
      {FakeAuthService::kPoll,
       [&](std::stop_token s) { return bool(auth.PollAuthSession("cid", requestId, s)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    fake.clearFailures();
    fake.setFailure(c.method, {200, "{}", "application/json", 10s});
    // Stopped while held: it ends long before the hold or the 15-second limit would end it.
    std::stop_source source;
    // The sleep gives the request time to reach the fake and be held before the stop arrives.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(200ms);
      source.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.call(source.get_token()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // Joining before the second call ensures the stop has certainly been requested and the thread
    // no longer touches the source.
    stopper.join();
    // Stopped before it starts: nothing reaches the service.
    const auto before = fake.server().requestCount();
    EXPECT_FALSE(c.call(source.get_token()));
    EXPECT_EQ(fake.server().requestCount(), before);
  }
}

// With no CA file the client falls back to the system store, the handshake fails, and the fake
// records no request.
TEST(WebAPIAuth, RefusesAServerItDoesNotTrust) {
  FakeAuthService fake;
  auto settings = settingsFor(fake);
  settings.http.caFile.clear();  // the system store does not know the test CA
  auto key = steam::NewWebAPIAuth(settings).GetRSAPublicKey("gabe");
  EXPECT_FALSE(key);
  EXPECT_TRUE(fake.server().requests().empty());
}

// Standard Base64 with '=' padding: each case must round-trip in both directions, empty included.
// The decoder skips CRLF line breaks between groups but rejects short or missing padding, data
// after padding, padding alone, characters outside the alphabet, concatenated padded groups and
// the URL-safe '-' and '_'.
TEST(Base64, StandardWithPaddingAndStrictDecoding) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      {{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{0xfb, 0xff}, "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(vapormesh::cryptoutil::encodeBase64(c.bytes), c.text);
    auto decoded = vapormesh::cryptoutil::decodeBase64(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
  EXPECT_EQ(vapormesh::cryptoutil::decodeBase64("Zm9v\r\nZg==").value(),
            (std::vector<std::uint8_t>{'f', 'o', 'o', 'f'}));
  for (const char* bad : {"Zg=", "Zg", "Zg=a", "Z===", "====", "Zm9v!A==", "Zg==Zg==", "-_8="}) {
    EXPECT_FALSE(vapormesh::cryptoutil::decodeBase64(bad)) << bad;
  }
}

}  // namespace
