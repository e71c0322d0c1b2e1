#include "steam/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/mutex.h"
#include "steam/qr_code.h"
#include "vapormesh/auth.h"
#include "vapormesh/content_jobs.h"
#include "vapormesh/protocol/steamlang/enums.h"
#include "vapormesh/protocol/steamlang/result_kind.h"

namespace steam {

namespace {

// Refusals that mean the saved login will not work again.
bool loginNoLongerValid(vapormesh::steamlang::EResult result) {
  using vapormesh::steamlang::EResult;
  switch (result) {
    case EResult::EResult_InvalidPassword:
    case EResult::EResult_AccessDenied:
    case EResult::EResult_AccountNotFound:
    case EResult::EResult_Revoked:
    case EResult::EResult_Expired:
    case EResult::EResult_AccountDisabled:
    case EResult::EResult_AccountLogonDenied:
    case EResult::EResult_InvalidLoginAuthCode:
    case EResult::EResult_ExpiredLoginAuthCode:
      return true;
    default:
      return false;
  }
}

// Local time in RFC 3339 with whole seconds: "2026-12-15T16:41:51+01:00", "Z" for UTC.
std::string rfc3339(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(stamp) + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fmt::format("{}{}{:02}:{:02}", stamp, sign, offset / 3600, offset / 60 % 60);
}

constexpr char kLoginFailed[] = "steam-login-failed";
constexpr char kAuthPending[] = "steam-auth-pending";
constexpr char kLoggedIn[] = "steam-logged-in";
constexpr char kQRCode[] = "steam-qr";

void printLine(std::string_view line) {
  base::logLine(line);
}

// What the page hears of a failed step: the text that also goes to the log, and what the person
// can do about it.
struct LoginFailure {
  std::string text;
  std::string message;
  base::ErrorKind kind = base::ErrorKind::kOther;
  std::string field;        // for kNeedsGuardCode: where the code comes from, "email" or "device"
  bool connection = false;  // Steam could not be reached, or the connection ended
  std::optional<std::chrono::milliseconds> retryIn;  // a saved login tries again by itself
  bool forgotten = false;   // Steam refused the saved login, which is gone now
};

constexpr char kNoConnection[] = "Can't reach Steam. Check your internet connection.";

// Results that say "not now" rather than "not you".
bool rateLimited(std::string_view result) {
  return result == "RateLimitExceeded" || result == "AccountLoginDeniedThrottle";
}

std::string refusalMessage(std::string_view result) {
  if (rateLimited(result)) {
    return fmt::format("Steam is refusing sign-ins for now ({}). Try again in a while.", result);
  }
  return fmt::format("Login failed: {}", result);
}

LoginFailure plainFailure(std::string text, base::ErrorKind kind = base::ErrorKind::kOther) {
  LoginFailure f;
  f.kind = kind;
  f.message = "Login failed: " + text;
  f.text = std::move(text);
  return f;
}

LoginFailure webApiFailure(std::string_view prefix, const WebAPIError& error) {
  LoginFailure f = plainFailure(fmt::format("{}{}", prefix, error.text()), error.kind());
  f.field = error.field();
  if (error.refusedBySteam()) {
    f.message = refusalMessage(error.result());
  } else if (error.is(base::ErrorKind::kConnectionLost) || error.is(base::ErrorKind::kTimedOut)) {
    f.connection = true;
    f.message = kNoConnection;
  }
  return f;
}

LoginFailure connectionFailure(std::string_view cause) {
  LoginFailure f;
  f.text = fmt::format("Connection Error: {}", cause);
  f.message = kNoConnection;
  f.kind = base::ErrorKind::kConnectionLost;
  f.connection = true;
  return f;
}

}  // namespace

// Everything of the sign-in: the pending authentication session, the workers, the event pump and
// the inbox through which the pump hands a worker the news of its connection.
//
// A newer ConnectAndLogin bumps `generation` under `mutex` and stops the older worker. Every step of
// a worker that reaches outside (an event, a session field, the credential file, a request, the
// connect, a logon) first checks under the same mutex that its generation is still the current one,
// so nothing of a superseded worker gets out once ConnectAndLogin has returned.
struct Client::SignIn {
  explicit SignIn(Client& owner) : session(owner) {}

  Client& session;

  base::Mutex mutex;
  std::uint64_t generation GUARDED_BY(mutex) = 0;
  // A copy of `generation` for Disconnect, which a sink may call while an emit holds `mutex`.
  std::atomic<std::uint64_t> latest{0};
  // Whether the current worker still waits for the Web API (what a cancel ends).
  bool authenticating GUARDED_BY(mutex) = false;
  // The pending Web API authentication session; it outlives the worker that began it.
  std::string clientId GUARDED_BY(mutex);
  std::vector<std::uint8_t> requestId GUARDED_BY(mutex);
  std::string steamId GUARDED_BY(mutex);
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers GUARDED_BY(mutex);

  // Separate from `mutex` so that a sink called during an emit may ask for the name.
  mutable base::Mutex usernameMutex;
  std::string username GUARDED_BY(usernameMutex);

  // One connect at a time, so that the connection number a worker records is the one before its own.
  base::Mutex connectMutex;

  // Filled by the pump for the worker in its connection step; also the poll pause waits on it.
  base::Mutex inboxMutex;
  base::StopCondVar inboxReady;
  std::uint64_t listener GUARDED_BY(inboxMutex) = 0;         // generation of the worker listening; 0: none
  std::uint64_t afterConnection GUARDED_BY(inboxMutex) = 0;  // its connection is numbered above this
  std::deque<vapormesh::Event> inbox GUARDED_BY(inboxMutex);
  // The generation that Disconnect signed out: it connects no more. Written under inboxMutex.
  std::atomic<std::uint64_t> signedOut{0};

  std::jthread pump;

  void setUsername(std::string name) EXCLUDES(usernameMutex) {
    base::MutexLock lock(usernameMutex);
    username = std::move(name);
  }
  std::string currentUsername() const EXCLUDES(usernameMutex) {
    base::MutexLock lock(usernameMutex);
    return username;
  }

  // Runs `step` under the session mutex when `gen` is still current; false when superseded.
  template <class Step>
  bool ifCurrent(std::uint64_t gen, Step&& step) EXCLUDES(mutex) {
    base::MutexLock lock(mutex);
    if (gen != generation) return false;
    step();
    return true;
  }
  bool stillCurrent(std::uint64_t gen) {
    return ifCurrent(gen, [] {});
  }
  bool emitIfCurrent(std::uint64_t gen, const char* name, const nlohmann::json& data) {
    return ifCurrent(gen, [&] { session.emit(name, data); });
  }
  void emitFailureLocked(const LoginFailure& f) REQUIRES(mutex) {
    session.debugLog("Login failed: " + f.text);
    // {"text": the technical text (as in the log), "message": what the person is told, "kind": the
    //  error kind's name, "field": where a guard code comes from (when known), "connection": Steam out
    //  of reach or the connection ended, "retryInMs": a saved login's next try, "forgotten": the
    //  saved login was refused and is gone}
    nlohmann::json data = {{"text", f.text}, {"message", f.message}, {"kind", base::kindName(f.kind)}};
    if (!f.field.empty()) data["field"] = f.field;
    data["connection"] = f.connection;
    data["retryInMs"] = f.retryIn ? nlohmann::json(f.retryIn->count()) : nlohmann::json();
    data["forgotten"] = f.forgotten;
    session.emit(kLoginFailed, data);
  }
  bool failIfCurrent(std::uint64_t gen, const LoginFailure& f) {
    return ifCurrent(gen, [&]() REQUIRES(mutex) { emitFailureLocked(f); });
  }

  // No worker listens any more.
  void dropListenerLocked() REQUIRES(mutex) EXCLUDES(inboxMutex) {
    base::MutexLock in(inboxMutex);
    listener = 0;
    inbox.clear();
  }
  void stopListening(std::uint64_t gen) EXCLUDES(inboxMutex) {
    base::MutexLock in(inboxMutex);
    if (listener != gen) return;
    listener = 0;
    inbox.clear();
  }

  // False when the stop (or, with `untilSignedOut`, a sign-out of gen) came first.
  bool pause(const std::stop_token& stop, std::chrono::milliseconds length, std::uint64_t untilSignedOut = 0)
      EXCLUDES(inboxMutex) {
    base::MutexLock lock(inboxMutex);
    const bool ended = inboxReady.wait_for(inboxMutex, stop, length,
                                           [&] { return untilSignedOut != 0 && signedOut == untilSignedOut; });
    return !ended && !stop.stop_requested();
  }

  std::optional<vapormesh::Event> nextEvent(const std::stop_token& stop) EXCLUDES(inboxMutex) {
    base::MutexLock lock(inboxMutex);
    if (!inboxReady.wait(inboxMutex, stop, [&]() REQUIRES(inboxMutex) { return !inbox.empty(); })) return std::nullopt;
    auto event = std::move(inbox.front());
    inbox.pop_front();
    return event;
  }

  // Takes every event off the library's queue for as long as the client lives, so that its
  // producers never wait on a reader that went away.
  void runPump() EXCLUDES(inboxMutex) {
    auto& events = session.steamClient_->Events();
    while (auto event = events.Pop()) {
      if (const auto* error = event->As<vapormesh::ErrorEvent>()) {
        session.debugLog(fmt::format("Error from vapormesh: {}", error->text));
        continue;
      }
      const bool wanted = event->As<vapormesh::ConnectedEvent>() || event->As<vapormesh::LoggedOnEvent>() ||
                          event->As<vapormesh::LogOnFailedEvent>() || event->As<vapormesh::FatalErrorEvent>();
      if (!wanted) continue;
      base::MutexLock lock(inboxMutex);
      // News of an earlier connection (such as the read failure of one a newer connect closed) is
      // not the listening worker's.
      if (listener == 0 || event->connection <= afterConnection) continue;
      inbox.push_back(std::move(*event));
      inboxReady.notify_all();
    }
  }

  // The wait before the next connect after `failures` failed ones in a row.
  std::chrono::milliseconds reconnectDelay(int failures) const {
    const auto& delays = session.settings_.reconnectDelays;
    if (delays.empty()) return std::chrono::milliseconds(0);
    return delays[std::min(static_cast<std::size_t>(failures), delays.size() - 1)];
  }
  bool mayReconnect(std::uint64_t gen) const {
    return !session.settings_.reconnectDelays.empty() && signedOut != gen;
  }

  void run(const std::stop_token& stop, std::uint64_t gen, const std::string& name,
           const std::string& password, const std::string& guardCode, const std::string& deviceCode);
  void runQR(const std::stop_token& stop, std::uint64_t gen);
  // Steps 2 to 5: the pending session's tokens, or none when the sign-in ended.
  std::optional<PollAuthResponse> authenticate(const std::stop_token& stop, std::uint64_t gen,
                                               const std::string& name, const std::string& password,
                                               const std::string& guardCode, const std::string& deviceCode);
  // Polls the session for tokens; a QR session's renewed challenge is drawn again (`qr`).
  std::optional<PollAuthResponse> poll(const std::stop_token& stop, std::uint64_t gen, std::string client,
                                       const std::vector<std::uint8_t>& request, bool qr);
  bool showQR(std::uint64_t gen, const std::string& challengeUrl);
  // Saves the tokens of a finished authentication and connects with them.
  void finish(const std::stop_token& stop, std::uint64_t gen, const PollAuthResponse& tokens);
  // Connects with the token, and again after each failure or lost connection while that may.
  void keepConnected(const std::stop_token& stop, std::uint64_t gen, const std::string& refreshToken);
  // True when the attempt failed or its connection ended and the login may connect again.
  bool connectToCMAndLogon(const std::stop_token& stop, std::uint64_t gen, const std::string& refreshToken,
                           int& failures);
  bool eventLoop(const std::stop_token& stop, std::uint64_t gen, const std::string& refreshToken, int& failures);
};

void Client::SignIn::run(const std::stop_token& stop, std::uint64_t gen, const std::string& name,
                         const std::string& password, const std::string& guardCode,
                         const std::string& deviceCode) {
  const auto& credentials = session.settings_.credentials;
  if (name.empty() && password.empty()) {
    if (auto saved = LoadCredentials(credentials);
        saved && !saved->username.empty() && !saved->refreshToken.empty()) {
      if (!ifCurrent(gen, [&]() REQUIRES(mutex) {
            setUsername(saved->username);
            authenticating = false;
          }))
        return;
      session.debugLog("Auto-login triggered with saved token for: " + saved->username);
      keepConnected(stop, gen, saved->refreshToken);
      return;
    }
  }

  auto tokens = authenticate(stop, gen, name, password, guardCode, deviceCode);
  if (tokens) finish(stop, gen, *tokens);
}

void Client::SignIn::runQR(const std::stop_token& stop, std::uint64_t gen) {
  if (!stillCurrent(gen)) return;
  auto begun = session.webApi_.BeginAuthSessionViaQR(stop);
  if (stop.stop_requested()) return;
  if (!begun) {
    failIfCurrent(gen, webApiFailure("BeginAuthViaQR Failed: ", begun.error()));
    return;
  }
  if (!showQR(gen, begun->challengeUrl)) return;
  auto tokens = poll(stop, gen, begun->clientId, begun->requestId, true);
  if (!tokens) return;
  // Nobody typed a name: the account is the one that approved.
  if (!ifCurrent(gen, [&] { setUsername(tokens->accountName); })) return;
  finish(stop, gen, *tokens);
}

bool Client::SignIn::showQR(std::uint64_t gen, const std::string& challengeUrl) {
  // The challenge is as good as a sign-in to whoever holds it: it goes to the shell as an image only
  // (an SVG for the page, the module rows for a terminal).
  auto code = EncodeQr(challengeUrl);
  if (!code) {
    failIfCurrent(gen, plainFailure("QR Code Failed: " + code.error().text()));
    return false;
  }
  const std::string image = QrSvgDataUrl(*code);
  return ifCurrent(gen, [&] {
    session.debugLog("Showing the sign-in QR code.");
    session.emit(kQRCode, nlohmann::json{{"image", image}, {"modules", QrRows(*code)}});
  });
}

void Client::SignIn::finish(const std::stop_token& stop, std::uint64_t gen, const PollAuthResponse& tokens) {
  const auto& credentials = session.settings_.credentials;
  bool current = ifCurrent(gen, [&]() REQUIRES(mutex) {
    authenticating = false;
    if (auto saved = SaveCredentials(credentials, currentUsername(), tokens.refreshToken); !saved) {
      session.debugLog("Failed to securely save credentials: " + saved.error().text());
    } else {
      session.debugLog("Successfully saved credentials to credentials.bin");
    }
  });
  if (!current) return;
  keepConnected(stop, gen, tokens.refreshToken);
}

std::optional<PollAuthResponse> Client::SignIn::authenticate(const std::stop_token& stop, std::uint64_t gen,
                                                             const std::string& name,
                                                             const std::string& password,
                                                             const std::string& guardCode,
                                                             const std::string& deviceCode) {
  const WebAPIAuth& webApi = session.webApi_;
  std::string pendingClient, pendingSteamId;
  std::vector<std::uint8_t> pendingRequest;
  auto readPending = [&]() REQUIRES(mutex) {
    pendingClient = clientId;
    pendingSteamId = steamId;
    pendingRequest = requestId;
  };
  if (!ifCurrent(gen, readPending)) return std::nullopt;

  if (!pendingClient.empty() && (!guardCode.empty() || !deviceCode.empty())) {
    const bool device = !deviceCode.empty();
    auto updated = webApi.UpdateAuthSession(
        pendingClient, pendingSteamId, device ? deviceCode : guardCode,
        device ? k_EAuthSessionGuardType_DeviceCode : k_EAuthSessionGuardType_EmailCode, stop);
    if (stop.stop_requested()) return std::nullopt;
    if (!updated) {
      failIfCurrent(gen, webApiFailure("UpdateAuth failed: ", updated.error()));
      return std::nullopt;
    }
  } else {
    if (!stillCurrent(gen)) return std::nullopt;
    auto key = webApi.GetRSAPublicKey(name, stop);
    if (stop.stop_requested()) return std::nullopt;
    if (!key) {
      failIfCurrent(gen, webApiFailure("RSA Fetch Failed: ", key.error()));
      return std::nullopt;
    }
    auto encrypted = webApi.EncryptPassword(password, *key);
    if (!encrypted) {
      failIfCurrent(gen, plainFailure("Encryption Failed: " + encrypted.error().text()));
      return std::nullopt;
    }
    if (!stillCurrent(gen)) return std::nullopt;
    auto begun = webApi.BeginAuthSession(name, *encrypted, key->timestamp, stop);
    if (stop.stop_requested()) return std::nullopt;
    if (!begun) {
      failIfCurrent(gen, webApiFailure("BeginAuth Failed: ", begun.error()));
      return std::nullopt;
    }
    bool current = ifCurrent(gen, [&]() REQUIRES(mutex) {
      clientId = begun->clientId;
      requestId = begun->requestId;
      steamId = begun->steamId;
      readPending();
      const auto& offered = begun->allowedConfirmations;
      if (offered.empty()) return;
      bool mobile = false;
      for (const auto& c : offered)
        mobile = mobile || c.confirmationType == k_EAuthSessionGuardType_DeviceCode;
      if (mobile) {
        session.emit(kAuthPending, "Please approve the login request on your Steam Mobile App...");
      } else {
        LoginFailure denied;
        denied.text = "AccountLogonDenied";
        denied.message = "Steam Guard code or email verification required.";
        denied.kind = base::ErrorKind::kNeedsGuardCode;
        denied.field = "email";
        emitFailureLocked(denied);
      }
    });
    if (!current) return std::nullopt;
  }
  return poll(stop, gen, pendingClient, pendingRequest, false);
}

std::optional<PollAuthResponse> Client::SignIn::poll(const std::stop_token& stop, std::uint64_t gen,
                                                     std::string client,
                                                     const std::vector<std::uint8_t>& request, bool qr) {
  const WebAPIAuth& webApi = session.webApi_;
  const auto& settings = session.settings_;
  for (int attempt = 0; attempt < settings.pollTries; ++attempt) {
    if (!stillCurrent(gen)) return std::nullopt;
    auto polled = webApi.PollAuthSessionStatus(client, request, stop);
    if (stop.stop_requested()) return std::nullopt;
    if (polled && !polled->accessToken.empty()) {
      session.debugLog(fmt::format("Poll {} succeeded.", attempt));
      return std::move(*polled);
    }
    if (!polled && polled.error().refusedBySteam()) {
      // Steam has ended the session (denied in the app, expired): waiting longer changes nothing.
      session.debugLog(fmt::format("Poll {}: err={}, pollResp=nil", attempt, polled.error().text()));
      failIfCurrent(gen, webApiFailure("Poll Failed: ", polled.error()));
      return std::nullopt;
    }
    session.debugLog(fmt::format("Poll {}: err={}, pollResp=nil", attempt,
                                 polled ? "still waiting for authentication (no access token returned)"
                                        : polled.error().text()));
    if (polled) {
      // A renewed challenge comes with the id that later polls must use.
      if (!polled->newClientId.empty()) client = polled->newClientId;
      if (qr && !polled->newChallengeUrl.empty() && !showQR(gen, polled->newChallengeUrl)) return std::nullopt;
    }
    if (!pause(stop, settings.pollInterval)) return std::nullopt;
  }
  session.debugLog("Poll timed out.");
  LoginFailure timedOut;
  timedOut.text = timedOut.message = "Login timed out. Please try again.";
  timedOut.kind = base::ErrorKind::kTimedOut;
  failIfCurrent(gen, timedOut);
  return std::nullopt;
}

void Client::SignIn::keepConnected(const std::stop_token& stop, std::uint64_t gen,
                                   const std::string& refreshToken) {
  int failures = 0;
  while (connectToCMAndLogon(stop, gen, refreshToken, failures)) {
    const auto delay = reconnectDelay(failures);
    ++failures;
    session.debugLog(fmt::format("Connecting again in {} ms.", delay.count()));
    if (!pause(stop, delay, gen) || !stillCurrent(gen) || !mayReconnect(gen)) return;
  }
}

bool Client::SignIn::connectToCMAndLogon(const std::stop_token& stop, std::uint64_t gen,
                                         const std::string& refreshToken, int& failures) {
  auto& client = *session.steamClient_;
  {
    base::MutexLock connecting(connectMutex);
    bool current = ifCurrent(gen, [&] {
      base::MutexLock in(inboxMutex);
      listener = gen;
      afterConnection = client.LastConnection();
      inbox.clear();
    });
    if (!current) return false;
    session.debugLog("Starting connectToCMAndLogon via WebSockets...");
    // The library queues its own failure event as well; with no worker listening it is dropped.
    if (auto connected = client.ConnectWebSocket(session.settings_.client.cmUrl); !connected) {
      stopListening(gen);
      session.debugLog(
          fmt::format("steamClient.ConnectWebSocket() returned error: {}", connected.error().text()));
      auto failure = connectionFailure(connected.error().text());
      const bool again = mayReconnect(gen);
      if (again) failure.retryIn = reconnectDelay(failures);
      return failIfCurrent(gen, failure) && again;
    }
  }
  const bool again = eventLoop(stop, gen, refreshToken, failures);
  stopListening(gen);
  return again;
}

bool Client::SignIn::eventLoop(const std::stop_token& stop, std::uint64_t gen, const std::string& refreshToken,
                               int& failures) {
  auto& client = *session.steamClient_;
  bool refused = false;
  while (auto event = nextEvent(stop)) {
    if (event->As<vapormesh::ConnectedEvent>()) {
      session.debugLog("Received ConnectedEvent. Sending LogOn with RefreshToken mapped token...");
      bool sent = true;
      bool current = ifCurrent(gen, [&]() REQUIRES(mutex) {
        auto logOn = session.handlers_.auth->LogOn(
            vapormesh::LogOnDetails{.Username = currentUsername(), .RefreshToken = refreshToken});
        // Nothing was sent (an empty user name after a code sign-in): no answer will come.
        if (!logOn) {
          sent = false;
          session.debugLog("LogOn was not sent: " + logOn.error().text());
          emitFailureLocked(plainFailure(logOn.error().text()));
        }
      });
      if (!current) return false;
      // Trying again would not send it either.
      if (!sent) refused = true;
    } else if (event->As<vapormesh::LoggedOnEvent>()) {
      failures = 0;
      bool current = ifCurrent(gen, [&] {
        session.debugLog("Successfully logged on to Steam via Token!");
        printLine("Successfully logged on to Steam via AccessToken!");
        ++session.logons_;
        session.emit(kLoggedIn, "success");
      });
      if (!current) return false;
    } else if (const auto* logOnFailed = event->As<vapormesh::LogOnFailedEvent>()) {
      refused = true;
      bool current = ifCurrent(gen, [&]() REQUIRES(mutex) {
        const std::string result = vapormesh::steamlang::String(logOnFailed->Result);
        session.debugLog("LogOn failed. Result: " + result);
        printLine("LogOn failed. Result: " + result);
        // A rate limit, a busy or unavailable server or a time-out says nothing against the login:
        // only a verdict on it costs the remembered login.
        const bool forget = loginNoLongerValid(logOnFailed->Result);
        if (forget) (void)ClearCredentials(session.settings_.credentials);
        const auto verdict = vapormesh::steamlang::KindOf(logOnFailed->Result);
        LoginFailure f;
        f.text = result;
        f.kind = verdict.kind;
        f.field = std::string(verdict.field);
        f.forgotten = forget;
        f.message = refusalMessage(std::string_view(result).starts_with("EResult_")
                                       ? std::string_view(result).substr(8)
                                       : std::string_view(result));
        emitFailureLocked(f);
        client.Disconnect();
      });
      if (!current) return false;
      // The library closed the connection before it reported the refusal; its ended read follows
      // and ends the loop as a connection error.
    } else if (const auto* fatal = event->As<vapormesh::FatalErrorEvent>()) {
      session.debugLog("Fatal error from vapormesh: " + fatal->text);
      // The refusal was the answer: a second failure would replace what it asks of the player
      // (a guard code, another password) with a connection error.
      if (refused) return false;
      auto failure = connectionFailure(fatal->text);
      const bool again = !refused && mayReconnect(gen);
      if (again) failure.retryIn = reconnectDelay(failures);
      return failIfCurrent(gen, failure) && again;
    }
  }
  return false;
}

Client::Client(SessionSettings settings)
    : settings_(std::move(settings)),
      steamClient_(std::make_unique<vapormesh::Client>(settings_.client)),
      webApi_(NewWebAPIAuth(settings_.webApi)),
      content_(settings_.content),
      signIn_(std::make_unique<SignIn>(*this)) {
  handlers_ = vapormesh::AddDefaultHandlers(*steamClient_, settings_.web);
  content_.SetCdnTokenSource([this](std::uint32_t depot, const std::string& host) -> base::Result<vapormesh::CdnAuthToken> {
    std::uint32_t app = 0;
    {
      base::MutexLock lock(depotAppsMutex_);
      if (auto it = depotApps_.find(depot); it != depotApps_.end()) app = it->second;
    }
    debugLog(fmt::format("Content server {} wants a CDN auth token for depot {}", host, depot));
    auto token = vapormesh::GetCDNAuthToken(*steamClient_, app, depot, host);
    if (!token) debugLog(fmt::format("No CDN auth token for depot {}: {}", depot, token.error().text()));
    return token;
  });
  signIn_->pump = std::jthread([this] { signIn_->runPump(); });
}

void Client::noteDepotApp(std::uint32_t depot, std::uint32_t app) {
  base::MutexLock lock(depotAppsMutex_);
  depotApps_[depot] = app;
}

Client::~Client() {
  auto& s = *signIn_;
  std::vector<SignIn::Worker> workers;
  {
    base::MutexLock lock(s.mutex);
    s.latest = ++s.generation;
    for (auto& w : s.workers) w.thread.request_stop();
    workers.swap(s.workers);
    s.dropListenerLocked();
  }
  // The pump keeps draining while the workers end: one may be waiting for queue room in a connect.
  workers.clear();
  steamClient_->Events().Close();
  s.pump.join();
}

void Client::SetContext(std::shared_ptr<EventSink> ctx) {
  base::MutexLock lock(ctxMutex_);
  ctx_ = std::move(ctx);
}

std::shared_ptr<EventSink> Client::context() const {
  base::MutexLock lock(ctxMutex_);
  return ctx_;
}

void Client::emit(const std::string& name, const nlohmann::json& data) const {
  if (auto ctx = context()) ctx->EmitEvent(name, data);
}

base::Result<void> Client::ConnectAndLogin(const std::string& username, const std::string& password,
                                           const std::string& guardCode, const std::string& deviceCode) {
  startSignIn(username, [this, username, password, guardCode, deviceCode](std::stop_token stop, std::uint64_t gen) {
    signIn_->run(stop, gen, username, password, guardCode, deviceCode);
  });
  return {};
}

base::Result<void> Client::BeginQRLogin() {
  startSignIn("", [this](std::stop_token stop, std::uint64_t gen) { signIn_->runQR(stop, gen); });
  return {};
}

void Client::startSignIn(const std::string& username, std::function<void(std::stop_token, std::uint64_t)> work) {
  auto& s = *signIn_;
  base::MutexLock lock(s.mutex);
  const std::uint64_t gen = ++s.generation;
  s.latest = gen;
  for (auto& w : s.workers) w.thread.request_stop();
  s.dropListenerLocked();
  s.setUsername(username);
  s.authenticating = true;
  std::erase_if(s.workers, [](const SignIn::Worker& w) { return w.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  s.workers.push_back(SignIn::Worker{std::jthread([gen, done, work = std::move(work)](std::stop_token stop) {
                                       work(stop, gen);
                                       done->store(true);
                                     }),
                                     done});
}

void Client::CancelLogin() {
  auto& s = *signIn_;
  base::MutexLock lock(s.mutex);
  if (!s.authenticating) return;
  s.authenticating = false;
  s.latest = ++s.generation;
  for (auto& w : s.workers) w.thread.request_stop();
  s.dropListenerLocked();
  // A code typed after a cancel begins a new sign-in instead of feeding the abandoned one.
  s.clientId.clear();
  s.requestId.clear();
  s.steamId.clear();
  debugLog("Sign-in cancelled.");
}

void Client::Disconnect() {
  auto& s = *signIn_;
  {
    base::MutexLock in(s.inboxMutex);
    s.signedOut = s.latest.load();
    s.inboxReady.notify_all();
  }
  steamClient_->Disconnect();
}

std::string Client::Username() const { return signIn_->currentUsername(); }

void Client::debugLog(std::string_view message) const {
  // Opened per line so that a line survives a crash right after it; every failure is ignored, and
  // the data folder is not created here.
  const auto path = settings_.credentials.dataDir / "debug.log";
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return;
  (void)base::writeAll(fd.get(), fmt::format("{} {}\n", rfc3339(settings_.now()), message));
}

std::unique_ptr<Client> NewClient(SessionSettings settings) {
  return std::make_unique<Client>(std::move(settings));
}

}  // namespace steam
