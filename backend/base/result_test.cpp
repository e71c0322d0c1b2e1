#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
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

}  // namespace
}  // namespace base
