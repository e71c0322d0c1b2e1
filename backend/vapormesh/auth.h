#pragma once

// Logging on to Steam over a connected Client and turning the CM's logon-related messages into
// events. Register it on the client it was built with; its handlers run on the receive task.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vapormesh/client.h"
#include "vapormesh/protocol/packet.h"
#include "vapormesh/protocol/steamlang/enums.h"
#include "vapormesh/result.h"
#include "vapormesh/steamid/steamid.h"

namespace vapormesh {

using SentryHash = std::vector<uint8_t>;

struct LogOnDetails {
  std::string Username{};
  std::string Password{};
  std::string AuthCode{};
  std::string TwoFactorCode{};
  SentryHash SentryFileHash{};
  std::string LoginKey{};
  bool ShouldRememberPassword = false;
  std::string AccessToken{};
  std::string RefreshToken{};
  std::string GuardData{};
  bool Anonymous = false;
};

struct LoggedOnEvent {
  steamlang::EResult Result = steamlang::EResult_Invalid;
  steamlang::EResult ExtendedResult = steamlang::EResult_Invalid;
  int32_t OutOfGameSecsPerHeartbeat = 0;
  int32_t InGameSecsPerHeartbeat = 0;
  uint32_t PublicIp = 0;
  uint32_t ServerTime = 0;
  steamlang::EAccountFlags AccountFlags{};
  steamid::SteamId ClientSteamId;
  std::string EmailDomain;
  uint32_t CellId = 0;
  uint32_t CellIdPingThreshold = 0;
  std::vector<uint8_t> Steam2Ticket;
  bool UsePics = false;
  std::string WebApiUserNonce;
  std::string IpCountryCode;
  std::string VanityUrl;
  int32_t NumLoginFailuresToMigrate = 0;
  int32_t NumDisconnectsToMigrate = 0;
};

struct LogOnFailedEvent {
  steamlang::EResult Result = steamlang::EResult_Invalid;
};

struct LoggedOffEvent {
  steamlang::EResult Result = steamlang::EResult_Invalid;
  int32_t MinReconnect = 0;
};

struct AccountInfoEvent {
  std::string PersonaName;
  std::string Country;
  int32_t CountAuthedComputers = 0;
  steamlang::EAccountFlags AccountFlags{};
  uint64_t FacebookId = 0;
  std::string FacebookName;
};

// Carries a secret: never format or log it.
struct LoginKeyEvent {
  uint32_t UniqueId = 0;
  std::string LoginKey;
};

struct MachineAuthUpdateEvent {
  std::vector<uint8_t> Hash;
};

// The fixed machine identifier sent with every non-anonymous logon (binary KeyValues, 155 bytes).
std::vector<uint8_t> MachineIdRecord();

class Auth : public PacketHandler {
 public:
  // `client` must outlive this handler.
  explicit Auth(Client& client) : client_(client) {}

  // Receives the web-API nonce of each successful logon (the web session keeps it).
  void SetWebNonceSink(std::function<void(const std::string&)> sink);

  Result<void> LogOn(const LogOnDetails& details);

  void HandlePacket(const protocol::Packet& packet) override;

  Result<LoggedOnEvent> HandleLogOnResponse(const protocol::Packet& packet);
  LoggedOffEvent HandleLoggedOff(const protocol::Packet& packet);
  AccountInfoEvent HandleAccountInfo(const protocol::Packet& packet);
  Result<LoginKeyEvent> HandleLoginKey(const protocol::Packet& packet);
  Result<MachineAuthUpdateEvent> HandleUpdateMachineAuth(const protocol::Packet& packet);

  Client& client() { return client_; }

  // Filled by the CM authentication session.
  LogOnDetails Details;

 private:
  Client& client_;
  std::mutex sinkMutex_;
  std::function<void(const std::string&)> nonceSink_;
};

}  // namespace vapormesh
