/*
 * Tests ParseKeyValues and its lookups. Accepted texts are compared through a one-line rendering
 * of the tree, refused texts by their exact error message, and the size, depth and entry limits
 * are pushed to their edges.
 */
#include "utils/keyvalues.h"

#include <gtest/gtest.h>

#include <string>

namespace utils {
namespace {

// The tree as one line: key=value, key{...}; for comparing whole parses in a table.
std::string shape(const KeyValue& kv) {
  // Leaves print as key=value and sections as key{...}, with siblings split by single spaces.
  // Spaces inside values are kept, so "name=Team Fortress 2" comes out whole, and an empty key and
  // value give "=".
  std::string out;
  for (const auto& c : kv.children) {
    if (!out.empty()) out += ' ';
    out += c.key;
    if (c.section) {
      out += '{' + shape(c) + '}';
    } else {
      out += '=' + c.value;
    }
  }
  return out;
}

TEST(KeyValues, ReadsSteamsText) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // In the raw strings, "\\" is an escape for one backslash, while "\e" escapes nothing and keeps
  // both characters, which is why the wanted text ends in a backslash and an e.
  const Case cases[] = {
      {"manifest file",
       "\"AppState\"\n{\n\t\"appid\"\t\t\"440\"\n\t\"name\"\t\t\"Team Fortress 2\"\n}\n",
       "AppState{appid=440 name=Team Fortress 2}"},
      {"library path escapes", R"("0" { "path" "C:\\Program Files (x86)\\Steam" })",
       R"(0{path=C:\Program Files (x86)\Steam})"},
      {"escaped quote, tab, newline and a backslash that escapes nothing", R"("k" "a\"b\tc\nd\e")",
       "k=a\"b\tc\nd\\e"},
      {"bare words", "appinfo { appid 440 common{name TF2} }", "appinfo{appid=440 common{name=TF2}}"},
      {"comments", "// head\n\"a\" \"1\" // tail\n\"b\" { // inside\n } ", "a=1 b{}"},
      {"conditions skipped", "\"a\" \"1\" [$WIN32]\n\"b\" [$LINUX] { \"c\" \"2\" }", "a=1 b{c=2}"},
      {"trailing NUL of an app-info buffer", std::string("\"a\" \"1\"\0", 8), "a=1"},
      {"empty key and value", "\"\" \"\"", "="},
      {"several roots", "a 1 b 2", "a=1 b=2"},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    auto kv = ParseKeyValues(c.text);
    // The parser's own error text is printed, so a failing case shows why it was refused.
    ASSERT_TRUE(kv) << c.name << ": " << kv.error().text();
    EXPECT_EQ(shape(*kv), c.want) << c.name;
  }
}

TEST(KeyValues, LooksUpWithoutRegardToCase) {
  // There are two "common" sections that differ only in case, so lookups must return the first of
  // them.
  auto kv = ParseKeyValues(R"("AppInfo" { "Common" { "Name" "X" "type" "Game" } "common" { "name" "second" } })");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->text({"appinfo", "common", "name"}), "X");  // the first of two equal keys
  EXPECT_EQ(kv->text({"APPINFO", "COMMON", "TYPE"}), "Game");
  EXPECT_EQ(kv->text({"appinfo", "common"}), "");           // a section has no text
  EXPECT_EQ(kv->text({"appinfo", "missing", "name"}), "");
  // "name" is a leaf, so asking for a child beneath it yields nullptr rather than an empty string.
  EXPECT_EQ(kv->find({"appinfo", "common", "name", "deeper"}), nullptr);
}

TEST(KeyValues, RefusesBrokenText) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"cut in a quote", "\"a\" \"unfinished", "key-values text is cut: quoted text from line 1 is not closed"},
      {"cut in a section", "\"a\" {\n \"b\" {\n \"c\" \"1\"\n", "key-values text is cut: 2 section(s) not closed"},
      {"cut after a key", "\"a\" { \"b\" \"1\" \"c\"", "key-values text is cut: key at line 1 has no value"},
      {"stray close", "\"a\" \"1\"\n}", "key-values text has a \"}\" without a section at line 2"},
      {"key before a close", "\"a\" { \"b\" }", "key-values text has a key without a value at line 1"},
      {"section without key", "{ \"a\" \"1\" }", "key-values text has a section without a key at line 1"},
  };
  for (const auto& c : cases) {
    auto kv = ParseKeyValues(c.text);
    ASSERT_FALSE(kv) << c.name;
    EXPECT_EQ(kv.error().text(), c.error) << c.name;
  }
}

TEST(KeyValues, LimitsHold) {
  // 10,000 sections deep: refused at the depth limit, no stack is used per level.
  std::string deep;
  for (int i = 0; i < 10'000; ++i) deep += "k{";
  auto tooDeep = ParseKeyValues(deep);
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().text(), "key-values text is nested deeper than 64 at line 1");

  std::string sixtyFour;
  // Exactly 64 levels is the boundary that is still accepted.
  for (int i = 0; i < 64; ++i) sixtyFour += "k{";
  for (int i = 0; i < 64; ++i) sixtyFour += "}";
  EXPECT_TRUE(ParseKeyValues(sixtyFour));

  // 100 MB: refused before it is read.
  const std::string huge(100u * 1024 * 1024, ' ');
  auto tooLong = ParseKeyValues(huge);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "key-values text of 104857600 bytes is over the limit of 16777216 bytes");

  KeyValuesLimits few;
  few.maxEntries = 3;
  // Three entries fit a limit of three, and the fourth key is refused.
  EXPECT_TRUE(ParseKeyValues("a 1 b 2 c 3", few));
  auto tooMany = ParseKeyValues("a 1 b 2 c 3 d 4", few);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().text(), "key-values text has more than 3 entries");
}

}  // namespace
}  // namespace utils
