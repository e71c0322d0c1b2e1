/*
 * Checks SteamId's bit layout through NewIdAdv and the getters, and that each setter replaces one
 * field, masks its input and keeps bits 60-63. It also checks the decimal and display text forms,
 * including fmt formatting, the clan and chat conversions, and use as a hash key and ordered
 * value. kHighBits sets the four top bits that no field covers, showing that every operation
 * carries them through.
 */
#include "vapormesh/steamid/steamid.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unordered_set>

namespace vapormesh::steamid {
namespace {

// Sets bits 60-63, which no field covers.
constexpr uint64_t kHighBits = 0xF000000000000000;

TEST(SteamId, NewIdAdvPlacesFields) {
  struct Case {
    uint32_t account, instance;
    int32_t universe, type;
    uint64_t want;
  };
  // In the masked case, instance (1<<20)+1 keeps its low 20 bits, 1, while universe 18 & 0xF is 2
  // and type 17 & 0xF is 1. Universe and type -1 become 0xF after the cast and mask.
  const Case cases[] = {
      {12345, 1, 1, 1, 76561197960278073ULL},  // 0x0110000100003039
      {0, 1, 1, 1, 76561197960265728ULL},      // preliminary user logon
      {0, 0, 1, 10, 117093590311632896ULL},    // anonymous logon
      {0xFFFFFFFF, 0xFFFFF, 15, 15, 0x0FFFFFFFFFFFFFFFULL},
      // Inputs are masked to their field widths.
      {7, (1u << 20) + 1, 18, 17, 0x0210000100000007ULL},
      {7, 0, -1, -1, 0x0FF0000000000007ULL},
  };
  for (const auto& c : cases) {
    SteamId id = NewIdAdv(c.account, c.instance, c.universe, c.type);
    EXPECT_EQ(id.ToUint64(), c.want) << c.account << " " << c.instance << " " << c.universe << " " << c.type;
  }
  SteamId masked = NewIdAdv(7, (1u << 20) + 1, 18, 17);
  EXPECT_EQ(masked.GetAccountInstance(), 1u);
  EXPECT_EQ(masked.GetAccountType(), 1);
  EXPECT_EQ(masked.GetAccountUniverse(), 2);
}

TEST(SteamId, GettersReadFields) {
  // The low 32 bits give 0x89ABCDEF. Shifting by 32 gives 0xF1234567, whose low 20 bits are
  // 0x34567. Bits 52-55 hold 2 and bits 56-59 hold 1, and the top F belongs to no field.
  SteamId id(0xF123456789ABCDEFULL);
  EXPECT_EQ(id.GetAccountId(), 0x89ABCDEFu);
  EXPECT_EQ(id.GetAccountInstance(), 0x34567u);
  EXPECT_EQ(id.GetAccountType(), 0x2);
  EXPECT_EQ(id.GetAccountUniverse(), 0x1);
}

TEST(SteamId, SettersReplaceOneFieldAndKeepTheRest) {
  const SteamId base(kHighBits | 0x0110000100003039ULL);
  struct Case {
    const char* name;
    SteamId got;
    uint64_t want;
  };
  // The masked cases cut oversized input to the field width while leaving bits 60-63 untouched:
  // instance 0x100002 stores 2, type 0x1F stores 0xF, and universe 0xFF stores 0xF.
  const Case cases[] = {
      {"account id", base.SetAccountId(0xDEADBEEF), kHighBits | 0x01100001DEADBEEFULL},
      {"instance", base.SetAccountInstance(0xFFFFF), kHighBits | 0x011FFFFF00003039ULL},
      {"instance masked", base.SetAccountInstance(0x100002), kHighBits | 0x0110000200003039ULL},
      {"type", base.SetAccountType(7), kHighBits | 0x0170000100003039ULL},
      {"type masked", base.SetAccountType(0x1F), kHighBits | 0x01F0000100003039ULL},
      {"universe", base.SetAccountUniverse(4), kHighBits | 0x0410000100003039ULL},
      {"universe masked", base.SetAccountUniverse(0xFF), kHighBits | 0x0F10000100003039ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.ToUint64(), c.want) << c.name;
  // Value semantics: the operand is unchanged.
  EXPECT_EQ(base.ToUint64(), kHighBits | 0x0110000100003039ULL);
}

TEST(SteamId, TextForms) {
  struct Case {
    SteamId id;
    const char* display;
  };
  // 12345 is odd, so it prints 1 followed by 12345 >> 1 = 6172, while 12344 prints 0:6172.
  // Universe 0 prints as 0, and universes above 1 print as their own number.
  const Case cases[] = {
      {NewIdAdv(12345, 1, 1, 1), "STEAM_0:1:6172"},
      {NewIdAdv(12345, 1, 2, 1), "STEAM_2:1:6172"},
      {NewIdAdv(12345, 1, 0, 1), "STEAM_0:1:6172"},
      {NewIdAdv(12344, 77, 4, 1), "STEAM_4:0:6172"},
      {SteamId(0), "STEAM_0:0:0"},
      {NewIdAdv(0xFFFFFFFF, 0, 1, 0), "STEAM_0:1:2147483647"},
      // Bits 60-63 and the instance never show.
      {SteamId(kHighBits | 0x0110000100003039ULL), "STEAM_0:1:6172"},
      // Types other than 0 and 1 print the whole number.
      {SteamId(103582791429521412ULL), "103582791429521412"},
      {NewIdAdv(5, 0, 1, 2), "81064793292668933"},
      {NewIdAdv(0, 0, 1, 10), "117093590311632896"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.String(), c.display) << c.id.ToUint64();
    // fmt prints the display form, not the decimal value.
    EXPECT_EQ(fmt::format("{}", c.id), c.display);
  }
  EXPECT_EQ(NewIdAdv(12345, 1, 1, 1).ToString(), "76561197960278073");
  // ToString covers all 64 bits, the top four included.
  EXPECT_EQ(SteamId(~0ULL).ToString(), "18446744073709551615");
}

TEST(SteamId, ClanAndChatConversions) {
  struct Case {
    const char* name;
    uint64_t in;
    uint64_t toChat;
    uint64_t toClan;
  };
  // ClanToChat always sets instance 0x80000 and discards any clan instance. ChatToClan always sets
  // instance 0, even when the chat room lacked the clan mark. Each leaves ids of other types
  // unchanged.
  const Case cases[] = {
      {"clan", 0x0170000000000004ULL, 0x0188000000000004ULL, 0x0170000000000004ULL},
      {"clan with an instance", 0x0170000500000004ULL, 0x0188000000000004ULL, 0x0170000500000004ULL},
      {"chat room", 0x0188000000000004ULL, 0x0188000000000004ULL, 0x0170000000000004ULL},
      {"chat room without clan mark", 0x0180000300000004ULL, 0x0180000300000004ULL, 0x0170000000000004ULL},
      {"individual", 0x0110000100003039ULL, 0x0110000100003039ULL, 0x0110000100003039ULL},
      {"high bits kept", kHighBits | 0x0170000000000004ULL, kHighBits | 0x0188000000000004ULL,
       kHighBits | 0x0170000000000004ULL},
      {"high bits on a chat room", kHighBits | 0x0188000000000004ULL, kHighBits | 0x0188000000000004ULL,
       kHighBits | 0x0170000000000004ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SteamId(c.in).ClanToChat().ToUint64(), c.toChat) << c.name;
    EXPECT_EQ(SteamId(c.in).ChatToClan().ToUint64(), c.toClan) << c.name;
  }
  EXPECT_EQ(SteamId(103582791429521412ULL).ClanToChat().ToUint64(), 110338190870577156ULL);
  const SteamId clan(0x0170000000000004ULL);
  // The round trip returns the same id only because this clan's instance is already 0.
  EXPECT_EQ(clan.ClanToChat().ChatToClan(), clan);
}

TEST(SteamId, UsableAsHashKey) {
  // The duplicate SteamId(1) collapses because hashing uses the raw value.
  std::unordered_set<SteamId> ids{SteamId(1), SteamId(2), SteamId(1)};
  EXPECT_EQ(ids.size(), 2u);
  // Ordering compares the raw 64-bit value.
  EXPECT_LT(SteamId(1), SteamId(2));
}

}  // namespace
}  // namespace vapormesh::steamid
