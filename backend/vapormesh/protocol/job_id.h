#pragma once

#include <algorithm>

#include <fmt/core.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

namespace vapormesh::protocol {

// The number that pairs a request with its reply. All 64 bits set means "no job"; that is also the
// default, since every header starts with both job ids unset.
class JobId {
 public:
  constexpr JobId() = default;
  constexpr explicit JobId(uint64_t value) : value_(value) {}

  constexpr uint64_t ToUint64() const { return value_; }
  constexpr bool IsNone() const { return value_ == kNoneValue; }

  // "(none)" for the unset id, otherwise the number in decimal.
  std::string String() const;

  friend constexpr auto operator<=>(JobId, JobId) = default;

  static constexpr uint64_t kNoneValue = 0xFFFFFFFFFFFFFFFF;

 private:
  uint64_t value_ = kNoneValue;
};

inline constexpr JobId kNoJobId{JobId::kNoneValue};

}  // namespace vapormesh::protocol

template <>
struct std::hash<vapormesh::protocol::JobId> {
  size_t operator()(vapormesh::protocol::JobId id) const noexcept {
    return std::hash<uint64_t>()(id.ToUint64());
  }
};

template <>
struct fmt::formatter<vapormesh::protocol::JobId> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(vapormesh::protocol::JobId id, fmt::format_context& ctx) const {
    // Copied directly: format_to here does not link against Debian's shared fmt under clang.
    const std::string text = id.String();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
