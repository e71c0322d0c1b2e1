// The CM sign-in chain against the fake CM, which plays the authentication service with its own
// RSA key and checks the password it decrypts.
#include <gtest/gtest.h>
#include <google/protobuf/unknown_field_set.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "steammessages_auth.steamclient.pb.h"
#include "steammessages_clientserver_login.pb.h"
#include "testing/cm/fake_cm.h"
#include "testing/frames/frames.h"
#include "testing/tls/test_pki.h"
#include "vapormesh/auth.h"
#include "vapormesh/cryptoutil/base64.h"

namespace vapormesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace steamlang;

// Converts an EMsg to the raw uint32 that the fake's handlers and its received records are keyed
// by.
constexpr std::uint32_t raw(EMsg type) { return static_cast<std::uint32_t>(type); }
// The chain must carry this only in encrypted form; one test scans every raw frame for it.
constexpr const char* kPassword = "correct horse & battery";

// The service's password key: a fresh 1024-bit pair per process.
struct PasswordKey {
  std::shared_ptr<EVP_PKEY> key;
  // Upper-case hex from BN_bn2hex, handed out unchanged as publickey_mod.
  std::string modulusHex;

  // The modulus comes out as a BIGNUM that this code owns, and it is freed after its hex is
  // copied.
  PasswordKey() {
    key.reset(EVP_RSA_gen(1024), EVP_PKEY_free);
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    char* hex = BN_bn2hex(n);
    modulusHex = hex;
    OPENSSL_free(hex);
    BN_free(n);
  }
  // Reverses encryptPasword: base64-decode, then RSA PKCS#1 v1.5 decrypt. Failures return marker
  // strings instead of aborting, so an EXPECT_EQ shows what went wrong.
  std::string decrypt(const std::string& base64) const {
    auto cipher = cryptoutil::decodeBase64(base64);
    if (!cipher) return "(not base64)";
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    std::size_t length = 0;
    // The first EVP_PKEY_decrypt call, with null output, only reports a buffer size. The second
    // call fills the buffer and sets length to the real plaintext size, hence the resize.
    if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &length, cipher->data(), cipher->size()) != 1)
      return "(does not decrypt)";
    std::string out(length, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &length, cipher->data(),
                         cipher->size()) != 1)
      return "(does not decrypt)";
    out.resize(length);
    return out;
  }
};

// A function-local static, so the key is made once on first use and shared by every test in the
// process.
const PasswordKey& passwordKey() {
  static const PasswordKey key;
  return key;
}

// One call of the service as the fake saw it.
struct Call {
  std::string method;
  // Kept whole so that a test can later parse the request body with the matching type.
  protocol::Packet packet;
};

// Sets what the fake service answers: the modulus to hand out (a bad one makes encryption fail),
// the confirmation types as raw ints so unknown numbers can be sent, and whether the poll returns
// a refresh token.
struct ServiceScript {
  std::string modulusHex = passwordKey().modulusHex;
  std::vector<int> confirmations;
  bool pollHasRefreshToken = true;
};

struct Fixture {
  kvtest::FakeCm cm;
  std::unique_ptr<Client> client;
  std::shared_ptr<Auth> auth;
  std::mutex mutex;
  std::vector<Call> calls;

  // The script is captured by value, so the handler stays valid after the constructor returns.
  explicit Fixture(ServiceScript script = {}) {
    cm.on(raw(EMsg_ServiceMethodCallFromClientNonAuthed), [this, script](const kvtest::CmMessage& m,
                                                                          kvtest::CmPeer& peer) {
      auto packet = protocol::NewPacket(m.data);
      if (!packet) return;
      // Only the header's target job name is used here; the body type named in the call does not
      // affect it.
      auto method = packet->ReadProtoMsg<CAuthentication_GetPasswordRSAPublicKey_Request>().Header.Proto.target_job_name();
      {
        std::lock_guard lock(mutex);
        // Recorded under mutex, the same lock that methods() and call() take when the test reads
        // the calls.
        calls.push_back({method, *packet});
      }
      auto reply = [&](const google::protobuf::Message& body) {
        // The reply targets the request's source job id, which is how the client matches it to the
        // SendJob callback.
        peer.send(kvtest::ProtoReply(EMsg_ServiceMethodResponse, body, packet->SourceJobId()));
      };
      if (method == "Authentication.GetPasswordRSAPublicKey#1") {
        CAuthentication_GetPasswordRSAPublicKey_Response key;
        key.set_publickey_mod(script.modulusHex);
        key.set_publickey_exp("010001");
        key.set_timestamp(424242);
        reply(key);
      } else if (method == "Authentication.BeginAuthSessionViaCredentials#1") {
        CAuthentication_BeginAuthSessionViaCredentials_Response session;
        // These ids come back in the update and poll requests that the tests check: client id 11,
        // request id "req-1" and this Steam ID.
        session.set_client_id(11);
        session.set_request_id("req-1");
        session.set_steamid(76561197960278073ULL);
        for (int type : script.confirmations) {
          // Unknown numbers are written raw, as a newer server would send them.
          auto* allowed = session.add_allowed_confirmations();
          if (EAuthSessionGuardType_IsValid(type)) {
            allowed->set_confirmation_type(static_cast<EAuthSessionGuardType>(type));
          } else {
            allowed->mutable_unknown_fields()->AddVarint(1, static_cast<std::uint64_t>(type));
          }
        }
        reply(session);
      } else if (method == "Authentication.UpdateAuthSessionWithSteamGuardCode#1") {
        reply(CAuthentication_UpdateAuthSessionWithSteamGuardCode_Response());
      } else if (method == "Authentication.PollAuthSessionStatus#1") {
        CAuthentication_PollAuthSessionStatus_Response status;
        if (script.pollHasRefreshToken) status.set_refresh_token("refresh-1");
        // Every poll reply carries guard data, so a successful chain ends with GuardData
        // "guard-1".
        status.set_new_guard_data("guard-1");
        reply(status);
      }
    });
    // Every logon is answered with eresult 1, which the chain tests wait for as a LoggedOnEvent.
    cm.on(raw(EMsg_ClientLogon), [](const kvtest::CmMessage&, kvtest::CmPeer& peer) {
      CMsgClientLogonResponse response;
      response.set_eresult(1);
      peer.send(kvtest::ProtoFrame(EMsg_ClientLogOnResponse, response));
    });
    ClientSettings settings;
    settings.cmUrl = cm.url();
    settings.extraCaFile = kvtest::testPki().caCertFile;
    // Every environment lookup reports the variable as unset.
    settings.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    client = std::make_unique<Client>(settings);
    auth = std::make_shared<Auth>(*client);
    client->RegisterPacketHandler(auth);
    EXPECT_TRUE(client->ConnectWebSocket());
  }

  std::vector<std::string> methods() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.method);
    return out;
  }
  // Returns a copy of the first recorded call of that method, or nullopt if none came.
  std::optional<protocol::Packet> call(const std::string& method) {
    std::lock_guard lock(mutex);
    for (auto& c : calls)
      if (c.method == method) return c.packet;
    return std::nullopt;
  }
  // Every event until one of type T (included) or the limit.
  template <class T>
  std::vector<Event> eventsUntil(std::chrono::milliseconds limit = 10s) {
    // Pops with the remaining time as the timeout, so the loop ends at the deadline even when no
    // event arrives. If T never comes, every popped event is still returned, so callers check the
    // result with has<T>.
    std::vector<Event> out;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto event = client->Events().PopFor(deadline - Clock::now());
      if (!event) continue;
      out.push_back(*event);
      if (event->type() == typeid(T)) break;
    }
    return out;
  }
  // Polls the recorded calls every 5 ms until at least n have arrived or the limit passes.
  bool waitForCalls(std::size_t n, std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (methods().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

template <class T>
bool has(const std::vector<Event>& events) {
  for (const auto& e : events)
    if (e.type() == typeid(T)) return true;
  return false;
}

LogOnDetails credentials() { return LogOnDetails{.Username = "alice", .Password = kPassword}; }

// Both refusals return synchronously. The 100 ms wait gives any stray frame time to reach the fake
// before the test checks that none did.
TEST(AuthSession, RefusesMissingCredentialsWithoutSending) {
  Fixture f;
  EXPECT_EQ(f.auth->LogOnCredentials(LogOnDetails{.Password = "x"}).error().text(), "Username must be set!");
  EXPECT_EQ(f.auth->LogOnCredentials(LogOnDetails{.Username = "alice"}).error().text(),
            "Password or LoginKey must be set!");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(f.cm.received().empty());
}

TEST(AuthSession, ChainFromHelloToLogOnWithTheRefreshToken) {
  Fixture f({.confirmations = {k_EAuthSessionGuardType_None}});
  ASSERT_TRUE(f.auth->LogOnCredentials(credentials()));
  auto events = f.eventsUntil<LoggedOnEvent>();
  ASSERT_TRUE(has<LoggedOnEvent>(events));

  auto received = f.cm.received();
  // At least five frames: the hello, three service calls and the logon.
  ASSERT_GE(received.size(), 5u);
  EXPECT_EQ(received[0].rawType, raw(EMsg_ClientHello));
  EXPECT_EQ(kvtest::ProtoBodyOf<CMsgClientHello>(received[0].data).protocol_version(), 65580u);
  // No code update appears, because the only confirmation offered is None.
  EXPECT_EQ(f.methods(), (std::vector<std::string>{"Authentication.GetPasswordRSAPublicKey#1",
                                                   "Authentication.BeginAuthSessionViaCredentials#1",
                                                   "Authentication.PollAuthSessionStatus#1"}));
  EXPECT_EQ(f.call("Authentication.GetPasswordRSAPublicKey#1")
                ->ReadProtoMsg<CAuthentication_GetPasswordRSAPublicKey_Request>()
                .Body.account_name(),
            "alice");

  auto begin = f.call("Authentication.BeginAuthSessionViaCredentials#1")
                   ->ReadProtoMsg<CAuthentication_BeginAuthSessionViaCredentials_Request>()
                   .Body;
  EXPECT_EQ(begin.account_name(), "alice");
  // The fake's private key recovers exactly the clear password, so the client encrypted with the
  // modulus and exponent it was given.
  EXPECT_EQ(passwordKey().decrypt(begin.encrypted_password()), kPassword);
  EXPECT_EQ(begin.encryption_timestamp(), 424242u);
  EXPECT_TRUE(begin.has_persistence());  // present although it equals the default
  EXPECT_EQ(begin.persistence(), k_ESessionPersistence_Persistent);
  EXPECT_EQ(begin.website_id(), "Client");
  EXPECT_EQ(begin.device_details().device_friendly_name(), "HKIRASD-XPCKY");
  EXPECT_EQ(begin.device_details().platform_type(), k_EAuthTokenPlatformType_SteamClient);
  EXPECT_EQ(begin.device_details().os_type(), 16);
  EXPECT_FALSE(begin.has_remember_login());

  auto poll = f.call("Authentication.PollAuthSessionStatus#1")
                  ->ReadProtoMsg<CAuthentication_PollAuthSessionStatus_Request>()
                  .Body;
  EXPECT_EQ(poll.client_id(), 11u);
  EXPECT_EQ(poll.request_id(), "req-1");

  // The poll's tokens reach the logon; no access token came, so none is kept.
  kvtest::CmMessage logon;
  for (auto& m : f.cm.received())
    if (m.rawType == raw(EMsg_ClientLogon)) logon = m;
  EXPECT_EQ(kvtest::ProtoBodyOf<CMsgClientLogon>(logon.data).access_token(), "refresh-1");
  EXPECT_FALSE(kvtest::ProtoBodyOf<CMsgClientLogon>(logon.data).has_password());
  auto details = f.auth->details();
  EXPECT_EQ(details.RefreshToken, "refresh-1");
  EXPECT_EQ(details.AccessToken, "");
  EXPECT_EQ(details.GuardData, "guard-1");
}

// Answers every GetCode with the same code, records each type it is asked for, and submits from
// its own thread. Assigning a new jthread to worker_ joins the previous one, and destruction joins
// the last.
class SubmittingAuthenticator : public Authenticator {
 public:
  explicit SubmittingAuthenticator(std::string code) : code_(std::move(code)) {}
  Result<void> GetCode(EAuthSessionGuardType codeType, Submit submit) override {
    {
      std::lock_guard lock(mutex);
      asked.push_back(codeType);
    }
    // Off the receive task, as a user's answer would come.
    worker_ = std::jthread([submit, codeType, code = code_] { (void)submit(code, codeType); });
    return {};
  }
  std::mutex mutex;
  std::vector<EAuthSessionGuardType> asked;

 private:
  std::string code_;
  std::jthread worker_;
};

// Each row runs the whole chain on a new fixture. The rows expect EmailCode as code type 2 and
// DeviceCode as code type 3 in the update request. The expected call count is 2, plus 1 if a code
// is sent, plus 1 if a poll follows; an email code from the authenticator gives 4.
TEST(AuthSession, ConfirmationTable) {
  struct Case {
    const char* name;
    std::vector<int> confirmations;
    enum { none, authenticator, console } codeBy;
    std::string input;  // for the console prompt
    // Expected: the code request (empty: none) and whether a poll follows.
    std::string code;
    int codeType;
    bool polls;
  };
  // In the console row the first entry, EmailCode, decides the type, and only the first word of
  // the first line is kept. In the unknown row, 99 and DeviceConfirmation are skipped until None
  // is reached. With DeviceConfirmation alone nothing matches, so the chain ends after two calls.
  const Case cases[] = {
      {"none", {k_EAuthSessionGuardType_None}, Case::none, "", "", 0, true},
      {"email code, authenticator", {k_EAuthSessionGuardType_EmailCode}, Case::authenticator, "", "AB12C", 2, true},
      {"device code, authenticator", {k_EAuthSessionGuardType_DeviceCode}, Case::authenticator, "", "AB12C", 3, true},
      {"email and device code, console",
       {k_EAuthSessionGuardType_EmailCode, k_EAuthSessionGuardType_DeviceCode},
       Case::console, "  98765 trailing words\nnext line\n", "98765", 2, true},
      {"unknown types skipped", {99, k_EAuthSessionGuardType_DeviceConfirmation, k_EAuthSessionGuardType_None},
       Case::none, "", "", 0, true},
      {"device confirmation alone", {k_EAuthSessionGuardType_DeviceConfirmation}, Case::none, "", "", 0, false},
  };
  for (const auto& c : cases) {
    // The streams are declared before the fixture, so they are destroyed after it and its Auth.
    std::istringstream input(c.input);
    std::ostringstream output;
    Fixture f({.confirmations = c.confirmations});
    // Created for every row but installed only in authenticator rows, and its asked count is
    // checked only there.
    auto authenticator = std::make_shared<SubmittingAuthenticator>("AB12C");
    if (c.codeBy == Case::authenticator) f.auth->SetAuthenticator(authenticator);
    // Without an authenticator the prompt reads from these streams, never from the process's own.
    f.auth->SetCodePrompt({&input, &output});
    ASSERT_TRUE(f.auth->LogOnCredentials(credentials())) << c.name;

    if (c.polls) {
      auto events = f.eventsUntil<LoggedOnEvent>();
      EXPECT_TRUE(has<LoggedOnEvent>(events)) << c.name;
    } else {
      // Without a poll there is no LoggedOnEvent to wait for. The two calls are the key request
      // and BeginAuthSession.
      ASSERT_TRUE(f.waitForCalls(2)) << c.name;
      std::this_thread::sleep_for(300ms);  // nothing more may come
    }
    auto methods = f.methods();
    auto update = f.call("Authentication.UpdateAuthSessionWithSteamGuardCode#1");
    if (c.code.empty()) {
      EXPECT_FALSE(update) << c.name;
    } else {
      ASSERT_TRUE(update) << c.name;
      auto request = update->ReadProtoMsg<CAuthentication_UpdateAuthSessionWithSteamGuardCode_Request>().Body;
      EXPECT_EQ(request.code(), c.code) << c.name;
      EXPECT_EQ(static_cast<int>(request.code_type()), c.codeType) << c.name;
      EXPECT_EQ(request.client_id(), 11u) << c.name;
      EXPECT_EQ(request.steamid(), 76561197960278073ULL) << c.name;
    }
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "Authentication.PollAuthSessionStatus#1"),
              c.polls ? 1 : 0)
        << c.name;
    EXPECT_EQ(methods.size(), 2u + (c.code.empty() ? 0 : 1) + (c.polls ? 1 : 0)) << c.name;
    if (c.codeBy == Case::console) {
      // The prompt wrote to the given stream, not to std::cout.
      EXPECT_EQ(output.str(), "Enter Code:\n") << c.name;
    }
    if (c.codeBy == Case::authenticator) {
      std::lock_guard lock(authenticator->mutex);
      EXPECT_EQ(authenticator->asked.size(), 1u) << c.name;
    }
    // Disconnects before the next row builds its own fixture.
    f.client->Disconnect();
  }
}

// The missing refresh token makes handlePollResponse fail. The client reports that text as the
// last event, a FatalErrorEvent.
TEST(AuthSession, PollWithoutRefreshTokenEndsTheConnection) {
  Fixture f({.confirmations = {k_EAuthSessionGuardType_None}, .pollHasRefreshToken = false});
  ASSERT_TRUE(f.auth->LogOnCredentials(credentials()));
  auto events = f.eventsUntil<FatalErrorEvent>();
  ASSERT_TRUE(has<FatalErrorEvent>(events));
  EXPECT_EQ(events.back().As<FatalErrorEvent>()->text, "AuthSession PollError");
}

TEST(AuthSession, UnusableKeySendsAnEmptyPasswordAndNeverTheClearOne) {
  // "not hex" makes encryption fail. With no confirmations the chain stops after BeginAuthSession,
  // which makes two calls.
  Fixture f({.modulusHex = "not hex", .confirmations = {}});
  ASSERT_TRUE(f.auth->LogOnCredentials(credentials()));
  ASSERT_TRUE(f.waitForCalls(2));
  auto begin = f.call("Authentication.BeginAuthSessionViaCredentials#1")
                   ->ReadProtoMsg<CAuthentication_BeginAuthSessionViaCredentials_Request>()
                   .Body;
  EXPECT_TRUE(begin.has_encrypted_password());
  EXPECT_EQ(begin.encrypted_password(), "");
  // The clear password must appear in no raw frame at all.
  for (const auto& m : f.cm.received())
    EXPECT_EQ(std::string(m.data.begin(), m.data.end()).find(kPassword), std::string::npos);
}

// 0x100000001 is 4294967297, above the int32 maximum of 2147483647, so it is refused. 0x010001
// (65537) fits and round-trips through the fake's key.
TEST(AuthSession, ExponentMustFitIn32Bits) {
  CAuthentication_GetPasswordRSAPublicKey_Response key;
  key.set_publickey_mod(passwordKey().modulusHex);
  key.set_publickey_exp("100000001");
  EXPECT_FALSE(encryptPasword("pw", key));
  key.set_publickey_exp("010001");
  auto encrypted = encryptPasword("pw", key);
  ASSERT_TRUE(encrypted);
  EXPECT_EQ(passwordKey().decrypt(*encrypted), "pw");
}

}  // namespace
}  // namespace vapormesh
