/*
 * Implements JSON conversion for cached friends, groups and chats, plus three caches keyed by the
 * 64-bit Steam id. Each cache guards one unordered_map with a shared mutex. Mutators take the
 * writer lock, while readers take the reader lock and return copies, so no reference into a map
 * escapes. Field setters go through a private update template that changes an entry only when its
 * key exists. Only Add, Upsert and AddChatMember ever insert.
 */
#include "vapormesh/socialcache/socialcache.h"

#include <mutex>

#include "vapormesh/cryptoutil/hex.h"

namespace vapormesh::socialcache {

namespace {

// Decimal text of the id; a 64-bit value above 2^53 would lose precision if a JSON reader parsed
// it as a double.
std::string idText(SteamId id) { return std::to_string(id.ToUint64()); }


// Runs change on the mapped value only when the key is found; unlike operator[], a missing key is
// never inserted. The caller must already hold the write lock.
template <class Map, class Key, class F>
void changeIfPresent(Map& map, Key key, F&& change) {
  auto it = map.find(key);
  if (it != map.end()) change(it->second);
}

}  // namespace

// Enums are cast to int32 so they appear as JSON numbers, and the avatar hash becomes lowercase
// hex. The 32-bit GameAppId stays numeric, while the 64-bit GameId becomes a string, e.g. 440 ->
// "440".
nlohmann::ordered_json ToJson(const Friend& f) {
  return {{"SteamId", idText(f.SteamId)},
          {"Name", f.Name},
          {"Avatar", cryptoutil::HexLower(f.Avatar)},
          {"Relationship", static_cast<std::int32_t>(f.Relationship)},
          {"PersonaState", static_cast<std::int32_t>(f.PersonaState)},
          {"PersonaStateFlags", static_cast<std::int32_t>(f.PersonaStateFlags)},
          {"GameAppId", f.GameAppId},
          {"GameId", std::to_string(f.GameId)},
          {"GameName", f.GameName}};
}

nlohmann::ordered_json ToJson(const Group& g) {
  return {{"SteamId", idText(g.SteamId)},
          {"Name", g.Name},
          {"Avatar", cryptoutil::HexLower(g.Avatar)},
          {"Relationship", static_cast<std::int32_t>(g.Relationship)},
          {"MemberTotalCount", g.MemberTotalCount},
          {"MemberOnlineCount", g.MemberOnlineCount},
          {"MemberChattingCount", g.MemberChattingCount},
          {"MemberInGameCount", g.MemberInGameCount}};
}

nlohmann::ordered_json ToJson(const Chat& c) {
  // Stays JSON null while the optional is empty. A chat whose members were all removed still holds
  // an empty map, so it serializes as {} instead.
  nlohmann::ordered_json members = nullptr;
  if (c.ChatMembers) {
    members = nlohmann::ordered_json::object();
    for (const auto& [id, m] : *c.ChatMembers) {
      // JSON object keys must be strings, so each member's map key is written in decimal.
      members[std::to_string(id)] = {{"SteamId", idText(m.SteamId)},
                                     {"ChatPermissions", static_cast<std::int32_t>(m.ChatPermissions)},
                                     {"ClanPermissions", static_cast<std::int32_t>(m.ClanPermissions)}};
    }
  }
  return {{"SteamId", idText(c.SteamId)}, {"GroupId", idText(c.GroupId)}, {"ChatMembers", members}};
}

// ---- friends

template <class F>
void FriendsList::update(SteamId id, F&& change) {
  // The writer lock is held while the lambda runs. The lambdas capture the setter's arguments by
  // reference, which stay valid because the call is synchronous.
  base::WriterLock lock(mutex_);
  changeIfPresent(byId_, id.ToUint64(), change);
}

void FriendsList::Add(const Friend& f) {
  base::WriterLock lock(mutex_);
  byId_.try_emplace(f.SteamId.ToUint64(), f);
}

void FriendsList::Remove(SteamId id) {
  base::WriterLock lock(mutex_);
  byId_.erase(id.ToUint64());
}

void FriendsList::Upsert(SteamId id, steamlang::EFriendRelationship relationship) {
  base::WriterLock lock(mutex_);
  // A newly inserted entry has only its id and relationship; name, avatar and game fields keep
  // their defaults until the setters fill them.
  auto [it, inserted] = byId_.try_emplace(id.ToUint64(), Friend{.SteamId = id});
  it->second.Relationship = relationship;
}

std::unordered_map<std::uint64_t, Friend> FriendsList::GetCopy() const {
  base::ReaderLock lock(mutex_);
  // The whole map is copied under the reader lock, so the snapshot is consistent and later writes
  // do not change it.
  return byId_;
}

Result<Friend> FriendsList::ById(SteamId id) const {
  base::ReaderLock lock(mutex_);
  auto it = byId_.find(id.ToUint64());
  if (it == byId_.end()) return fail("Friend not found");
  // Returns a copy of the record, not a reference into the map.
  return it->second;
}

std::size_t FriendsList::Count() const {
  base::ReaderLock lock(mutex_);
  return byId_.size();
}

void FriendsList::SetName(SteamId id, const std::string& name) {
  update(id, [&](Friend& f) { f.Name = name; });
}
void FriendsList::SetAvatar(SteamId id, const std::vector<std::uint8_t>& hash) {
  update(id, [&](Friend& f) { f.Avatar = hash; });
}
void FriendsList::SetRelationship(SteamId id, steamlang::EFriendRelationship relationship) {
  update(id, [&](Friend& f) { f.Relationship = relationship; });
}
void FriendsList::SetPersonaState(SteamId id, steamlang::EPersonaState state) {
  update(id, [&](Friend& f) { f.PersonaState = state; });
}
void FriendsList::SetPersonaStateFlags(SteamId id, steamlang::EPersonaStateFlag flags) {
  update(id, [&](Friend& f) { f.PersonaStateFlags = flags; });
}
void FriendsList::SetGameAppId(SteamId id, std::uint32_t app) {
  update(id, [&](Friend& f) { f.GameAppId = app; });
}
void FriendsList::SetGameId(SteamId id, std::uint64_t game) {
  update(id, [&](Friend& f) { f.GameId = game; });
}
void FriendsList::SetGameName(SteamId id, const std::string& name) {
  update(id, [&](Friend& f) { f.GameName = name; });
}

// ---- groups

template <class F>
void GroupsList::update(SteamId id, F&& change) {
  base::WriterLock lock(mutex_);
  // The key goes through ChatToClan, so a setter called with a chat-room id changes that clan's
  // entry.
  changeIfPresent(byId_, id.ChatToClan().ToUint64(), change);
}

void GroupsList::Add(const Group& g) {
  base::WriterLock lock(mutex_);
  byId_.try_emplace(g.SteamId.ToUint64(), g);
}

void GroupsList::Remove(SteamId id) {
  base::WriterLock lock(mutex_);
  byId_.erase(id.ToUint64());
}

void GroupsList::Upsert(SteamId id, steamlang::EClanRelationship relationship) {
  base::WriterLock lock(mutex_);
  // Unlike update and ById, the key here is not passed through ChatToClan.
  auto [it, inserted] = byId_.try_emplace(id.ToUint64(), Group{.SteamId = id});
  it->second.Relationship = relationship;
}

std::unordered_map<std::uint64_t, Group> GroupsList::GetCopy() const {
  base::ReaderLock lock(mutex_);
  return byId_;
}

Result<Group> GroupsList::ById(SteamId id) const {
  base::ReaderLock lock(mutex_);
  auto it = byId_.find(id.ChatToClan().ToUint64());
  if (it == byId_.end()) return fail("Group not found");
  return it->second;
}

std::size_t GroupsList::Count() const {
  base::ReaderLock lock(mutex_);
  return byId_.size();
}

void GroupsList::SetName(SteamId id, const std::string& name) {
  update(id, [&](Group& g) { g.Name = name; });
}
void GroupsList::SetAvatar(SteamId id, const std::vector<std::uint8_t>& hash) {
  update(id, [&](Group& g) { g.Avatar = hash; });
}
void GroupsList::SetRelationship(SteamId id, steamlang::EClanRelationship relationship) {
  update(id, [&](Group& g) { g.Relationship = relationship; });
}
void GroupsList::SetMemberTotalCount(SteamId id, std::uint32_t n) {
  update(id, [&](Group& g) { g.MemberTotalCount = n; });
}
void GroupsList::SetMemberOnlineCount(SteamId id, std::uint32_t n) {
  update(id, [&](Group& g) { g.MemberOnlineCount = n; });
}
void GroupsList::SetMemberChattingCount(SteamId id, std::uint32_t n) {
  update(id, [&](Group& g) { g.MemberChattingCount = n; });
}
void GroupsList::SetMemberInGameCount(SteamId id, std::uint32_t n) {
  update(id, [&](Group& g) { g.MemberInGameCount = n; });
}

// ---- chats

void ChatsList::Add(const Chat& c) {
  base::WriterLock lock(mutex_);
  byId_.try_emplace(c.SteamId.ToUint64(), c);
}

void ChatsList::Remove(SteamId chat) {
  base::WriterLock lock(mutex_);
  // Erasing the chat drops its member table with it; an absent id is a no-op.
  byId_.erase(chat.ToUint64());
}

void ChatsList::AddChatMember(SteamId chat, SteamId member, steamlang::EChatPermission chatPermissions,
                              steamlang::EClanPermission clanPermissions) {
  base::WriterLock lock(mutex_);
  auto [it, inserted] = byId_.try_emplace(chat.ToUint64(), Chat{.SteamId = chat});
  auto& members = it->second.ChatMembers;
  // The member table is created once, on the first member. The next line uses operator[], so
  // adding a member already present overwrites its permissions rather than duplicating it.
  if (!members) members.emplace();
  (*members)[member.ToUint64()] = ChatMember{member, chatPermissions, clanPermissions};
}

void ChatsList::RemoveChatMember(SteamId chat, SteamId member) {
  base::WriterLock lock(mutex_);
  auto it = byId_.find(chat.ToUint64());
  // An unknown chat, or one with no member table yet, is left unchanged. Removing the last member
  // leaves an empty map rather than clearing the optional.
  if (it == byId_.end() || !it->second.ChatMembers) return;
  it->second.ChatMembers->erase(member.ToUint64());
}

std::unordered_map<std::uint64_t, Chat> ChatsList::GetCopy() const {
  base::ReaderLock lock(mutex_);
  return byId_;
}

Result<Chat> ChatsList::ById(SteamId chat) const {
  base::ReaderLock lock(mutex_);
  auto it = byId_.find(chat.ToUint64());
  if (it == byId_.end()) return fail("Chat not found");
  // Copies the chat together with its member table, so the caller can iterate the members without
  // the lock.
  return it->second;
}

std::size_t ChatsList::Count() const {
  base::ReaderLock lock(mutex_);
  return byId_.size();
}

}  // namespace vapormesh::socialcache
