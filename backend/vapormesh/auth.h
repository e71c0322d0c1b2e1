#pragma once

// Logging on to Steam over a connected Client and turning the CM's logon-related messages into
// events. Register it on the client it was built with; its handlers run on the receive task.

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "steammessages_auth.steamclient.pb.h"
#include "vapormesh/client.h"
#include "vapormesh/protocol/packet.h"
#include "vapormesh/protocol/steamlang/enums.h"
#include "vapormesh/result.h"
#include "vapormesh/steamid/steamid.h"

namespace vapormesh {

using SentryHash = std::vector<uint8_t>;

struct LogOnDetails {
  std::string Username{};
  std::string Password{};
  std::string AuthCode{};
  std::string TwoFactorCode{};
  SentryHash SentryFileHash{};
  std::string LoginKey{};
  bool ShouldRememberPassword = false;
  std::string AccessToken{};
  std::string RefreshToken{};
  std::string GuardData{};
  bool Anonymous = false;
};

struct LoggedOnEvent {
  steamlang::EResult Result = steamlang::EResult_Invalid;
  steamlang::EResult ExtendedResult = steamlang::EResult_Invalid;
  int32_t OutOfGameSecsPerHeartbeat = 0;
  int32_t InGameSecsPerHeartbeat = 0;
  uint32_t PublicIp = 0;
  uint32_t ServerTime = 0;
  steamlang::EAccountFlags AccountFlags{};
  steamid::SteamId ClientSteamId;
  std::string EmailDomain;
  uint32_t CellId = 0;
  uint32_t CellIdPingThreshold = 0;
  std::vector<uint8_t> Steam2Ticket;
  bool UsePics = false;
  std::string WebApiUserNonce;
  std::string IpCountryCode;
  std::string VanityUrl;
  int32_t NumLoginFailuresToMigrate = 0;
  int32_t NumDisconnectsToMigrate = 0;
};

struct LogOnFailedEvent {
  steamlang::EResult Result = steamlang::EResult_Invalid;
};

struct LoggedOffEvent {
  steamlang::EResult Result = steamlang::EResult_Invalid;
  int32_t MinReconnect = 0;
};

struct AccountInfoEvent {
  std::string PersonaName;
  std::string Country;
  int32_t CountAuthedComputers = 0;
  steamlang::EAccountFlags AccountFlags{};
  uint64_t FacebookId = 0;
  std::string FacebookName;
};

// Carries a secret: never format or log it.
struct LoginKeyEvent {
  uint32_t UniqueId = 0;
  std::string LoginKey;
};

struct MachineAuthUpdateEvent {
  std::vector<uint8_t> Hash;
};

// The fixed machine identifier sent with every non-anonymous logon (binary KeyValues, 155 bytes).
std::vector<uint8_t> MachineIdRecord();

// Gets a Steam Guard code for the CM sign-in (LogOnCredentials). GetCode runs on the receive task
// and must not wait for the user there: it keeps `submit` and calls it, from any thread, once the
// user has given the code. Its error ends the connection.
class Authenticator {
 public:
  using Submit = std::function<Result<void>(const std::string& code, EAuthSessionGuardType codeType)>;
  virtual ~Authenticator() = default;
  virtual Result<void> GetCode(EAuthSessionGuardType codeType, Submit submit) = 0;
};

// Where the console prompt of the CM sign-in writes "Enter Code:" and reads the code's line from,
// when no Authenticator is set. Both streams must outlive the Auth, or the input must deliver a line.
struct CodePrompt {
  std::istream* input = nullptr;   // standard input when null
  std::ostream* output = nullptr;  // standard output when null
};

class Auth : public PacketHandler {
 public:
  // `client` must outlive this handler.
  explicit Auth(Client& client) : client_(client) {}
  ~Auth() override;
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  // Signs in over the CM connection itself with a user name and password: the account's password
  // key, an authentication session, a Steam Guard code when the session asks for one, one poll,
  // then LogOn with the refresh token. Each step runs from the previous step's reply.
  Result<void> LogOnCredentials(const LogOnDetails& details);
  void SetAuthenticator(std::shared_ptr<Authenticator> authenticator);
  void SetCodePrompt(CodePrompt prompt);
  // A copy of Details, safe while a sign-in runs.
  LogOnDetails details() const;

  // The sign-in's steps (reply handlers run on the receive task).
  Result<void> getRSAKey(const std::string& accountName);
  Result<void> beginAuthSession(const protocol::Packet& reply);
  Result<void> handleAuthSession(const protocol::Packet& reply);
  Result<void> updateAuthSession(const std::string& code, EAuthSessionGuardType codeType);
  Result<void> handleAuthSessionUpdate(const protocol::Packet& reply);
  Result<void> pollAuthSession();
  Result<void> handlePollResponse(const protocol::Packet& reply);

  // Receives the web-API nonce of each successful logon (the web session keeps it).
  void SetWebNonceSink(std::function<void(const std::string&)> sink);

  Result<void> LogOn(const LogOnDetails& details);

  void HandlePacket(const protocol::Packet& packet) override;

  Result<LoggedOnEvent> HandleLogOnResponse(const protocol::Packet& packet);
  LoggedOffEvent HandleLoggedOff(const protocol::Packet& packet);
  AccountInfoEvent HandleAccountInfo(const protocol::Packet& packet);
  Result<LoginKeyEvent> HandleLoginKey(const protocol::Packet& packet);
  Result<MachineAuthUpdateEvent> HandleUpdateMachineAuth(const protocol::Packet& packet);

  Client& client() { return client_; }

  // Filled by the CM authentication session; written under its lock (read it through details()
  // while a sign-in runs).
  LogOnDetails Details;

 private:
  struct PromptState;
  void startCodePrompt(EAuthSessionGuardType codeType) EXCLUDES(sessionMutex_);

  Client& client_;
  base::Mutex sinkMutex_;
  std::function<void(const std::string&)> nonceSink_ GUARDED_BY(sinkMutex_);

  // Details, authSession_, the authenticator and the prompt streams.
  mutable base::Mutex sessionMutex_;
  CAuthentication_BeginAuthSessionViaCredentials_Response authSession_ GUARDED_BY(sessionMutex_);
  std::shared_ptr<Authenticator> authenticator_ GUARDED_BY(sessionMutex_);
  CodePrompt prompt_ GUARDED_BY(sessionMutex_);
  std::shared_ptr<PromptState> promptState_ GUARDED_BY(sessionMutex_);
  struct PromptTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<PromptTask> prompts_ GUARDED_BY(sessionMutex_);
};

// The password encrypted under the key of the reply (modulus and exponent as hexadecimal texts, the
// exponent a signed 32-bit value) with RSA PKCS #1 v1.5, in standard Base64. Errors never carry the
// password.
Result<std::string> encryptPasword(const std::string& password,
                                   const CAuthentication_GetPasswordRSAPublicKey_Response& key);

}  // namespace vapormesh
