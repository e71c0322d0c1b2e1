#pragma once

#include <algorithm>

#include <fmt/core.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace vapormesh::steamid {

// A Steam account identifier: account id (bits 0-31), instance (32-51), account type (52-55) and
// universe (56-59). Bits 60-63 carry no field but are kept as they are by every operation.
// Values are immutable: every setter returns a new SteamId.
class SteamId {
 public:
  constexpr SteamId() = default;
  constexpr explicit SteamId(uint64_t value) : value_(value) {}

  constexpr uint32_t GetAccountId() const { return static_cast<uint32_t>(get(0, 0xFFFFFFFF)); }
  constexpr SteamId SetAccountId(uint32_t id) const { return set(0, 0xFFFFFFFF, id); }

  constexpr uint32_t GetAccountInstance() const { return static_cast<uint32_t>(get(32, kInstanceMask)); }
  constexpr SteamId SetAccountInstance(uint32_t instance) const { return set(32, kInstanceMask, instance); }

  constexpr int32_t GetAccountType() const { return static_cast<int32_t>(get(52, 0xF)); }
  constexpr SteamId SetAccountType(int32_t type) const { return set(52, 0xF, static_cast<uint32_t>(type)); }

  constexpr int32_t GetAccountUniverse() const { return static_cast<int32_t>(get(56, 0xF)); }
  constexpr SteamId SetAccountUniverse(int32_t universe) const {
    return set(56, 0xF, static_cast<uint32_t>(universe));
  }

  // A clan (type 7) becomes its chat room (type 8, instance 0x80000); anything else is returned as is.
  constexpr SteamId ClanToChat() const {
    if (GetAccountType() != kTypeClan) return *this;
    return SetAccountInstance(kChatInstanceFlagClan).SetAccountType(kTypeChat);
  }

  // A chat room (type 8) becomes its clan (type 7, instance 0); anything else is returned as is.
  constexpr SteamId ChatToClan() const {
    if (GetAccountType() != kTypeChat) return *this;
    return SetAccountInstance(0).SetAccountType(kTypeClan);
  }

  constexpr uint64_t ToUint64() const { return value_; }

  // The whole number in decimal.
  std::string ToString() const;
  // The display form: "STEAM_<universe>:<id & 1>:<id >> 1>" for individual accounts (type 0 or 1),
  // the decimal number for every other account type.
  std::string String() const;

  friend constexpr auto operator<=>(SteamId, SteamId) = default;

  static constexpr int32_t kTypeIndividual = 1;
  static constexpr int32_t kTypeClan = 7;
  static constexpr int32_t kTypeChat = 8;
  static constexpr int32_t kTypeAnonUser = 10;
  // The top bit of the instance field marks the chat room of a clan.
  static constexpr uint32_t kChatInstanceFlagClan = 0x80000;

 private:
  static constexpr uint64_t kInstanceMask = 0xFFFFF;

  constexpr uint64_t get(unsigned offset, uint64_t mask) const { return (value_ >> offset) & mask; }
  constexpr SteamId set(unsigned offset, uint64_t mask, uint64_t v) const {
    return SteamId((value_ & ~(mask << offset)) | ((v & mask) << offset));
  }

  uint64_t value_ = 0;
};

// Note the argument order: universe before account type. Bits 60-63 are left zero.
constexpr SteamId NewIdAdv(uint32_t accountId, uint32_t instance, int32_t universe, int32_t accountType) {
  return SteamId()
      .SetAccountId(accountId)
      .SetAccountInstance(instance)
      .SetAccountType(accountType)
      .SetAccountUniverse(universe);
}

}  // namespace vapormesh::steamid

template <>
struct std::hash<vapormesh::steamid::SteamId> {
  size_t operator()(vapormesh::steamid::SteamId id) const noexcept {
    return std::hash<uint64_t>()(id.ToUint64());
  }
};

// A SteamId prints as its display form.
template <>
struct fmt::formatter<vapormesh::steamid::SteamId> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(vapormesh::steamid::SteamId id, fmt::format_context& ctx) const {
    // Copied directly: format_to here does not link against Debian's shared fmt under clang.
    const std::string text = id.String();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
