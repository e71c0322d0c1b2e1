#pragma once

// The application's one Steam identity: the library client and its connection, the Web API sign-in,
// the saved login, and the depot downloads that run over the signed-in connection. Everything it
// has to tell the page goes out as named events through the sink the window hands it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "steam/credentials.h"
#include "steam/webapi_auth.h"
#include "vapormesh/cdn.h"
#include "vapormesh/client.h"
#include "vapormesh/default_handlers.h"
#include "base/result.h"
#include "vapormesh/web.h"

namespace steam {

// The page's side of the events: the window's bridge implements it. Called from any task, one call
// per event; the data is a JSON value (a text for the sign-in events, an object for progress).
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void EmitEvent(const std::string& name, const nlohmann::json& data) = 0;
};

struct SessionSettings {
  // Connection manager (WebSocket URL, extra CA, handshake, job and log-off limits).
  vapormesh::ClientSettings client;
  vapormesh::WebSettings web;
  WebAPIAuthSettings webApi;
  // Its dataDir is the data folder: "credentials.bin" and "debug.log" live there.
  CredentialSettings credentials;
  vapormesh::ContentSettings content;
  // Polling a pending authentication session for tokens.
  int pollTries = 30;
  std::chrono::milliseconds pollInterval = std::chrono::seconds(2);
  // A login with a refresh token whose connection failed or ended tries again after these waits
  // (the last one repeated) until it signs in, or a sign-in, a cancel or Disconnect ends it.
  std::vector<std::chrono::milliseconds> reconnectDelays = {std::chrono::seconds(5), std::chrono::seconds(15),
                                                            std::chrono::seconds(60)};
  // A file download's n-th failed try waits n times this before the next.
  std::chrono::milliseconds retryDelay = std::chrono::milliseconds(500);
  // Wall clock of the log's time stamps and of the progress throttle.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Not to be confused with vapormesh::Client, which it owns.
class Client {
 public:
  explicit Client(SessionSettings settings);
  // Ends the sign-in worker and the event pump, then the library client.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Events emitted before this are dropped.
  void SetContext(std::shared_ptr<EventSink> ctx);

  // Supersedes a running sign-in, starts a new one with these texts and returns at once (never an
  // error). Empty name and password sign in with the saved token.
  base::Result<void> ConnectAndLogin(const std::string& username, const std::string& password,
                                          const std::string& guardCode, const std::string& deviceCode);

  // Supersedes a running sign-in and begins one that the Steam app approves by scanning a QR
  // code: "steam-qr" brings the code, again whenever Steam renews it. Returns at once.
  base::Result<void> BeginQRLogin();

  // Ends a sign-in that waits for the Web API (mobile approval, a code, a QR scan) at once,
  // silently, and forgets its pending session; a sign-in past that point goes on. Not from
  // within EmitEvent (like ConnectAndLogin).
  void CancelLogin();

  // Closes the connection and ends the retries of a saved login; the event loop reports the end
  // as a connection error. May be called from within EmitEvent.
  void Disconnect();

  // Puts every file of the given depots (depot i with manifest i) below destination. Blocks.
  base::Result<void> DownloadDepots(std::uint32_t app, const std::vector<std::uint32_t>& depots,
                                         const std::vector<std::uint64_t>& manifests,
                                         const std::filesystem::path& destination);

  std::string Username() const;
  vapormesh::Client& steamClient() { return *steamClient_; }
  const SessionSettings& settings() const { return settings_; }

  // One line in "debug.log": time, a blank, the message. Never pass it a secret.
  void debugLog(std::string_view message) const;

 private:
  struct SignIn;

  // The context as it is now; null while unset.
  std::shared_ptr<EventSink> context() const;
  // Supersedes the running sign-in and runs work(stop, generation) on a new worker.
  void startSignIn(const std::string& username, std::function<void(std::stop_token, std::uint64_t)> work);
  void emit(const std::string& name, const nlohmann::json& data) const;

  const SessionSettings settings_;
  std::unique_ptr<vapormesh::Client> steamClient_;
  vapormesh::DefaultHandlers handlers_;
  WebAPIAuth webApi_;
  vapormesh::ContentClient content_;

  mutable std::mutex ctxMutex_;
  std::shared_ptr<EventSink> ctx_;

  // Unix milliseconds of the last "download-progress" event; compare-and-swap only.
  std::atomic<std::int64_t> lastEmit_{0};

  // Sign-in state, its worker and the event pump.
  std::unique_ptr<SignIn> signIn_;
};

std::unique_ptr<Client> NewClient(SessionSettings settings = {});

}  // namespace steam
