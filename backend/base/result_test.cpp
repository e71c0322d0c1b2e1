/*
 * Exercises Result and Error end to end: a value or an error on each side, the void and move-only
 * forms, an Error formatting as its text, re-wraps through failf and wrapf that keep the kind,
 * field and fields, and the round trip between kinds and their names.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace base {
namespace {

Result<int> parsePositive(int v) {
  // The only argument is an int, so carrying finds no Error and the result has kind kOther with
  // just the formatted text.
  if (v <= 0) return failf("not positive: {}", v);
  return v;
}

Result<void> check(bool ok) {
  if (!ok) return fail("check failed");
  // An empty brace list builds the void specialisation by default, and that default is the success
  // side.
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
  // Moving the Result first selects the rvalue value() overload, which hands the unique_ptr out by
  // move.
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
  // cause.text() is a std::string, not an Error, so carrying finds no cause and the kind stays
  // kOther.
  EXPECT_EQ(failf("x {}", cause.text()).error(), Error("x must not be empty"));
  EXPECT_EQ(wrapf(Error(ErrorKind::kCancelled, "stop"), "during {}: ", "copy").error(),
            Error(ErrorKind::kCancelled, "during copy: stop"));

  // Several wrong arguments: the first is the text and field, and a re-wrap keeps every one.
  const std::vector<FieldProblem> fields = {{"name", "the name is empty"},
                                            {"depotIds[1]", "depot 7 is listed twice"}};
  const Error several(ErrorKind::kInvalidArgument, fields);
  EXPECT_EQ(several.text(), "the name is empty");
  EXPECT_EQ(several.field(), "name");
  // failf finds several among its format arguments while wrapf is given it directly; both must
  // keep the whole list of fields.
  for (const Error& e : {failf("add: {}", several).error(), wrapf(several, "add: ").error()}) {
    EXPECT_EQ(e.text(), "add: the name is empty");
    EXPECT_EQ(e.field(), "name");
    EXPECT_EQ(e.fields(), fields);
    EXPECT_TRUE(e.is(ErrorKind::kInvalidArgument));
  }
  // A list of one is that field and text alone.
  EXPECT_EQ(Error(ErrorKind::kInvalidArgument, {fields[0]}),
            Error(ErrorKind::kInvalidArgument, "the name is empty", "name"));
}

TEST(Result, KindNamesAreDistinctAndRoundTrip) {
  std::set<std::string_view> seen;
  for (ErrorKind kind : kAllErrorKinds) {
    const std::string_view name = kindName(kind);
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_EQ(kindFromName(name), kind) << name;
    // kindFromName compares names exactly, so they are kept lower-case with underscores, and a
    // capitalised spelling such as "Cancelled" is not found.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << name;
  }
  EXPECT_EQ(kindName(ErrorKind::kNeedsGuardCode), "needs_guard_code");
  EXPECT_FALSE(kindFromName("Cancelled"));
}

}  // namespace
}  // namespace base
