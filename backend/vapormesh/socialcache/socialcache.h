#pragma once

// Thread-safe in-memory tables of the account's friends, groups (Steam clans) and chat rooms, filled
// from the connection manager's messages by the social handler. Callers always get copies.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "vapormesh/protocol/steamlang/enums.h"
#include "vapormesh/result.h"
#include "vapormesh/steamid/steamid.h"

namespace vapormesh::socialcache {

using steamid::SteamId;

struct Friend {
  steamid::SteamId SteamId{};
  std::string Name{};
  std::vector<std::uint8_t> Avatar{};
  steamlang::EFriendRelationship Relationship{};
  steamlang::EPersonaState PersonaState{};
  steamlang::EPersonaStateFlag PersonaStateFlags{};
  std::uint32_t GameAppId = 0;
  std::uint64_t GameId = 0;
  std::string GameName{};
};

struct Group {
  steamid::SteamId SteamId{};
  std::string Name{};
  std::vector<std::uint8_t> Avatar{};
  steamlang::EClanRelationship Relationship{};
  std::uint32_t MemberTotalCount = 0;
  std::uint32_t MemberOnlineCount = 0;
  std::uint32_t MemberChattingCount = 0;
  std::uint32_t MemberInGameCount = 0;
};

struct ChatMember {
  steamid::SteamId SteamId{};
  steamlang::EChatPermission ChatPermissions{};
  steamlang::EClanPermission ClanPermissions{};
};

struct Chat {
  steamid::SteamId SteamId{};
  steamid::SteamId GroupId{};
  // Missing until the first member is added.
  std::optional<std::unordered_map<std::uint64_t, ChatMember>> ChatMembers{};
};

// Field names as declared; Steam ids and the friend's game id as decimal strings.
nlohmann::ordered_json ToJson(const Friend& f);
nlohmann::ordered_json ToJson(const Group& g);
nlohmann::ordered_json ToJson(const Chat& c);

class FriendsList {
 public:
  // Inserts only an id not cached yet; an existing entry keeps every field.
  void Add(const Friend& f);
  void Remove(SteamId id);
  // Replaces the relationship of a cached id, or inserts the entry.
  void Upsert(SteamId id, steamlang::EFriendRelationship relationship);
  std::unordered_map<std::uint64_t, Friend> GetCopy() const;
  // An empty record and "Friend not found" for an absent id.
  Result<Friend> ById(SteamId id) const;
  std::size_t Count() const;

  // Each changes one field of a cached entry; an absent id is left absent.
  void SetName(SteamId id, const std::string& name);
  void SetAvatar(SteamId id, const std::vector<std::uint8_t>& hash);
  void SetRelationship(SteamId id, steamlang::EFriendRelationship relationship);
  void SetPersonaState(SteamId id, steamlang::EPersonaState state);
  void SetPersonaStateFlags(SteamId id, steamlang::EPersonaStateFlag flags);
  void SetGameAppId(SteamId id, std::uint32_t app);
  void SetGameId(SteamId id, std::uint64_t game);
  void SetGameName(SteamId id, const std::string& name);

 private:
  template <class F>
  void update(SteamId id, F&& change);

  mutable base::SharedMutex mutex_;
  std::unordered_map<std::uint64_t, Friend> byId_ GUARDED_BY(mutex_);
};

// Lookups and setters turn a chat-room id into its clan's id first; Add and Remove take ids as given.
class GroupsList {
 public:
  void Add(const Group& g);
  void Remove(SteamId id);
  void Upsert(SteamId id, steamlang::EClanRelationship relationship);
  std::unordered_map<std::uint64_t, Group> GetCopy() const;
  Result<Group> ById(SteamId id) const;
  std::size_t Count() const;

  void SetName(SteamId id, const std::string& name);
  void SetAvatar(SteamId id, const std::vector<std::uint8_t>& hash);
  void SetRelationship(SteamId id, steamlang::EClanRelationship relationship);
  void SetMemberTotalCount(SteamId id, std::uint32_t n);
  void SetMemberOnlineCount(SteamId id, std::uint32_t n);
  void SetMemberChattingCount(SteamId id, std::uint32_t n);
  void SetMemberInGameCount(SteamId id, std::uint32_t n);

 private:
  template <class F>
  void update(SteamId id, F&& change);

  mutable base::SharedMutex mutex_;
  std::unordered_map<std::uint64_t, Group> byId_ GUARDED_BY(mutex_);
};

class ChatsList {
 public:
  // Inserts only a chat not cached yet; an existing chat keeps its record and members.
  void Add(const Chat& c);
  void Remove(SteamId chat);
  // Creates the chat (no group) and its member table when missing; replaces an earlier entry.
  void AddChatMember(SteamId chat, SteamId member, steamlang::EChatPermission chatPermissions,
                     steamlang::EClanPermission clanPermissions);
  void RemoveChatMember(SteamId chat, SteamId member);
  std::unordered_map<std::uint64_t, Chat> GetCopy() const;
  Result<Chat> ById(SteamId chat) const;
  std::size_t Count() const;

 private:
  mutable base::SharedMutex mutex_;
  std::unordered_map<std::uint64_t, Chat> byId_ GUARDED_BY(mutex_);
};


}  // namespace vapormesh::socialcache
