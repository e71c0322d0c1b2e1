/*
 * Declares plain event records whose ids and counts default to zero, and a PacketHandler subclass
 * that keeps only a reference to its Client, so that client must outlive it.
 */
#pragma once

// Trade requests, trade results and trade-session starts as events, and the three trade requests.

#include <cstdint>

#include "vapormesh/client.h"
#include "vapormesh/steamid/steamid.h"

namespace vapormesh {

using TradeRequestId = std::uint32_t;

struct TradeProposedEvent {
  TradeRequestId RequestId = 0;
  steamid::SteamId Other;
};

struct TradeResultEvent {
  TradeRequestId RequestId = 0;
  // Value-initialised with {}, so a default event holds the enum's zero value.
  steamlang::EEconTradeResponse Response{};
  steamid::SteamId Other;
  std::uint32_t NumDaysSteamGuardRequired = 0;
  std::uint32_t NumDaysNewDeviceCooldown = 0;
  std::uint32_t DefaultNumDaysPasswordResetProbation = 0;
  std::uint32_t NumDaysPasswordResetProbation = 0;
};

struct TradeSessionStartEvent {
  steamid::SteamId Other;
};

class Trading : public PacketHandler {
 public:
  explicit Trading(Client& client) : client_(client) {}
  void HandlePacket(const protocol::Packet& packet) override;

  Result<void> RequestTrade(steamid::SteamId other);
  Result<void> RespondRequest(TradeRequestId id, bool accept);
  Result<void> CancelRequest(steamid::SteamId other);

 private:
  // A reference member: the implicit copy assignment is deleted, and Trading never owns the
  // client.
  Client& client_;
};

}  // namespace vapormesh
