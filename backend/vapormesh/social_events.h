/*
 * Plain value records with default member initializers, so a record filled from a message that
 * lacks a field still holds zero, an empty string or vector, or the enumeration's zero value.
 * Steam id fields rely on the SteamId default. Three records add a one-line predicate on their
 * enumeration field. Eleven ToJson overloads turn the records into ordered JSON; FriendsListEvent
 * and IgnoreFriendEvent have none. The persona record stores rich presence as the protobuf
 * key-value messages themselves, which is why the friends protobuf header is included.
 */
#pragma once

// What the social handler reports on the client's event queue, one record per notable message.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "steammessages_clientserver_friends.pb.h"
#include "vapormesh/protocol/steamlang/enums.h"
#include "vapormesh/steamid/steamid.h"

namespace vapormesh {


// One is emitted per friend entry of a persona-state message, whether the entry names the own
// account, a cached or uncached friend, a clan or a room.
struct PersonaStateEvent {
  // Copied from the message's status flags as received; the same bits decide what the handler
  // stores in its caches.
  steamlang::EClientPersonaStateFlag StatusFlags{};
  steamid::SteamId FriendId;
  steamlang::EPersonaState State{};
  steamlang::EPersonaStateFlag StateFlags{};
  std::uint32_t GameAppId = 0;
  std::uint64_t GameId = 0;
  std::string GameName;
  std::uint32_t GameServerIp = 0;
  std::uint32_t GameServerPort = 0;
  std::uint32_t QueryPort = 0;
  steamid::SteamId SourceSteamId;
  std::vector<std::uint8_t> GameDataBlob;
  std::string Name;
  // Holds the avatar hash exactly as received, even when it is short or all zero; only the caches
  // and the own avatar are filtered through ValidAvatar.
  std::vector<std::uint8_t> Avatar;
  std::uint32_t LastLogOff = 0;
  std::uint32_t LastLogOn = 0;
  std::uint32_t ClanRank = 0;
  std::string ClanTag;
  std::uint32_t OnlineSessionInstances = 0;
  bool PersonaSetByUser = false;
  // These are the protobuf messages themselves, not copies into a local type.
  std::vector<CMsgClientPersonaState::Friend::KV> RichPresence;
};

// Carries no data. It marks that a full, non-incremental friends list was processed; an
// incremental list never produces it.
struct FriendsListEvent {};

// Emitted per friend entry of an incremental list; a removed friend arrives with relationship
// None.
struct FriendStateEvent {
  steamid::SteamId SteamId;
  steamlang::EFriendRelationship Relationship{};
  // True only for the exact Friend value, so any other relationship value gives false.
  bool IsFriend() const { return Relationship == steamlang::EFriendRelationship_Friend; }
};

// Emitted for clan ids found in an incremental friends list.
struct GroupStateEvent {
  steamid::SteamId SteamId;
  steamlang::EClanRelationship Relationship{};
  bool IsMember() const { return Relationship == steamlang::EClanRelationship_Member; }
};

// An add-friend response with no fields at all still yields this record, with Result Fail.
struct FriendAddedEvent {
  steamlang::EResult Result{};
  steamid::SteamId SteamId;
  std::string PersonaName;
};

struct ChatMsgEvent {
  steamid::SteamId ChatRoomId;
  steamid::SteamId ChatterId;
  // Holds the text up to the first NUL byte; anything after it is dropped.
  std::string Message;
  steamlang::EChatEntryType EntryType{};
  std::chrono::system_clock::time_point Timestamp{};  // the zero point when the message carries none
  // Set for unread entries of a friend message history, and false for live messages.
  bool Offline = false;
  bool IsMessage() const { return EntryType == steamlang::EChatEntryType_ChatMsg; }
};

struct ChatEnterEvent {
  steamid::SteamId ChatRoomId;
  steamid::SteamId FriendId;
  steamlang::EChatRoomType ChatRoomType{};
  steamid::SteamId OwnerId;
  steamid::SteamId ClanId;
  std::uint8_t ChatFlags = 0;
  steamlang::EChatRoomEnterResponse EnterResponse{};
  std::string Name;
};

// Filled from the fixed part of a member-info payload: the id acted on, the change code, and the
// acting id.
struct StateChangeDetails {
  steamid::SteamId ChatterActedOn;
  steamlang::EChatMemberStateChange StateChange{};
  steamid::SteamId ChatterActedBy;
};

// Emitted for state-change info only; an info-update message produces none.
struct ChatMemberInfoEvent {
  steamid::SteamId ChatRoomId;
  steamlang::EChatInfoType Type{};
  StateChangeDetails StateChangeInfo;
};

struct ChatActionResultEvent {
  steamid::SteamId ChatRoomId;
  steamid::SteamId ChatterId;
  steamlang::EChatAction Action{};
  steamlang::EChatActionResult Result{};
};

struct ChatInviteEvent {
  steamid::SteamId InvitedId;
  steamid::SteamId ChatRoomId;
  steamid::SteamId PatronId;
  steamlang::EChatRoomType ChatRoomType{};
  steamid::SteamId FriendChatId;
  std::string ChatRoomName;
  std::uint64_t GameId = 0;
};

// Holds only the result of a set-ignore request.
struct IgnoreFriendEvent {
  steamlang::EResult Result{};
};

struct ProfileInfoEvent {
  steamlang::EResult Result{};
  steamid::SteamId SteamId;
  std::uint32_t TimeCreated = 0;
  std::string RealName;
  std::string CityName;
  std::string StateName;
  std::string CountryName;
  std::string Headline;
  std::string Summary;
};

// One item of a clan's events or announcements; both lists use this shape.
struct ClanEventDetails {
  std::uint64_t Id = 0;
  std::uint32_t EventTime = 0;
  std::string Headline;
  std::uint64_t GameId = 0;
  bool JustPosted = false;
};

// Mirrors the message as sent: an absent name or absent counts give empty and zero values here,
// while the cached group keeps its old name.
struct ClanStateEvent {
  steamid::SteamId ClanId;
  steamlang::EAccountFlags AccountFlags{};
  std::string ClanName;
  std::vector<std::uint8_t> Avatar;
  std::uint32_t MemberTotalCount = 0;
  std::uint32_t MemberOnlineCount = 0;
  std::uint32_t MemberChattingCount = 0;
  std::uint32_t MemberInGameCount = 0;
  std::vector<ClanEventDetails> Events;
  std::vector<ClanEventDetails> Announcements;
};

// Fields in declaration order; Steam ids and other 64-bit ids as decimal strings, bytes as
// lower-case hexadecimal, enumerations as numbers, time stamps as Unix seconds.
nlohmann::ordered_json ToJson(const PersonaStateEvent& e);
nlohmann::ordered_json ToJson(const FriendStateEvent& e);
nlohmann::ordered_json ToJson(const GroupStateEvent& e);
nlohmann::ordered_json ToJson(const FriendAddedEvent& e);
nlohmann::ordered_json ToJson(const ChatMsgEvent& e);
nlohmann::ordered_json ToJson(const ChatEnterEvent& e);
nlohmann::ordered_json ToJson(const ChatMemberInfoEvent& e);
nlohmann::ordered_json ToJson(const ChatActionResultEvent& e);
nlohmann::ordered_json ToJson(const ChatInviteEvent& e);
nlohmann::ordered_json ToJson(const ProfileInfoEvent& e);
nlohmann::ordered_json ToJson(const ClanStateEvent& e);

}  // namespace vapormesh
