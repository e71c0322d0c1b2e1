/*
 * Keeps a Steam client's web-session values and fetches its web login tokens. On a new login key
 * it acknowledges the key, stores a session id and emits WebSessionIdEvent. LogOn starts a
 * background task that posts the nonce to the Web API's AuthenticateUser call and stores the
 * returned tokens; the nonce is AES-encrypted under a fresh session key, which is itself
 * RSA-encrypted. A 401 makes the task ask the CM for a new nonce, and the nonce response starts a
 * new task, within a budget of restarts. mutex_ guards the stored strings, and tasksMutex_ guards
 * the task list and the stopped flag.
 */
#include "vapormesh/web.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "steammessages_clientserver_login.pb.h"
#include "vapormesh/cryptoutil/base64.h"
#include "vapormesh/cryptoutil/cryptoutil.h"
#include "vapormesh/cryptoutil/rsa.h"
#include "vapormesh/protocol/msg.h"

namespace vapormesh {
namespace {

using protocol::Packet;
using namespace steamlang;

// Tries each task makes before it reports an error.
constexpr int kLogOnAttempts = 3;

utils::HttpSettings httpSettings(const WebSettings& settings) {
  utils::HttpSettings http;
  http.caFile = settings.caFile;
  http.proxy = settings.proxy;
  // The per-request limit also serves as the HTTP client's overall timeout; apiLogOn sets it on
  // each request as well.
  http.overallTimeout = settings.logOnLimit;
  return http;
}

// Equal length and equal letters, ignoring case. The four-iterator std::equal returns false when
// the lengths differ, and the unsigned char casts keep negative char values away from tolower.
bool sameKey(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Finds the first member whose key matches while ignoring case, so "authenticateUser" matches
// "Authenticateuser". Non-objects, including discarded parse results, give null.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it)
    if (sameKey(it.key(), name)) return &it.value();
  return nullptr;
}

template <class T>
std::unique_ptr<protocol::IMsg> protoMessage(EMsg type, T body) {
  return std::make_unique<protocol::ClientMsgProtobuf<T>>(
      protocol::NewClientMsgProtobuf(type, std::move(body)));
}

}  // namespace

Web::Web(Client& client, WebSettings settings)
    : client_(client), settings_(std::move(settings)), http_(httpSettings(settings_)) {}

// Stops and joins any running task before the members it uses are destroyed.
Web::~Web() { Stop(); }

void Web::Stop() {
  // Tasks are moved out under the lock and joined after it is released, so startLogOn never waits
  // on a running request. stopped_ keeps new tasks from being added meanwhile.
  std::vector<Task> tasks;
  {
    base::MutexLock lock(tasksMutex_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  // Asks every task to stop first, so they wind down together instead of one join at a time.
  for (auto& task : tasks) task.thread.request_stop();
  tasks.clear();  // joins
}

std::string Web::SessionId() const {
  base::MutexLock lock(mutex_);
  return sessionId_;
}
std::string Web::SteamLogin() const {
  base::MutexLock lock(mutex_);
  return steamLogin_;
}
std::string Web::SteamLoginSecure() const {
  base::MutexLock lock(mutex_);
  return steamLoginSecure_;
}

void Web::SetWebLoginKey(const std::string& nonce) {
  base::MutexLock lock(mutex_);
  webLoginKey_ = nonce;
}

void Web::HandlePacket(const Packet& packet) {
  if (packet.EMsg() == EMsg_ClientNewLoginKey) {
    handleNewLoginKey(packet);
  } else if (packet.EMsg() == EMsg_ClientRequestWebAPIAuthenticateUserNonceResponse) {
    handleAuthNonceResponse(packet);
  }
}

// Acknowledges the key with its unique_id, then stores the session id as the Base64 of the id's
// decimal text: id 7 becomes "7", then "Nw==". The id is stored before the event is emitted, so a
// listener that reads SessionId sees it.
void Web::handleNewLoginKey(const Packet& packet) {
  auto msg = packet.ReadProtoMsg<CMsgClientNewLoginKey>();
  CMsgClientNewLoginKeyAccepted accepted;
  accepted.set_unique_id(msg.Body.unique_id());
  (void)client_.Send(protoMessage(EMsg_ClientNewLoginKeyAccepted, std::move(accepted)));
  {
    base::MutexLock lock(mutex_);
    sessionId_ = cryptoutil::encodeBase64(std::to_string(msg.Body.unique_id()));
  }
  client_.Emit(WebSessionIdEvent{});
}

void Web::handleAuthNonceResponse(const Packet& packet) {
  auto msg = packet.ReadProtoMsg<CMsgClientRequestWebAPIAuthenticateUserNonceResponse>();
  SetWebLoginKey(msg.Body.webapi_authenticate_user_nonce());
  uint32_t waiting = 1;
  // Only a logon that asked for a nonce restarts. Swapping 1 for 0 atomically means a duplicate
  // response starts no second task.
  if (relogOnNonce_.compare_exchange_strong(waiting, 0)) startLogOn();
}

void Web::LogOn() {
  // A caller's request starts a fresh budget of nonce restarts.
  nonceRestarts_.store(0);
  startLogOn();
}

// webLoginKey_ is read under mutex_, which is released before tasksMutex_ is taken, so the two
// locks are never held together here.
void Web::startLogOn() {
  bool haveKey;
  {
    base::MutexLock lock(mutex_);
    haveKey = !webLoginKey_.empty();
  }
  if (!haveKey) {
    client_.Emit(WebLogOnErrorEvent{"Web: webLoginKey not initialized!"});
    return;
  }
  base::MutexLock lock(tasksMutex_);
  if (stopped_) return;
  // Drops tasks that have set done. Their threads set it as their last step, so the join in the
  // destructor is short.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread holds its own shared done flag, since the Task may move inside tasks_ as the vector
  // grows.
  tasks_.push_back(Task{std::jthread([this, done](std::stop_token stop) {
                          Result<void> last;
                          for (int attempt = 0; attempt < kLogOnAttempts && !stop.stop_requested();
                               ++attempt) {
                            // Success, including a 401 that sent a nonce request, ends the loop.
                            // The restart then comes as a new task from handleAuthNonceResponse.
                            last = apiLogOn(stop);
                            if (last) break;
                          }
                          // Errors after a stop request are dropped without an event.
                          if (!last && !stop.stop_requested())
                            client_.Emit(WebLogOnErrorEvent{last.error().text()});
                          done->store(true);
                        }),
                        done});
}

Result<void> Web::apiLogOn(std::stop_token stop) {
  // The key comes from settings alone, passed as a one-entry table for the Public universe.
  auto publicKey = GetPublicKey(EUniverse_Public, {{EUniverse_Public, settings_.publicKeyDer}});
  if (!publicKey) return failf("steam.Web.apiLogOn: no usable public key: {}", publicKey.error());

  // A fresh 32-byte AES key for each attempt, sent RSA-encrypted so the server can decrypt the
  // nonce.
  std::vector<uint8_t> sessionKey(32);
  if (RAND_bytes(sessionKey.data(), static_cast<int>(sessionKey.size())) != 1)
    return fail("steam.Web.apiLogOn: no random bytes for the session key");
  auto encryptedSessionKey = cryptoutil::RSAEncrypt(*publicKey, sessionKey);
  auto cipher = cryptoutil::NewAESCipher(sessionKey);
  if (!cipher) return fail(std::move(cipher).error());

  std::string nonce;
  {
    base::MutexLock lock(mutex_);
    nonce = webLoginKey_;
  }
  auto encryptedNonce = cryptoutil::SymmetricEncrypt(
      *cipher, std::span(reinterpret_cast<const uint8_t*>(nonce.data()), nonce.size()));

  // The fields are in alphabetical order with steamid last, and the tests check that order in the
  // encoded body.
  utils::FormValues form{
      {"encrypted_loginkey", std::string(encryptedNonce.begin(), encryptedNonce.end())},
      {"format", "json"},
      {"sessionkey", std::string(encryptedSessionKey.begin(), encryptedSessionKey.end())},
      {"steamid", std::to_string(client_.SteamId().ToUint64())},
  };
  utils::HttpRequest request;
  request.method = "POST";
  request.url = settings_.apiBase + "/ISteamUserAuth/AuthenticateUser/v0001";
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = utils::EncodeForm(form);
  request.overallTimeout = settings_.logOnLimit;
  request.stop = stop;
  auto response = http_.Do(request);
  if (!response) return fail(std::move(response).error());

  // fetch_add returns the old count, so with maxNonceRestarts 3 the first three 401s restart
  // (counts 0, 1 and 2) and the fourth fails. Later 401s keep failing until LogOn or a success
  // resets the count.
  if (response->status == 401 && nonceRestarts_.fetch_add(1) < settings_.maxNonceRestarts) {
    relogOnNonce_.store(1);
    // Returns the send's result, which ends this task without an error event.
    return client_.Send(protoMessage(EMsg_ClientRequestWebAPIAuthenticateUserNonce,
                                     CMsgClientRequestWebAPIAuthenticateUserNonce()));
  }
  if (response->status == 200) {
    // Parsing without exceptions yields a discarded value on bad JSON, and member treats that as a
    // non-object.
    auto json = nlohmann::json::parse(response->body, nullptr, false);
    const auto* result = member(json, "Authenticateuser");
    const nlohmann::json* token = result ? member(*result, "Token") : nullptr;
    const nlohmann::json* secure = result ? member(*result, "TokenSecure") : nullptr;
    if (json.is_discarded() || !result || !result->is_object() || (token && !token->is_string()) ||
        (secure && !secure->is_string()))
      return fail("steam.Web.apiLogOn: malformed response");
    {
      base::MutexLock lock(mutex_);
      // A missing token is stored as an empty string; a present token must be a string.
      steamLogin_ = token ? token->get<std::string>() : std::string();
      steamLoginSecure_ = secure ? secure->get<std::string>() : std::string();
    }
    nonceRestarts_.store(0);
    client_.Emit(WebLoggedOnEvent{});
    return {};
  }
  // Any other status, 401 included once the budget is spent, fails this attempt with the status
  // text.
  return fail(base::Error(response->statusKind(),
                          "steam.Web.apiLogOn: request failed with status " + response->statusText()));
}

}  // namespace vapormesh
