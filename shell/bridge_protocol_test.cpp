/*
 * Checks the bridge protocol end to end: which call shapes are accepted and which are refused,
 * with their exact error texts; the 64-level nesting limit applied before parsing; ASCII-only
 * encoding that survives invalid UTF-8; EncodeResult matching a wrap-then-encode; event scripts
 * holding only encoded text; and the error body's field and fields entries. The table-driven tests
 * name the input in each failure message.
 */
#include "shell/bridge_protocol.h"

#include <vector>

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(PageCall, Shapes) {
  const struct {
    const char* text;
    const char* method;  // null: refused with error
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"method":"Greet","args":["x",1]})", "Greet", R"(["x",1])", nullptr},
      {R"({"method":"GetOS"})", "GetOS", "[]", nullptr},
      {R"({"method":"GetOS","args":null})", "GetOS", "[]", nullptr},
      {R"({"method":"GetOS","args":{"a":1}})", nullptr, nullptr, "call arguments must be a list"},
      {R"({"method":"GetOS","args":"x"})", nullptr, nullptr, "call arguments must be a list"},
      {R"({"args":[]})", nullptr, nullptr, "call needs a method name"},
      {R"({"method":""})", nullptr, nullptr, "call needs a method name"},
      {R"({"method":7})", nullptr, nullptr, "call needs a method name"},
      {R"(["Greet"])", nullptr, nullptr, "call must be a JSON object"},
      {R"({"method":"Greet",)", nullptr, nullptr, "call is not valid JSON"},
      {"", nullptr, nullptr, "call is not valid JSON"},
  };
  for (const auto& c : cases) {
    auto call = ParsePageCallText(c.text);
    if (c.method) {
      ASSERT_TRUE(call) << c.text << ": " << call.error().text();
      EXPECT_EQ(call->method, c.method);
      EXPECT_EQ(call->args, Json::parse(c.args)) << c.text;
    } else {
      ASSERT_FALSE(call) << c.text;
      EXPECT_EQ(call.error().text(), c.error) << c.text;
    }
  }
}

TEST(EncodeJson, AsciiOnlyAndSurvivesInvalidUtf8) {
  Json value = {{"t", std::string("caf\xc3\xa9 \xff\xfe end\u2028")}};
  std::string text;
  ASSERT_NO_THROW(text = EncodeJson(value));
  for (unsigned char c : text) EXPECT_LT(c, 0x80) << text;
  EXPECT_NE(text.find("caf\\u00e9"), std::string::npos) << text;
  EXPECT_NE(text.find("\\ufffd"), std::string::npos) << text;
  EXPECT_NE(text.find("\\u2028"), std::string::npos) << text;
}

TEST(EncodeResult, SameTextAsTheWrappedValue) {
  // Includes the largest unsigned 64-bit number, so an unsigned size must encode the same way on
  // both paths.
  const std::vector<Json> values = {nullptr, true, 0, "", std::string("caf\xc3\xa9 \xff end\u2028\"\n"),
                                    Json::array(), Json::object(),
                                    Json::parse(R"([{"id":"g1","versions":[{"id":"1_0","sizeOnDisk":18446744073709551615}]}])")};
  for (const auto& value : values) {
    EXPECT_EQ(EncodeResult(value), EncodeJson(Json{{"result", value}})) << value.dump();
  }
}

TEST(EventScript, SplicesOnlyJsonText) {
  const std::string hostile = "\");alert(1);//</script>\n";
  // The same hostile text is passed as both the event name and the data, so both splice points are
  // checked.
  auto script = EventScript(hostile, Json(hostile));
  const std::string encoded = EncodeJson(Json(hostile));
  EXPECT_EQ(script, "globalThis.__kvDispatch && globalThis.__kvDispatch(" + encoded + "," + encoded + ");");
  // The quote stays escaped inside the string literal.
  EXPECT_EQ(encoded, R"("\");alert(1);//</script>\n")");
}

TEST(PageCall, NestingIsLimitedBeforeParsing) {
  auto nested = [](int levels, const std::string& inner) {
    // levels counts every bracket pair, including the outer object and the args list, hence levels
    // - 2 extra pairs. nested(64, "") gives {"method":"M","args":[ followed by 62 opening and 62
    // closing brackets, then ]}.
    return R"({"method":"M","args":[)" + std::string(levels - 2, '[') + inner + std::string(levels - 2, ']') + "]}";
  };
  // The object and the args list are two of the 64 levels.
  EXPECT_TRUE(ParsePageCallText(nested(64, "")));
  auto deep = ParsePageCallText(nested(65, ""));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "call is nested deeper than 64 levels");
  // Brackets inside strings (escaped quotes included) are text, not nesting.
  EXPECT_TRUE(ParsePageCallText(nested(64, R"("\"[[[[)" + std::string(100, '[') + "\"")));
  // 400000 opening brackets lie far past the 64-level limit and must be refused rather than
  // recursed into.
  EXPECT_FALSE(ParsePageCallText(std::string(400000, '[')));
}

TEST(EncodeError, SeveralWrongArgumentsEachWithItsText) {
  using base::ErrorKind;
  const struct {
    base::Error error;
    const char* json;
  } cases[] = {
      {base::Error(ErrorKind::kInvalidArgument,
                   {{"name", "the name is empty"}, {"depotIds[0]", "depot id \"x\" is bad"}}),
       R"({"error":{"text":"the name is empty","kind":"invalid_argument","field":"name","fields":[)"
       R"({"field":"name","text":"the name is empty"},{"field":"depotIds[0]","text":"depot id \"x\" is bad"}]}})"},
      // One wrong argument, or none: no list.
      {base::Error(ErrorKind::kInvalidArgument, {{"name", "the name is empty"}}),
       R"({"error":{"text":"the name is empty","kind":"invalid_argument","field":"name"}})"},
      {base::Error("gone"), R"({"error":{"text":"gone","kind":"other"}})"},
  };
  // Compared as exact text, so the key order in the error body (text, kind, field, fields) is
  // checked too. ordered_json keeps insertion order.
  for (const auto& c : cases) EXPECT_EQ(EncodeError(c.error), c.json);
}

}  // namespace
}  // namespace shell
