/*
 * Tests the three social caches, which key entries by SteamId. Add never overwrites an existing
 * entry, field setters and member removal never create one, and looking up a missing id fails with
 * a text error. GroupsList turns chat ids into clan ids for lookups and setters but not for Add.
 * ChatsList creates a chat when its first member is added. A final test runs writers and readers
 * on four threads and checks that the counts stay consistent.
 */
#include "vapormesh/socialcache/socialcache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vapormesh::socialcache {
namespace {

using namespace steamlang;

// Account id 5 as an individual, a clan (type 7) and that clan's chat room (type 8, chat instance).
constexpr SteamId kFriend(0x0110000100000005ull);
constexpr SteamId kClan(0x0170000000000005ull);
// kClanChat differs from kClan in type and instance, so a GroupsList lookup by it can only succeed
// by converting it back to the clan id.
const SteamId kClanChat = kClan.ClanToChat();

TEST(FriendsList, AddKeepsAnExistingEntryAndSettersNeverCreate) {
  FriendsList list;
  EXPECT_EQ(list.Count(), 0u);
  // Setting a name on an id that was never added must not create an entry.
  list.SetName(kFriend, "ghost");
  EXPECT_EQ(list.Count(), 0u);

  list.Add({.SteamId = kFriend, .Relationship = EFriendRelationship_RequestRecipient});
  // The second Add is dropped entirely rather than merged: neither its name nor its relationship
  // reaches the stored entry.
  list.Add({.SteamId = kFriend, .Name = "other", .Relationship = EFriendRelationship_Friend});
  auto got = list.ById(kFriend);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Relationship, EFriendRelationship_RequestRecipient);
  EXPECT_EQ(got->Name, "");

  // The handler's path for a changed relationship replaces it.
  list.Upsert(kFriend, EFriendRelationship_Friend);
  EXPECT_EQ(list.ById(kFriend)->Relationship, EFriendRelationship_Friend);

  list.SetName(kFriend, "alice");
  list.SetGameId(kFriend, 0xFFFFFFFFFFFFFFFFull);
  // GetCopy returns a map keyed by the raw 64-bit id, and edits to that map must not reach the
  // list.
  auto copy = list.GetCopy();
  copy.at(kFriend.ToUint64()).Name = "changed in the copy";
  EXPECT_EQ(list.ById(kFriend)->Name, "alice");
  // ToJson writes 64-bit fields as decimal strings, so the all-ones game id reads as
  // 18446744073709551615, which is 2^64-1.
  EXPECT_EQ(ToJson(*list.ById(kFriend))["GameId"], "18446744073709551615");
  EXPECT_EQ(ToJson(*list.ById(kFriend))["SteamId"], std::to_string(kFriend.ToUint64()));

  list.Remove(kFriend);
  // Removing the same id a second time does nothing.
  list.Remove(kFriend);
  auto missing = list.ById(kFriend);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Friend not found");
}

TEST(GroupsList, LookupsAndSettersTurnChatIdsIntoClanIds) {
  GroupsList list;
  list.Add({.SteamId = kClan});
  list.SetName(kClanChat, "Clan");
  ASSERT_TRUE(list.ById(kClanChat));
  EXPECT_EQ(list.ById(kClanChat)->Name, "Clan");

  // Add takes the id as given, so an entry under a chat id cannot be found by it.
  GroupsList other;
  other.Add({.SteamId = kClanChat});
  EXPECT_EQ(other.Count(), 1u);
  auto missing = other.ById(kClanChat);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Group not found");
}

TEST(ChatsList, MembersAreCreatedReplacedAndRemoved) {
  ChatsList chats;
  // This room was never added, so removing a member from it must not create a chat.
  const SteamId room(0x0180000000000009ull);
  chats.RemoveChatMember(room, kFriend);
  EXPECT_EQ(chats.Count(), 0u);

  // The first AddChatMember creates the chat with a default GroupId. The second, for the same
  // member, replaces the permissions instead of adding a second entry.
  chats.AddChatMember(room, kFriend, EChatPermission_Talk, EClanPermission_Nobody);
  chats.AddChatMember(room, kFriend, EChatPermission_Kick, EClanPermission_Owner);
  auto got = chats.ById(room);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->GroupId, SteamId());
  ASSERT_TRUE(got->ChatMembers);
  ASSERT_EQ(got->ChatMembers->size(), 1u);
  EXPECT_EQ(got->ChatMembers->at(kFriend.ToUint64()).ChatPermissions, EChatPermission_Kick);

  // Add on an existing chat is ignored, so the nullopt member list here does not clear the
  // members.
  chats.Add({.SteamId = room, .GroupId = kClan, .ChatMembers = std::nullopt});
  EXPECT_EQ(chats.ById(room)->ChatMembers->size(), 1u) << "an existing chat keeps its members";
  chats.RemoveChatMember(room, SteamId(42));
  chats.RemoveChatMember(room, kFriend);
  EXPECT_TRUE(chats.ById(room)->ChatMembers->empty());
  chats.Remove(room);
  EXPECT_EQ(chats.ById(room).error().text(), "Chat not found");
}

TEST(Caches, ReadersAndWritersOnManyThreads) {
  FriendsList friends;
  ChatsList chats;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // i % 50 cycles through 50 distinct ids, so all four threads contend on the same keys.
        const SteamId id(0x0110000100000000ull + static_cast<std::uint64_t>(i % 50));
        friends.Add({.SteamId = id});
        friends.SetName(id, "n" + std::to_string(t));
        (void)friends.GetCopy();
        chats.AddChatMember(SteamId(7), id, EChatPermission_Talk, EClanPermission_Nobody);
        (void)chats.ById(SteamId(7));
        // Only friends are ever removed. Chat members stay, which makes the chat's final count
        // exactly 50.
        if (i % 7 == 0) friends.Remove(id);
      }
    });
  }
  // Clearing the vector joins every jthread before the checks run.
  threads.clear();
  // Some ids may have been removed by the last write that touched them, so the friend count is
  // only bounded by 50.
  EXPECT_LE(friends.Count(), 50u);
  EXPECT_EQ(chats.ById(SteamId(7))->ChatMembers->size(), 50u);
}

}  // namespace
}  // namespace vapormesh::socialcache
