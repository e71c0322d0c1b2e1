#pragma once

// The library's handler for friends, personas, chat rooms, clans, profiles and offline messages: it
// keeps the account's own persona and the social caches current, reports notable messages as
// events, and sends social requests over its client's connection.

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "vapormesh/client.h"
#include "vapormesh/protocol/steamlang/enums.h"
#include "vapormesh/social_events.h"
#include "vapormesh/socialcache/socialcache.h"

namespace vapormesh {

// Persona-state flags of the two friend-data requests the handler sends by itself.
inline constexpr std::uint32_t kAccountInfoPersonaFlags = 26;   // PlayerName | SourceID | Presence
inline constexpr std::uint32_t kFriendsListPersonaFlags = 282;  // ... | GameExtraInfo

// "true" when the hash is 20 bytes and not all zero; only such a hash is stored.
bool ValidAvatar(const std::vector<std::uint8_t>& hash);

class Social : public PacketHandler {
 public:
  // `client` must outlive this handler.
  explicit Social(Client& client);

  void HandlePacket(const protocol::Packet& packet) override;

  Result<void> SetPersonaName(const std::string& name);
  Result<void> SetPersonaState(steamlang::EPersonaState state);
  Result<void> SendMessage(steamid::SteamId to, steamlang::EChatEntryType type, const std::string& text);
  Result<void> AddFriend(steamid::SteamId id);
  Result<void> RemoveFriend(steamid::SteamId id);
  Result<void> IgnoreFriend(steamid::SteamId id, bool ignore);
  Result<void> RequestFriendListInfo(const std::vector<steamid::SteamId>& ids, std::uint32_t flags);
  Result<void> RequestFriendInfo(steamid::SteamId id, std::uint32_t flags);
  Result<void> RequestProfileInfo(steamid::SteamId id);
  Result<void> RequestOfflineMessages();
  Result<void> JoinChat(steamid::SteamId chat);
  Result<void> LeaveChat(steamid::SteamId chat);
  Result<void> KickChatMember(steamid::SteamId chat, steamid::SteamId member);
  Result<void> BanChatMember(steamid::SteamId chat, steamid::SteamId member);
  Result<void> UnbanChatMember(steamid::SteamId chat, steamid::SteamId member);

  std::string GetPersonaName() const;
  std::vector<std::uint8_t> GetAvatar() const;
  steamlang::EPersonaState GetPersonaState() const;

  socialcache::FriendsList Friends;
  socialcache::GroupsList Groups;
  socialcache::ChatsList Chats;

 private:
  void handlePersonaState(const protocol::Packet& packet);
  void handleFriendsList(const protocol::Packet& packet);
  void handleAccountInfo();
  void handleFriendResponse(const protocol::Packet& packet);
  void handleChatMsg(const protocol::Packet& packet);
  void handleChatInvite(const protocol::Packet& packet);
  void handleChatMemberInfo(const protocol::Packet& packet);
  void handleChatEnter(const protocol::Packet& packet);
  void handleChatActionResult(const protocol::Packet& packet);
  void handleClanState(const protocol::Packet& packet);
  void handleIgnoreFriendResponse(const protocol::Packet& packet);
  void handleFriendMsg(const protocol::Packet& packet);
  void handleProfileInfoResponse(const protocol::Packet& packet);
  void handleFriendMessageHistoryResponse(const protocol::Packet& packet);
  Result<void> chatAction(steamid::SteamId chat, steamid::SteamId member, steamlang::EChatAction action);

  Client& client_;
  // Guards name_, avatar_ and personaState_ only.
  mutable base::SharedMutex mutex_;
  std::string name_ GUARDED_BY(mutex_);
  std::vector<std::uint8_t> avatar_ GUARDED_BY(mutex_);
  steamlang::EPersonaState personaState_ GUARDED_BY(mutex_) = steamlang::EPersonaState_Offline;
};

}  // namespace vapormesh
