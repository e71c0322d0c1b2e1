// The page's text written from records: the same bytes the JSON encoder writes, and the game
// list's compact form holding every field that is not its usual value.

#include "app/json_text.h"

#include <gtest/gtest.h>

#include "app/bindings.h"

namespace app {
namespace {

TEST(AppendJsonString, SameBytesAsTheEncoder) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  const std::string cases[] = {
      "",
      "Build 12 of Iron Sky",
      "quote \" backslash \\ slash / done",
      "Changes\nMore fixes\r\n\tindented",
      controls,
      std::string("nul \0 inside", 12),
      "del \x7f",
      "caf\xc3\xa9 \xe2\x84\xa2",                   // two- and three-byte sequences
      "emoji \xf0\x9f\x8e\xae end",                 // four bytes: a surrogate pair
      "bad \xff\xfe bytes \xc3",                    // invalid and cut short at the end
      "\xe2\x82 cut in the middle \"\n",            // a fault before escapes
      "overlong \xc0\xaf and surrogate \xed\xa0\x80",
  };
  for (const auto& s : cases) {
    std::string out = "x";
    appendJsonString(out, s);
    EXPECT_EQ(out, "x" + encodeJson(Json(s))) << Json(s).dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

TEST(OperationTable, TextFormIsWhatThePageGetsAndCallKeepsTheValue) {
  OperationTable t;
  ASSERT_TRUE(t.Add<std::string>("Echo", [](std::string s) { return Json{{"said", s}}; }));
  ASSERT_TRUE(t.Add<std::string>("List", [](std::string s) { return Json{{"full", s}, {"flag", false}}; }));
  ASSERT_TRUE(t.AddText<std::string>("List", [](std::string s) { return "{\"short\":" + encodeJson(Json(s)) + "}"; }));
  EXPECT_FALSE(t.AddText<>("List", [] { return std::string("{}"); })) << "a second text form";
  EXPECT_FALSE(t.AddText<>("Missing", [] { return std::string("{}"); })) << "no operation of that name";

  const Json args = Json::array({"caf\xc3\xa9"});
  EXPECT_EQ(*t.CallText("Echo", args), encodeJson(*t.Call("Echo", args)));
  EXPECT_EQ(*t.CallText("List", args), R"({"short":"caf\u00e9"})");
  EXPECT_EQ(*t.Call("List", args), (Json{{"full", "caf\xc3\xa9"}, {"flag", false}}));

  // The text form's arguments are checked as the value's are.
  for (const Json& bad : {Json::array(), Json::array({1}), Json::array({"a", "b"})}) {
    auto text = t.CallText("List", bad);
    auto value = t.Call("List", bad);
    ASSERT_FALSE(text) << bad.dump();
    ASSERT_FALSE(value);
    EXPECT_EQ(text.error().text(), value.error().text());
  }
  EXPECT_EQ(t.CallText("Nope", Json::array()).error().kind(), base::ErrorKind::kNotFound);
}

// What the compact form may leave out: the values the page puts back.
bool usual(const std::string& key, const Json& value) {
  if (key == "source") return value == "catalogue";
  return value.is_null() || value == "" || value == false || value == 0 || value == Json::array();
}

TEST(CompactGames, EveryUnusualFieldIsSentAndOnlyUsualOnesAreLeftOut) {
  GameVersion plain;
  plain.id = "1_0";
  plain.name = "1.0";
  plain.manifestId = "100";
  plain.source = "catalogue";
  GameVersion stored = plain;
  stored.id = "2_0";
  stored.name = "Caf\xc3\xa9 \"2\"";
  stored.description = "Build 2\n";
  stored.changelog = "Fixes \xff";
  stored.linuxManifestId = "200";
  stored.additionalManifestIds = {"201", ""};
  stored.additionalLinuxManifestIds = {"202"};
  stored.isDownloaded = true;
  stored.needsRepair = true;
  stored.sizeOnDisk = 18446744073709551615ull;
  stored.source = "custom";
  stored.depotIds = {"11"};
  stored.manifestIds = {"12"};
  stored.branch = "beta";
  GameVersion blank;  // a record with nothing set at all

  Game full;
  full.id = "g";
  full.name = "Game";
  full.appId = "10";
  full.depotId = "11";
  full.linuxDepotId = "13";
  full.additionalDepotIds = {"14"};
  full.additionalLinuxDepotIds = {"15"};
  full.folderName = "Game";
  full.imageUrl = "https://img.test/g.jpg";
  full.savePaths = {"<home>/saves"};
  full.hasSavePaths = true;
  full.executable = "game.exe";
  full.linuxExecutable = "game.sh";
  full.notice = "Steam's version list could not be fetched";
  full.depots = {{"11", "Content"}};
  full.versions = {plain, stored, blank};
  Game emptySaves;
  emptySaves.id = "e";
  emptySaves.hasSavePaths = true;  // an empty list in the document stays a list
  Game bare;  // no save paths, no versions

  const std::vector<Game> games = {full, emptySaves, bare};
  const std::string text = compactGamesText(games);
  for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;
  const Json sent = Json::parse(text);
  const Json whole = Json::parse(encodeJson(gamesJson(games)));  // as the page would read the full form
  ASSERT_EQ(sent.size(), whole.size());

  auto compare = [](const Json& compact, const Json& all, const std::string& where) {
    for (const auto& [key, value] : compact.items()) {
      ASSERT_TRUE(all.contains(key)) << where << ": " << key << " is not a field";
      if (key != "versions") {
        EXPECT_EQ(value, all[key]) << where << "." << key;
      }
    }
    for (const auto& [key, value] : all.items()) {
      if (!compact.contains(key)) {
        EXPECT_TRUE(usual(key, value)) << where << "." << key << " left out: " << value.dump();
      }
    }
  };
  for (std::size_t g = 0; g < sent.size(); ++g) {
    compare(sent[g], whole[g], "game " + std::to_string(g));
    const Json versions = sent[g].value("versions", Json::array());
    ASSERT_EQ(versions.size(), whole[g]["versions"].size());
    for (std::size_t v = 0; v < versions.size(); ++v) {
      compare(versions[v], whole[g]["versions"][v], "game " + std::to_string(g) + " version " + std::to_string(v));
    }
  }
  // What the first version and the empty record leave out is all there is to leave out.
  EXPECT_EQ(sent[0]["versions"][0], (Json{{"id", "1_0"}, {"name", "1.0"}, {"manifestId", "100"}}));
  EXPECT_EQ(sent[0]["versions"][2], (Json{{"source", ""}})) << "a missing source reads as the usual one";
  EXPECT_EQ(sent[0]["versions"][1].size(), whole[0]["versions"][1].size()) << "the unusual record sends every field";
  EXPECT_EQ(sent[1]["savePaths"], Json::array());
  EXPECT_FALSE(sent[2].contains("savePaths"));
  EXPECT_EQ(sent[2]["versions"], Json::array()) << "a game's versions are always there";
  EXPECT_TRUE(whole[2]["savePaths"].is_null());
}

}  // namespace
}  // namespace app
