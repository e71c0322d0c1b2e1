#include "steam/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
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
#include "vapormesh/auth.h"
#include "vapormesh/protocol/steamlang/enums.h"

namespace steam {

namespace {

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

void printLine(std::string_view line) {
  fmt::print("{}\n", line);
  std::fflush(stdout);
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

  std::mutex mutex;
  std::uint64_t generation = 0;
  // The pending Web API authentication session; it outlives the worker that began it.
  std::string clientId;
  std::vector<std::uint8_t> requestId;
  std::string steamId;
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;

  // Separate from `mutex` so that a sink called during an emit may ask for the name.
  mutable std::mutex usernameMutex;
  std::string username;

  // One connect at a time, so that the connection number a worker records is the one before its own.
  std::mutex connectMutex;

  // Filled by the pump for the worker in its connection step; also the poll pause waits on it.
  std::mutex inboxMutex;
  std::condition_variable_any inboxReady;
  std::uint64_t listener = 0;         // generation of the worker listening; 0: none
  std::uint64_t afterConnection = 0;  // its connection is numbered above this
  std::deque<vapormesh::Event> inbox;

  std::jthread pump;

  void setUsername(std::string name) {
    std::lock_guard lock(usernameMutex);
    username = std::move(name);
  }
  std::string currentUsername() const {
    std::lock_guard lock(usernameMutex);
    return username;
  }

  // Runs `step` under the session mutex when `gen` is still current; false when superseded.
  template <class Step>
  bool ifCurrent(std::uint64_t gen, Step&& step) {
    std::lock_guard lock(mutex);
    if (gen != generation) return false;
    step();
    return true;
  }
  bool stillCurrent(std::uint64_t gen) {
    return ifCurrent(gen, [] {});
  }
  bool emitIfCurrent(std::uint64_t gen, const char* name, const std::string& text) {
    return ifCurrent(gen, [&] { session.emit(name, text); });
  }

  // Under `mutex`: no worker listens any more.
  void dropListenerLocked() {
    std::lock_guard in(inboxMutex);
    listener = 0;
    inbox.clear();
  }
  void stopListening(std::uint64_t gen) {
    std::lock_guard in(inboxMutex);
    if (listener != gen) return;
    listener = 0;
    inbox.clear();
  }

  // False when the stop came first.
  bool pause(const std::stop_token& stop, std::chrono::milliseconds length) {
    std::unique_lock lock(inboxMutex);
    inboxReady.wait_for(lock, stop, length, [] { return false; });
    return !stop.stop_requested();
  }

  std::optional<vapormesh::Event> nextEvent(const std::stop_token& stop) {
    std::unique_lock lock(inboxMutex);
    if (!inboxReady.wait(lock, stop, [&] { return !inbox.empty(); })) return std::nullopt;
    auto event = std::move(inbox.front());
    inbox.pop_front();
    return event;
  }

  // Takes every event off the library's queue for as long as the client lives, so that its
  // producers never wait on a reader that went away.
  void runPump() {
    auto& events = session.steamClient_->Events();
    while (auto event = events.Pop()) {
      if (const auto* error = event->As<vapormesh::ErrorEvent>()) {
        session.debugLog(fmt::format("Error from vapormesh: {}", error->text));
        continue;
      }
      const bool wanted = event->As<vapormesh::ConnectedEvent>() || event->As<vapormesh::LoggedOnEvent>() ||
                          event->As<vapormesh::LogOnFailedEvent>() || event->As<vapormesh::FatalErrorEvent>();
      if (!wanted) continue;
      std::lock_guard lock(inboxMutex);
      // News of an earlier connection (such as the read failure of one a newer connect closed) is
      // not the listening worker's.
      if (listener == 0 || event->connection <= afterConnection) continue;
      inbox.push_back(std::move(*event));
      inboxReady.notify_all();
    }
  }

  void run(const std::stop_token& stop, std::uint64_t gen, const std::string& name,
           const std::string& password, const std::string& guardCode, const std::string& deviceCode);
  // Steps 2 to 5: the pending session's tokens, or none when the sign-in ended.
  std::optional<PollAuthResponse> authenticate(const std::stop_token& stop, std::uint64_t gen,
                                               const std::string& name, const std::string& password,
                                               const std::string& guardCode, const std::string& deviceCode);
  void connectToCMAndLogon(const std::stop_token& stop, std::uint64_t gen, const std::string& refreshToken);
  void eventLoop(const std::stop_token& stop, std::uint64_t gen, const std::string& refreshToken);
};

void Client::SignIn::run(const std::stop_token& stop, std::uint64_t gen, const std::string& name,
                         const std::string& password, const std::string& guardCode,
                         const std::string& deviceCode) {
  const auto& credentials = session.settings_.credentials;
  if (name.empty() && password.empty()) {
    if (auto saved = LoadCredentials(credentials);
        saved && !saved->username.empty() && !saved->refreshToken.empty()) {
      if (!ifCurrent(gen, [&] { setUsername(saved->username); })) return;
      session.debugLog("Auto-login triggered with saved token for: " + saved->username);
      connectToCMAndLogon(stop, gen, saved->refreshToken);
      return;
    }
  }

  auto tokens = authenticate(stop, gen, name, password, guardCode, deviceCode);
  if (!tokens) return;

  bool current = ifCurrent(gen, [&] {
    if (auto saved = SaveCredentials(credentials, currentUsername(), tokens->refreshToken); !saved) {
      session.debugLog("Failed to securely save credentials: " + saved.error().text());
    } else {
      session.debugLog("Successfully saved credentials to credentials.bin");
    }
  });
  if (!current) return;
  connectToCMAndLogon(stop, gen, tokens->refreshToken);
}

std::optional<PollAuthResponse> Client::SignIn::authenticate(const std::stop_token& stop, std::uint64_t gen,
                                                             const std::string& name,
                                                             const std::string& password,
                                                             const std::string& guardCode,
                                                             const std::string& deviceCode) {
  const WebAPIAuth& webApi = session.webApi_;
  std::string pendingClient, pendingSteamId;
  std::vector<std::uint8_t> pendingRequest;
  auto readPending = [&] {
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
      emitIfCurrent(gen, kLoginFailed, "UpdateAuth failed: " + updated.error().text());
      return std::nullopt;
    }
  } else {
    if (!stillCurrent(gen)) return std::nullopt;
    auto key = webApi.GetRSAPublicKey(name, stop);
    if (stop.stop_requested()) return std::nullopt;
    if (!key) {
      emitIfCurrent(gen, kLoginFailed, "RSA Fetch Failed: " + key.error().text());
      return std::nullopt;
    }
    auto encrypted = webApi.EncryptPassword(password, *key);
    if (!encrypted) {
      emitIfCurrent(gen, kLoginFailed, "Encryption Failed: " + encrypted.error().text());
      return std::nullopt;
    }
    if (!stillCurrent(gen)) return std::nullopt;
    auto begun = webApi.BeginAuthSession(name, *encrypted, key->timestamp, stop);
    if (stop.stop_requested()) return std::nullopt;
    if (!begun) {
      emitIfCurrent(gen, kLoginFailed, "BeginAuth Failed: " + begun.error().text());
      return std::nullopt;
    }
    bool current = ifCurrent(gen, [&] {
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
        session.emit(kLoginFailed, "AccountLogonDenied");
      }
    });
    if (!current) return std::nullopt;
  }

  const auto& settings = session.settings_;
  for (int attempt = 0; attempt < settings.pollTries; ++attempt) {
    if (!stillCurrent(gen)) return std::nullopt;
    auto polled = webApi.PollAuthSession(pendingClient, pendingRequest, stop);
    if (stop.stop_requested()) return std::nullopt;
    if (polled) {
      session.debugLog(fmt::format("Poll {} succeeded.", attempt));
      return std::move(*polled);
    }
    session.debugLog(fmt::format("Poll {}: err={}, pollResp=nil", attempt, polled.error().text()));
    if (!pause(stop, settings.pollInterval)) return std::nullopt;
  }
  session.debugLog("Poll timed out.");
  emitIfCurrent(gen, kLoginFailed, "Login timed out. Please try again.");
  return std::nullopt;
}

void Client::SignIn::connectToCMAndLogon(const std::stop_token& stop, std::uint64_t gen,
                                         const std::string& refreshToken) {
  auto& client = *session.steamClient_;
  {
    std::lock_guard connecting(connectMutex);
    bool current = ifCurrent(gen, [&] {
      std::lock_guard in(inboxMutex);
      listener = gen;
      afterConnection = client.LastConnection();
      inbox.clear();
    });
    if (!current) return;
    session.debugLog("Starting connectToCMAndLogon via WebSockets...");
    // The library queues its own failure event as well; with no worker listening it is dropped.
    if (auto connected = client.ConnectWebSocket(session.settings_.client.cmUrl); !connected) {
      stopListening(gen);
      session.debugLog(
          fmt::format("steamClient.ConnectWebSocket() returned error: {}", connected.error().text()));
      emitIfCurrent(gen, kLoginFailed, "Connection Error: " + connected.error().text());
      return;
    }
  }
  eventLoop(stop, gen, refreshToken);
  stopListening(gen);
}

void Client::SignIn::eventLoop(const std::stop_token& stop, std::uint64_t gen,
                               const std::string& refreshToken) {
  auto& client = *session.steamClient_;
  while (auto event = nextEvent(stop)) {
    if (event->As<vapormesh::ConnectedEvent>()) {
      session.debugLog("Received ConnectedEvent. Sending LogOn with RefreshToken mapped token...");
      bool current = ifCurrent(gen, [&] {
        auto sent = session.handlers_.auth->LogOn(
            vapormesh::LogOnDetails{.Username = currentUsername(), .RefreshToken = refreshToken});
        // Nothing was sent (an empty user name after a code sign-in): no answer will come.
        if (!sent) {
          session.debugLog("LogOn was not sent: " + sent.error().text());
          session.emit(kLoginFailed, sent.error().text());
        }
      });
      if (!current) return;
    } else if (event->As<vapormesh::LoggedOnEvent>()) {
      bool current = ifCurrent(gen, [&] {
        session.debugLog("Successfully logged on to Steam via Token!");
        printLine("Successfully logged on to Steam via AccessToken!");
        ++session.logons_;
        session.emit(kLoggedIn, "success");
      });
      if (!current) return;
    } else if (const auto* refused = event->As<vapormesh::LogOnFailedEvent>()) {
      bool current = ifCurrent(gen, [&] {
        const std::string result = vapormesh::steamlang::String(refused->Result);
        session.debugLog("LogOn failed. Result: " + result);
        printLine("LogOn failed. Result: " + result);
        (void)ClearCredentials(session.settings_.credentials);
        session.emit(kLoginFailed, result);
        client.Disconnect();
      });
      if (!current) return;
      // The library closed the connection before it reported the refusal; its ended read follows
      // and ends the loop as a connection error.
    } else if (const auto* fatal = event->As<vapormesh::FatalErrorEvent>()) {
      session.debugLog("Fatal error from vapormesh: " + fatal->text);
      emitIfCurrent(gen, kLoginFailed, "Connection Error: " + fatal->text);
      return;
    }
  }
}

Client::Client(SessionSettings settings)
    : settings_(std::move(settings)),
      steamClient_(std::make_unique<vapormesh::Client>(settings_.client)),
      webApi_(NewWebAPIAuth(settings_.webApi)),
      content_(settings_.content),
      signIn_(std::make_unique<SignIn>(*this)) {
  handlers_ = vapormesh::AddDefaultHandlers(*steamClient_, settings_.web);
  signIn_->pump = std::jthread([this] { signIn_->runPump(); });
}

Client::~Client() {
  auto& s = *signIn_;
  std::vector<SignIn::Worker> workers;
  {
    std::lock_guard lock(s.mutex);
    ++s.generation;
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
  std::lock_guard lock(ctxMutex_);
  ctx_ = std::move(ctx);
}

std::shared_ptr<EventSink> Client::context() const {
  std::lock_guard lock(ctxMutex_);
  return ctx_;
}

void Client::emit(const std::string& name, const nlohmann::json& data) const {
  if (auto ctx = context()) ctx->EmitEvent(name, data);
}

base::Result<void> Client::ConnectAndLogin(const std::string& username, const std::string& password,
                                                const std::string& guardCode, const std::string& deviceCode) {
  auto& s = *signIn_;
  std::lock_guard lock(s.mutex);
  const std::uint64_t gen = ++s.generation;
  for (auto& w : s.workers) w.thread.request_stop();
  s.dropListenerLocked();
  s.setUsername(username);
  std::erase_if(s.workers, [](const SignIn::Worker& w) { return w.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  s.workers.push_back(SignIn::Worker{
      std::jthread([this, gen, done, username, password, guardCode, deviceCode](std::stop_token stop) {
        signIn_->run(stop, gen, username, password, guardCode, deviceCode);
        done->store(true);
      }),
      done});
  return {};
}

void Client::Disconnect() { steamClient_->Disconnect(); }

std::string Client::Username() const { return signIn_->currentUsername(); }

void Client::debugLog(std::string_view message) const {
  // Opened per line so that a line survives a crash right after it; every failure is ignored, and
  // the data folder is not created here.
  const auto path = settings_.credentials.dataDir / "debug.log";
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return;
  (void)base::writeAll(fd.get(), fmt::format("{} {}\n", rfc3339(settings_.now()), message));
}

std::unique_ptr<Client> NewClient(SessionSettings settings) {
  return std::make_unique<Client>(std::move(settings));
}

}  // namespace steam
