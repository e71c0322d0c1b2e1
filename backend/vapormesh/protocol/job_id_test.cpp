/*
 * Checks JobId text through both String and fmt, and that a default-constructed id is the unset
 * one.
 */
#include "vapormesh/protocol/job_id.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vapormesh::protocol {
namespace {

TEST(JobId, Text) {
  struct Case {
    JobId id;
    const char* want;
  };
  // The all-ones value prints "(none)" however it is built, while one less prints as a plain
  // number.
  const Case cases[] = {
      {kNoJobId, "(none)"},
      {JobId(18446744073709551615ULL), "(none)"},
      {JobId(0), "0"},
      {JobId(1), "1"},
      {JobId(18446744073709551614ULL), "18446744073709551614"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.String(), c.want);
    EXPECT_EQ(fmt::format("{}", c.id), c.want);
  }
}

TEST(JobId, DefaultIsNone) {
  EXPECT_EQ(JobId(), kNoJobId);
  EXPECT_TRUE(JobId().IsNone());
  EXPECT_FALSE(JobId(0).IsNone());
  EXPECT_EQ(kNoJobId.ToUint64(), ~0ULL);
}

}  // namespace
}  // namespace vapormesh::protocol
