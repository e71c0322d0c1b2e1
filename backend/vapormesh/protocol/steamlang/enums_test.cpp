/*
 * Tests the steamlang enumeration tables and their texts. It checks each table's name count and
 * prefix, that every named value prints its own name both directly and through fmt, and that the
 * message types in use keep their numbers. It also checks how values without an exact name print.
 * In the cases here, such a value prints either as the names of the entries sharing a bit with it,
 * joined by " | " in byte order, or as decimal digits when no entry shares a bit. splitNames turns
 * a join back into names for counting.
 */
#include "vapormesh/protocol/steamlang/enums.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vapormesh::steamlang {
namespace {

// Splits on " | ". Text with no separator yields one element holding all of it, because substr
// with npos - start takes the rest.
std::vector<std::string> splitNames(const std::string& text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    std::size_t bar = text.find(" | ", start);
    names.push_back(text.substr(start, bar - start));
    if (bar == std::string::npos) return names;
    start = bar + 3;
  }
}

// names is the expected entry count. table is what NameTable returns for the enum, chosen by
// overload on a value-initialized E.
struct TableCase {
  std::string_view enumName;
  std::size_t names;
  std::span<const NamedValue> table;
};

TEST(SteamlangEnums, NameCountsPerEnumeration) {
  const TableCase cases[] = {
      {"EMsg", 1880, NameTable(EMsg{})},
      {"EResult", 127, NameTable(EResult{})},
      {"EUniverse", 5, NameTable(EUniverse{})},
      {"EChatEntryType", 15, NameTable(EChatEntryType{})},
      {"EPersonaState", 8, NameTable(EPersonaState{})},
      {"EFriendRelationship", 8, NameTable(EFriendRelationship{})},
      {"EAccountFlags", 32, NameTable(EAccountFlags{})},
      {"EClanPermission", 14, NameTable(EClanPermission{})},
      {"EChatPermission", 13, NameTable(EChatPermission{})},
      {"EPersonaStateFlag", 10, NameTable(EPersonaStateFlag{})},
      {"EClientPersonaStateFlag", 15, NameTable(EClientPersonaStateFlag{})},
      {"EClanRelationship", 8, NameTable(EClanRelationship{})},
      {"EChatRoomEnterResponse", 14, NameTable(EChatRoomEnterResponse{})},
      {"EChatRoomType", 3, NameTable(EChatRoomType{})},
      {"EChatInfoType", 3, NameTable(EChatInfoType{})},
      {"EChatAction", 16, NameTable(EChatAction{})},
      {"EChatActionResult", 10, NameTable(EChatActionResult{})},
      {"EChatMemberStateChange", 7, NameTable(EChatMemberStateChange{})},
      {"EEconTradeResponse", 33, NameTable(EEconTradeResponse{})},
  };
  std::size_t total = 0;
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.enumName);
    EXPECT_EQ(c.table.size(), c.names);
    total += c.table.size();
    for (const NamedValue& e : c.table) {
      // Every entry's name must start with its enumeration's name followed by an underscore.
      EXPECT_TRUE(e.name.starts_with(std::string(c.enumName) + "_")) << e.name;
    }
  }
  EXPECT_EQ(std::size(cases), 19u);
  // 2221 is the sum of the 19 name counts above: 1880 + 127 + 5 + ... + 33.
  EXPECT_EQ(total, 2221u);
}

// Every named value of every table prints exactly its own name (also through fmt).
template <class E>
void expectEveryNameIsItsText() {
  for (const NamedValue& e : NameTable(E{})) {
    // Casts the stored number back to E, so String and fmt dispatch on the enum type. Two names
    // with the same value would make this fail, since only one name can be printed for it.
    E v = static_cast<E>(e.value);
    EXPECT_EQ(String(v), e.name);
    EXPECT_EQ(fmt::format("{}", v), e.name);
  }
}

TEST(SteamlangEnums, EveryNamedValueGivesItsName) {
  expectEveryNameIsItsText<EMsg>();
  expectEveryNameIsItsText<EResult>();
  expectEveryNameIsItsText<EUniverse>();
  expectEveryNameIsItsText<EChatEntryType>();
  expectEveryNameIsItsText<EPersonaState>();
  expectEveryNameIsItsText<EFriendRelationship>();
  expectEveryNameIsItsText<EAccountFlags>();
  expectEveryNameIsItsText<EClanPermission>();
  expectEveryNameIsItsText<EChatPermission>();
  expectEveryNameIsItsText<EPersonaStateFlag>();
  expectEveryNameIsItsText<EClientPersonaStateFlag>();
  expectEveryNameIsItsText<EClanRelationship>();
  expectEveryNameIsItsText<EChatRoomEnterResponse>();
  expectEveryNameIsItsText<EChatRoomType>();
  expectEveryNameIsItsText<EChatInfoType>();
  expectEveryNameIsItsText<EChatAction>();
  expectEveryNameIsItsText<EChatActionResult>();
  expectEveryNameIsItsText<EChatMemberStateChange>();
  expectEveryNameIsItsText<EEconTradeResponse>();
}

// The message types the system uses, by constant: a shifted transcription would move these.
struct MsgCase {
  EMsg constant;
  std::int32_t value;
  std::string_view name;
};
// Builds a case from one token. The scoped constant, its expected number and its expected text all
// come from Name, and the text is stringized so it cannot drift from the constant.
#define MSG(Name, value) \
  MsgCase { EMsg::EMsg_##Name, value, "EMsg_" #Name }

TEST(SteamlangEnums, MessageTypesInUseHaveTheirNumbers) {
  const MsgCase cases[] = {
      MSG(Invalid, 0),
      MSG(Multi, 1),
      MSG(ServiceMethodCallFromClient, 151),
      MSG(ClientChatAction, 597),
      MSG(ClientHeartBeat, 703),
      MSG(ClientLogOff, 706),
      MSG(ClientRemoveFriend, 714),
      MSG(ClientChangeStatus, 716),
      MSG(ClientFriendMsg, 718),
      MSG(ClientGamesPlayed, 742),
      MSG(ClientLogOnResponse, 751),
      MSG(ClientLoggedOff, 757),
      MSG(ClientPersonaState, 766),
      MSG(ClientFriendsList, 767),
      MSG(ClientAccountInfo, 768),
      MSG(ClientCMList, 783),
      MSG(ClientAddFriend, 791),
      MSG(ClientAddFriendResponse, 792),
      MSG(ClientChatMsg, 799),
      MSG(ClientChatInvite, 800),
      MSG(ClientJoinChat, 801),
      MSG(ClientChatMemberInfo, 802),
      MSG(ClientChatEnter, 807),
      MSG(ClientChatActionResult, 814),
      MSG(ClientRequestFriendData, 815),
      MSG(ClientClanState, 822),
      MSG(ClientSetIgnoreFriend, 855),
      MSG(ClientSetIgnoreFriendResponse, 856),
      MSG(ChannelEncryptRequest, 1303),
      MSG(ChannelEncryptResponse, 1304),
      MSG(ChannelEncryptResult, 1305),
      MSG(ClientFriendMsgIncoming, 5427),
      MSG(ClientGetDepotDecryptionKey, 5438),
      MSG(ClientToGC, 5452),
      MSG(ClientFromGC, 5453),
      MSG(ClientNewLoginKey, 5463),
      MSG(ClientNewLoginKeyAccepted, 5464),
      MSG(ClientLogon, 5514),
      MSG(ClientFriendProfileInfo, 5535),
      MSG(ClientFriendProfileInfoResponse, 5536),
      MSG(ClientUpdateMachineAuth, 5537),
      MSG(ClientUpdateMachineAuthResponse, 5538),
      MSG(ClientRequestWebAPIAuthenticateUserNonce, 5585),
      MSG(ClientRequestWebAPIAuthenticateUserNonceResponse, 5586),
      MSG(ClientUserNotifications, 5599),
      MSG(ClientFSGetFriendMessageHistoryResponse, 7526),
      MSG(ClientFSGetFriendMessageHistoryForOfflineMessages, 7527),
      MSG(EconTrading_InitiateTradeRequest, 7701),
      MSG(EconTrading_InitiateTradeProposed, 7702),
      MSG(EconTrading_InitiateTradeResponse, 7703),
      MSG(EconTrading_InitiateTradeResult, 7704),
      MSG(EconTrading_StartSession, 7705),
      MSG(EconTrading_CancelTradeRequest, 7706),
      MSG(ClientPICSProductInfoRequest, 8903),
      MSG(ServiceMethodCallFromClientNonAuthed, 9804),
      MSG(ClientHello, 9805),
      MSG(BaseSecretServer, 12100),
  };
  for (const MsgCase& c : cases) {
    // Checks both directions: the constant has the number, and the number prints back as the name.
    EXPECT_EQ(static_cast<std::int32_t>(c.constant), c.value) << c.name;
    EXPECT_EQ(String(static_cast<EMsg>(c.value)), c.name);
  }
  // The namespace-scope spelling is the same constant.
  static_assert(EMsg_ClientLogon == EMsg::EMsg_ClientLogon);
}

TEST(SteamlangEnums, ValuesOtherCodeTestsByNumber) {
  EXPECT_EQ(static_cast<std::int32_t>(EResult_OK), 1);
  EXPECT_EQ(static_cast<std::int32_t>(EResult_Fail), 2);
  EXPECT_EQ(static_cast<std::int32_t>(EResult_InvalidPassword), 5);
  EXPECT_EQ(static_cast<std::int32_t>(EResult_PhoneNumberIsVOIP), 127);
  EXPECT_EQ(static_cast<std::int32_t>(EUniverse_Public), 1);
  EXPECT_EQ(static_cast<std::int32_t>(EFriendRelationship_Friend), 3);
  EXPECT_EQ(static_cast<std::int32_t>(EClanRelationship_Member), 3);
  EXPECT_EQ(static_cast<std::int32_t>(EChatEntryType_ChatMsg), 1);
  EXPECT_EQ(static_cast<std::int32_t>(EChatAction_UnBan), 4);
  EXPECT_EQ(static_cast<std::int32_t>(EChatMemberStateChange_Left), 2);
  EXPECT_EQ(static_cast<std::int32_t>(EClientPersonaStateFlag_GameDataBlob), 512);
  EXPECT_EQ(static_cast<std::int32_t>(EEconTradeResponse_OKToDeliver), 50);
}

// text is String of the value, already computed when the case is built. want is the text expected.
struct TextCase {
  std::string text;
  std::string want;
};

template <class E>
TextCase textOf(std::int32_t v, std::string want) {
  // The cast lets undeclared and combined values be tested as well as named ones.
  return {String(static_cast<E>(v)), std::move(want)};
}

TEST(SteamlangEnums, TextOfNamedUnnamedAndCombinedValues) {
  // An exact match such as 0 or 10 prints only its own name. A value with no exact name, such as 5
  // = 1 + 4, joins every entry sharing a bit with it. When none shares a bit, as the cases expect
  // for 128 in EResult and -8 in EUniverse, digits are printed.
  const TextCase cases[] = {
      textOf<EMsg>(5514, "EMsg_ClientLogon"),
      textOf<EMsg>(751, "EMsg_ClientLogOnResponse"),
      textOf<EMsg>(1073741824, "1073741824"),
      textOf<EResult>(0, "EResult_Invalid"),
      textOf<EResult>(128, "128"),
      textOf<EAccountFlags>(0, "EAccountFlags_NormalUser"),
      textOf<EAccountFlags>(5, "EAccountFlags_PasswordSet | EAccountFlags_PersonaNameSet"),
      textOf<EAccountFlags>(std::numeric_limits<std::int32_t>::min(), "-2147483648"),
      textOf<EChatPermission>(
          3,
          "EChatPermission_Close | EChatPermission_EveryoneDefault | "
          "EChatPermission_Invite | EChatPermission_Mask | EChatPermission_MemberDefault | "
          "EChatPermission_OwnerDefault"),
      textOf<EChatPermission>(10, "EChatPermission_EveryoneDefault"),
      textOf<EChatPermission>(0, "0"),
      textOf<EClanPermission>(3, "EClanPermission_OwnerAndOfficer"),
      textOf<EPersonaStateFlag>(0, "0"),
      textOf<EPersonaStateFlag>(16, "16"),
      textOf<EChatMemberStateChange>(6, "EChatMemberStateChange_Disconnected | EChatMemberStateChange_Left"),
      textOf<EChatMemberStateChange>(
          12288, "EChatMemberStateChange_VoiceDoneSpeaking | EChatMemberStateChange_VoiceSpeaking"),
      textOf<EChatRoomType>(0, "0"),
      textOf<EChatAction>(0, "0"),
      textOf<EUniverse>(5, "EUniverse_Dev | EUniverse_Internal | EUniverse_Public"),
      textOf<EUniverse>(-8, "-8"),
  };
  for (const TextCase& c : cases) EXPECT_EQ(c.text, c.want);
}

struct ListCase {
  std::string text;
  std::size_t names;
  std::string_view first;
};

// names is the expected number of joined names. An empty first skips the check of which name comes
// first.
template <class E>
ListCase listOf(std::int32_t v, std::size_t names, std::string_view first) {
  return {String(static_cast<E>(v)), names, first};
}

// Long joins: right count, sorted by bytes, no duplicates.
TEST(SteamlangEnums, UnnamedValuesJoinEveryEntrySharingABit) {
  // 4 shares a bit with 63 EResult entries. -1 has every bit set, so it joins all 126 entries
  // other than the zero one. Both joins start with AccessDenied in byte order.
  const ListCase cases[] = {
      listOf<EResult>(4, 63, "EResult_AccessDenied"),
      listOf<EResult>(-1, 126, "EResult_AccessDenied"),
      listOf<EMsg>(3, 1380, ""),
      listOf<EEconTradeResponse>(17, 24, ""),
  };
  for (const ListCase& c : cases) {
    std::vector<std::string> names = splitNames(c.text);
    EXPECT_EQ(names.size(), c.names) << c.text.substr(0, 80);
    // adjacent_find with greater_equal finds any neighbouring pair that is not strictly
    // increasing, so it catches both disorder and duplicates.
    EXPECT_TRUE(std::adjacent_find(names.begin(), names.end(), std::greater_equal<>()) == names.end())
        << "not strictly sorted: " << c.text.substr(0, 80);
    if (!c.first.empty()) {
      EXPECT_EQ(names.front(), c.first);
    }
  }
  // -1 shares a bit with every non-zero entry, so only the zero entry is left out.
  EXPECT_EQ(String(static_cast<EResult>(-1)).find("EResult_Invalid |"), std::string::npos);
}

TEST(SteamlangEnums, FormatsAsItsText) {
  // fmt prints an enum as its String text, for named values and joins alike.
  EXPECT_EQ(fmt::format("logon refused: {}", EResult_InvalidPassword),
            "logon refused: EResult_InvalidPassword");
  EXPECT_EQ(fmt::format("{}", static_cast<EUniverse>(5)), String(static_cast<EUniverse>(5)));
  // A negative message type goes through the same text path under fmt as under String.
  EXPECT_EQ(fmt::format("{}", static_cast<EMsg>(-3)), String(static_cast<EMsg>(-3)));
  // A format spec such as hex is rejected with format_error. fmt::runtime defers the format string
  // check from compile time to the call, so the throw can be tested.
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:x}"), EMsg_Multi), fmt::format_error);
  // gtest prints these values by name too, so failing assertions show names rather than numbers.
  EXPECT_EQ(testing::PrintToString(EMsg_ClientHello), "EMsg_ClientHello");
}

}  // namespace
}  // namespace vapormesh::steamlang
