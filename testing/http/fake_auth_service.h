#pragma once

// A fake of the Steam Web API's authentication service on the loopback HTTPS server, with a fresh
// RSA key per instance. It checks what a client sends (method, headers, sorted and correctly
// encoded form fields, fixed values, the PKCS #1 v1.5 password) and records every deviation in
// problems(); it answers from a script, and can be told to fail a method. Like Steam it names its
// verdict in "x-eresult": 5 (InvalidPassword) for a wrong password, or what a failure says. A QR
// session waits until the test scans it (scanQR) and renews its challenge when told to.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/http/fake_https_server.h"

namespace kvtest {

class FakeAuthService {
 public:
  // The method names below "/IAuthenticationService/" (without "/v1").
  static constexpr char kGetKey[] = "GetPasswordRSAPublicKey";
  static constexpr char kBegin[] = "BeginAuthSessionViaCredentials";
  static constexpr char kUpdate[] = "UpdateAuthSessionWithSteamGuardCode";
  static constexpr char kPoll[] = "PollAuthSessionStatus";
  static constexpr char kBeginQR[] = "BeginAuthSessionViaQR";
  static constexpr char kChallengeBase[] = "https://s.team/q/1/";

  struct Script {
    std::string accountName = "gabe";
    std::string password = "hunter2";
    std::string communityOrigin = "https://community.test";
    std::string timestamp = "424242000000";
    std::string clientId = "5012345678901234567";
    std::string requestIdBase64 = "AQID+/8=";
    std::vector<int> confirmations = {3};
    std::string steamId = "76561197960287930";
    int pendingPolls = 0;  // polls answered without tokens before the one that has them
    // Polls stay without tokens until a Steam Guard code has been sent (a code-only sign-in).
    bool tokensOnlyAfterCode = false;
    std::string refreshToken = "fake.refresh.token";
    std::string accessToken = "fake.access.token";
    // The QR road: its session's first client id (later ones count up from it) and request id.
    std::string qrClientId = "7012345678901234567";
    std::string qrRequestIdBase64 = "CQgHBgU=";
  };

  // Replaces a method's answer: a status and body, after holding the request for `hold`.
  struct Failure {
    int status = 500;
    std::string body;
    std::string contentType = "application/json";
    std::chrono::milliseconds hold{0};
    int eresult = 0;  // sent as "x-eresult" when not 0
  };

  struct CodeSent {
    std::string code;
    std::string codeType;
  };

  FakeAuthService();
  explicit FakeAuthService(Script script);
  ~FakeAuthService() { server_.Stop(); }  // no handler may run once the members below are gone

  // The Web API base address for the client's settings.
  std::string baseUrl() const { return server_.url(); }
  FakeHttpsServer& server() { return server_; }

  void setScript(Script script);
  void setFailure(const std::string& method, Failure failure);
  void clearFailures();

  std::vector<std::string> problems() const;
  std::vector<CodeSent> codesSent() const;
  int pollCount() const;
  // The passwords decrypted from BeginAuth requests, in order.
  std::vector<std::string> passwordsSeen() const;

  // The QR road. Scanning approves the session: its next poll has the tokens. A renewal makes the
  // next poll answer with a new client id and challenge URL instead.
  void scanQR();
  void renewQRChallenge();
  std::string qrChallengeUrl() const;  // empty until a QR session was begun
  int qrSessionsBegun() const;

  // The service's public key as hexadecimal modulus and exponent.
  std::string modulusHex() const { return modulusHex_; }

 private:
  struct Key;
  void handle(const std::string& method, const httplib::Request& req, httplib::Response& res);
  void problem(std::string text);
  std::vector<std::pair<std::string, std::string>> parseForm(const std::string& method,
                                                             const std::string& body);
  void checkFields(const std::string& method, const std::vector<std::pair<std::string, std::string>>& fields,
                   const std::vector<std::string>& keys);
  std::string decryptPassword(const std::string& base64);

  FakeHttpsServer server_;
  std::shared_ptr<Key> key_;
  std::string modulusHex_;
  mutable std::mutex mutex_;
  Script script_;
  std::map<std::string, Failure> failures_;
  std::vector<std::string> problems_;
  std::vector<CodeSent> codes_;
  std::size_t codesAtScript_ = 0;  // codes_ when the script was set
  std::vector<std::string> passwords_;
  int polls_ = 0;
  // The QR session, while it is the one being polled (a password sign-in replaces it).
  bool qrActive_ = false;
  bool qrScanned_ = false;
  int qrRenewals_ = 0;  // renewals the next polls hand out
  int qrBegun_ = 0;
  std::string qrClient_;
};

}  // namespace kvtest
