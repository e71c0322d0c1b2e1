/*
 * Builds the JSON forms of the social event records from a few local helpers, one per formatting
 * rule, so every converter writes ids, enumerations, times and byte vectors the same way. Each
 * converter reads only its argument and keeps no state. Because the result is an insertion-ordered
 * JSON object, the keys come out exactly in the order each brace list names them. Clan events and
 * clan announcements share one list builder.
 */
#include "vapormesh/social_events.h"

#include "vapormesh/cryptoutil/hex.h"

namespace vapormesh {

namespace {

using J = nlohmann::ordered_json;

// A JSON number this large would lose its low digits in readers that parse numbers as doubles, so
// the full 64-bit value goes out as text.
std::string id(steamid::SteamId s) { return std::to_string(s.ToUint64()); }
// Gets the same treatment for 64-bit ids that are not Steam ids, such as game and clan-event ids;
// an all-ones id gives "18446744073709551615".
std::string u64(std::uint64_t v) { return std::to_string(v); }
// Casts any enumeration to int32, so the JSON holds the plain value whatever the enum's underlying
// type.
template <class E>
std::int32_t num(E e) {
  return static_cast<std::int32_t>(e);
}


// Counts whole seconds since the clock's epoch, which for system_clock is the Unix epoch. A
// default time point gives 0, and 1'700'000'000 s gives 1700000000.
std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

J clanEvents(const std::vector<ClanEventDetails>& events) {
  // Starting from an explicit array makes an empty list serialize as [] instead of null.
  J list = J::array();
  for (const auto& e : events) {
    // Id and GameId go out as strings; EventTime goes out as its raw 32-bit number.
    list.push_back({{"Id", u64(e.Id)},
                    {"EventTime", e.EventTime},
                    {"Headline", e.Headline},
                    {"GameId", u64(e.GameId)},
                    {"JustPosted", e.JustPosted}});
  }
  return list;
}

}  // namespace

J ToJson(const PersonaStateEvent& e) {
  // Key and value pairs stay in received order as {key, value} objects, and the explicit array
  // keeps an empty set as [].
  J rich = J::array();
  for (const auto& kv : e.RichPresence) rich.push_back({{"key", kv.key()}, {"value", kv.value()}});
  // Each braced pair is a two-element list whose first element is a string, which nlohmann reads
  // as an object member rather than as a nested array.
  return {{"StatusFlags", num(e.StatusFlags)},
          {"FriendId", id(e.FriendId)},
          {"State", num(e.State)},
          {"StateFlags", num(e.StateFlags)},
          {"GameAppId", e.GameAppId},
          {"GameId", u64(e.GameId)},
          {"GameName", e.GameName},
          {"GameServerIp", e.GameServerIp},
          {"GameServerPort", e.GameServerPort},
          {"QueryPort", e.QueryPort},
          {"SourceSteamId", id(e.SourceSteamId)},
          {"GameDataBlob", cryptoutil::HexLower(e.GameDataBlob)},
          {"Name", e.Name},
          {"Avatar", cryptoutil::HexLower(e.Avatar)},
          {"LastLogOff", e.LastLogOff},
          {"LastLogOn", e.LastLogOn},
          {"ClanRank", e.ClanRank},
          {"ClanTag", e.ClanTag},
          {"OnlineSessionInstances", e.OnlineSessionInstances},
          {"PersonaSetByUser", e.PersonaSetByUser},
          {"RichPresence", rich}};
}

// Only the stored fields are written; IsFriend and IsMember are helpers and get no key.
J ToJson(const FriendStateEvent& e) { return {{"SteamId", id(e.SteamId)}, {"Relationship", num(e.Relationship)}}; }

J ToJson(const GroupStateEvent& e) { return {{"SteamId", id(e.SteamId)}, {"Relationship", num(e.Relationship)}}; }

J ToJson(const FriendAddedEvent& e) {
  return {{"Result", num(e.Result)}, {"SteamId", id(e.SteamId)}, {"PersonaName", e.PersonaName}};
}

// Timestamp goes through unixSeconds, so a message without a server time reads 0.
J ToJson(const ChatMsgEvent& e) {
  return {{"ChatRoomId", id(e.ChatRoomId)},     {"ChatterId", id(e.ChatterId)},
          {"Message", e.Message},               {"EntryType", num(e.EntryType)},
          {"Timestamp", unixSeconds(e.Timestamp)}, {"Offline", e.Offline}};
}

// ChatFlags is a uint8_t, which nlohmann writes as a number, not as a character.
J ToJson(const ChatEnterEvent& e) {
  return {{"ChatRoomId", id(e.ChatRoomId)}, {"FriendId", id(e.FriendId)},
          {"ChatRoomType", num(e.ChatRoomType)}, {"OwnerId", id(e.OwnerId)},
          {"ClanId", id(e.ClanId)},         {"ChatFlags", e.ChatFlags},
          {"EnterResponse", num(e.EnterResponse)}, {"Name", e.Name}};
}

// The member change nests as its own object under StateChangeInfo.
J ToJson(const ChatMemberInfoEvent& e) {
  return {{"ChatRoomId", id(e.ChatRoomId)},
          {"Type", num(e.Type)},
          {"StateChangeInfo",
           {{"ChatterActedOn", id(e.StateChangeInfo.ChatterActedOn)},
            {"StateChange", num(e.StateChangeInfo.StateChange)},
            {"ChatterActedBy", id(e.StateChangeInfo.ChatterActedBy)}}}};
}

J ToJson(const ChatActionResultEvent& e) {
  return {{"ChatRoomId", id(e.ChatRoomId)},
          {"ChatterId", id(e.ChatterId)},
          {"Action", num(e.Action)},
          {"Result", num(e.Result)}};
}

J ToJson(const ChatInviteEvent& e) {
  return {{"InvitedId", id(e.InvitedId)},       {"ChatRoomId", id(e.ChatRoomId)},
          {"PatronId", id(e.PatronId)},         {"ChatRoomType", num(e.ChatRoomType)},
          {"FriendChatId", id(e.FriendChatId)}, {"ChatRoomName", e.ChatRoomName},
          {"GameId", u64(e.GameId)}};
}

J ToJson(const ProfileInfoEvent& e) {
  return {{"Result", num(e.Result)},   {"SteamId", id(e.SteamId)},        {"TimeCreated", e.TimeCreated},
          {"RealName", e.RealName},    {"CityName", e.CityName},          {"StateName", e.StateName},
          {"CountryName", e.CountryName}, {"Headline", e.Headline},       {"Summary", e.Summary}};
}

// Both clan lists go through clanEvents, so each is an array even when empty.
J ToJson(const ClanStateEvent& e) {
  return {{"ClanId", id(e.ClanId)},
          {"AccountFlags", num(e.AccountFlags)},
          {"ClanName", e.ClanName},
          {"Avatar", cryptoutil::HexLower(e.Avatar)},
          {"MemberTotalCount", e.MemberTotalCount},
          {"MemberOnlineCount", e.MemberOnlineCount},
          {"MemberChattingCount", e.MemberChattingCount},
          {"MemberInGameCount", e.MemberInGameCount},
          {"Events", clanEvents(e.Events)},
          {"Announcements", clanEvents(e.Announcements)}};
}

}  // namespace vapormesh
