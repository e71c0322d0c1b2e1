// Trading, notifications and the game coordinator: three small handlers on the receive task.

#include <set>

#include "steammessages_clientserver.pb.h"
#include "steammessages_clientserver_2.pb.h"
#include "vapormesh/gamecoordinator.h"
#include "vapormesh/notifications.h"
#include "vapormesh/protocol/msg.h"
#include "vapormesh/protocol/packet.h"
#include "vapormesh/trading.h"

namespace vapormesh {

using namespace steamlang;
using steamid::SteamId;

namespace {

// Boxes a body as a protobuf client message behind the IMsg interface, so Send can take ownership
// of any body type.
template <class T>
std::unique_ptr<protocol::IMsg> protoMessage(EMsg type, T body) {
  return std::make_unique<protocol::ClientMsgProtobuf<T>>(protocol::NewClientMsgProtobuf(type, std::move(body)));
}

}  // namespace

// Keeps the last count per notification type. Each listed entry overwrites its type's count and
// reports it; then every known type missing from this message is reported as 0 and forgotten. With
// {3:2, 5:1} stored, a message holding only {5:4} emits (5,4) and then (3,0); an empty message
// clears them all.
void Notifications::HandlePacket(const protocol::Packet& packet) {
  if (packet.EMsg() != EMsg_ClientUserNotifications) return;
  auto msg = packet.ReadProtoMsg(CMsgClientUserNotifications());
  // Holds the types seen in this message. A type listed twice is reported twice and keeps the
  // later count.
  std::set<NotificationType> listed;
  for (const auto& n : msg.Body.notifications()) {
    const NotificationType kind = n.user_notification_type();
    // An entry without a type reads as type 0, which is kept and cleared like any other key.
    notifications_[kind] = n.count();
    listed.insert(kind);
    client_.Emit(NotificationEvent{kind, n.count()});
  }
  // erase returns the next iterator, which keeps the walk valid while entries are removed.
  for (auto it = notifications_.begin(); it != notifications_.end();) {
    if (listed.count(it->first) != 0) {
      ++it;
      continue;
    }
    client_.Emit(NotificationEvent{it->first, 0});
    it = notifications_.erase(it);
  }
}

// Each of the three trade messages is decoded and reported as one event; every other type is
// ignored.
void Trading::HandlePacket(const protocol::Packet& packet) {
  switch (packet.EMsg()) {
    case EMsg_EconTrading_InitiateTradeProposed: {
      auto msg = packet.ReadProtoMsg(CMsgTrading_InitiateTradeRequest());
      client_.Emit(TradeProposedEvent{msg.Body.trade_request_id(), SteamId(msg.Body.other_steamid())});
      return;
    }
    case EMsg_EconTrading_InitiateTradeResult: {
      auto msg = packet.ReadProtoMsg(CMsgTrading_InitiateTradeResponse());
      const auto& b = msg.Body;
      client_.Emit(TradeResultEvent{b.trade_request_id(), static_cast<EEconTradeResponse>(b.response()),
                                    SteamId(b.other_steamid()), b.steamguard_required_days(),
                                    b.new_device_cooldown_days(), b.default_password_reset_probation_days(),
                                    b.password_reset_probation_days()});
      return;
    }
    case EMsg_EconTrading_StartSession: {
      auto msg = packet.ReadProtoMsg(CMsgTrading_StartSession());
      client_.Emit(TradeSessionStartEvent{SteamId(msg.Body.other_steamid())});
      return;
    }
    default:
      return;
  }
}

Result<void> Trading::RequestTrade(SteamId other) {
  CMsgTrading_InitiateTradeRequest body;
  body.set_other_steamid(other.ToUint64());
  return client_.Send(protoMessage(EMsg_EconTrading_InitiateTradeRequest, std::move(body)));
}

Result<void> Trading::RespondRequest(TradeRequestId id, bool accept) {
  CMsgTrading_InitiateTradeResponse body;
  body.set_trade_request_id(id);
  body.set_response(accept ? 0 : 1);
  return client_.Send(protoMessage(EMsg_EconTrading_InitiateTradeResponse, std::move(body)));
}

Result<void> Trading::CancelRequest(SteamId other) {
  CMsgTrading_CancelTradeRequest body;
  body.set_other_steamid(other.ToUint64());
  return client_.Send(protoMessage(EMsg_EconTrading_CancelTradeRequest, std::move(body)));
}

void GameCoordinator::HandlePacket(const protocol::Packet& packet) {
  if (packet.EMsg() != EMsg_ClientFromGC) return;
  auto msg = packet.ReadProtoMsg(CMsgGCClient());
  auto gc = protocol::gamecoordinator::NewGCPacket(msg.Body);
  // An unreadable GC payload is reported and dropped, and the connection stays up.
  if (!gc) {
    client_.Errorf("Error reading GC message: {}", gc.error());
    return;
  }
  // The handler list is copied under the lock and called outside it. A handler can therefore
  // register further handlers, and registration from other threads never waits on a slow handler.
  std::vector<std::shared_ptr<GCPacketHandler>> handlers;
  {
    base::MutexLock lock(mutex_);
    handlers = handlers_;
  }
  for (const auto& h : handlers) h->HandleGCPacket(*gc);
}

void GameCoordinator::RegisterPacketHandler(std::shared_ptr<GCPacketHandler> handler) {
  base::MutexLock lock(mutex_);
  handlers_.push_back(std::move(handler));
}

// Wraps a GC message for the relay: its app id, its type and its serialized bytes.
Result<void> GameCoordinator::Write(protocol::gamecoordinator::IGCMsg& message) {
  std::vector<std::uint8_t> buffer;
  // Whatever Serialize wrote goes out; the result is the send's.
  (void)message.Serialize(buffer);
  std::uint32_t type = message.GetMsgType();
  // The proto mask marks protobuf GC messages, so type 1 sent as protobuf goes out as 1 with that
  // bit set.
  if (message.IsProto()) type |= protocol::gamecoordinator::kGCProtoMask;
  CMsgGCClient body;
  body.set_appid(message.GetAppId());
  body.set_msgtype(type);
  body.set_payload(std::string(buffer.begin(), buffer.end()));
  return client_.Send(protoMessage(EMsg_ClientToGC, std::move(body)));
}

Result<void> GameCoordinator::SetGamesPlayed(const std::vector<std::uint64_t>& gameIds) {
  CMsgClientGamesPlayed body;
  // Adds one entry per id; an empty list sends an empty body.
  for (std::uint64_t id : gameIds) body.add_games_played()->set_game_id(id);
  return client_.Send(protoMessage(EMsg_ClientGamesPlayed, std::move(body)));
}

}  // namespace vapormesh
