/*
 * Table-driven checks of cleanPath, joinPath and isSameOrInside; each mismatch prints the input
 * that caused it.
 */
#include "base/path.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Path, CleanJoinAndInside) {
  struct Case {
    const char* in;
    const char* clean;
  } cases[] = {{"", ""}, {"/", "/"}, {"a//b/./c/", "a/b/c"}, {"/a/b/../c", "/a/c"}, {"/a/b/", "/a/b"}, {".", "."}};
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;

  EXPECT_EQ(joinPath("/data", "Downloads/Game"), "/data/Downloads/Game");
  // The tail's leading slash is dropped, so the head is kept rather than replaced.
  EXPECT_EQ(joinPath("/data/", "/etc"), "/data/etc");
  EXPECT_EQ(joinPath("", "a/"), "a");

  struct Inside {
    const char* path;
    const char* folder;
    bool inside;
  } inside[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b/", true}, {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},
      {"/a/b/../c", "/a/b", false}, {"/x", "/", true},     {"", "/a", false},        {"/a", "", false},
  };
  // "/a/b/../c" is outside "/a/b" because cleaning resolves it to "/a/c" before the prefix test.
  for (const auto& c : inside) EXPECT_EQ(isSameOrInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

}  // namespace
}  // namespace base
