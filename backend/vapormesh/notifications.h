#pragma once

// The account's pending user-notification counts per kind; every change is reported.

#include <cstdint>
#include <map>

#include "vapormesh/client.h"

namespace vapormesh {

using NotificationType = std::uint64_t;

struct NotificationEvent {
  NotificationType Type = 0;
  std::uint64_t Count = 0;
};

class Notifications : public PacketHandler {
 public:
  explicit Notifications(Client& client) : client_(client) {}
  // Runs on the receive task only, so the table needs no lock.
  void HandlePacket(const protocol::Packet& packet) override;

  // The kinds of the last notification message (for tests; call from the receive task or after).
  std::map<NotificationType, std::uint64_t> Counts() const { return notifications_; }

 private:
  Client& client_;
  std::map<NotificationType, std::uint64_t> notifications_;
};

}  // namespace vapormesh
