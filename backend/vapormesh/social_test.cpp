// The social, notification, trading and game-coordinator handlers driven through a real client by a
// scripted fake connection manager.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "steammessages_clientserver.pb.h"
#include "steammessages_clientserver_2.pb.h"
#include "steammessages_clientserver_friends.pb.h"
#include "steammessages_clientserver_login.pb.h"
#include "testing/cm/fake_cm.h"
#include "testing/frames/frames.h"
#include "testing/tls/test_pki.h"
#include "vapormesh/default_handlers.h"
#include "vapormesh/protocol/packet.h"
#include "vapormesh/protocol/steamlang/messages.h"

namespace vapormesh {
namespace {

using namespace std::chrono_literals;
using namespace steamlang;
using steamid::SteamId;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The own id matches the one the client is given, so persona states naming it take the own-persona
// path.
constexpr SteamId kOwn(76561197960287930ull);
constexpr SteamId kFriendA(0x0110000100000011ull);
constexpr SteamId kFriendB(0x0110000100000012ull);
constexpr SteamId kClan(0x0170000000000021ull);
// The chat room that the clan maps to; requests naming the clan are expected to address this room.
const SteamId kRoom = kClan.ClanToChat();

constexpr std::uint32_t raw(EMsg type) { return static_cast<std::uint32_t>(type); }

// Writes the least significant byte first, so le32(1) is 01 00 00 00.
Bytes le64(std::uint64_t v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}
Bytes le32(std::uint32_t v) {
  Bytes out(4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}
// Concatenates the parts in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Gives the characters as bytes, with no terminator.
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The body of a recorded message, after its protobuf or 36-byte header.
Bytes rawBody(const kvtest::CmMessage& m) {
  // A protobuf frame holds the type word, a 32-bit header length and the header before the body,
  // so with a length of 0 the body starts at byte 8.
  if (m.proto) {
    std::int32_t len = 0;
    std::memcpy(&len, m.data.data() + 4, 4);
    return Bytes(m.data.begin() + 8 + len, m.data.end());
  }
  return Bytes(m.data.begin() + 36, m.data.end());
}

// A client connected to a fresh fake CM with the default handlers installed. Tests take events
// from the client's queue and read what the fake recorded.
struct Session {
  kvtest::FakeCm cm;
  std::unique_ptr<Client> client;
  DefaultHandlers handlers;

  Session() {
    ClientSettings settings;
    settings.cmUrl = cm.url();
    settings.extraCaFile = kvtest::testPki().caCertFile;
    // Every environment lookup reads as unset, so only the settings above apply.
    settings.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    client = std::make_unique<Client>(settings);
    handlers = AddDefaultHandlers(*client);
    client->SetSteamId(kOwn);
    // Construction blocks until the client reports the connection.
    EXPECT_TRUE(client->ConnectWebSocket());
    EXPECT_TRUE(next<ConnectedEvent>());
    // The fake sends only to connections it has registered.
    EXPECT_TRUE(cm.waitForConnections(1, 10s));
  }

  // The next event of type T, skipping others; nullopt after the limit.
  template <class T>
  std::optional<T> next(std::chrono::milliseconds limit = 10s) {
    // Events of other types that are popped while waiting are dropped. A test must therefore wait
    // for events in the order they are emitted: waiting for a later event first loses the earlier
    // one.
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto e = client->Events().PopFor(deadline - Clock::now());
      if (e && e->type() == typeid(T)) return *e->template As<T>();
    }
    return std::nullopt;
  }

  // Every event up to and including the marker: a friend message with text `marker`.
  std::vector<Event> until(const std::string& marker) {
    // The marker is a friend message sent after the packets under test. Because the client handles
    // packets in arrival order, every event they cause is queued before the marker's own
    // ChatMsgEvent, which is not returned.
    CMsgClientFriendMsgIncoming m;
    m.set_message(marker);
    cm.send(kvtest::ProtoFrame(EMsg_ClientFriendMsgIncoming, m));
    std::vector<Event> seen;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      auto e = client->Events().PopFor(deadline - Clock::now());
      if (!e) continue;
      // A marker must differ from any friend text sent earlier in the test, or the wait ends
      // early.
      if (auto* chat = e->As<ChatMsgEvent>(); chat && chat->Message == marker) return seen;
      seen.push_back(std::move(*e));
    }
    ADD_FAILURE() << "marker " << marker << " never arrived";
    return seen;
  }

  // Returns a snapshot of what the fake has recorded of that type so far, oldest first.
  std::vector<kvtest::CmMessage> sent(EMsg type) const {
    std::vector<kvtest::CmMessage> out;
    for (auto& m : cm.received())
      if (m.rawType == raw(type)) out.push_back(m);
    return out;
  }
  // Polls every 5 ms for up to 10 s and returns true as soon as at least count messages are
  // recorded.
  bool waitSent(EMsg type, std::size_t count) const {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (sent(type).size() >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

// Counts exact type matches only.
template <class T>
std::size_t countOf(const std::vector<Event>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.type() == typeid(T) ? 1 : 0;
  return n;
}

// The own account's info triggers one friend-data request, with the account-info flags (26) and
// the own id alone.
TEST(Social, AccountInfoAndFullFriendsListRequestPersonaData) {
  Session s;
  s.cm.send(kvtest::ProtoFrame(EMsg_ClientAccountInfo, CMsgClientAccountInfo()));
  ASSERT_TRUE(s.waitSent(EMsg_ClientRequestFriendData, 1));
  auto first = kvtest::ProtoBodyOf<CMsgClientRequestFriendData>(s.sent(EMsg_ClientRequestFriendData)[0].data);
  EXPECT_EQ(first.persona_state_requested(), 26u);
  ASSERT_EQ(first.friends_size(), 1);
  EXPECT_EQ(first.friends(0), kOwn.ToUint64());

  // An empty full list still asks (with no ids) and reports the list.
  s.cm.send(kvtest::ProtoFrame(EMsg_ClientFriendsList, CMsgClientFriendsList()));
  // A full list, even an empty one, reports FriendsListEvent and asks for data with the
  // friends-list flags (282).
  ASSERT_TRUE(s.next<FriendsListEvent>());
  ASSERT_TRUE(s.waitSent(EMsg_ClientRequestFriendData, 2));
  auto empty = kvtest::ProtoBodyOf<CMsgClientRequestFriendData>(s.sent(EMsg_ClientRequestFriendData)[1].data);
  EXPECT_EQ(empty.persona_state_requested(), 282u);
  EXPECT_EQ(empty.friends_size(), 0);
  // Pins the exact body: the flags field and no friends field.
  EXPECT_EQ(rawBody(s.sent(EMsg_ClientRequestFriendData)[1]), (Bytes{0x08, 0x9A, 0x02}));

  // Friend B is pre-cached with a pending relationship, to check that a full list overwrites it.
  s.handlers.social->Friends.Add({.SteamId = kFriendB, .Relationship = EFriendRelationship_RequestRecipient});
  CMsgClientFriendsList full;
  // Two friends, one clan and one id with relationship 0, in that order.
  for (auto [id, rel] : {std::pair{kFriendA, 3u}, {kClan, 3u}, {kFriendB, 3u}, {SteamId(0x0110000100000099ull), 0u}}) {
    auto* f = full.add_friends();
    f->set_ulfriendid(id.ToUint64());
    f->set_efriendrelationship(rel);
  }
  s.cm.send(kvtest::ProtoFrame(EMsg_ClientFriendsList, full));
  auto events = s.until("full");
  EXPECT_EQ(countOf<FriendsListEvent>(events), 1u);
  EXPECT_EQ(countOf<FriendStateEvent>(events), 0u) << "a full list emits no state events";
  ASSERT_TRUE(s.waitSent(EMsg_ClientRequestFriendData, 3));
  auto req = kvtest::ProtoBodyOf<CMsgClientRequestFriendData>(s.sent(EMsg_ClientRequestFriendData)[2].data);
  EXPECT_EQ(req.persona_state_requested(), 282u);
  // The request lists every id of the list in list order, the clan included.
  ASSERT_EQ(req.friends_size(), 4);
  EXPECT_EQ(req.friends(1), kClan.ToUint64());
  EXPECT_EQ(req.friends(3), 0x0110000100000099ull) << "a removed id is still asked for";
  // The caches split by type: the two friends go to Friends, the clan goes to Groups, and the id
  // with relationship 0 is cached nowhere.
  EXPECT_EQ(s.handlers.social->Friends.Count(), 2u);
  EXPECT_EQ(s.handlers.social->Groups.Count(), 1u);
  EXPECT_EQ(s.handlers.social->Friends.ById(kFriendB)->Relationship, EFriendRelationship_Friend)
      << "the cached relationship follows the list";
}

// An incremental list reports one state event per entry and routes clan ids to GroupStateEvent. It
// neither emits FriendsListEvent nor requests persona data.
TEST(Social, IncrementalListEmitsStateEventsAndSendsNothing) {
  Session s;
  CMsgClientFriendsList add;
  add.set_bincremental(true);
  auto* f = add.add_friends();
  f->set_ulfriendid(kFriendA.ToUint64());
  f->set_efriendrelationship(3);
  auto* g = add.add_friends();
  g->set_ulfriendid(kClan.ToUint64());
  g->set_efriendrelationship(3);
  s.cm.send(kvtest::ProtoFrame(EMsg_ClientFriendsList, add));
  auto friendEvent = s.next<FriendStateEvent>();
  ASSERT_TRUE(friendEvent);
  EXPECT_TRUE(friendEvent->IsFriend());
  auto groupEvent = s.next<GroupStateEvent>();
  ASSERT_TRUE(groupEvent);
  EXPECT_TRUE(groupEvent->IsMember());
  // The exact dump pins the key order and the id as a decimal string.
  EXPECT_EQ(ToJson(*groupEvent).dump(), "{\"SteamId\":\"" + std::to_string(kClan.ToUint64()) + "\",\"Relationship\":3}");

  // The same message is reused with friend A now at relationship 0 and the clan entry removed, so
  // only A's removal is reported.
  f->set_efriendrelationship(0);
  add.mutable_friends()->DeleteSubrange(1, 1);
  s.cm.send(kvtest::ProtoFrame(EMsg_ClientFriendsList, add));
  auto removed = s.next<FriendStateEvent>();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Relationship, EFriendRelationship_None);
  auto rest = s.until("incremental");
  EXPECT_EQ(countOf<FriendsListEvent>(rest), 0u);
  // Friend A was added by the first list and removed by the second, which leaves Friends empty.
  EXPECT_EQ(s.handlers.social->Friends.Count(), 0u);
  EXPECT_TRUE(s.sent(EMsg_ClientRequestFriendData).empty());
}

// Each case sends one persona entry and checks its event. The cache and own-persona checks after
// the loop see the combined effect of all cases.
TEST(Social, PersonaStatesUpdateOwnPersonaAndCachesAsTheFlagsSay) {
  Session s;
  auto* social = s.handlers.social;
  social->Friends.Add({.SteamId = kFriendA});
  social->Groups.Add({.SteamId = kClan});
  // A 20-byte, non-zero hash that ValidAvatar accepts; the zero and short hashes of later cases
  // are rejected.
  const std::string goodHash(20, '\x07');

  struct Case {
    const char* what;
    std::uint32_t flags;
    SteamId id;
    std::string name;
    std::string avatar;
  } cases[] = {
      {"own, good hash", 0, kOwn, "me", goodHash},
      {"own, zero hash and no name", 0, kOwn, "", std::string(20, '\0')},
      {"own, short hash", 0, kOwn, "", "short"},
      {"friend, name only", 2, kFriendA, "alice", goodHash},
      {"friend not cached", 2 | 16 | 512, kFriendB, "bob", goodHash},
      {"clan", 2 | 16, kClan, "The Clan", goodHash},
      {"chat room", 2 | 16, SteamId(0x0180000000000001ull), "room", goodHash},
      {"type 10", 2 | 16, SteamId(0x01A0000000000001ull), "ten", goodHash},
  };
  // Every entry also claims persona state 1 and game 440; the checks below show these are not
  // stored under these flags.
  for (const auto& c : cases) {
    CMsgClientPersonaState msg;
    msg.set_status_flags(c.flags);
    auto* f = msg.add_friends();
    f->set_friendid(c.id.ToUint64());
    f->set_player_name(c.name);
    f->set_avatar_hash(c.avatar);
    f->set_persona_state(1);
    f->set_gameid(440);
    s.cm.send(kvtest::ProtoFrame(EMsg_ClientPersonaState, msg));
    auto e = s.next<PersonaStateEvent>();
    ASSERT_TRUE(e) << c.what;
    EXPECT_EQ(e->FriendId, c.id) << c.what;
    EXPECT_EQ(e->Avatar, str(c.avatar)) << c.what << ": the event carries the bytes as received";
    EXPECT_EQ(static_cast<std::uint32_t>(e->StatusFlags), c.flags) << c.what;
  }
  // The own name and avatar come from the first case. The later own cases send an empty name and
  // invalid hashes, which change neither.
  EXPECT_EQ(social->GetPersonaName(), "me");
  EXPECT_EQ(social->GetAvatar(), str(goodHash));
  EXPECT_EQ(social->GetPersonaState(), EPersonaState_Offline) << "incoming messages never change it";

  auto a = social->Friends.ById(kFriendA);
  EXPECT_EQ(a->Name, "alice");
  EXPECT_TRUE(a->Avatar.empty()) << "flags 2 only store the name";
  // Persona state and game are not stored under flags 2 either.
  EXPECT_EQ(a->PersonaState, EPersonaState_Offline);
  EXPECT_EQ(a->GameId, 0u);
  EXPECT_EQ(social->Friends.Count(), 1u) << "an uncached friend is not added";
  // The clan case stores both the name and a valid avatar in Groups.
  EXPECT_EQ(social->Groups.ById(kClan)->Name, "The Clan");
  EXPECT_EQ(social->Groups.ById(kClan)->Avatar, str(goodHash));

  // Without friendid the id is 0, which is not the own account here.
  CMsgClientPersonaState noId;
  noId.add_friends()->set_player_name("nobody");
  s.cm.send(kvtest::ProtoFrame(EMsg_ClientPersonaState, noId));
  auto e = s.next<PersonaStateEvent>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->FriendId, SteamId());
  EXPECT_EQ(social->GetPersonaName(), "me");
}

// Entering a room fills the chat cache from the payload's member records, keyed by raw id. A
// member count larger than what is present is reported without dropping the connection.
TEST(Social, ChatEnterAndMemberChanges) {
  Session s;
  // Builds one member record in the binary key-value form: the steamid, then permissions and
  // Details, which the cache reads as chat and clan permissions.
  auto member = [](SteamId id, std::int32_t chatPerm, std::int32_t clanPerm) {
    return cat({str("MessageObject"), Bytes{0x00, 0x07}, str("steamid"), Bytes{0x00}, le64(id.ToUint64()),
                Bytes{0x02}, str("permissions"), Bytes{0x00}, le32(static_cast<std::uint32_t>(chatPerm)), Bytes{0x02},
                str("Details"), Bytes{0x00}, le32(static_cast<std::uint32_t>(clanPerm))});
  };
  MsgClientChatEnter enter{};
  enter.SteamIdChat = kRoom;
  enter.SteamIdClan = kClan;
  enter.ChatRoomType = EChatRoomType_MUC;
  enter.NumMembers = 2;
  // The room name, then two member records, each followed by filler bytes.
  Bytes payload = cat({str("Room"), Bytes{0x00, 0x01}, member(kFriendA, 8, 2), Bytes(6, 0), member(kFriendB, 4, 1),
                       Bytes(6, 0)});
  s.cm.send(kvtest::ClientFrame(enter, payload));
  auto e = s.next<ChatEnterEvent>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Name, "Room");
  EXPECT_EQ(e->ClanId, kClan);
  auto chat = s.handlers.social->Chats.ById(kRoom);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->GroupId, kClan);
  ASSERT_EQ(chat->ChatMembers->size(), 2u);
  EXPECT_EQ(static_cast<int>(chat->ChatMembers->at(kFriendA.ToUint64()).ChatPermissions), 8);
  EXPECT_EQ(static_cast<int>(chat->ChatMembers->at(kFriendB.ToUint64()).ClanPermissions), 1);

  // A count that lies: what is present is read, the rest reported, the connection stays.
  MsgClientChatEnter liar = enter;
  // Uses a different room, so the first room's cache is left alone.
  liar.SteamIdChat = SteamId(0x0180000000000077ull);
  liar.NumMembers = 1'000'000;
  s.cm.send(kvtest::ClientFrame(liar, cat({str("Big"), Bytes{0x00, 0x01}, member(kFriendA, 8, 2)})));
  ASSERT_TRUE(s.next<ChatEnterEvent>());
  auto lie = s.next<ErrorEvent>();
  ASSERT_TRUE(lie);
  EXPECT_NE(lie->text.find("1000000 members announced, 1 present"), std::string::npos) << lie->text;
  // Only the one record present is cached.
  EXPECT_EQ(s.handlers.social->Chats.ById(liar.SteamIdChat)->ChatMembers->size(), 1u);

  // Builds a member-info payload for kRoom: the acted-on id, a change code, the acting id (the own
  // account), one byte, then an optional member record.
  auto memberInfo = [&](EChatInfoType type, SteamId actedOn, std::uint32_t change, Bytes record) {
    MsgClientChatMemberInfo info{};
    info.SteamIdChat = kRoom;
    info.Type = type;
    s.cm.send(kvtest::ClientFrame(
        info, cat({le64(actedOn.ToUint64()), le32(change), le64(kOwn.ToUint64()), Bytes{0x00}, record})));
  };
  memberInfo(EChatInfoType_StateChange, kFriendA, 2, {});  // left
  auto left = s.next<ChatMemberInfoEvent>();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->StateChangeInfo.ChatterActedOn, kFriendA);
  EXPECT_EQ(static_cast<int>(left->StateChangeInfo.StateChange), 2);
  EXPECT_EQ(left->StateChangeInfo.ChatterActedBy, kOwn);
  // The record inside names SteamId(1), yet the cache entry appears under the acted-on id, with
  // the record's chat permission of 2.
  memberInfo(EChatInfoType_StateChange, SteamId(0x0110000100000055ull), 1, member(SteamId(1), 2, 4));  // entered
  ASSERT_TRUE(s.next<ChatMemberInfoEvent>());
  // An info update carrying the same change code as a leave neither emits an event nor removes
  // friend B.
  memberInfo(EChatInfoType_InfoUpdate, kFriendB, 2, {});
  auto rest = s.until("members");
  EXPECT_EQ(countOf<ChatMemberInfoEvent>(rest), 0u) << "type 2 emits nothing";
  chat = s.handlers.social->Chats.ById(kRoom);
  EXPECT_EQ(chat->ChatMembers->count(kFriendA.ToUint64()), 0u);
  EXPECT_EQ(chat->ChatMembers->count(kFriendB.ToUint64()), 1u);
  EXPECT_EQ(static_cast<int>(chat->ChatMembers->at(0x0110000100000055ull).ChatPermissions), 2);
}

// Covers friend and room messages, offline history, responses with no fields, and clan state.
TEST(Social, MessagesResponsesAndClanState) {
  Session s;
  CMsgClientFriendMsgIncoming msg;
  msg.set_steamid_from(kFriendA.ToUint64());
  // The text has a NUL inside it, so the event keeps only "ab".
  msg.set_message(std::string("ab\0cd", 5));
  msg.set_chat_entry_type(1);
  msg.set_rtime32_server_timestamp(1'700'000'000);
  s.cm.send(kvtest::ProtoFrame(EMsg_ClientFriendMsgIncoming, msg));
  auto chat = s.next<ChatMsgEvent>();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->Message, "ab");
  EXPECT_TRUE(chat->IsMessage());
  EXPECT_FALSE(chat->Offline);
  // The server time in seconds comes back unchanged through the JSON.
  EXPECT_EQ(ToJson(*chat)["Timestamp"], 1'700'000'000);

  MsgClientChatMsg room{};
  room.SteamIdChatRoom = kRoom;
  room.SteamIdChatter = kFriendB;
  room.ChatMsgType = EChatEntryType_ChatMsg;
  // A fixed-layout room message: the body is the text, which is cut at its NUL as well.
  s.cm.send(kvtest::ClientFrame(room, str(std::string("hi\0x", 4))));
  auto inRoom = s.next<ChatMsgEvent>();
  ASSERT_TRUE(inRoom);
  EXPECT_EQ(inRoom->Message, "hi");
  EXPECT_EQ(inRoom->ChatRoomId, kRoom);

  // Three history entries, none marked unread (one explicitly false, two left unset), so the first
  // send reports nothing.
  CMsgClientChatGetFriendMessageHistoryResponse history;
  history.set_steamid(kFriendA.ToUint64());
  for (int i = 0; i < 3; ++i) {
    auto* m = history.add_messages();
    m->set_message("old " + std::to_string(i));
    if (i == 1) m->set_unread(false);
  }
  s.cm.send(kvtest::ProtoFrame(EMsg_ClientFSGetFriendMessageHistoryResponse, history));
  auto none = s.until("history 1");
  EXPECT_EQ(countOf<ChatMsgEvent>(none), 0u);
  // Marking the last entry unread makes exactly that one arrive, as an offline message from the
  // history's steamid.
  history.mutable_messages(2)->set_unread(true);
  s.cm.send(kvtest::ProtoFrame(EMsg_ClientFSGetFriendMessageHistoryResponse, history));
  auto offline = s.next<ChatMsgEvent>();
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->Message, "old 2");
  EXPECT_TRUE(offline->Offline);
  EXPECT_EQ(offline->ChatterId, kFriendA);

  // Responses with no fields at all still produce events, with result Fail.
  s.cm.send(kvtest::ProtoFrame(EMsg_ClientAddFriendResponse, CMsgClientAddFriendResponse()));
  auto added = s.next<FriendAddedEvent>();
  ASSERT_TRUE(added);
  EXPECT_EQ(added->Result, EResult_Fail);
  s.cm.send(kvtest::ProtoFrame(EMsg_ClientFriendProfileInfoResponse, CMsgClientFriendProfileInfoResponse()));
  auto profile = s.next<ProfileInfoEvent>();
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->Result, EResult_Fail);

  // A cached name that a clan state without name info must leave in place.
  s.handlers.social->Groups.Add({.SteamId = kClan, .Name = "kept"});
  CMsgClientClanState bare;
  bare.set_steamid_clan(kClan.ToUint64());
  s.cm.send(kvtest::ProtoFrame(EMsg_ClientClanState, bare));
  auto clan = s.next<ClanStateEvent>();
  ASSERT_TRUE(clan);
  // The event mirrors the message, so its name and counts are empty and zero.
  EXPECT_EQ(clan->ClanName, "");
  EXPECT_EQ(clan->MemberTotalCount, 0u);
  EXPECT_EQ(s.handlers.social->Groups.ById(kClan)->Name, "kept");

  // Adding name info and counts updates the cached group.
  CMsgClientClanState named = bare;
  named.mutable_name_info()->set_clan_name("New");
  named.mutable_user_counts()->set_members(9);
  auto* ev = named.add_events();
  // An all-ones id checks that 64-bit event ids reach JSON as full decimal strings.
  ev->set_gid(0xFFFFFFFFFFFFFFFFull);
  ev->set_headline("Party");
  s.cm.send(kvtest::ProtoFrame(EMsg_ClientClanState, named));
  clan = s.next<ClanStateEvent>();
  ASSERT_TRUE(clan);
  EXPECT_EQ(ToJson(*clan)["Events"][0]["Id"], "18446744073709551615");
  EXPECT_EQ(s.handlers.social->Groups.ById(kClan)->Name, "New");
  EXPECT_EQ(s.handlers.social->Groups.ById(kClan)->MemberTotalCount, 9u);
}

// The events of each message are collected up to a marker and compared as (type, count) pairs in
// emission order.
TEST(Notifications, ReportEveryChangeAndClearWhatIsNoLongerListed) {
  Session s;
  // Either field of an entry may be left unset.
  auto send = [&](std::vector<std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>> entries) {
    CMsgClientUserNotifications msg;
    for (auto [kind, count] : entries) {
      auto* n = msg.add_notifications();
      if (kind) n->set_user_notification_type(*kind);
      if (count) n->set_count(*count);
    }
    s.cm.send(kvtest::ProtoFrame(EMsg_ClientUserNotifications, msg));
  };
  auto events = [&](const std::string& marker) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (auto& e : s.until(marker))
      if (auto* n = e.As<NotificationEvent>()) out.emplace_back(n->Type, n->Count);
    return out;
  };
  using P = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  send({{3, 2}, {5, 1}});
  EXPECT_EQ(events("n1"), (P{{3, 2}, {5, 1}}));
  // Type 3 is missing from the second message, so it is reported with a count of 0 after type 5's
  // update.
  send({{5, 4}});
  EXPECT_EQ(events("n2"), (P{{5, 4}, {3, 0}}));
  // An entry with neither field set reads as type 0 with count 0, and type 5 is cleared.
  send({{std::nullopt, std::nullopt}});
  EXPECT_EQ(events("n3"), (P{{0, 0}, {5, 0}}));
  // An empty message clears the remaining type 0.
  send({});
  EXPECT_EQ(events("n4"), (P{{0, 0}}));
}

// Records every unwrapped GC packet. The mutex covers the receive task appending while the test
// reads.
struct RecordingGC : GCPacketHandler {
  std::mutex mutex;
  std::vector<protocol::gamecoordinator::GCPacket> packets;
  void HandleGCPacket(const protocol::gamecoordinator::GCPacket& p) override {
    std::lock_guard lock(mutex);
    packets.push_back(p);
  }
};

// GC payloads in protobuf form and in fixed header form reach registered handlers. Malformed ones
// are reported and skipped without dropping the connection.
TEST(GameCoordinator, UnwrapsBothHeaderFormsAndReportsShortOnes) {
  Session s;
  auto gc = std::make_shared<RecordingGC>();
  s.handlers.gameCoordinator->RegisterPacketHandler(gc);
  auto relay = [&](std::uint32_t type, Bytes payload) {
    CMsgGCClient w;
    w.set_appid(730);
    w.set_msgtype(type);
    w.set_gcname("gc");
    w.set_payload(std::string(payload.begin(), payload.end()));
    s.cm.send(kvtest::ProtoFrame(EMsg_ClientFromGC, w));
  };
  // Protobuf form: the type with the proto bit, a header length of 0, and the body "B".
  relay(0x80000001u, cat({le32(0x80000001u), le32(0), str("B")}));
  // Fixed form: two leading bytes, then target job 42, source job all ones, and then the body.
  relay(7, cat({Bytes{0x01, 0x00}, le64(42), le64(~0ull), str("rest")}));
  // Ten bytes are too short for the fixed header and are reported as an error.
  relay(7, Bytes(10, 0));
  auto error = s.next<ErrorEvent>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text.rfind("Error reading GC message: ", 0), 0u) << error->text;
  // A header length of 100 runs past the end of the payload and is also reported.
  relay(0x80000002u, cat({le32(0x80000002u), le32(100), str("x")}));
  ASSERT_TRUE(s.next<ErrorEvent>());
  (void)s.until("gc");
  // The marker fence ensures all four relays were handled before the checks: two errors, and the
  // client is still connected.
  EXPECT_TRUE(s.client->Connected());
  std::lock_guard lock(gc->mutex);
  ASSERT_EQ(gc->packets.size(), 2u);
  // The proto bit is removed from the delivered message type.
  EXPECT_EQ(gc->packets[0].MsgType, 1u);
  EXPECT_TRUE(gc->packets[0].IsProto);
  EXPECT_EQ(gc->packets[0].TargetJobId, protocol::kNoJobId);
  EXPECT_EQ(gc->packets[0].Body, str("B"));
  EXPECT_EQ(gc->packets[0].GCName, "gc");
  EXPECT_FALSE(gc->packets[1].IsProto);
  EXPECT_EQ(gc->packets[1].TargetJobId, protocol::JobId(42));
  EXPECT_EQ(gc->packets[1].Body, str("rest"));
}

// A job reply goes only to the waiting CallJob, not to the handlers.
TEST(Social, JobRepliesNeverReachTheHandlers) {
  Session s;
  // The fake answers the profile request as a job reply; the social handler must not see it.
  s.cm.on(raw(EMsg_ClientFriendProfileInfo), [](const kvtest::CmMessage& m, kvtest::CmPeer& peer) {
    // The reply is addressed to the request's source job id.
    auto packet = protocol::NewPacket(m.data);
    CMsgClientFriendProfileInfoResponse reply;
    reply.set_eresult(1);
    peer.send(kvtest::ProtoReply(EMsg_ClientFriendProfileInfoResponse, reply, packet->SourceJobId()));
  });
  CMsgClientFriendProfileInfo body;
  body.set_steamid_friend(kFriendA.ToUint64());
  auto reply = s.client->CallJob(std::make_unique<protocol::ClientMsgProtobuf<CMsgClientFriendProfileInfo>>(
      protocol::NewClientMsgProtobuf(EMsg_ClientFriendProfileInfo, body)));
  ASSERT_TRUE(reply) << reply.error().text();
  // No ProfileInfoEvent is emitted for the reply.
  EXPECT_EQ(countOf<ProfileInfoEvent>(s.until("jobs")), 0u);
}

// Each request must be the next message the fake records, and its body after the header must match
// byte for byte.
TEST(Requests, EachSendsItsExpectedBytes) {
  Session s;
  auto* social = s.handlers.social;
  auto* trading = s.handlers.trading;
  auto* gcHandler = s.handlers.gameCoordinator;
  const Bytes own = le64(kOwn.ToUint64());
  const Bytes friendA = le64(kFriendA.ToUint64());
  const Bytes room = le64(kRoom.ToUint64());

  // A protobuf GC message for app 730, type 1, whose serialized form is the single byte 0xAB, the
  // last byte of the expected Write body.
  struct FakeGCMsg : protocol::gamecoordinator::IGCMsg {
    std::uint32_t GetAppId() const override { return 730; }
    std::uint32_t GetMsgType() const override { return 1; }
    protocol::JobId GetSourceJobId() const override { return protocol::kNoJobId; }
    protocol::JobId GetTargetJobId() const override { return protocol::kNoJobId; }
    bool IsProto() const override { return true; }
    Result<void> Serialize(std::vector<std::uint8_t>& out) override {
      out.push_back(0xAB);
      return {};
    }
    void SetSourceJobId(protocol::JobId) override {}
    void SetTargetJobId(protocol::JobId) override {}
  } gcMsg;

  // A message to a clan goes out as a fixed-layout room message from the own id to kRoom.
  // LeaveChat is sent as a member-info message. Kick and ban address the room whether they are
  // given the clan or the room.
  struct Case {
    const char* what;
    std::function<Result<void>()> send;
    EMsg type;
    Bytes body;
  } cases[] = {
      {"SetPersonaName before any state", [&] { return social->SetPersonaName("bob"); }, EMsg_ClientChangeStatus,
       cat({Bytes{0x08, 0x00, 0x12, 0x03}, str("bob")})},
      {"SetPersonaState", [&] { return social->SetPersonaState(EPersonaState_Online); }, EMsg_ClientChangeStatus,
       Bytes{0x08, 0x01}},
      {"SendMessage to a friend", [&] { return social->SendMessage(kFriendA, EChatEntryType_ChatMsg, "hi"); },
       EMsg_ClientFriendMsg, cat({Bytes{0x09}, friendA, Bytes{0x10, 0x01, 0x1A, 0x02}, str("hi")})},
      {"SendMessage to a clan goes to its room",
       [&] { return social->SendMessage(kClan, EChatEntryType_ChatMsg, "yo"); }, EMsg_ClientChatMsg,
       cat({own, room, le32(1), str("yo")})},
      {"AddFriend", [&] { return social->AddFriend(kFriendA); }, EMsg_ClientAddFriend, cat({Bytes{0x09}, friendA})},
      {"RemoveFriend", [&] { return social->RemoveFriend(kFriendA); }, EMsg_ClientRemoveFriend,
       cat({Bytes{0x09}, friendA})},
      {"IgnoreFriend", [&] { return social->IgnoreFriend(kFriendA, true); }, EMsg_ClientSetIgnoreFriend,
       cat({own, friendA, Bytes{0x01}})},
      {"RequestFriendInfo", [&] { return social->RequestFriendInfo(kFriendA, 26); }, EMsg_ClientRequestFriendData,
       cat({Bytes{0x08, 0x1A, 0x11}, friendA})},
      {"RequestProfileInfo", [&] { return social->RequestProfileInfo(kFriendA); }, EMsg_ClientFriendProfileInfo,
       cat({Bytes{0x09}, friendA})},
      {"RequestOfflineMessages", [&] { return social->RequestOfflineMessages(); },
       EMsg_ClientFSGetFriendMessageHistoryForOfflineMessages, Bytes{}},
      {"JoinChat", [&] { return social->JoinChat(kClan); }, EMsg_ClientJoinChat, cat({room, Bytes{0x00}})},
      {"LeaveChat", [&] { return social->LeaveChat(kClan); }, EMsg_ClientChatMemberInfo,
       cat({room, le32(1), own, le32(2), own})},
      {"KickChatMember", [&] { return social->KickChatMember(kClan, kFriendA); }, EMsg_ClientChatAction,
       cat({room, friendA, le32(2)})},
      {"BanChatMember", [&] { return social->BanChatMember(kRoom, kFriendA); }, EMsg_ClientChatAction,
       cat({room, friendA, le32(3)})},
      {"UnbanChatMember", [&] { return social->UnbanChatMember(kRoom, kFriendA); }, EMsg_ClientChatAction,
       cat({room, friendA, le32(4)})},
      {"RequestTrade", [&] { return trading->RequestTrade(SteamId(300)); }, EMsg_EconTrading_InitiateTradeRequest,
       Bytes{0x10, 0xAC, 0x02}},
      {"RespondRequest accept", [&] { return trading->RespondRequest(7, true); },
       EMsg_EconTrading_InitiateTradeResponse, Bytes{0x08, 0x00, 0x10, 0x07}},
      {"RespondRequest decline", [&] { return trading->RespondRequest(7, false); },
       EMsg_EconTrading_InitiateTradeResponse, Bytes{0x08, 0x01, 0x10, 0x07}},
      {"CancelRequest", [&] { return trading->CancelRequest(SteamId(5)); }, EMsg_EconTrading_CancelTradeRequest,
       Bytes{0x08, 0x05}},
      {"SetGamesPlayed none", [&] { return gcHandler->SetGamesPlayed({}); }, EMsg_ClientGamesPlayed, Bytes{}},
      {"SetGamesPlayed one", [&] { return gcHandler->SetGamesPlayed({5}); }, EMsg_ClientGamesPlayed,
       cat({Bytes{0x0A, 0x09, 0x11}, le64(5)})},
      {"Write", [&] { return gcHandler->Write(gcMsg); }, EMsg_ClientToGC,
       Bytes{0x08, 0xDA, 0x05, 0x10, 0x81, 0x80, 0x80, 0x80, 0x08, 0x1A, 0x01, 0xAB}},
  };
  // Messages are counted so that each case checks the newest one; nothing else may be sent in
  // between.
  std::size_t count = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(c.send()) << c.what;
    ++count;
    ASSERT_TRUE(s.cm.waitForMessages(count, 10s)) << c.what;
    const auto m = s.cm.received().at(count - 1);
    EXPECT_EQ(m.rawType, raw(c.type)) << c.what;
    EXPECT_EQ(rawBody(m), c.body) << c.what;
  }

  // A message to an unsupported account type fails with that type in the error text.
  auto refused = social->SendMessage(SteamId(0x0130000000000001ull), EChatEntryType_ChatMsg, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "cannot send a message to account type 3");
  // After disconnecting, a request returns an error rather than succeeding.
  s.client->Disconnect();
  EXPECT_FALSE(social->AddFriend(kFriendA)) << "a send without a connection reports it";
}

// Four threads send requests and register GC handlers while a feeder streams own persona states.
// The run must finish without deadlock, and the final persona state must be the one all senders
// set.
TEST(Social, RequestsFromManyThreadsWhilePacketsArrive) {
  Session s;
  std::atomic<bool> stop{false};
  std::jthread feeder([&] {
    CMsgClientPersonaState msg;
    msg.set_status_flags(2 | 16);
    auto* f = msg.add_friends();
    f->set_friendid(kOwn.ToUint64());
    f->set_player_name("me");
    while (!stop) {
      s.cm.send(kvtest::ProtoFrame(EMsg_ClientPersonaState, msg));
      std::this_thread::sleep_for(1ms);
    }
  });
  // Keeps the queue drained, since emitting blocks while the queue is full.
  std::jthread drain([&] {
    while (!stop) (void)s.client->Events().PopFor(10ms);
  });
  std::vector<std::jthread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        (void)s.handlers.social->SetPersonaName("n" + std::to_string(t));
        (void)s.handlers.social->SetPersonaState(EPersonaState_Away);
        (void)s.handlers.social->GetPersonaName();
        s.handlers.gameCoordinator->RegisterPacketHandler(std::make_shared<RecordingGC>());
      }
    });
  }
  // Destroying the jthreads joins every sender before stop is raised; the feeder and drain threads
  // are joined when they go out of scope.
  senders.clear();
  stop = true;
  // Incoming persona states never change the own state, so only the senders' Away can be there.
  EXPECT_EQ(s.handlers.social->GetPersonaState(), EPersonaState_Away);
}

}  // namespace
}  // namespace vapormesh
