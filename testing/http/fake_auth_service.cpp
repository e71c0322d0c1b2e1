/*
 * Serves five authentication methods over the fake HTTPS server, with every route funnelled into
 * handle(). handle() copies the script and any injected failure under mutex_, checks headers and
 * form fields against the script, and records each mismatch as a problem. It then answers with
 * JSON wrapped in "response" and an X-eresult header. Password sign-ins and QR sign-ins share the
 * poll route and the polls_ counter, and qrActive_ decides which of the two a poll serves. The RSA
 * key made at construction both publishes its modulus and decrypts the passwords that clients
 * submit.
 */
#include "testing/http/fake_auth_service.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace kvtest {

using nlohmann::json;

namespace {

// Maps one hex digit to 0–15 and anything else to -1, which makes decodeStrict reject the escape;
// for example 'B' gives 11 and 'b' gives -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case escapes are legal but not what our client writes
}

// A strict query-value decoder: only unreserved characters, "+" and %XX with upper-case hex.
bool decodeStrict(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
      // An escape is taken only when both following characters are upper-case hex digits: "%2B"
      // becomes 2*16+11 = 43, which is '+', and the index then skips the two digits.
      out += static_cast<char>(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
      i += 2;
    } else {
      // Any other byte fails the whole value, including a lone '%', a lower-case escape or a
      // reserved character left unencoded.
      return false;
    }
  }
  return true;
}

bool decodeBase64(const std::string& text, std::string& out) {
  // Only padded standard Base64 is accepted, so the length must be a multiple of four; each four
  // characters decode to at most three bytes, and one spare byte is allowed for.
  if (text.size() % 4 != 0) return false;
  out.assign(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes, so those bytes are cut off: "AQID+/8=" (8
  // characters) decodes to 6 bytes, and its one '=' leaves 5.
  size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - padding);
  return true;
}

}  // namespace

// Owns the generated RSA key; the destructor frees it, and EVP_PKEY_free does nothing with a null
// key if generation never succeeded.
struct FakeAuthService::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

FakeAuthService::FakeAuthService() : FakeAuthService(Script()) {}

FakeAuthService::FakeAuthService(Script script) : key_(std::make_shared<Key>()), script_(std::move(script)) {
  // Each instance gets a fresh 2048-bit key; construction throws if generation fails, so no route
  // is ever registered without a key.
  key_->pkey = EVP_RSA_gen(2048);
  if (key_->pkey == nullptr) throw std::runtime_error("fake auth service: RSA key generation failed");
  BIGNUM* n = nullptr;
  // The modulus is published as lower-case hex; BN_bn2hex writes upper case, hence the transform,
  // and both the BIGNUM and the hex string are freed here.
  EVP_PKEY_get_bn_param(key_->pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  char* hex = BN_bn2hex(n);
  modulusHex_ = hex;
  std::transform(modulusHex_.begin(), modulusHex_.end(), modulusHex_.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  OPENSSL_free(hex);
  BN_free(n);

  // Registers one handler per method at /IAuthenticationService/<method>/v1; the captured method
  // pointer refers to a static constant, so it outlives every request.
  auto route = [this](const std::string& verb, const char* method) {
    server_.Handle(
        verb, std::string("/IAuthenticationService/") + method + "/v1",
        [this, method](const httplib::Request& req, httplib::Response& res) { handle(method, req, res); });
  };
  route("GET", kGetKey);
  route("POST", kBegin);
  route("POST", kUpdate);
  route("POST", kPoll);
  route("POST", kBeginQR);
}

// Takes effect at the next QR poll that has no renewal queued.
void FakeAuthService::scanQR() {
  std::lock_guard lock(mutex_);
  qrScanned_ = true;
}

// Each call queues one renewal; polls hand renewals out one at a time, and a scan is honoured only
// after they are used up.
void FakeAuthService::renewQRChallenge() {
  std::lock_guard lock(mutex_);
  ++qrRenewals_;
}

std::string FakeAuthService::qrChallengeUrl() const {
  std::lock_guard lock(mutex_);
  return qrClient_.empty() ? std::string() : kChallengeBase + qrClient_;
}

int FakeAuthService::qrSessionsBegun() const {
  std::lock_guard lock(mutex_);
  return qrBegun_;
}

// Starts a new scripted sign-in: the poll count restarts, and codes sent so far no longer count
// toward tokensOnlyAfterCode.
void FakeAuthService::setScript(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
  polls_ = 0;
  codesAtScript_ = codes_.size();
}

void FakeAuthService::setFailure(const std::string& method, Failure failure) {
  std::lock_guard lock(mutex_);
  failures_[method] = std::move(failure);
}

void FakeAuthService::clearFailures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

std::vector<std::string> FakeAuthService::problems() const {
  std::lock_guard lock(mutex_);
  return problems_;
}

std::vector<FakeAuthService::CodeSent> FakeAuthService::codesSent() const {
  std::lock_guard lock(mutex_);
  return codes_;
}

int FakeAuthService::pollCount() const {
  std::lock_guard lock(mutex_);
  return polls_;
}

std::vector<std::string> FakeAuthService::passwordsSeen() const {
  std::lock_guard lock(mutex_);
  return passwords_;
}

// Locks mutex_, so no caller may already hold it.
void FakeAuthService::problem(std::string text) {
  std::lock_guard lock(mutex_);
  problems_.push_back(std::move(text));
}

std::vector<std::pair<std::string, std::string>> FakeAuthService::parseForm(const std::string& method,
                                                                            const std::string& body) {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t start = 0;
  // Splits on '&' and then on the first '='. An empty body yields no fields. An empty pair (from
  // "a=1&" or "&&") or a pair without '=' is recorded as a problem and skipped rather than thrown.
  while (start <= body.size() && !body.empty()) {
    // Without another '&', the pair runs to the end: find returns npos, which min clamps to the
    // body size.
    size_t end = std::min(body.find('&', start), body.size());
    std::string pair = body.substr(start, end - start);
    size_t eq = pair.find('=');
    std::string key, value;
    if (eq == std::string::npos || !decodeStrict(pair.substr(0, eq), key) ||
        !decodeStrict(pair.substr(eq + 1), value)) {
      problem(method + ": badly encoded pair '" + pair + "'");
    } else {
      fields.emplace_back(key, value);
    }
    // After the last pair, start becomes size()+1, which ends the loop.
    start = end + 1;
  }
  return fields;
}

void FakeAuthService::checkFields(const std::string& method,
                                  const std::vector<std::pair<std::string, std::string>>& fields,
                                  const std::vector<std::string>& keys) {
  std::vector<std::string> seen;
  for (const auto& f : fields) seen.push_back(f.first);
  // Keys must match in number and order, so a missing, extra, duplicated or unsorted field is
  // reported once, together with the keys that were seen.
  if (seen != keys) {
    std::string list;
    for (const auto& k : seen) list += k + " ";
    problem(method + ": fields not exactly the expected keys in ascending order: " + list);
  }
}

std::string FakeAuthService::decryptPassword(const std::string& base64) {
  std::string cipher;
  if (!decodeBase64(base64, cipher)) {
    problem("BeginAuth: encrypted_password is not standard Base64");
    return {};
  }
  // Decrypts with this instance's private key using PKCS #1 v1.5 padding. The first
  // EVP_PKEY_decrypt call, with a null output, only reports a buffer size; the second writes the
  // plaintext and its real length.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_->pkey, nullptr);
  size_t len = 0;
  std::string plain;
  const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
  bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_decrypt(ctx, nullptr, &len, in, cipher.size()) == 1;
  if (ok) {
    plain.resize(len);
    ok = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, in, cipher.size()) == 1;
    plain.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  // Any failure along the way, including a missing context, is reported and yields an empty
  // string.
  if (!ok) problem("BeginAuth: encrypted_password does not decrypt with PKCS #1 v1.5");
  return ok ? plain : std::string();
}

void FakeAuthService::handle(const std::string& method, const httplib::Request& req, httplib::Response& res) {
  Script script;
  std::optional<Failure> failure;
  {
    // The script and failure are copied under the lock, so the test thread can call setScript or
    // setFailure while this request is being handled.
    std::lock_guard lock(mutex_);
    script = script_;
    if (auto it = failures_.find(method); it != failures_.end()) failure = it->second;
  }
  // An injected failure replaces the whole answer and skips every check, so such a request records
  // no problem, password, code or poll.
  if (failure) {
    // Holding returns when the server stops or when the hold runs out, whichever comes first.
    if (failure->hold.count() > 0) server_.HoldUntilStopped(failure->hold);
    if (failure->eresult != 0) res.set_header("X-eresult", std::to_string(failure->eresult));
    res.status = failure->status;
    res.set_content(failure->body, failure->contentType);
    return;
  }

  auto expectHeader = [&](const std::string& name, const std::string& value) {
    if (req.get_header_value(name) != value) {
      problem(method + ": header " + name + " is '" + req.get_header_value(name) + "', not '" + value + "'");
    }
  };
  auto field = [](const std::vector<std::pair<std::string, std::string>>& fields, const std::string& key) {
    for (const auto& f : fields) {
      if (f.first == key) return f.second;
    }
    return std::string();
  };
  auto expectField = [&](const std::vector<std::pair<std::string, std::string>>& fields,
                         const std::string& key, const std::string& value) {
    if (field(fields, key) != value)
      problem(method + ": " + key + " is '" + field(fields, key) + "', not '" + value + "'");
  };
  // Stays empty for a Steam Guard code update and for a wrong password; the shared tail wraps
  // every answer as {"response": ...}.
  json response = json::object();

  if (method == kGetKey) {
    // The GetKey form lives in the query string. Without a '?', the substring is empty and no
    // field is parsed, which checkFields then reports.
    auto query = req.target.substr(std::min(req.target.find('?'), req.target.size()));
    auto fields = parseForm(method, query.empty() ? std::string() : query.substr(1));
    checkFields(method, fields, {"account_name"});
    expectField(fields, "account_name", script.accountName);
    // The exponent is always sent as "010001", that is 65537.
    response = {{"publickey_mod", modulusHex_}, {"publickey_exp", "010001"}, {"timestamp", script.timestamp}};
  } else if (method == kBegin) {
    expectHeader("Content-Type", "application/x-www-form-urlencoded");
    expectHeader("Origin", script.communityOrigin);
    expectHeader("Referer", script.communityOrigin + "/");
    auto fields = parseForm(method, req.body);
    checkFields(method, fields,
                {"account_name", "device_friendly_name", "encrypted_password", "encryption_timestamp",
                 "platform_type", "remember_login"});
    expectField(fields, "account_name", script.accountName);
    expectField(fields, "device_friendly_name", "HKIRASD-XPCKY");
    expectField(fields, "encryption_timestamp", script.timestamp);
    expectField(fields, "platform_type", "1");
    expectField(fields, "remember_login", "true");
    // The result is recorded even when decryption gives an empty string, so passwordsSeen holds
    // one entry per BeginAuth that passed the failure check.
    std::string password = decryptPassword(field(fields, "encrypted_password"));
    {
      std::lock_guard lock(mutex_);
      passwords_.push_back(password);
      // A password sign-in takes the poll route away from any QR session.
      qrActive_ = false;
    }
    if (password != script.password) {
      // A wrong password still gets status 200 and an empty response; the tail keeps this
      // x-eresult of 5 instead of writing 1.
      res.set_header("X-eresult", "5");  // what Steam says to a wrong password
      response = json::object();
    } else {
      json confirmations = json::array();
      // Each scripted confirmation type becomes one {"confirmation_type": n} entry; the default
      // script gives [{"confirmation_type": 3}].
      for (int type : script.confirmations) confirmations.push_back({{"confirmation_type", type}});
      response = {{"client_id", script.clientId},
                  {"request_id", script.requestIdBase64},
                  {"interval", 5},
                  {"allowed_confirmations", confirmations},
                  {"steamid", script.steamId},
                  {"weak_token", "weak"},
                  {"extended_error_message", ""}};
    }
  } else if (method == kUpdate) {
    expectHeader("Content-Type", "application/x-www-form-urlencoded");
    auto fields = parseForm(method, req.body);
    checkFields(method, fields, {"client_id", "code", "code_type", "steamid"});
    expectField(fields, "client_id", script.clientId);
    expectField(fields, "steamid", script.steamId);
    // The code is recorded whatever the checks found; the lock stays held to the end of this
    // branch.
    std::lock_guard lock(mutex_);
    codes_.push_back({field(fields, "code"), field(fields, "code_type")});
  } else if (method == kBeginQR) {
    expectHeader("Content-Type", "application/x-www-form-urlencoded");
    expectHeader("Origin", script.communityOrigin);
    expectHeader("Referer", script.communityOrigin + "/");
    auto fields = parseForm(method, req.body);
    checkFields(method, fields, {"device_friendly_name", "platform_type"});
    expectField(fields, "device_friendly_name", "HKIRASD-XPCKY");
    expectField(fields, "platform_type", "1");
    {
      std::lock_guard lock(mutex_);
      // Beginning a QR session resets it completely: no scan, no queued renewals, the scripted
      // first client id and a fresh poll count.
      qrActive_ = true;
      qrScanned_ = false;
      qrRenewals_ = 0;
      qrClient_ = script.qrClientId;
      polls_ = 0;
      ++qrBegun_;
    }
    response = {{"client_id", script.qrClientId},
                {"challenge_url", kChallengeBase + script.qrClientId},
                {"request_id", script.qrRequestIdBase64},
                {"interval", 5},
                {"allowed_confirmations", json::array({json{{"confirmation_type", 4}}})},
                {"version", 1}};
  } else if (method == kPoll && [&] {
               // Reads qrActive_ under the lock inside an immediately called lambda; while a QR
               // session is active, every poll is served by this branch, otherwise by the password
               // branch below.
               std::lock_guard lock(mutex_);
               return qrActive_;
             }()) {
    auto fields = parseForm(method, req.body);
    checkFields(method, fields, {"client_id", "request_id"});
    expectField(fields, "request_id", script.qrRequestIdBase64);
    std::lock_guard lock(mutex_);
    ++polls_;
    // Appends to problems_ directly because mutex_ is already held here, and problem() would lock
    // it a second time.
    if (field(fields, "client_id") != qrClient_) {
      problems_.push_back("PollAuthSessionStatus: client_id is '" + field(fields, "client_id") +
                          "', not the QR session's '" + qrClient_ + "'");
    }
    // Renewals come before a scan: with one renewal queued and the code already scanned, the first
    // poll returns a new client id and only the next one returns the tokens.
    if (qrRenewals_ > 0) {
      --qrRenewals_;
      // The new client id is the old one plus one, so 7012345678901234567 becomes
      // 7012345678901234568, and later polls must send that id.
      qrClient_ = std::to_string(std::stoull(qrClient_) + 1);
      response = {{"new_client_id", qrClient_},
                  {"new_challenge_url", kChallengeBase + qrClient_},
                  {"had_remote_interaction", false}};
    } else if (!qrScanned_) {
      response = {{"had_remote_interaction", false}};
    } else {
      response = {{"refresh_token", script.refreshToken},
                  {"access_token", script.accessToken},
                  {"had_remote_interaction", true},
                  {"account_name", script.accountName},
                  {"new_guard_data", ""}};
    }
  } else if (method == kPoll) {
    expectHeader("Content-Type", "application/x-www-form-urlencoded");
    auto fields = parseForm(method, req.body);
    checkFields(method, fields, {"client_id", "request_id"});
    expectField(fields, "client_id", script.clientId);
    expectField(fields, "request_id", script.requestIdBase64);
    int poll = 0;
    bool waitingForCode = false;
    {
      std::lock_guard lock(mutex_);
      // poll is the count before this request, so with pendingPolls 2 the polls numbered 0 and 1
      // wait and the third returns tokens.
      poll = polls_++;
      // With tokensOnlyAfterCode, tokens wait for a code sent after the last setScript, judged
      // against the snapshot codesAtScript_.
      waitingForCode = script.tokensOnlyAfterCode && codes_.size() == codesAtScript_;
    }
    if (poll < script.pendingPolls || waitingForCode) {
      response = {{"had_remote_interaction", false}};
    } else {
      response = {{"refresh_token", script.refreshToken},
                  {"access_token", script.accessToken},
                  {"had_remote_interaction", true},
                  {"account_name", script.accountName},
                  {"new_guard_data", ""}};
    }
  }
  res.status = 200;
  // Every answer that reaches this point is HTTP 200; x-eresult defaults to 1 unless a branch has
  // set it.
  if (!res.has_header("X-eresult")) res.set_header("X-eresult", "1");
  res.set_content(json{{"response", response}}.dump(), "application/json; charset=utf-8");
}

}  // namespace kvtest
