// Peer bodies for every message type the social, notification, trading and game-coordinator
// handlers read. The first input byte picks the type; the rest is the body after the header.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "vapormesh/gamecoordinator.h"
#include "vapormesh/notifications.h"
#include "vapormesh/protocol/packet.h"
#include "vapormesh/social.h"
#include "vapormesh/trading.h"

namespace {

using namespace vapormesh;
using namespace vapormesh::steamlang;

// One client with all four handlers is built once and shared by every input, so state left by
// earlier inputs, such as caches and notification counts, carries into later ones.
struct Harness {
  Client client;
  Social social{client};
  Notifications notifications{client};
  Trading trading{client};
  GameCoordinator gc{client};
  std::atomic<bool> stop{false};
  // Emitting waits while the queue is full: something must keep taking events.
  std::jthread drain{[this] {
    while (!stop) (void)client.Events().PopFor(std::chrono::milliseconds(5));
  }};

  Harness() {
    // Gives the handlers an own id to compare incoming ids against.
    client.SetSteamId(steamid::SteamId(76561197960287930ull));
    // A GC handler that only sums body sizes, so that unwrapped GC packets reach a registered
    // handler.
    struct Counter : GCPacketHandler {
      void HandleGCPacket(const protocol::gamecoordinator::GCPacket& p) override { bytes += p.Body.size(); }
      std::size_t bytes = 0;
    };
    gc.RegisterPacketHandler(std::make_shared<Counter>());
  }
};

constexpr EMsg kProtoTypes[] = {
    EMsg_ClientPersonaState,   EMsg_ClientFriendsList,        EMsg_ClientAccountInfo,
    EMsg_ClientAddFriendResponse, EMsg_ClientChatInvite,      EMsg_ClientClanState,
    EMsg_ClientFriendMsgIncoming, EMsg_ClientFriendProfileInfoResponse,
    EMsg_ClientFSGetFriendMessageHistoryResponse, EMsg_ClientUserNotifications,
    EMsg_EconTrading_InitiateTradeProposed, EMsg_EconTrading_InitiateTradeResult, EMsg_EconTrading_StartSession,
    EMsg_ClientFromGC,
};
constexpr EMsg kFixedTypes[] = {EMsg_ClientChatMsg, EMsg_ClientChatMemberInfo, EMsg_ClientChatEnter,
                                EMsg_ClientChatActionResult, EMsg_ClientSetIgnoreFriendResponse};

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* h = new Harness();  // lives for the whole run
  if (size == 0) return 0;
  constexpr std::size_t kProto = std::size(kProtoTypes);
  // The first byte picks from both tables, 14 protobuf types and 5 fixed types. A byte of 20 gives
  // 1, the friends list; a byte of 16 gives 16 - 14 = 2, chat enter.
  const std::size_t pick = data[0] % (kProto + std::size(kFixedTypes));
  std::vector<std::uint8_t> message;
  if (pick < kProto) {
    // Protobuf types carry the high bit. The zero header length that follows makes the parser read
    // all remaining input bytes as the body.
    putU32(message, static_cast<std::uint32_t>(kProtoTypes[pick]) | 0x80000000u);
    putU32(message, 0);  // an empty header record
  } else {
    // Fixed-layout types get a 36-byte header: the type, three set bytes, then 0xFF filler.
    putU32(message, static_cast<std::uint32_t>(kFixedTypes[pick - kProto]));
    message.push_back(36);
    message.push_back(2);
    message.push_back(0);
    message.resize(36, 0xFF);
  }
  message.insert(message.end(), data + 1, data + size);
  auto packet = protocol::NewPacket(std::move(message));
  // Inputs that the packet parser rejects stop here.
  if (!packet) return 0;
  // Each packet goes to all four handlers. The notification, trading and game-coordinator handlers
  // return early on types they do not read.
  h->social.HandlePacket(*packet);
  h->notifications.HandlePacket(*packet);
  h->trading.HandlePacket(*packet);
  h->gc.HandlePacket(*packet);
  return 0;
}
