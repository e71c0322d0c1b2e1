// The CM sign-in with a user name and password (Auth.LogOnCredentials and its chain of job calls).
#include <iostream>
#include <limits>
#include <sstream>
#include <utility>

#include "steammessages_clientserver_login.pb.h"
#include "vapormesh/auth.h"
#include "vapormesh/cryptoutil/base64.h"
#include "vapormesh/cryptoutil/pkcs1.h"
#include "vapormesh/protocol/msg.h"

namespace vapormesh {
namespace {

using protocol::Packet;
using namespace steamlang;

// Account 0, instance 1 (desktop), universe Public, individual.
constexpr uint64_t kIndividualTemplate = 76561197960265728ULL;
// Protocol version sent in the ClientHello that opens LogOnCredentials; the session test reads
// 65580 back from the first frame the fake receives.
constexpr uint32_t kProtocolVersion = 65580;

// Wraps a request body as an unauthenticated service call. The header's target job name selects
// the remote method, for example "Authentication.GetPasswordRSAPublicKey#1", and the test fake
// dispatches on that same string.
template <class T>
std::unique_ptr<protocol::IMsg> serviceCall(const char* method, T body) {
  auto msg = std::make_unique<protocol::ClientMsgProtobuf<T>>(
      protocol::NewClientMsgProtobuf(EMsg_ServiceMethodCallFromClientNonAuthed, std::move(body)));
  msg->Header.Proto.set_target_job_name(method);
  return msg;
}

}  // namespace

// Shared by the prompt threads and the Auth: a prompt that gets its line after the Auth is gone
// submits nothing.
struct Auth::PromptState {
  // Created on the first console prompt and then shared through a shared_ptr by every prompt
  // thread, so it outlives the Auth for any thread still blocked on input.
  explicit PromptState(Auth* auth) : owner(auth) {}
  base::Mutex mutex;
  // The destructor clears this to null. A prompt thread checks it under mutex before it calls
  // updateAuthSession, so a line read after destruction is dropped.
  Auth* owner GUARDED_BY(mutex);
};

Auth::~Auth() {
  // Prompt threads are moved out under sessionMutex_, so the join and detach below run without
  // that lock.
  std::vector<PromptTask> prompts;
  std::shared_ptr<PromptState> state;
  {
    base::MutexLock lock(sessionMutex_);
    prompts.swap(prompts_);
    state = promptState_;
  }
  // Not under sessionMutex_: a prompt submitting now holds the state's lock and then takes it.
  if (state) {
    base::MutexLock stateLock(state->mutex);
    state->owner = nullptr;
  }
  // Finished threads are joined. A detached thread keeps running with only its own copies of the
  // state, the done flag and the stream pointers.
  for (auto& prompt : prompts) {
    // A prompt still blocked on its input cannot be interrupted; it holds only the shared state.
    if (prompt.done->load()) {
      prompt.thread.join();
    } else {
      prompt.thread.detach();
    }
  }
}

void Auth::SetAuthenticator(std::shared_ptr<Authenticator> authenticator) {
  base::MutexLock lock(sessionMutex_);
  authenticator_ = std::move(authenticator);
}

// Null streams in the prompt are not replaced here; startCodePrompt falls back to std::cin and
// std::cout each time a prompt starts.
void Auth::SetCodePrompt(CodePrompt prompt) {
  base::MutexLock lock(sessionMutex_);
  prompt_ = prompt;
}

// Returns a copy taken under sessionMutex_, because handlePollResponse rewrites Details from a job
// callback.
LogOnDetails Auth::details() const {
  base::MutexLock lock(sessionMutex_);
  return Details;
}

Result<std::string> encryptPasword(const std::string& password,
                                   const CAuthentication_GetPasswordRSAPublicKey_Response& key) {
  if (!key.has_publickey_mod() || !key.has_publickey_exp()) return fail("the password key is incomplete");
  auto exponent = cryptoutil::ParseHexExponent(key.publickey_exp());
  if (!exponent) return fail(std::move(exponent).error());
  if (*exponent < std::numeric_limits<int32_t>::min() || *exponent > std::numeric_limits<int32_t>::max())
    return fail("RSA public exponent out of range");
  auto cipher = cryptoutil::EncryptPKCS1v15(
      key.publickey_mod(), *exponent,
      std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
  if (!cipher) return fail(std::move(cipher).error());
  return cryptoutil::encodeBase64(*cipher);
}

// The checks run before anything is sent, so a refused call puts nothing on the wire. Details are
// stored only after the hello has gone out, so a failed send leaves them unchanged. The result
// covers only these sends; every later step runs in a job callback.
Result<void> Auth::LogOnCredentials(const LogOnDetails& details) {
  if (details.Username.empty()) return fail("Username must be set!");
  if (details.Password.empty() && details.LoginKey.empty()) return fail("Password or LoginKey must be set!");
  client_.SetSteamId(steamid::SteamId(kIndividualTemplate));
  CMsgClientHello hello;
  hello.set_protocol_version(kProtocolVersion);
  auto sent = client_.Send(std::make_unique<protocol::ClientMsgProtobuf<CMsgClientHello>>(
      protocol::NewClientMsgProtobuf(EMsg_ClientHello, std::move(hello))));
  if (!sent) return sent;
  {
    base::MutexLock lock(sessionMutex_);
    Details = details;
  }
  // Starts the job chain: key request, then BeginAuthSession, then either a code update or a poll,
  // and finally LogOn with the refresh token.
  return getRSAKey(details.Username);
}

// beginAuthSession handles the reply through the job callback; only a failure to send is reported
// here.
Result<void> Auth::getRSAKey(const std::string& accountName) {
  CAuthentication_GetPasswordRSAPublicKey_Request request;
  request.set_account_name(accountName);
  auto id = client_.SendJob(serviceCall("Authentication.GetPasswordRSAPublicKey#1", std::move(request)),
                            [this](const Packet& reply) { return beginAuthSession(reply); });
  if (!id) return fail(std::move(id).error());
  return {};
}

Result<void> Auth::beginAuthSession(const Packet& reply) {
  auto key = reply.ReadProtoMsg<CAuthentication_GetPasswordRSAPublicKey_Response>().Body;
  // Reads the stored details rather than the caller's, because this runs later, inside the key
  // request's job callback.
  LogOnDetails current = details();
  // The service refuses an empty password; the chain goes on so that it says so.
  auto encrypted = encryptPasword(current.Password, key);

  CAuthentication_BeginAuthSessionViaCredentials_Request request;
  request.set_account_name(current.Username);
  // Any encryption failure sends an empty encrypted password and never the clear one.
  request.set_encrypted_password(encrypted ? *encrypted : std::string());
  // The timestamp is copied only when the key reply carried one.
  if (key.has_timestamp()) request.set_encryption_timestamp(key.timestamp());
  request.set_persistence(k_ESessionPersistence_Persistent);
  request.set_website_id("Client");
  auto* device = request.mutable_device_details();
  device->set_device_friendly_name("HKIRASD-XPCKY");
  device->set_platform_type(k_EAuthTokenPlatformType_SteamClient);
  device->set_os_type(16);
  auto id = client_.SendJob(serviceCall("Authentication.BeginAuthSessionViaCredentials#1", std::move(request)),
                            [this](const Packet& answer) { return handleAuthSession(answer); });
  if (!id) return fail(std::move(id).error());
  return {};
}

// Stores the session so that updateAuthSession and pollAuthSession can read its ids later. The
// first allowed confirmation that is None, EmailCode or DeviceCode decides, and every other type
// is skipped. For example {EmailCode, DeviceCode} asks for an email code, while {99,
// DeviceConfirmation, None} polls at once. If no entry matches, the chain stops here with success
// and never polls.
Result<void> Auth::handleAuthSession(const Packet& reply) {
  auto session = reply.ReadProtoMsg<CAuthentication_BeginAuthSessionViaCredentials_Response>().Body;
  std::shared_ptr<Authenticator> authenticator;
  {
    base::MutexLock lock(sessionMutex_);
    authSession_ = session;
    // The authenticator is copied out so that GetCode runs without sessionMutex_ held; its submit
    // callback calls updateAuthSession, which takes that lock.
    authenticator = authenticator_;
  }
  EAuthSessionGuardType codeType = k_EAuthSessionGuardType_Unknown;
  for (const auto& allowed : session.allowed_confirmations()) {
    switch (allowed.confirmation_type()) {
      case k_EAuthSessionGuardType_None:
        return pollAuthSession();
      case k_EAuthSessionGuardType_EmailCode:
        codeType = k_EAuthSessionGuardType_EmailCode;
        // EmailCode has already set codeType, so the check below keeps it. Entering at DeviceCode
        // directly picks DeviceCode.
        [[fallthrough]];
      case k_EAuthSessionGuardType_DeviceCode:
        if (codeType == k_EAuthSessionGuardType_Unknown) codeType = k_EAuthSessionGuardType_DeviceCode;
        if (authenticator) {
          return authenticator->GetCode(codeType, [this](const std::string& code, EAuthSessionGuardType type) {
            return updateAuthSession(code, type);
          });
        }
        // With no authenticator the code is read on a separate thread, and this returns at once.
        startCodePrompt(codeType);
        return {};
      default:
        break;
    }
  }
  return {};
}

// The whole body runs under sessionMutex_. Threads whose done flag is set are joined and removed
// first. The new thread prints "Enter Code:", reads one line and submits its first
// whitespace-separated word, so "  98765 trailing words" gives "98765". At end of input nothing is
// submitted, and done is set in both cases.
void Auth::startCodePrompt(EAuthSessionGuardType codeType) {
  base::MutexLock lock(sessionMutex_);
  if (!promptState_) promptState_ = std::make_shared<PromptState>(this);
  std::erase_if(prompts_, [](PromptTask& task) {
    if (!task.done->load()) return false;
    task.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::istream* input = prompt_.input ? prompt_.input : &std::cin;
  std::ostream* output = prompt_.output ? prompt_.output : &std::cout;
  prompts_.push_back(PromptTask{std::thread([state = promptState_, done, input, output, codeType] {
                                  *output << "Enter Code:" << std::endl;
                                  std::string line;
                                  if (std::getline(*input, line)) {
                                    std::istringstream words(line);
                                    std::string code;
                                    words >> code;
                                    base::MutexLock stateLock(state->mutex);
                                    // The state's lock is held across updateAuthSession, so the
                                    // destructor cannot clear owner partway through. The result of
                                    // updateAuthSession is discarded.
                                    if (state->owner) (void)state->owner->updateAuthSession(code, codeType);
                                  }
                                  done->store(true);
                                }),
                                done});
}

// Needs the client id and Steam ID that handleAuthSession stored, so it must run after it. It is
// called from the authenticator's submit callback or from a prompt thread.
Result<void> Auth::updateAuthSession(const std::string& code, EAuthSessionGuardType codeType) {
  CAuthentication_UpdateAuthSessionWithSteamGuardCode_Request request;
  {
    base::MutexLock lock(sessionMutex_);
    request.set_client_id(authSession_.client_id());
    request.set_steamid(authSession_.steamid());
  }
  request.set_code(code);
  request.set_code_type(codeType);
  auto id = client_.SendJob(serviceCall("Authentication.UpdateAuthSessionWithSteamGuardCode#1", std::move(request)),
                            [this](const Packet& reply) { return handleAuthSessionUpdate(reply); });
  if (!id) return fail(std::move(id).error());
  return {};
}

// The update reply's content is not checked. A poll follows in every case, and a failure to send
// that poll is also discarded.
Result<void> Auth::handleAuthSessionUpdate(const Packet& reply) {
  (void)reply.ReadProtoMsg<CAuthentication_UpdateAuthSessionWithSteamGuardCode_Response>();
  (void)pollAuthSession();
  return {};
}

// Uses the client id and request id from the session that handleAuthSession stored.
Result<void> Auth::pollAuthSession() {
  CAuthentication_PollAuthSessionStatus_Request request;
  {
    base::MutexLock lock(sessionMutex_);
    request.set_client_id(authSession_.client_id());
    request.set_request_id(authSession_.request_id());
  }
  auto id = client_.SendJob(serviceCall("Authentication.PollAuthSessionStatus#1", std::move(request)),
                            [this](const Packet& reply) { return handlePollResponse(reply); });
  if (!id) return fail(std::move(id).error());
  return {};
}

// A reply without a refresh token fails with "AuthSession PollError". Otherwise the access token
// is overwritten, becoming empty when the reply has none, and guard data changes only when new
// data came. LogOn then runs on a copy made under the lock but is called outside it.
Result<void> Auth::handlePollResponse(const Packet& reply) {
  auto status = reply.ReadProtoMsg<CAuthentication_PollAuthSessionStatus_Response>().Body;
  if (!status.has_refresh_token()) return fail("AuthSession PollError");
  LogOnDetails current;
  {
    base::MutexLock lock(sessionMutex_);
    Details.AccessToken = status.access_token();
    Details.RefreshToken = status.refresh_token();
    if (status.has_new_guard_data()) Details.GuardData = status.new_guard_data();
    current = Details;
  }
  return LogOn(current);
}

}  // namespace vapormesh
