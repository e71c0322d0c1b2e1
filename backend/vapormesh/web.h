#pragma once

// The web-session values Steam's web sites use: a session id from each new login key and, on
// request, a web logon through the Steam Web API that yields the two web login tokens. Register it
// after Auth on the same client (it answers the login key after Auth does).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "utils/http.h"
#include "vapormesh/client.h"
#include "vapormesh/keys.h"
#include "vapormesh/protocol/packet.h"
#include "vapormesh/result.h"

namespace vapormesh {

struct WebSettings {
  std::string apiBase = "https://api.steampowered.com";
  // One web-logon request, connection to last byte: a stalled server must not hold the task.
  std::chrono::milliseconds logOnLimit = std::chrono::seconds(30);
  // A PEM file of CAs to trust instead of the system store (tests); verification stays on.
  std::filesystem::path caFile;
  std::string proxy;
  // The Public universe's CM public key, DER SubjectPublicKeyInfo (the key table's entry).
  std::vector<uint8_t> publicKeyDer = DefaultCMKeys()[steamlang::EUniverse_Public];
  // How many times a refused web logon (401) may fetch a new nonce and start over.
  int maxNonceRestarts = 3;
};

struct WebSessionIdEvent {};
struct WebLoggedOnEvent {};
struct WebLogOnErrorEvent {
  std::string text;
  const std::string& Error() const { return text; }
};

class Web : public PacketHandler {
 public:
  // `client` must outlive this handler; call Stop before the client goes.
  Web(Client& client, WebSettings settings = {});
  ~Web() override;
  Web(const Web&) = delete;
  Web& operator=(const Web&) = delete;

  void HandlePacket(const protocol::Packet& packet) override;

  // Starts the web-logon task with the current nonce.
  void LogOn();
  // The nonce of a logon response (wired from Auth).
  void SetWebLoginKey(const std::string& nonce);
  // Ends the web-logon tasks and waits for them.
  void Stop();

  std::string SessionId() const;
  std::string SteamLogin() const;
  std::string SteamLoginSecure() const;

  // One web-logon attempt (the task calls it; public for tests).
  Result<void> apiLogOn(std::stop_token stop = {});

 private:
  void startLogOn();
  void handleNewLoginKey(const protocol::Packet& packet);
  void handleAuthNonceResponse(const protocol::Packet& packet);

  Client& client_;
  const WebSettings settings_;
  utils::HttpClient http_;

  // 1 = a web logon waits for a fresh nonce.
  std::atomic<uint32_t> relogOnNonce_{0};
  std::atomic<int> nonceRestarts_{0};

  mutable base::Mutex mutex_;
  std::string sessionId_ GUARDED_BY(mutex_);
  std::string steamLogin_ GUARDED_BY(mutex_);
  std::string steamLoginSecure_ GUARDED_BY(mutex_);
  std::string webLoginKey_ GUARDED_BY(mutex_);

  base::Mutex tasksMutex_;
  bool stopped_ GUARDED_BY(tasksMutex_) = false;
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_ GUARDED_BY(tasksMutex_);
};

}  // namespace vapormesh
