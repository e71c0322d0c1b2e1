#pragma once

// Unwraps messages relayed from a game's coordinator server and hands them to registered handlers;
// sends to a game coordinator and announces the games being played.

#include <memory>
#include <vector>

#include "base/mutex.h"
#include "vapormesh/client.h"
#include "vapormesh/protocol/gamecoordinator/gc_packet.h"

namespace vapormesh {

class GCPacketHandler {
 public:
  virtual ~GCPacketHandler() = default;
  virtual void HandleGCPacket(const protocol::gamecoordinator::GCPacket& packet) = 0;
};

class GameCoordinator : public PacketHandler {
 public:
  explicit GameCoordinator(Client& client) : client_(client) {}
  void HandlePacket(const protocol::Packet& packet) override;

  // Safe while packets arrive: handlers registered later see the packets that follow.
  void RegisterPacketHandler(std::shared_ptr<GCPacketHandler> handler);
  Result<void> Write(protocol::gamecoordinator::IGCMsg& message);
  Result<void> SetGamesPlayed(const std::vector<std::uint64_t>& gameIds);

 private:
  Client& client_;
  base::Mutex mutex_;
  std::vector<std::shared_ptr<GCPacketHandler>> handlers_ GUARDED_BY(mutex_);
};

}  // namespace vapormesh
