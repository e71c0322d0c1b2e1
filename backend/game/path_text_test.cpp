/*
 * Table-driven tests for the lexical path rules of path_text.h in both styles. Each case names its
 * style through the W and P shorthands, so the Windows cases also run on a Posix host. The cases
 * cover roots and server shares, what happens to surplus ".." steps, the split and join round
 * trip, case folding beyond ASCII, and the whole-component rule of the ancestor check.
 */
#include "game/path_text.h"

#include <gtest/gtest.h>

#include <string>

namespace game {
namespace {

constexpr PathStyle W = PathStyle::Windows;
constexpr PathStyle P = PathStyle::Posix;

// One input and the expected output of a string-to-string path function in the given style.
struct TextCase {
  PathStyle style;
  const char* in;
  const char* out;
};

// Surplus ".." steps stop at a root ("C:\..\x" gives "C:\x", "/../a" gives "/a") but stay in a
// relative path ("a\..\..\b" gives "..\b"). Text such as "<base>" is kept as it is, and a bare
// drive gives "C:.".
TEST(PathText, CleanPath) {
  const TextCase cases[] = {
      {W, "C:\\Users\\U\\AppData\\Roaming\\Studio\\", "C:\\Users\\U\\AppData\\Roaming\\Studio"},
      {W, "C:/Users//U/./Documents/../Saved Games", "C:\\Users\\U\\Saved Games"},
      {W, "C:\\..\\x", "C:\\x"},
      {W, "C:\\", "C:\\"},
      {W, "C:", "C:."},
      {W, "\\\\server\\share", "\\\\server\\share"},
      {W, "\\\\server\\share\\dir\\..\\..", "\\\\server\\share\\"},
      {W, "//server/share/a/", "\\\\server\\share\\a"},
      {W, "a\\..\\..\\b", "..\\b"},
      {W, "<base>\\saves\\", "<base>\\saves"},
      {W, "", "."},
      {P, "/home/u//.local/./share/", "/home/u/.local/share"},
      {P, "/../a", "/a"},
      {P, "a/b/../../..", ".."},
      {P, "C:\\Users", "C:\\Users"},  // a backslash is no separator here
      {P, "/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.style, c.in), c.out) << c.in;
}

TEST(PathText, ParentAndBase) {
  // A trailing separator counts as the last one, so "...\Game\" gives "...\Game" itself. A share
  // root is its own parent, and a lone file name gives ".".
  const TextCase parents[] = {
      {W, "C:\\Users\\U\\AppData\\Roaming\\Studio\\Game\\", "C:\\Users\\U\\AppData\\Roaming\\Studio\\Game"},
      {W, "C:\\Users\\U\\Documents\\Game\\save", "C:\\Users\\U\\Documents\\Game"},
      {W, "C:\\foo", "C:\\"},
      {W, "\\\\srv\\share\\x", "\\\\srv\\share\\"},
      {W, "\\\\srv\\share", "\\\\srv\\share"},
      {W, "", "."},
      {P, "/home/u/.config/Game/", "/home/u/.config/Game"},
      {P, "/x", "/"},
      {P, "file", "."},
  };
  for (const auto& c : parents) EXPECT_EQ(parentPath(c.style, c.in), c.out) << c.in;
  EXPECT_EQ(baseName(W, "C:\\Users\\Some One\\"), "Some One");
  EXPECT_EQ(baseName(P, "/home/u"), "u");
  EXPECT_EQ(baseName(P, ""), "");
}

TEST(PathText, JoinSkipsEmptyParts) {
  EXPECT_EQ(joinPath(W, {"C:\\Users\\U", "AppData", "Roaming"}), "C:\\Users\\U\\AppData\\Roaming");
  // An empty home leaves a relative path, not one rooted at "\".
  EXPECT_EQ(joinPath(W, {"", "AppData", "Roaming"}), "AppData\\Roaming");
  EXPECT_EQ(joinPath(P, {"/home/u/", ".local", "share"}), "/home/u/.local/share");
  EXPECT_EQ(joinPath(P, {"", ""}), "");
}

// "C:Users" (drive without a root), "\Users" (root without a drive) and a server without a share
// are not fully qualified. A share is a volume root with or without a trailing separator.
TEST(PathText, AbsoluteAndRoots) {
  struct Case {
    PathStyle style;
    const char* path;
    bool absolute;
    bool root;
  };
  const Case cases[] = {
      {W, "C:\\Users", true, false},
      {W, "C:\\", true, true},
      {W, "d:/", true, true},
      {W, "C:Users", false, false},
      {W, "Users\\U", false, false},
      {W, "\\Users", false, false},
      {W, "\\\\srv\\share", true, true},
      {W, "\\\\srv\\share\\", true, true},
      {W, "\\\\srv\\share\\x", true, false},
      {W, "\\\\srv", false, false},
      {W, "<base>\\x", false, false},
      {P, "/", true, true},
      {P, "/home", true, false},
      {P, "home", false, false},
      {P, "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAbsolutePath(c.style, c.path), c.absolute) << c.path;
    EXPECT_EQ(isVolumeRoot(c.style, c.path), c.root) << c.path;
  }
}

TEST(PathText, SplitGivesThePathBack) {
  EXPECT_EQ(splitPath(W, "C:\\a\\b"), (std::vector<std::string>{"C:", "a", "b"}));
  // The leading empty text stands for the Posix root, so joining with "/" gives "/a/b" back.
  EXPECT_EQ(splitPath(P, "/a/b"), (std::vector<std::string>{"", "a", "b"}));
  EXPECT_EQ(splitPath(P, "a"), (std::vector<std::string>{"a"}));
}

TEST(PathText, FoldCase) {
  EXPECT_EQ(foldCase("GameFolder"), "gamefolder");
  EXPECT_EQ(foldCase("ÖKAMI Ÿ Ĳ ŁÓDŹ"), "ökami ÿ ĳ łódź");
  EXPECT_EQ(foldCase("ΆΈΣ ЖЁ"), "άέσ жё");
  EXPECT_EQ(foldCase("×"), "×");  // the multiplication sign is no letter
  // Bytes outside the folded alphabets, an invalid UTF-8 byte among them, come back unchanged.
  EXPECT_EQ(foldCase("日本\xff"), "日本\xff");
}

TEST(PathText, SameOrAncestorIgnoresCase) {
  EXPECT_TRUE(isSameOrAncestor(W, "C:\\Users\\U", "c:\\users\\u"));
  EXPECT_TRUE(isSameOrAncestor(W, "C:\\Users", "C:\\USERS\\U\\Documents"));
  EXPECT_TRUE(isSameOrAncestor(W, "C:\\", "C:\\Users"));
  // Ancestry goes by whole components: "U" is a text prefix of "Ulrich" but not its folder.
  EXPECT_FALSE(isSameOrAncestor(W, "C:\\Users\\U", "C:\\Users\\Ulrich"));
  EXPECT_FALSE(isSameOrAncestor(W, "C:\\Users\\U\\Documents", "C:\\Users\\U"));
  EXPECT_TRUE(isSameOrAncestor(P, "/", "/home"));
  // An empty ancestor matches nothing, not even an absolute path.
  EXPECT_FALSE(isSameOrAncestor(P, "", "/home"));
}

}  // namespace
}  // namespace game
