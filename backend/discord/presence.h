#pragma once

// Discord rich presence over Discord's local socket "discord-ipc-0". Frames are a little-endian
// opcode, a little-endian length and that many bytes of JSON; after each frame we send, one reply is
// read and ignored. A Discord that is silent or sends nonsense ends the presence: every reply has a
// deadline and an announced frame over the cap is refused, so presence never holds up a session.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/result.h"

namespace discord {

inline constexpr std::string_view kSocketName = "discord-ipc-0";

// The program's Discord application id, a build setting.
std::string_view defaultClientId();

struct Settings {
  // The folder that holds "discord-ipc-0"; empty: the first of $XDG_RUNTIME_DIR, $TMPDIR, $TMP, $TEMP
  // that is set, else /tmp.
  std::string socketDir;
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(2)};
  std::chrono::milliseconds replyTimeout{std::chrono::seconds(2)};
  std::uint32_t maxFrameBytes = 64 * 1024;
};

struct Activity {
  std::string details;
  std::string state;
  std::string largeImage;
  std::string largeText;
};

enum Opcode : std::uint32_t { kHandshake = 0, kFrame = 1, kClose = 2 };

// The folder Discord puts its socket in, by the same search Discord makes (nullptr: variable unset).
std::string socketFolderFrom(const char* xdgRuntimeDir, const char* tmpdir, const char* tmp,
                             const char* temp);

// A fresh random 8-4-4-4-12 lower-case hexadecimal text from the system's secure source.
std::string newNonce();

// One frame as it goes over the socket.
std::string encodeFrame(std::uint32_t opcode, std::string_view json);

// {"v":"1","client_id":"<id>"}
std::string handshakeJson(std::string_view clientId);
// {"cmd":"SET_ACTIVITY","args":{"pid":..,"activity":{..}},"nonce":".."}; empty fields are left out.
std::string setActivityJson(int pid, const Activity& activity, std::string_view nonce);

// The presence connection; one per process. Thread-safe.
class Client {
 public:
  explicit Client(Settings settings = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and sends the handshake; nothing when already connected. A failure leaves it closed.
  base::Result<void> Connect(std::string_view clientId);
  // Sends the activity with our process id; a failure ends the presence.
  base::Result<void> SetActivity(const Activity& activity);
  // Ends the presence by closing the socket.
  void Close();
  bool Connected() const;

 private:
  base::Result<void> exchange(std::uint32_t opcode, const std::string& json) REQUIRES(mu_);

  Settings settings_;
  mutable base::Mutex mu_;
  base::UniqueFd fd_ GUARDED_BY(mu_);
};

}  // namespace discord
