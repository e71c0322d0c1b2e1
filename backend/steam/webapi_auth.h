#pragma once

// Client of the Steam Web API's authentication service: the account's password RSA key, the
// encrypted password, beginning an authentication session, a Steam Guard code for it, and polling
// it for tokens. It keeps no sign-in state; the sign-in worker holds the pending session.

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "utils/http.h"
#include "base/result.h"

namespace steam {

// Steam's EAuthSessionGuardType; the code type of UpdateAuthSession uses the same numbers.
enum EAuthSessionGuardType : int {
  k_EAuthSessionGuardType_Unknown = 0,
  k_EAuthSessionGuardType_None = 1,
  k_EAuthSessionGuardType_EmailCode = 2,
  k_EAuthSessionGuardType_DeviceCode = 3,
  k_EAuthSessionGuardType_DeviceConfirmation = 4,
  k_EAuthSessionGuardType_EmailConfirmation = 5,
  k_EAuthSessionGuardType_MachineToken = 6,
  k_EAuthSessionGuardType_LegacyMachineAuth = 7,
};

struct RSAKeyResponse {
  std::string publickeyMod;  // modulus, hexadecimal
  std::string publickeyExp;  // public exponent, hexadecimal
  std::string timestamp;     // handed back unchanged as "encryption_timestamp"
};

struct AllowedConfirmation {
  std::int64_t confirmationType = 0;  // an EAuthSessionGuardType value
};

struct BeginAuthResponse {
  std::string clientId;
  std::vector<std::uint8_t> requestId;  // decoded from Base64
  std::vector<AllowedConfirmation> allowedConfirmations;
  std::string steamId;
};

struct QRAuthResponse {
  std::string clientId;
  std::string challengeUrl;  // what the QR code shows; the Steam app opens it to approve
  std::vector<std::uint8_t> requestId;
  std::vector<AllowedConfirmation> allowedConfirmations;
};

// Holds tokens: never log or format it.
struct PollAuthResponse {
  std::string newClientId;
  std::string newChallenge;
  std::string newChallengeUrl;  // a QR session's challenge was replaced: draw this one
  std::string refreshToken;
  std::string accessToken;
  std::string accountName;
};

// A base::Error of the one list of kinds (kConnectionLost: no answer at all; a refusal's kind from
// Steam's verdict) and, when Steam answered with a result other than OK in "x-eresult", that
// result's name ("InvalidPassword"); empty otherwise.
class WebAPIError : public base::Error {
 public:
  WebAPIError() = default;
  WebAPIError(base::Error error, std::string result = {})  // NOLINT
      : base::Error(std::move(error)), result_(std::move(result)) {}

  const std::string& result() const { return result_; }
  bool refusedBySteam() const { return !result_.empty(); }

 private:
  std::string result_;
};

template <class T>
using WebAPIResult = base::Expected<T, WebAPIError>;

utils::HttpSettings defaultWebAPIHttpSettings();

struct WebAPIAuthSettings {
  std::string baseUrl = "https://api.steampowered.com";
  // Scheme and host of the Steam Community site, sent as Origin and (with "/") Referer.
  std::string communityOrigin = "https://steamcommunity.com";
  // 15 seconds for each whole exchange.
  utils::HttpSettings http = defaultWebAPIHttpSettings();
};

// The Web API's answers as the sign-in reads them: what a hostile or broken server sends ends in an
// error, never in a crash. The sign-in calls these; the fuzzer calls them directly.
base::Result<RSAKeyResponse> DecodeRSAKeyAnswer(const std::string& body);
base::Result<BeginAuthResponse> DecodeBeginAuthAnswer(const std::string& body);
base::Result<QRAuthResponse> DecodeQRAuthAnswer(const std::string& body);
base::Result<PollAuthResponse> DecodePollAuthAnswer(const std::string& body);

class WebAPIAuth {
 public:
  explicit WebAPIAuth(WebAPIAuthSettings settings = {});

  // A stop request on `stop` abandons an operation's exchange (a superseded sign-in). Every answer
  // whose "x-eresult" names a result other than OK fails as `refused`, whatever its status.
  WebAPIResult<RSAKeyResponse> GetRSAPublicKey(std::string_view accountName, std::stop_token stop = {}) const;
  // RSA with PKCS #1 v1.5 padding over the password's bytes, in standard Base64. No request is made.
  base::Result<std::string> EncryptPassword(std::string_view password, const RSAKeyResponse& key) const;
  WebAPIResult<BeginAuthResponse> BeginAuthSession(std::string_view accountName,
                                                   std::string_view encryptedPassword,
                                                   std::string_view encryptionTimestamp,
                                                   std::stop_token stop = {}) const;
  // A session that the Steam app approves by scanning a QR code of the answer's challenge URL.
  WebAPIResult<QRAuthResponse> BeginAuthSessionViaQR(std::stop_token stop = {}) const;
  WebAPIResult<void> UpdateAuthSession(std::string_view clientId, std::string_view steamId,
                                       std::string_view code, EAuthSessionGuardType codeType,
                                       std::stop_token stop = {}) const;
  // An answer without an access token (the user has not confirmed yet) is an error.
  WebAPIResult<PollAuthResponse> PollAuthSession(std::string_view clientId,
                                                 std::span<const std::uint8_t> requestId,
                                                 std::stop_token stop = {}) const;
  // The answer as it is, also while it has no tokens yet (a new challenge URL may come with it).
  WebAPIResult<PollAuthResponse> PollAuthSessionStatus(std::string_view clientId,
                                                       std::span<const std::uint8_t> requestId,
                                                       std::stop_token stop = {}) const;

 private:
  std::string url(std::string_view method) const;
  // The answer, or the failure of its transport (`unreachable`) or of its "x-eresult" (`refused`).
  WebAPIResult<utils::HttpResponse> exchange(base::Result<utils::HttpResponse> answer,
                                             const std::stop_token& stop) const;

  WebAPIAuthSettings settings_;
  utils::HttpClient client_;
};

WebAPIAuth NewWebAPIAuth(WebAPIAuthSettings settings = {});

}  // namespace steam
