/*
 * Checks the product-info reader against a fixture file and small inline KeyValues texts. It
 * covers the fields read from the text, which depots a download takes, which launch entry starts
 * the game, how executables are kept inside the install folder, what refused input reports, and
 * how fast many branches are looked up. Each test parses its text first. It then compares what
 * ApplicableDepots, DlcDepotsToAsk, PickLaunchEntry, relativeExecutable or manifestFor return with
 * the expected values.
 */
#include "steam/product_info.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include <chrono>

#include "base/file_io.h"
#include "testing/support/patience.h"

namespace steam {
namespace {

// Reports failures with EXPECT and not ASSERT, because gtest's ASSERT macros only work in
// functions returning void. On failure it hands back an empty ProductInfo, so the callers' own
// ASSERTs on sizes stop the test before any indexing.
ProductInfo fixture() {
  auto text = base::readWholeFile(KV_PRODUCT_INFO_FIXTURE);
  EXPECT_TRUE(text) << KV_PRODUCT_INFO_FIXTURE;
  auto info = ParseProductInfo(text.value_or(""));
  EXPECT_TRUE(info) << info.error().text();
  return info ? *info : ProductInfo{};
}

// Builds a DepotChoice in one expression for the case tables. The defaults, no owned DLC and
// "english", are the same as DepotChoice's own.
DepotChoice choice(TargetOs os, std::set<std::uint32_t> owned = {}, std::string language = "english") {
  DepotChoice c;
  c.os = os;
  c.ownedDlcDepots = std::move(owned);
  c.language = std::move(language);
  return c;
}

// Reduces depots to their ids so that whole results compare with one EXPECT_EQ, including their
// text order.
std::vector<std::uint32_t> ids(const std::vector<DepotInfo>& depots) {
  std::vector<std::uint32_t> out;
  for (const auto& d : depots) out.push_back(d.id);
  return out;
}

TEST(ProductInfo, ReadsAppDepotsBranchesAndLaunch) {
  const ProductInfo info = fixture();
  EXPECT_EQ(info.appId, 1357900u);
  EXPECT_EQ(info.name, "Cinder Lanes");
  EXPECT_EQ(info.installDir, "Cinder Lanes");
  // "branches" sits among the depots and is none.
  ASSERT_EQ(ids(info.depots), (std::vector<std::uint32_t>{228988, 1357901, 1357902}));
  EXPECT_EQ(info.depots[0].depotFromApp, 228980u);
  EXPECT_TRUE(info.depots[0].sharedInstall);

  // Both forms of a manifest; the newer one carries the size.
  const DepotInfo& windows = info.depots[1];
  // A depot lists both manifest forms: "public" and "legacy" resolve to different gids, and only
  // the first entry carries a size.
  EXPECT_EQ(windows.manifestFor("public"), 4242135790100000003ull);
  EXPECT_EQ(windows.manifestFor("legacy"), 4242135790100000001ull);
  EXPECT_EQ(windows.manifests[0].size, 262144u);
  EXPECT_EQ(windows.manifestFor("staging"), std::nullopt);  // encrypted: not readable without the password
  const DepotInfo& linux = info.depots[2];
  // "Public" finds the "public" manifest because branch names are compared lower-cased.
  EXPECT_EQ(linux.manifestFor("Public"), 4242135790200000003ull);
  EXPECT_EQ(linux.manifests[0].size, std::nullopt);
  EXPECT_EQ(linux.osList, std::vector<std::string>{"linux"});

  ASSERT_EQ(info.branches.size(), 3u);
  EXPECT_EQ(info.branches[0].name, "public");
  EXPECT_EQ(info.branches[0].buildId, "14200417");
  EXPECT_EQ(info.branches[0].timeUpdated, 1760003200);
  EXPECT_FALSE(info.branches[0].passwordRequired);
  EXPECT_EQ(info.branches[1].description, "Before the 2.0 track rework");
  EXPECT_TRUE(info.branches[2].passwordRequired);

  ASSERT_EQ(info.launch.size(), 2u);
  EXPECT_EQ(info.launch[1].executable, "CinderLanes.sh");
  EXPECT_EQ(info.launch[1].osList, std::vector<std::string>{"linux"});
}

TEST(ProductInfo, DepotsThatApply) {
  const ProductInfo game = fixture();
  // The redistributable comes from another app and is a shared install: never taken.
  EXPECT_EQ(ids(ApplicableDepots(game, choice(TargetOs::kWindows))), std::vector<std::uint32_t>{1357901});
  EXPECT_EQ(ids(ApplicableDepots(game, choice(TargetOs::kLinux))), std::vector<std::uint32_t>{1357902});
  EXPECT_TRUE(ApplicableDepots(game, choice(TargetOs::kMacOs)).empty());

  // Each depot is shaped to fall to exactly one rule. 11 has no oslist; 12 lists "macos, windows",
  // split at the comma; 13 and 14 are DLC; 15 and 16 are limited to one language; 17 to 19 are
  // never taken. "x19" has no numeric id and "20" is not a section, so neither becomes a depot.
  auto parsed = ParseProductInfo(R"("appinfo" { "depots" {
      "11" { "name" "every OS" }
      "12" { "config" { "oslist" "macos, windows" } }
      "13" { "dlcappid" "20" }
      "14" { "dlcappid" "21" "config" { "oslist" "linux" } }
      "15" { "config" { "language" "German" } }
      "16" { "config" { "language" "english" } }
      "17" { "config" { "lowviolence" "1" } }
      "18" { "sharedinstall" "1" }
      "19" { "depotfromapp" "30" }
      "x19" { "name" "not a depot id" }
      "20" "not a section"
  } })");
  ASSERT_TRUE(parsed) << parsed.error().text();
  struct Case {
    const char* name;
    DepotChoice choice;
    std::vector<std::uint32_t> want;
  };
  // Tracing "windows, no DLC owned": 13 is DLC and not owned, 14 is Linux-only, 15 is German, and
  // 17 to 19 are excluded, which leaves 11, 12 and 16. The language "GERMAN" matches "German", so
  // case is ignored, and "" takes both 15 and 16.
  const Case cases[] = {
      {"windows, no DLC owned", choice(TargetOs::kWindows), {11, 12, 16}},
      {"windows, DLC depot owned", choice(TargetOs::kWindows, {13, 14}), {11, 12, 13, 16}},
      {"linux, DLC owned", choice(TargetOs::kLinux, {13, 14}), {11, 13, 14, 16}},
      {"german", choice(TargetOs::kWindows, {}, "GERMAN"), {11, 12, 15}},
      {"every language", choice(TargetOs::kWindows, {}, ""), {11, 12, 15, 16}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(ApplicableDepots(*parsed, c.choice)), c.want) << c.name;
  // 14 is Linux-only, so on Windows only 13 needs an ownership question; on Linux both do, since
  // 13 has no oslist.
  EXPECT_EQ(DlcDepotsToAsk(*parsed, TargetOs::kWindows), std::vector<std::uint32_t>{13});
  EXPECT_EQ(DlcDepotsToAsk(*parsed, TargetOs::kLinux), (std::vector<std::uint32_t>{13, 14}));
}

TEST(ProductInfo, LaunchEntryForTheOsPlayed) {
  const ProductInfo game = fixture();
  EXPECT_EQ(PickLaunchEntry(game, TargetOs::kWindows)->executable, "CinderLanes.exe");
  EXPECT_EQ(PickLaunchEntry(game, TargetOs::kLinux)->executable, "CinderLanes.sh");
  EXPECT_EQ(PickLaunchEntry(game, TargetOs::kMacOs), std::nullopt);

  // Entry 4 has no executable and is never a candidate. Entry 3's betakey "beta preview" limits it
  // to the branches "beta" and "preview". Entry 2 has no type, so it ranks with the "default"
  // entries.
  auto parsed = ParseProductInfo(R"("appinfo" { "config" { "launch" {
      "0" { "executable" "tools\\editor.exe" "type" "option1" }
      "1" { "executable" "bin\\win32\\game.exe" "type" "default" "config" { "osarch" "32" } }
      "2" { "executable" "bin\\win64\\game.exe" "config" { "oslist" "windows" "osarch" "64" } }
      "3" { "executable" "beta.exe" "type" "default" "config" { "betakey" "beta preview" } }
      "4" { "type" "default" }
      "5" { "executable" "server.x86_64" "type" "server" "config" { "oslist" "linux" } }
  } } })");
  ASSERT_TRUE(parsed) << parsed.error().text();
  struct Case {
    TargetOs os;
    std::string branch;
    std::optional<std::string> want;
  };
  // Windows/public: 3 is limited to other branches, and of 1 and 2 at default rank the 64-bit 2
  // wins. Linux/public: 2 is Windows-only and 5 is a server, so the default 1 remains.
  const Case cases[] = {
      {TargetOs::kWindows, "public", "bin\\win64\\game.exe"},  // default, and 64-bit beats 32-bit
      {TargetOs::kWindows, "beta", "beta.exe"},               // the branch's own entry first
      {TargetOs::kLinux, "public", "bin\\win32\\game.exe"},    // no oslist: every OS
      {TargetOs::kMacOs, "preview", "beta.exe"},
  };
  for (const auto& c : cases) {
    auto got = PickLaunchEntry(*parsed, c.os, c.branch);
    EXPECT_EQ(got ? std::optional<std::string>(got->executable) : std::nullopt, c.want) << c.branch;
  }
  // With only non-default entries, the first that fits.
  auto servers = ParseProductInfo(R"("appinfo" { "config" { "launch" {
      "0" { "executable" "tool.exe" "type" "option2" "config" { "oslist" "windows" } }
      "1" { "executable" "server.x86_64" "type" "server" "config" { "oslist" "linux" } }
      "2" { "executable" "other.x86_64" "type" "option1" "config" { "oslist" "linux" } }
  } } })");
  ASSERT_TRUE(servers);
  EXPECT_EQ(PickLaunchEntry(*servers, TargetOs::kLinux)->executable, "server.x86_64");
}

TEST(ProductInfo, ExecutableStaysInsideTheInstallFolder) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // Backslashes become "/", and "." and empty segments are dropped. Any ".." that climbs out is
  // refused, even one reached after a descent ("bin/../../x"). "./" reduces to nothing and is
  // refused like "".
  const Case cases[] = {
      {"Game.exe", "Game.exe"},
      {"bin\\win64\\Game.exe", "bin/win64/Game.exe"},
      {"./bin//game.x86_64", "bin/game.x86_64"},
      {"..\\Other\\x.exe", std::nullopt},
      {"bin/../../x", std::nullopt},
      {"/usr/bin/sh", std::nullopt},
      {"C:\\Windows\\x.exe", std::nullopt},
      {"", std::nullopt},
      {"./", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(relativeExecutable(c.in), c.want) << c.in;
}

// Four ways to be refused, each checked against its exact error text. The 10,000 nested sections
// exceed the depth limit of 32, and 100 MiB (104857600 bytes) exceeds the 16 MiB text limit.
TEST(ProductInfo, HostileAnswersAreRefused) {
  std::string deep = "\"appinfo\" ";
  for (int i = 0; i < 10'000; ++i) deep += "{ \"k\" ";
  // The quote is never closed, so the text ends in the middle of a string.
  const std::string cut = R"("appinfo" { "common" { "name" "Cin)";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"cut", cut, "bad product info: key-values text is cut: quoted text from line 1 is not closed"},
      {"10,000 deep", deep, "bad product info: key-values text is nested deeper than 32 at line 1"},
      {"100 MB", std::string(100u * 1024 * 1024, 'a'),
       "bad product info: key-values text of 104857600 bytes is over the limit of 16777216 bytes"},
      {"no app section", "\"appid\" \"1\"", "product info has no app section"},
  };
  for (const auto& c : cases) {
    auto got = ParseProductInfo(c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
}

// A default entry whose program lies outside the game's folder is skipped, not taken.
TEST(ProductInfo, ALaunchEntryThatBreaksTheRulesHidesNoValidOne) {
  // Each path escapes the folder in a different way: a parent climb, an absolute path and a drive
  // letter. The option1 entry must win in each case.
  for (const char* hostile : {"..\\..\\bin\\sh", "/usr/bin/env", "C:\\Windows\\evil.exe"}) {
    SCOPED_TRACE(hostile);
    auto parsed = ParseProductInfo(std::string(R"("appinfo" { "config" { "launch" {
        "0" { "executable" ")") + hostile + R"(" "type" "default" }
        "1" { "executable" "game.exe" "type" "option1" }
    } } })");
    ASSERT_TRUE(parsed) << parsed.error().text();
    auto got = PickLaunchEntry(*parsed, TargetOs::kWindows);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->executable, "game.exe");
  }
}

// Tens of thousands of branches, each looked up in a depot listing a manifest for each: the lookup
// is by name, not a walk of the list (66,000 took 20 s a list with the walk).
TEST(ProductInfo, ManyBranchesAreLookedUpByName) {
  // The generated text gives depot 11 the manifests b0..b65999 with gids 1..66000. "branches" sits
  // inside "depots", so depots.size() == 1 also proves it is not read as a depot.
  constexpr int kBranches = 66000;
  std::string text = R"("appinfo" { "depots" { "11" { "manifests" {)";
  // fmt needs doubled braces for literal KeyValues braces.
  for (int i = 0; i < kBranches; ++i) text += fmt::format(R"( "b{}" "{}")", i, i + 1);
  text += R"( } } "branches" {)";
  for (int i = 0; i < kBranches; ++i) text += fmt::format(R"( "b{}" {{ "buildid" "{}" }})", i, i);
  text += " } } }";
  auto parsed = ParseProductInfo(text);
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_EQ(parsed->depots.size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t sum = 0;
  // Each branch must find its own manifest: branch b<i> maps to i+1, so the sum must be
  // 1+2+...+66000 = 66000*66001/2.
  for (const auto& b : parsed->branches) sum += parsed->depots[0].manifestFor(b.name).value_or(0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(sum, std::uint64_t{kBranches} * (kBranches + 1) / 2);
  // "B17" finds b17, whose gid is 17+1 = 18.
  EXPECT_EQ(parsed->depots[0].manifestFor("B17"), 18u);  // names compare without case
  // Only the lookups are timed, not the parse. The 2-second bound goes through kvtest::patient.
  EXPECT_LT(took, kvtest::patient(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace steam
