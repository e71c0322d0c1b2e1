/*
 * Tests for the manifest decoder and matchAppID. A sample file and the embedded copy must decode,
 * and a reader that serves a few bytes at a time must give the same map as the whole text. Id
 * scalars must fall into the right kinds with canonical decimal text, and malformed shapes,
 * repeated keys, aliases on kept values, deep nesting and stop requests must be refused. The
 * helpers decodeOk and idOf each wrap one decode. They turn a failure into a reported expectation
 * plus an empty map or an Other id, so the later checks fail instead of crashing.
 */
#include "game/pcgw_manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "game/embedded_manifest.h"

namespace game {
namespace {

using Kind = ManifestId::Kind;

// Reads in binary mode so the decoder sees the file's line endings byte for byte.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// KV_GAME_TEST_DATA names the folder that holds the test data files.
std::string sampleManifest() {
  return readFile(std::string(KV_GAME_TEST_DATA) + "/save-manifest-sample.yaml");
}

// On failure it reports the error text and the document, then returns an empty map so the caller's
// own checks still run.
ManifestMap decodeOk(const std::string& yaml) {
  auto decoded = decodeManifest(yaml);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().text()) << "\n" << yaml;
  return decoded ? std::move(decoded).value() : ManifestMap{};
}

// Wraps the value as the Steam id of a single entry named "Game". If that entry is missing, the
// Other kind with text "decode failed" stands in, next to the failure decodeOk already reported.
ManifestId idOf(const std::string& value) {
  auto m = decodeOk("Game:\n  steam:\n    id: " + value + "\n");
  return m.count("Game") ? m["Game"].Steam.ID : ManifestId{Kind::Other, "decode failed", {}};
}

// The sample must give 274 entries. One entry is checked in depth: an integer id, four templates,
// a "save" tag and a store condition. A condition that names only an operating system must leave
// Store empty.
TEST(PcgwManifest, DecodesTheSample) {
  const ManifestMap m = decodeOk(sampleManifest());
  EXPECT_EQ(m.size(), 274u);
  const GameManifest& gnorp = m.at("(the) Gnorp Apologue");
  EXPECT_EQ(gnorp.Steam.ID.kind, Kind::Integer);
  EXPECT_EQ(gnorp.Steam.ID.text, "1473350");
  ASSERT_EQ(gnorp.Files.size(), 4u);
  const FileManifest& saves = gnorp.Files.at("<base>/saves");
  EXPECT_EQ(saves.Tags, std::vector<std::string>{"save"});
  ASSERT_EQ(saves.When.size(), 1u);
  EXPECT_EQ(saves.When[0].Store, "steam");
  const FileManifest& roaming = gnorp.Files.at("<winAppData>/Gnorp/Apologue/Saves");
  ASSERT_EQ(roaming.When.size(), 1u);
  EXPECT_EQ(roaming.When[0].Store, "");  // only an operating system
  // Keys the resolver does not use are not kept, and entries with nothing but other keys stay.
  EXPECT_TRUE(m.at("-KLAUS-").Files.empty());
  // An entry with no steam key keeps the default Absent id.
  EXPECT_EQ(m.at("-KLAUS-").Steam.ID.kind, Kind::Absent);
}

// The built-in copy must be more than 1000 bytes and must decode to a map that holds the sample's
// known entry.
TEST(PcgwManifest, EmbeddedCopyDecodes) {
  const std::string_view builtIn = embeddedManifest();
  ASSERT_GT(builtIn.size(), 1000u);
  auto m = decodeManifest(builtIn);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(m->count("(the) Gnorp Apologue"));
}

// Only entry count, id text and template counts are compared per entry, which is enough to show
// that splitting the input changes nothing.
TEST(PcgwManifest, StreamingReaderGivesTheSameMap) {
  const std::string yaml = sampleManifest();
  size_t pos = 0;
  // Odd piece sizes, so tokens and UTF-8 sequences are split across reads.
  ManifestReader reader = [&](char* buf, size_t size) -> base::Result<size_t> {
    // Takes the smallest of the buffer size, the bytes left and 7. Once everything is served the
    // bytes left are 0, so the reader returns 0, and that ends the stream.
    const size_t n = std::min({size, yaml.size() - pos, size_t{7}});
    std::copy_n(yaml.data() + pos, n, buf);
    pos += n;
    return n;
  };
  auto streamed = decodeManifest(reader);
  ASSERT_TRUE(streamed) << streamed.error().text();
  const ManifestMap whole = decodeOk(yaml);
  ASSERT_EQ(streamed->size(), whole.size());
  for (const auto& [name, game] : whole) {
    const GameManifest& other = streamed->at(name);
    EXPECT_EQ(other.Steam.ID.text, game.Steam.ID.text) << name;
    EXPECT_EQ(other.Files.size(), game.Files.size()) << name;
  }
}

// The first read gives a valid but unfinished document, and the second read fails. The decoder
// must pass on the reader's error text unchanged instead of decoding the part it already has.
TEST(PcgwManifest, ReaderErrorEndsTheDecode) {
  int calls = 0;
  ManifestReader reader = [&](char* buf, size_t) -> base::Result<size_t> {
    // Only the first call, when calls is still 0, serves text.
    if (calls++ == 0) {
      const std::string start = "Game:\n  steam:\n";
      std::copy(start.begin(), start.end(), buf);
      return start.size();
    }
    return base::fail("read cache: input/output error");
  };
  auto decoded = decodeManifest(reader);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(), "read cache: input/output error");
}

// Integers in decimal (sign and leading zeros allowed), 0x hex, 0o octal or tagged !!int become
// Integer with plain decimal text. For example, "0x1B8" and "+0440" both become "440". Quoted or
// !!str values become Text and keep their spaces. Floats, booleans, mappings and !!float become
// Other, and "~" becomes Absent. "0x" without digits is Text, and an overflowing hex value is
// Other.
TEST(PcgwManifest, IdValueKinds) {
  struct Case {
    const char* yaml;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"440", Kind::Integer, "440"},    {"+0440", Kind::Integer, "440"},
      {"0x1B8", Kind::Integer, "440"},  {"0o670", Kind::Integer, "440"},
      {"-3", Kind::Integer, "-3"},      {"!!int 440", Kind::Integer, "440"},
      {"\"440\"", Kind::Text, "440"},   {"'440'", Kind::Text, "440"},
      {"!!str 440", Kind::Text, "440"}, {"\" 440\"", Kind::Text, " 440"},
      {"abc", Kind::Text, "abc"},       {"4.4", Kind::Other, ""},
      {"1e3", Kind::Other, ""},         {".inf", Kind::Other, ""},
      {"true", Kind::Other, ""},        {"!!float 440", Kind::Other, ""},
      {"~", Kind::Absent, ""},          {"{a: 440}", Kind::Other, ""},
      {"0x", Kind::Text, "0x"},         {"0xFFFFFFFFFFFFFFFFF", Kind::Other, ""},
  };
  // Only Integer and Text carry text worth checking; the other kinds are matched by kind alone.
  for (const auto& c : cases) {
    const ManifestId id = idOf(c.yaml);
    EXPECT_EQ(id.kind, c.kind) << c.yaml;
    if (c.kind == Kind::Integer || c.kind == Kind::Text) {
      EXPECT_EQ(id.text, c.text) << c.yaml;
    }
  }
  // A nested list stays a List item of its parent and is not flattened into it.
  const ManifestId list = idOf("[440, \"441\", [442]]");
  ASSERT_EQ(list.kind, Kind::List);
  ASSERT_EQ(list.items.size(), 3u);
  EXPECT_EQ(list.items[2].kind, Kind::List);
}

// An Integer matches through its canonical text, so "0440" matches app id "440". The app id itself
// is not normalised, so 440 does not match "0440". Text must be equal byte for byte, with case and
// spaces. A list matches when any item at any depth matches. Floats, booleans, nulls and mappings
// never match.
TEST(PcgwManifest, MatchAppID) {
  struct Case {
    const char* yaml;
    const char* appId;
    bool match;
  };
  const Case cases[] = {
      {"440", "440", true},
      {"\"440\"", "440", true},
      {"[440, 441]", "440", true},
      {"[440, 441]", "441", true},
      {"[440, 441]", "442", false},
      {"\" 440\"", "440", false},
      {"0440", "440", true},
      {"[[1, [440]]]", "440", true},
      {"440.0", "440", false},
      {"true", "true", false},
      {"~", "", false},
      {"{id: 440}", "440", false},
      {"\"Abc\"", "abc", false},
      {"440", "0440", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matchAppID(idOf(c.yaml), c.appId), c.match) << c.yaml << " / " << c.appId;
  // A default ManifestId is Absent, and it does not match even the empty app id.
  EXPECT_FALSE(matchAppID(ManifestId{}, ""));
}

// Null values stand for empty at every level: a null entry, null files and steam, a null template,
// null tags and a null condition. A decode reads only the first document of the stream.
TEST(PcgwManifest, AcceptedShapes) {
  EXPECT_TRUE(decodeOk("").empty());
  EXPECT_TRUE(decodeOk("---\n~\n").empty());
  EXPECT_TRUE(decodeOk("# only a comment\n").empty());
  const ManifestMap m = decodeOk(
      "A: ~\n"
      "B:\n  files: ~\n  steam: ~\n"
      "C:\n  files:\n    \"<home>/x\": ~\n    \"<home>/y\":\n      tags: ~\n      when:\n        - ~\n"
      "        - os: linux\n"
      // An alias in a value the resolver skips is never expanded, so it is harmless.
      "D:\n  installDir: &dir {D: {}}\n  launch: *dir\n  steam: {id: &i 7}\n"
      "---\nnot: [read\n");
  // Only A to D count. The second document's unclosed list does not fail the decode, so that
  // document is not decoded.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m.at("A").Steam.ID.kind, Kind::Absent);
  EXPECT_TRUE(m.at("B").Files.empty());
  EXPECT_TRUE(m.at("C").Files.at("<home>/x").Tags.empty());
  // The null condition still counts as one element of When, next to the linux one.
  EXPECT_EQ(m.at("C").Files.at("<home>/y").When.size(), 2u);
  // An anchor on a kept id is accepted. Only an alias there is refused, as the refused cases below
  // show.
  EXPECT_EQ(m.at("D").Steam.ID.text, "7");
}

// Each case breaks one rule: YAML syntax, the shape of a kept value, a repeated key at any kept
// level, or an alias where a kept value stands.
TEST(PcgwManifest, RefusedDocuments) {
  const char* cases[] = {
      "A:\n  steam:\n    id: \"440\n",                       // unclosed quote
      "A:\n  steam:\n   id: 1\n  files: x: y\n",             // bad mapping
      "just a text\n",                                       // not a mapping
      "- A\n- B\n",                                          // a list
      "A: text\n",                                           // entry not a mapping
      "A:\n  files:\n    - x\n",                             // files not a mapping
      "A:\n  files:\n    x:\n      tags: save\n",            // tags not a list
      "A:\n  files:\n    x:\n      tags: [[save]]\n",        // a tag that is no text
      "A:\n  files:\n    x:\n      when: [store]\n",         // a condition that is no mapping
      "A:\n  files:\n    x:\n      when: [{store: [a]}]\n",  // a store that is no text
      "A: {}\nA: {}\n",                                      // repeated entry
      "A:\n  steam: {id: 1}\n  steam: {id: 2}\n",            // repeated key in an entry
      "A:\n  files:\n    x: {}\n    x: {}\n",                // repeated template
      "? [a, b]\n: {}\n",                                    // an entry name that is no text
      "X: &s {id: 440}\nA:\n  steam: *s\n",                  // alias where a kept value stands
      "A:\n  steam: {id: &i 440}\nB:\n  steam: {id: *i}\n",  // alias as an id
      "A: &a {}\nB: *a\n",                                   // alias as an entry
  };
  // Each document must fail on its own.
  for (const char* yaml : cases) EXPECT_FALSE(decodeManifest(yaml)) << yaml;
}

// A skipped value 300 levels deep fails with "nested too deeply", while one 200 levels deep is
// accepted. So a general cap applies even to skipped keys, and it lies between 200 and 300. An id
// list 20 levels deep fails because it exceeds the default maxIdDepth of 16.
TEST(PcgwManifest, CapsNesting) {
  std::string deep = "A:\n  installDir: ";
  deep += std::string(300, '[') + std::string(300, ']') + "\n";
  auto decoded = decodeManifest(deep);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().text().find("nested too deeply"), std::string::npos);

  std::string ids = "A:\n  steam:\n    id: " + std::string(20, '[') + "1" + std::string(20, ']') + "\n";
  EXPECT_FALSE(decodeManifest(ids));
  EXPECT_TRUE(decodeManifest("A:\n  launch: " + std::string(200, '[') + std::string(200, ']') + "\n"));
}

// The stop is requested before the call starts, so even a 5000-entry document must fail. The error
// text must begin with "yaml: decoding stopped".
TEST(PcgwManifest, StopEndsTheDecode) {
  std::string big;
  for (int i = 0; i < 5000; ++i)
    big += "G" + std::to_string(i) + ":\n  steam:\n    id: " + std::to_string(i) + "\n";
  std::stop_source stop;
  stop.request_stop();
  auto decoded = decodeManifest(big, stop.get_token());
  ASSERT_FALSE(decoded);
  EXPECT_TRUE(decoded.error().text().starts_with("yaml: decoding stopped")) << decoded.error().text();
}

}  // namespace
}  // namespace game
