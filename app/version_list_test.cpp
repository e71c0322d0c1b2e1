/*
 * Exercises parseVersionList on console-guide text with and without labels, on every line form
 * mixed with faulty lines, on unlabelled sets, on a JSON document, and on the size, line-count and
 * nesting bounds. Each test compares the versions read with a rendering of the problems, so one
 * expected string pins both the wording and the line of every refusal.
 */
#include "app/version_list.h"

#include <string>

#include <gtest/gtest.h>

namespace app {
namespace {

// The game's app id passed to every parse; guide() writes its console lines for this same app, so
// none of them is refused as another app's.
constexpr std::uint32_t kApp = 585420;

// Renders each problem as "line: text" plus a newline, so an empty string means no problems and a
// failed expectation shows every problem at once.
std::string problemsOf(const VersionList& list) {
  std::string out;
  for (const auto& p : list.problems) out += std::to_string(p.line) + ": " + p.text + "\n";
  return out;
}

// Twelve console lines of a guide, four depots per build, three builds.
std::string guide(bool labelled) {
  // Build b gives depot 58542d the manifest b*1000+d, so build 2, depot 3 is 2003. With labels
  // each build takes five lines (its "# 1.b.0" heading and four depots), without them four.
  std::string text;
  for (int build = 1; build <= 3; ++build) {
    if (labelled) text += "# 1." + std::to_string(build) + ".0\n";
    for (int depot = 1; depot <= 4; ++depot) {
      text += "download_depot 585420 58542" + std::to_string(depot) + " " + std::to_string(build * 1000 + depot) + "\n";
    }
  }
  return text;
}

TEST(VersionListTest, AGuideOfTwelveLinesIsThreeVersionsWithOrWithoutLabels) {
  for (bool labelled : {true, false}) {
    SCOPED_TRACE(labelled ? "labelled" : "by manifest set");
    const VersionList list = parseVersionList(guide(labelled), kApp);
    EXPECT_EQ(problemsOf(list), "");
    ASSERT_EQ(list.versions.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      const ListedVersion& v = list.versions[i];
      // An unlabelled set is named after its first manifest: build 1, depot 1 is 1*1000+1, giving
      // "manifest 1001".
      EXPECT_EQ(v.name, labelled ? "1." + std::to_string(i + 1) + ".0" : "manifest " + std::to_string((i + 1) * 1000 + 1));
      EXPECT_EQ(v.branch, "public");
      EXPECT_EQ(v.depotIds, (std::vector<std::string>{"585421", "585422", "585423", "585424"}));
      EXPECT_EQ(v.manifestIds[3], std::to_string((i + 1) * 1000 + 4));
      // Labelled, version i's first depot sits just under its heading at 2 + i*5 (i=1 gives 7).
      // Unlabelled, the four-line blocks start at 1 + i*4 (i=1 gives 5).
      const int first = labelled ? 2 + i * 5 : 1 + i * 4;
      EXPECT_EQ(v.depotLines, (std::vector<int>{first, first + 1, first + 2, first + 3}));
    }
  }
}

TEST(VersionListTest, EveryLineFormAndLabelFormReadsAndFaultsKeepTheirLineNumbers) {
  // The leading "1.0.5:" near the end returns to the first label, so its depot joins version 0
  // after two other lines have come between. The bad manifest, the zero depot and the short
  // console line then each become a problem without undoing anything read before them.
  const std::string text =
      "Guide for the speedrun patch\r\n"        // 1: prose
      "1.0.5:\n"                                // 2: a label for what follows
      "585421,9001\n"                           // 3
      "585422 ; 9002\n"                         // 4
      "download_depot 730 731 5\n"              // 5: another app
      "# 0.9 beta\n"                            // 6
      "DOWNLOAD_DEPOT 585420 585421 8001\n"     // 7
      "585421;8002\n"                           // 8: the same depot twice in a labelled version
      "\n"
      "585421\t7001\n"                          // 10: a blank line does not end a label
      "1.0.5: 585423 9003\n"                    // 11: back to the first label
      "585424,notanumber\n"                     // 12
      "0,5\n"                                   // 13
      "download_depot 585420 585421\n";         // 14
  const VersionList list = parseVersionList(text, kApp);
  ASSERT_EQ(list.versions.size(), 2u);
  EXPECT_EQ(list.versions[0].name, "1.0.5");
  EXPECT_EQ(list.versions[0].depotIds, (std::vector<std::string>{"585421", "585422", "585423"}));
  EXPECT_EQ(list.versions[0].manifestIds, (std::vector<std::string>{"9001", "9002", "9003"}));
  EXPECT_EQ(list.versions[0].depotLines, (std::vector<int>{3, 4, 11}));
  EXPECT_EQ(list.versions[1].name, "0.9 beta");
  EXPECT_EQ(list.versions[1].manifestIds, (std::vector<std::string>{"8001"}));
  // The second and third 585421 under "# 0.9 beta" are refused as repeats within a labelled
  // version rather than opening a new one, and the prose first line is a problem of its own.
  EXPECT_EQ(problemsOf(list),
            "1: expected \"depot,manifest\" or download_depot <app> <depot> <manifest>, not \"Guide for the speedrun "
            "patch\"\n"
            "5: this line is for app 730, not this game's app 585420\n"
            "8: depot 585421 is already in version \"0.9 beta\" (line 7)\n"
            "10: depot 585421 is already in version \"0.9 beta\" (line 7)\n"
            "12: \"notanumber\" is not a manifest id\n"
            "13: \"0\" is not a depot id\n"
            "14: expected download_depot <app> <depot> <manifest>\n");
}

TEST(VersionListTest, UnlabelledSetsEndAtABlankLineOrARepeatedDepot) {
  // The repeated depot 585421 starts a second set with manifest 3, and the blank line ends that
  // set, so "585422,4" opens a third version whose line is 5.
  const VersionList list = parseVersionList("585421,1\n585422,2\n585421,3\n\n585422,4\n", kApp);
  EXPECT_EQ(problemsOf(list), "");
  ASSERT_EQ(list.versions.size(), 3u);
  EXPECT_EQ(list.versions[0].manifestIds, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(list.versions[1].manifestIds, (std::vector<std::string>{"3"}));
  EXPECT_EQ(list.versions[2].manifestIds, (std::vector<std::string>{"4"}));
  EXPECT_EQ(list.versions[2].line, 5);
}

TEST(VersionListTest, AJsonDocumentKeepsNamesBranchesDatesAndDepotOrderAndNamesTheLineOfABadEntry) {
  // The name " 2.0 " is trimmed, depots keep document order (585422 before 585421), and the
  // numeric manifest 21 is read like the string ones. The "bad" entry keeps only its valid depot
  // while each bad key or value is a problem on its own line. An empty depots object and the bare
  // 17 become problems, not versions.
  const std::string text = R"([
  {"name": " 2.0 ", "date": "2023-04-01", "depots": {"585422": "20", "585421": 21}},
  {"name": "beta test", "branch": "beta",
   "depots": {"585421": "30"}},
  {"name": "no depots", "depots": {}},
  {"name": "bad", "depots": {"x1": "5", "585421": "-4", "585422": "7"}},
  17
])";
  const VersionList list = parseVersionList(text, kApp);
  ASSERT_EQ(list.versions.size(), 3u);
  EXPECT_EQ(list.versions[0].name, "2.0");
  EXPECT_EQ(list.versions[0].date, "2023-04-01");
  EXPECT_EQ(list.versions[0].branch, "public");
  EXPECT_EQ(list.versions[0].depotIds, (std::vector<std::string>{"585422", "585421"}));
  EXPECT_EQ(list.versions[0].manifestIds, (std::vector<std::string>{"20", "21"}));
  EXPECT_EQ(list.versions[1].branch, "beta");
  EXPECT_EQ(list.versions[1].line, 3);
  EXPECT_EQ(list.versions[2].name, "bad");
  EXPECT_EQ(list.versions[2].depotIds, (std::vector<std::string>{"585422"}));
  EXPECT_EQ(problemsOf(list),
            "5: version \"no depots\" has no depots\n"
            "6: \"x1\" is not a depot id\n"
            "6: depot 585421: \"-4\" is not a manifest id\n"
            "7: a version must be an object with a name and depots\n");
  // A missing colon inside depots is reported as malformed JSON on the line where it occurs, the
  // third.
  EXPECT_EQ(problemsOf(parseVersionList("[\n{\"name\": \"a\",\n \"depots\": {\"1\" \"2\"}}]", kApp)),
            "3: the list is not well-formed JSON\n");
}

TEST(VersionListTest, BoundsRefuseTheWholeTextWithoutReadingIt) {
  struct Case {
    std::string text;
    std::string problems;
    std::size_t versions;
  };
  std::string tenThousand;
  for (int i = 0; i < 10000; ++i) tenThousand += "585421," + std::to_string(i + 1) + "\n";
  const Case cases[] = {
      {std::string(kMaxListBytes + 1, '\n'), "0: the list is larger than 1024 KiB\n", 0},
      {tenThousand + "585421,1", "0: the list has more than 10000 lines\n", 0},
      {tenThousand, "", 10000},
      {std::string(100000, '['), "1: the list is nested deeper than 8 levels\n", 0},
      {"#\n##  \n# only a heading\n", "", 0},
      {"[5421,1E811]", "1: the list is not well-formed JSON\n", 0},
  };
  // The oversized, the too-long and the too-deep texts all give a single problem and no versions.
  // A text of headings only gives neither versions nor problems.
  for (const auto& c : cases) {
    const VersionList list = parseVersionList(c.text, kApp);
    EXPECT_EQ(problemsOf(list), c.problems);
    EXPECT_EQ(list.versions.size(), c.versions);
  }
}

}  // namespace
}  // namespace app
