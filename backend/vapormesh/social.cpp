/*
 * Handles the friends, groups and chat side of a client session. HandlePacket sends each incoming
 * packet by message type to a handler that decodes a protobuf or fixed-layout body, updates the
 * Friends, Groups or Chats cache and emits events through client_. The request methods build
 * outgoing messages and pass them to client_.Send. The user's own name, avatar and persona state
 * are kept behind mutex_: persona handlers and setters write them and the getters read them. A
 * full friends list triggers a persona request for every entry, and account info triggers one for
 * the user.
 */
#include "vapormesh/social.h"

#include <mutex>
#include <utility>

#include "steammessages_clientserver.pb.h"
#include "steammessages_clientserver_2.pb.h"
#include "steammessages_clientserver_friends.pb.h"
#include "vapormesh/protocol/msg.h"
#include "vapormesh/protocol/packet.h"
#include "vapormesh/protocol/steamlang/messages.h"
#include "vapormesh/rwu/rwu.h"

namespace vapormesh {

using namespace steamlang;
using steamid::SteamId;

namespace {

// These are bits of status_flags in a persona-state message. handlePersonaState updates only the
// cache fields whose bit is set.
constexpr std::uint32_t kFlagPlayerName = 2;
constexpr std::uint32_t kFlagPresence = 16;
constexpr std::uint32_t kFlagGameDataBlob = 512;

// Account type numbers compared with GetAccountType to decide where an id is routed.
constexpr std::int32_t kTypeIndividual = 1;
constexpr std::int32_t kTypeClan = 7;
constexpr std::int32_t kTypeChat = 8;
constexpr std::int32_t kTypeConsoleUser = 9;

// Wraps a protobuf body in a client message of the given type, ready for client_.Send.
template <class T>
std::unique_ptr<protocol::IMsg> protoMessage(EMsg type, T body) {
  return std::make_unique<protocol::ClientMsgProtobuf<T>>(protocol::NewClientMsgProtobuf(type, std::move(body)));
}

// Wraps a fixed-layout body. The payload, empty by default, is carried after the body.
template <class B>
std::unique_ptr<protocol::IMsg> fixedMessage(B body, std::vector<std::uint8_t> payload = {}) {
  return std::make_unique<protocol::ClientMsg<B>>(protocol::NewClientMsg(std::move(body), std::move(payload)));
}

// Copies the raw bytes; no terminator is added.
std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

// The text up to its first zero byte.
std::string untilZero(std::string_view bytes) { return std::string(bytes.substr(0, bytes.find('\0'))); }

// Seconds counted from the system clock's epoch, which is the Unix epoch in C++20.
std::chrono::system_clock::time_point unixSeconds(std::uint32_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// A binary key-value member record, values read by position; what is missing reads as 0.
struct MemberRecord {
  SteamId steamId;
  EChatPermission chatPermissions{};
  EClanPermission clanPermissions{};
};

// Reads the values in a fixed order. Every value is preceded by a byte and a string that are read
// and dropped, and one more string comes first. Errors are ignored, so on a short payload the
// remaining values read as 0 and the Reader stays at the end.
MemberRecord readChatMember(rwu::Reader& r) {
  MemberRecord m;
  (void)rwu::ReadString(r);
  (void)rwu::ReadByte(r);
  (void)rwu::ReadString(r);
  // A short payload gives SteamId(0).
  m.steamId = SteamId(rwu::ReadUint64(r).value_or(0));
  (void)rwu::ReadByte(r);
  (void)rwu::ReadString(r);
  m.chatPermissions = static_cast<EChatPermission>(rwu::ReadInt32(r).value_or(0));
  (void)rwu::ReadByte(r);
  (void)rwu::ReadString(r);
  m.clanPermissions = static_cast<EClanPermission>(rwu::ReadInt32(r).value_or(0));
  return m;
}

}  // namespace

// An avatar hash counts only if it is exactly 20 bytes and not all zero; 20 zero bytes give false.
bool ValidAvatar(const std::vector<std::uint8_t>& hash) {
  if (hash.size() != 20) return false;
  for (std::uint8_t b : hash)
    if (b != 0) return true;
  return false;
}

Social::Social(Client& client) : client_(client) {}

// Message types not listed are ignored. handleAccountInfo does not read the packet at all.
void Social::HandlePacket(const protocol::Packet& packet) {
  switch (packet.EMsg()) {
    case EMsg_ClientPersonaState: return handlePersonaState(packet);
    case EMsg_ClientFriendsList: return handleFriendsList(packet);
    case EMsg_ClientAccountInfo: return handleAccountInfo();
    case EMsg_ClientAddFriendResponse: return handleFriendResponse(packet);
    case EMsg_ClientChatMsg: return handleChatMsg(packet);
    case EMsg_ClientChatInvite: return handleChatInvite(packet);
    case EMsg_ClientChatMemberInfo: return handleChatMemberInfo(packet);
    case EMsg_ClientChatEnter: return handleChatEnter(packet);
    case EMsg_ClientChatActionResult: return handleChatActionResult(packet);
    case EMsg_ClientClanState: return handleClanState(packet);
    case EMsg_ClientSetIgnoreFriendResponse: return handleIgnoreFriendResponse(packet);
    case EMsg_ClientFriendMsgIncoming: return handleFriendMsg(packet);
    case EMsg_ClientFriendProfileInfoResponse: return handleProfileInfoResponse(packet);
    case EMsg_ClientFSGetFriendMessageHistoryResponse: return handleFriendMessageHistoryResponse(packet);
    default: return;
  }
}

// An entry for the user's own id updates name_ and avatar_ whatever the flags are. Individuals
// update Friends and clans update Groups, each gated by the flag bits. Every entry, of any type,
// emits an event.
void Social::handlePersonaState(const protocol::Packet& packet) {
  auto msg = packet.ReadProtoMsg(CMsgClientPersonaState());
  const std::uint32_t flags = msg.Body.status_flags();
  for (const auto& f : msg.Body.friends()) {
    const SteamId id(f.friendid());
    const std::vector<std::uint8_t> avatar(f.avatar_hash().begin(), f.avatar_hash().end());
    if (id == client_.SteamId()) {
      base::WriterLock lock(mutex_);
      // An empty name or an invalid hash keeps the previous value.
      if (!f.player_name().empty()) name_ = f.player_name();
      if (ValidAvatar(avatar)) avatar_ = avatar;
    } else if (id.GetAccountType() == kTypeIndividual) {
      // Example: flags 18 (2 | 16) update the name, avatar and persona state but not the game
      // fields.
      if ((flags & kFlagPlayerName) != 0 && !f.player_name().empty()) Friends.SetName(id, f.player_name());
      if ((flags & kFlagPresence) != 0) {
        if (ValidAvatar(avatar)) Friends.SetAvatar(id, avatar);
        Friends.SetPersonaState(id, static_cast<EPersonaState>(f.persona_state()));
        Friends.SetPersonaStateFlags(id, static_cast<EPersonaStateFlag>(f.persona_state_flags()));
      }
      if ((flags & kFlagGameDataBlob) != 0) {
        Friends.SetGameAppId(id, f.game_played_app_id());
        Friends.SetGameId(id, f.gameid());
        Friends.SetGameName(id, f.game_name());
      }
    } else if (id.GetAccountType() == kTypeClan) {
      if ((flags & kFlagPlayerName) != 0 && !f.player_name().empty()) Groups.SetName(id, f.player_name());
      if ((flags & kFlagPresence) != 0 && ValidAvatar(avatar)) Groups.SetAvatar(id, avatar);
    }

    // The event is built from the raw entry, whether or not a cache was updated.
    PersonaStateEvent e;
    e.StatusFlags = static_cast<EClientPersonaStateFlag>(flags);
    e.FriendId = id;
    e.State = static_cast<EPersonaState>(f.persona_state());
    e.StateFlags = static_cast<EPersonaStateFlag>(f.persona_state_flags());
    e.GameAppId = f.game_played_app_id();
    e.GameId = f.gameid();
    e.GameName = f.game_name();
    e.GameServerIp = f.game_server_ip();
    e.GameServerPort = f.game_server_port();
    e.QueryPort = f.query_port();
    e.SourceSteamId = SteamId(f.steamid_source());
    e.GameDataBlob = bytesOf(f.game_data_blob());
    e.Name = f.player_name();
    // The hash is passed on even when ValidAvatar rejects it.
    e.Avatar = avatar;
    e.LastLogOff = f.last_logoff();
    e.LastLogOn = f.last_logon();
    e.ClanRank = f.clan_rank();
    e.ClanTag = f.clan_tag();
    e.OnlineSessionInstances = f.online_session_instances();
    e.PersonaSetByUser = f.persona_set_by_user();
    e.RichPresence.assign(f.rich_presence().begin(), f.rich_presence().end());
    client_.Emit(std::move(e));
  }
}

void Social::handleFriendsList(const protocol::Packet& packet) {
  auto msg = packet.ReadProtoMsg(CMsgClientFriendsList());
  // A missing bincremental counts as a full list.
  const bool incremental = msg.Body.has_bincremental() && msg.Body.bincremental();
  std::vector<SteamId> all;
  for (const auto& entry : msg.Body.friends()) {
    const SteamId id(entry.ulfriendid());
    const std::uint32_t rel = entry.efriendrelationship();
    if (id.GetAccountType() == kTypeClan) {
      // A relationship that changed for a cached clan replaces the stale one.
      if (rel == 0) {
        // A relationship of 0 drops the entry from the cache.
        Groups.Remove(id);
      } else {
        Groups.Upsert(id, static_cast<EClanRelationship>(rel));
      }
      if (incremental) client_.Emit(GroupStateEvent{id, static_cast<EClanRelationship>(rel)});
    } else {
      if (rel == 0) {
        Friends.Remove(id);
      } else {
        Friends.Upsert(id, static_cast<EFriendRelationship>(rel));
      }
      if (incremental) client_.Emit(FriendStateEvent{id, static_cast<EFriendRelationship>(rel)});
    }
    // A full list collects every entry, including clans and entries with relationship 0.
    if (!incremental) all.push_back(id);
  }
  // After a full list, one persona request covers all collected ids; its send result is discarded.
  // FriendsListEvent follows once the cache is filled.
  if (!incremental) {
    (void)RequestFriendListInfo(all, kFriendsListPersonaFlags);
    client_.Emit(FriendsListEvent{});
  }
}

// Requests the user's own persona, which handlePersonaState then routes into name_ and avatar_.
void Social::handleAccountInfo() { (void)RequestFriendListInfo({client_.SteamId()}, kAccountInfoPersonaFlags); }

void Social::handleFriendResponse(const protocol::Packet& packet) {
  auto msg = packet.ReadProtoMsg(CMsgClientAddFriendResponse());
  client_.Emit(FriendAddedEvent{static_cast<EResult>(msg.Body.eresult()), SteamId(msg.Body.steam_id_added()),
                                msg.Body.persona_name_added()});
}

void Social::handleChatMsg(const protocol::Packet& packet) {
  auto msg = packet.ReadClientMsg(MsgClientChatMsg());
  // The text is cut at its first zero byte; without one, the whole payload is kept.
  const std::string_view payload(reinterpret_cast<const char*>(msg.Payload.data()), msg.Payload.size());
  ChatMsgEvent e;
  e.ChatRoomId = msg.Body.SteamIdChatRoom;
  e.ChatterId = msg.Body.SteamIdChatter;
  e.Message = untilZero(payload);
  e.EntryType = msg.Body.ChatMsgType;
  client_.Emit(std::move(e));
}

void Social::handleChatInvite(const protocol::Packet& packet) {
  auto msg = packet.ReadProtoMsg(CMsgClientChatInvite());
  const auto& b = msg.Body;
  client_.Emit(ChatInviteEvent{SteamId(b.steam_id_invited()), SteamId(b.steam_id_chat()),
                               SteamId(b.steam_id_patron()), static_cast<EChatRoomType>(b.chatroom_type()),
                               SteamId(b.steam_id_friend_chat()), b.chat_name(), b.game_id()});
}

// Only state changes are handled. The payload holds the acted-on id (uint64), the change (int32),
// the acting id (uint64) and a dropped byte, then a member record for change 1.
void Social::handleChatMemberInfo(const protocol::Packet& packet) {
  auto msg = packet.ReadClientMsg(MsgClientChatMemberInfo());
  if (msg.Body.Type != EChatInfoType_StateChange) return;
  rwu::Reader r(msg.Payload);
  // A short payload leaves these values at 0.
  const SteamId actedOn(rwu::ReadUint64(r).value_or(0));
  const auto change = static_cast<EChatMemberStateChange>(rwu::ReadInt32(r).value_or(0));
  const SteamId actedBy(rwu::ReadUint64(r).value_or(0));
  (void)rwu::ReadByte(r);
  switch (static_cast<std::int32_t>(change)) {
    // Change 1 adds the member with the permissions from its record. 2, 4, 8 and 16 remove the
    // member. Any other value leaves the cache as it is but is still emitted.
    case 1: {
      const MemberRecord m = readChatMember(r);
      Chats.AddChatMember(msg.Body.SteamIdChat, actedOn, m.chatPermissions, m.clanPermissions);
      break;
    }
    case 2:
    case 4:
    case 8:
    case 16:
      Chats.RemoveChatMember(msg.Body.SteamIdChat, actedOn);
      break;
    default:
      break;
  }
  client_.Emit(ChatMemberInfoEvent{msg.Body.SteamIdChat, msg.Body.Type, {actedOn, change, actedBy}});
}

void Social::handleChatEnter(const protocol::Packet& packet) {
  auto msg = packet.ReadClientMsg(MsgClientChatEnter());
  const auto& b = msg.Body;
  rwu::Reader r(msg.Payload);
  // The payload starts with the chat name and a byte, followed by the member records.
  std::string name = rwu::ReadString(r).value;
  (void)rwu::ReadByte(r);
  // The chat entry is created before its members are added to it.
  Chats.Add(socialcache::Chat{.SteamId = b.SteamIdChat, .GroupId = b.SteamIdClan, .ChatMembers = std::nullopt});
  // The count comes from the peer: members are read only while bytes remain, never sized by it.
  std::int32_t read = 0;
  // Example: NumMembers 3 with data for one record stops with read = 1. A negative count reads
  // nothing and logs nothing.
  for (; read < b.NumMembers && r.remaining() > 0; ++read) {
    // Six more bytes after each record are skipped.
    const MemberRecord m = readChatMember(r);
    (void)r.take(6);
    Chats.AddChatMember(b.SteamIdChat, m.steamId, m.chatPermissions, m.clanPermissions);
  }
  client_.Emit(ChatEnterEvent{b.SteamIdChat, b.SteamIdFriend, b.ChatRoomType, b.SteamIdOwner, b.SteamIdClan,
                              b.ChatFlags, b.EnterResponse, std::move(name)});
  // The mismatch is logged after the event, so listeners still get the members that were present.
  if (read < b.NumMembers) {
    client_.Errorf("chat enter {}: {} members announced, {} present", b.SteamIdChat.ToUint64(), b.NumMembers, read);
  }
}

void Social::handleChatActionResult(const protocol::Packet& packet) {
  auto msg = packet.ReadClientMsg(MsgClientChatActionResult());
  const auto& b = msg.Body;
  client_.Emit(ChatActionResultEvent{b.SteamIdChat, b.SteamIdUserActedOn, b.ChatAction, b.ActionResult});
}

void Social::handleClanState(const protocol::Packet& packet) {
  auto msg = packet.ReadProtoMsg(CMsgClientClanState());
  const auto& b = msg.Body;
  const SteamId id(b.steamid_clan());
  ClanStateEvent e;
  e.ClanId = id;
  e.AccountFlags = static_cast<EAccountFlags>(b.clan_account_flags());
  // With name_info present, the name and avatar are written to Groups; the avatar is stored
  // without the ValidAvatar check used for persona states.
  if (b.has_name_info()) {
    const std::vector<std::uint8_t> avatar = bytesOf(b.name_info().sha_avatar());
    Groups.SetName(id, b.name_info().clan_name());
    Groups.SetAvatar(id, avatar);
    e.ClanName = b.name_info().clan_name();
    e.Avatar = avatar;
  }
  if (b.has_user_counts()) {
    const auto& c = b.user_counts();
    Groups.SetMemberTotalCount(id, c.members());
    Groups.SetMemberOnlineCount(id, c.online());
    Groups.SetMemberChattingCount(id, c.chatting());
    Groups.SetMemberInGameCount(id, c.in_game());
    e.MemberTotalCount = c.members();
    e.MemberOnlineCount = c.online();
    e.MemberChattingCount = c.chatting();
    e.MemberInGameCount = c.in_game();
  }
  // Events and announcements share one mapping into ClanEventDetails.
  auto details = [](const CMsgClientClanState::Event& ev) {
    return ClanEventDetails{ev.gid(), ev.event_time(), ev.headline(), ev.game_id(), ev.just_posted()};
  };
  for (const auto& ev : b.events()) e.Events.push_back(details(ev));
  for (const auto& ev : b.announcements()) e.Announcements.push_back(details(ev));
  client_.Emit(std::move(e));
}

void Social::handleIgnoreFriendResponse(const protocol::Packet& packet) {
  auto msg = packet.ReadClientMsg(MsgClientSetIgnoreFriendResponse());
  client_.Emit(IgnoreFriendEvent{msg.Body.Result});
}

void Social::handleFriendMsg(const protocol::Packet& packet) {
  auto msg = packet.ReadProtoMsg(CMsgClientFriendMsgIncoming());
  ChatMsgEvent e;
  e.ChatterId = SteamId(msg.Body.steamid_from());
  // The message is cut at its first zero byte, as in handleChatMsg.
  e.Message = untilZero(msg.Body.message());
  e.EntryType = static_cast<EChatEntryType>(msg.Body.chat_entry_type());
  e.Timestamp = unixSeconds(msg.Body.rtime32_server_timestamp());
  client_.Emit(std::move(e));
}

void Social::handleProfileInfoResponse(const protocol::Packet& packet) {
  auto msg = packet.ReadProtoMsg(CMsgClientFriendProfileInfoResponse());
  const auto& b = msg.Body;
  client_.Emit(ProfileInfoEvent{static_cast<EResult>(b.eresult()), SteamId(b.steamid_friend()), b.time_created(),
                                b.real_name(), b.city_name(), b.state_name(), b.country_name(), b.headline(),
                                b.summary()});
}

// Only unread messages are emitted. They are marked Offline, have a fixed entry type and, unlike
// handleFriendMsg, keep their text uncut.
void Social::handleFriendMessageHistoryResponse(const protocol::Packet& packet) {
  auto msg = packet.ReadProtoMsg(CMsgClientChatGetFriendMessageHistoryResponse());
  const SteamId from(msg.Body.steamid());
  for (const auto& m : msg.Body.messages()) {
    // A missing unread field counts as read.
    if (!(m.has_unread() && m.unread())) continue;
    ChatMsgEvent e;
    e.ChatterId = from;
    e.Message = m.message();
    e.EntryType = EChatEntryType_ChatMsg;
    e.Timestamp = unixSeconds(m.timestamp());
    e.Offline = true;
    client_.Emit(std::move(e));
  }
}

// ---- requests

Result<void> Social::SetPersonaName(const std::string& name) {
  // Held until the send returns, so a concurrent SetPersonaState cannot slip between the two.
  base::WriterLock lock(mutex_);
  name_ = name;
  CMsgClientChangeStatus body;
  // The stored persona state goes out along with the new name.
  body.set_persona_state(static_cast<std::uint32_t>(personaState_));
  body.set_player_name(name);
  return client_.Send(protoMessage(EMsg_ClientChangeStatus, std::move(body)));
}

// The lock covers only the stored state; the send runs outside it, and the message carries no
// name.
Result<void> Social::SetPersonaState(EPersonaState state) {
  {
    base::WriterLock lock(mutex_);
    personaState_ = state;
  }
  CMsgClientChangeStatus body;
  body.set_persona_state(static_cast<std::uint32_t>(state));
  return client_.Send(protoMessage(EMsg_ClientChangeStatus, std::move(body)));
}

// Individuals and console users get a friend protobuf message. Clans and chats get the fixed chat
// message. Any other account type fails and sends nothing.
Result<void> Social::SendMessage(SteamId to, EChatEntryType type, const std::string& text) {
  switch (to.GetAccountType()) {
    case kTypeIndividual:
    case kTypeConsoleUser: {
      CMsgClientFriendMsg body;
      body.set_steamid(to.ToUint64());
      body.set_chat_entry_type(static_cast<std::int32_t>(type));
      body.set_message(text);
      return client_.Send(protoMessage(EMsg_ClientFriendMsg, std::move(body)));
    }
    case kTypeClan:
    case kTypeChat: {
      MsgClientChatMsg body;
      body.SteamIdChatter = client_.SteamId();
      // ClanToChat is applied to both clan and chat ids.
      body.SteamIdChatRoom = to.ClanToChat();
      body.ChatMsgType = type;
      // The text goes out as raw payload bytes without a trailing zero.
      return client_.Send(fixedMessage(body, bytesOf(text)));
    }
    default:
      // Reporting success here would tell the caller a message went out that never did.
      return failf("cannot send a message to account type {}", to.GetAccountType());
  }
}

Result<void> Social::AddFriend(SteamId id) {
  CMsgClientAddFriend body;
  body.set_steamid_to_add(id.ToUint64());
  return client_.Send(protoMessage(EMsg_ClientAddFriend, std::move(body)));
}

Result<void> Social::RemoveFriend(SteamId id) {
  CMsgClientRemoveFriend body;
  body.set_friendid(id.ToUint64());
  return client_.Send(protoMessage(EMsg_ClientRemoveFriend, std::move(body)));
}

Result<void> Social::IgnoreFriend(SteamId id, bool ignore) {
  MsgClientSetIgnoreFriend body;
  body.MySteamId = client_.SteamId();
  body.SteamIdFriend = id;
  // The flag is sent as 1 or 0.
  body.Ignore = ignore ? 1 : 0;
  return client_.Send(fixedMessage(body));
}

// One message carries all the ids; an empty list still sends a request, with no friends in it.
Result<void> Social::RequestFriendListInfo(const std::vector<SteamId>& ids, std::uint32_t flags) {
  CMsgClientRequestFriendData body;
  body.set_persona_state_requested(flags);
  for (SteamId id : ids) body.add_friends(id.ToUint64());
  return client_.Send(protoMessage(EMsg_ClientRequestFriendData, std::move(body)));
}

Result<void> Social::RequestFriendInfo(SteamId id, std::uint32_t flags) { return RequestFriendListInfo({id}, flags); }

Result<void> Social::RequestProfileInfo(SteamId id) {
  CMsgClientFriendProfileInfo body;
  body.set_steamid_friend(id.ToUint64());
  return client_.Send(protoMessage(EMsg_ClientFriendProfileInfo, std::move(body)));
}

Result<void> Social::RequestOfflineMessages() {
  return client_.Send(protoMessage(EMsg_ClientFSGetFriendMessageHistoryForOfflineMessages,
                                   CMsgClientChatGetFriendMessageHistoryForOfflineMessages()));
}

Result<void> Social::JoinChat(SteamId chat) {
  MsgClientJoinChat body;
  body.SteamIdChat = chat.ClanToChat();
  return client_.Send(fixedMessage(body));
}

// The payload follows the state-change layout that handleChatMemberInfo reads: acted-on id,
// change, acting id, both ids being the user. The change 2 is written as 02 00 00 00, the same
// bytes ReadInt32 reads back.
Result<void> Social::LeaveChat(SteamId chat) {
  MsgClientChatMemberInfo body;
  body.SteamIdChat = chat.ClanToChat();
  body.Type = EChatInfoType_StateChange;
  std::vector<std::uint8_t> payload;
  rwu::WriteUint64(payload, client_.SteamId().ToUint64());
  rwu::WriteUint32(payload, 2);  // Left
  rwu::WriteUint64(payload, client_.SteamId().ToUint64());
  return client_.Send(fixedMessage(body, std::move(payload)));
}

// Kick, ban and unban share this body; the chat id goes through ClanToChat, and the member id is
// sent as given.
Result<void> Social::chatAction(SteamId chat, SteamId member, EChatAction action) {
  MsgClientChatAction body;
  body.SteamIdChat = chat.ClanToChat();
  body.SteamIdUserToActOn = member;
  body.ChatAction = action;
  return client_.Send(fixedMessage(body));
}

Result<void> Social::KickChatMember(SteamId chat, SteamId member) {
  return chatAction(chat, member, EChatAction_Kick);
}
Result<void> Social::BanChatMember(SteamId chat, SteamId member) { return chatAction(chat, member, EChatAction_Ban); }
Result<void> Social::UnbanChatMember(SteamId chat, SteamId member) {
  return chatAction(chat, member, EChatAction_UnBan);
}

// Each getter takes the reader lock and returns a copy.
std::string Social::GetPersonaName() const {
  base::ReaderLock lock(mutex_);
  return name_;
}

std::vector<std::uint8_t> Social::GetAvatar() const {
  base::ReaderLock lock(mutex_);
  return avatar_;
}

EPersonaState Social::GetPersonaState() const {
  base::ReaderLock lock(mutex_);
  return personaState_;
}

}  // namespace vapormesh
