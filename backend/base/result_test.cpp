#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

namespace base {
namespace {

Result<int> parsePositive(int v) {
  if (v <= 0) return failf("not positive: {}", v);
  return v;
}

Result<void> check(bool ok) {
  if (!ok) return fail("check failed");
  return {};
}

TEST(Result, CarriesValueOrError) {
  auto good = parsePositive(3);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 3);

  auto bad = parsePositive(-2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "not positive: -2");
  EXPECT_EQ(bad.value_or(7), 7);
}

TEST(Result, VoidAndMoveOnly) {
  EXPECT_TRUE(check(true));
  EXPECT_EQ(check(false).error(), Error("check failed"));

  Result<std::unique_ptr<int>> owned = std::make_unique<int>(4);
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 4);
}

TEST(Result, ErrorFormatsAsItsText) {
  Error cause("unexpected EOF");
  EXPECT_EQ(fmt::format("failed to read header: {}", cause), "failed to read header: unexpected EOF");
}

TEST(Result, RewrapsKeepTheKindAndField) {
  const Error cause(ErrorKind::kInvalidArgument, "must not be empty", "depotIds[2]");
  const Result<int> wrapped = failf("failed to add version {}: {}", 7, cause);
  EXPECT_EQ(wrapped.error(),
            Error(ErrorKind::kInvalidArgument, "failed to add version 7: must not be empty", "depotIds[2]"));

  // An explicit kind wins over the cause's; text-only arguments carry nothing.
  EXPECT_EQ(failf(ErrorKind::kUndone, "{}: {}", "swap", cause).error(),
            Error(ErrorKind::kUndone, "swap: must not be empty"));
  EXPECT_EQ(failf("x {}", cause.text()).error(), Error("x must not be empty"));
  EXPECT_EQ(wrapf(Error(ErrorKind::kCancelled, "stop"), "during {}: ", "copy").error(),
            Error(ErrorKind::kCancelled, "during copy: stop"));
}

TEST(Result, KindNamesAreDistinctAndRoundTrip) {
  std::set<std::string_view> seen;
  for (ErrorKind kind : kAllErrorKinds) {
    const std::string_view name = kindName(kind);
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_EQ(kindFromName(name), kind) << name;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << name;
  }
  EXPECT_EQ(kindName(ErrorKind::kNeedsGuardCode), "needs_guard_code");
  EXPECT_FALSE(kindFromName("Cancelled"));
}

}  // namespace
}  // namespace base
