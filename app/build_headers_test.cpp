// A build's date and sizes before it is downloaded: fetched when its game's list is opened (each
// manifest once), the list sorted newest first, what a download would fetch measured against the
// versions on disk, a refused build left without a date, and all of it from the disk cache after a
// restart without a request. The download queue shows the same sizes for a version before its turn.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/app_harness_testing.h"
#include "app/cinder_lanes_testing.h"
#include "app/content_fakes_testing.h"
#include "testing/cm/product_info_script.h"

namespace app {
namespace {

using namespace app::testing;

constexpr std::uint64_t kPublic = 4242135790100000003ull;
constexpr std::uint64_t kLegacy = 4242135790100000001ull;
// The public build is the older one: the list's order comes from the dates, not from Steam's.
constexpr std::uint32_t kPublicTime = 1700000000;
constexpr std::uint32_t kLegacyTime = 1710000000;

// Both builds share the program (one chunk); each has a data file of its own.
std::vector<kvtest::ContentFixture> builds() {
  kvtest::ContentFixture current;
  current.depotId = 1357901;
  current.manifestId = kPublic;
  current.requestCode = 31;
  current.creationTime = kPublicTime;
  current.files = {{"CinderLanes.exe", std::string(9000, 'x'), 1, false}, {"data.pak", std::string(20000, 'p'), 1, false}};
  kvtest::ContentFixture legacy = current;
  legacy.manifestId = kLegacy;
  legacy.requestCode = 32;
  legacy.branch = "legacy";
  legacy.creationTime = kLegacyTime;
  legacy.files = {{"CinderLanes.exe", std::string(9000, 'x'), 1, false}, {"old.pak", std::string(5000, 'o'), 1, false}};
  return {current, legacy};
}

kvtest::ContentJobOptions cinderJobs() {
  kvtest::ContentJobOptions options;
  options.appId = 1357900;
  return options;
}

struct HeaderFakes : ContentFakes {
  HeaderFakes() : ContentFakes(builds(), cinderJobs()) {
    kvtest::ProductInfoAnswers answers;
    answers.texts[1357900] = cinderProductInfo();
    counts = kvtest::answerProductInfo(cm, answers);
  }
  std::shared_ptr<kvtest::ProductInfoCounts> counts;
};

// "id: time bytes toFetch" of each version in list order, "-" for what is not known.
std::vector<std::string> facts(const Json& game) {
  std::vector<std::string> out;
  auto part = [](const Json& v, const char* key) { return v.contains(key) ? v[key].dump() : std::string("-"); };
  for (const auto& v : game["versions"]) {
    out.push_back(v["id"].get<std::string>() + ": " + part(v, "buildTime") + " " + part(v, "buildBytes") + " " +
                  part(v, "bytesToFetch"));
  }
  return out;
}

std::size_t changeEvents(const World& w) {
  std::size_t n = 0;
  for (const auto& e : w.shell->events()) n += e.name == kBuildsChangedEvent;
  return n;
}

// Cinder Lanes installed, the program started and signed in, its product information fetched;
// headers asked for without a gap.
void startSignedIn(HeaderFakes& fakes, World& w) {
  fakes.wire(w.settings);
  w.settings.buildHeaderGap = std::chrono::milliseconds(0);
  installCinder(w);
  w.make().startup(w.shell);
  ASSERT_TRUE(signInAndFetchProducts(w));
}

void openList(World& w) {
  auto opened = w.call("LoadVersionHeaders", Json{"Cinder Lanes"});
  ASSERT_TRUE(opened) << opened.error().text();
  library(*w.app).WaitForVersionHeaders();
}

TEST(BuildHeaders, DatesAndSizesComeWhenTheListOpensSortedNewestFirstAndFromTheCacheAfterARestart) {
  HeaderFakes fakes;
  World w;
  ASSERT_NO_FATAL_FAILURE(startSignedIn(fakes, w));
  App& app = *w.app;
  // A build Steam gives no request code for.
  ASSERT_TRUE(w.call("ImportVersions", Json{"Cinder Lanes", R"([{"name":"gone","depots":{"1357901":"999"}}])", true}));

  // Nothing is fetched before the list is opened.
  EXPECT_EQ(facts(cinder(w)), (std::vector<std::string>{"public-14200417: - - -", "legacy-9100233: - - -", "gone: - - -"}));
  EXPECT_EQ(fakes.content.manifestRequests(), 0);

  const std::size_t changes = changeEvents(w);
  openList(w);
  EXPECT_EQ(facts(cinder(w)), (std::vector<std::string>{"legacy-9100233: 1710000000 14000 14000",
                                                        "public-14200417: 1700000000 29000 29000", "gone: - - -"}));
  EXPECT_EQ(fakes.content.manifestRequests(), 2);
  // The page is told to ask for the list again.
  EXPECT_GT(changeEvents(w), changes);

  // The public build stored: the program's chunk is on disk, only the legacy data file is to fetch.
  const fs::path folder = fs::path(installFolder(app).GetSettings().installDir) / "Cinder Lanes";
  auto done = w.call("DownloadDepots", Json{"1357900", Json{"1357901"}, Json{std::to_string(kPublic)},
                                            (folder / "public-14200417").string()});
  ASSERT_TRUE(done) << done.error().text();
  const int manifests = fakes.content.manifestRequests();
  const int jobs = kvtest::contentJobRequests(fakes.cm);
  openList(w);
  EXPECT_EQ(facts(cinder(w)), (std::vector<std::string>{"legacy-9100233: 1710000000 14000 5000",
                                                        "public-14200417: 1700000000 29000 -", "gone: - - -"}));
  // Measured again from what is kept; the refused build is not asked for again this session.
  EXPECT_EQ(fakes.content.manifestRequests(), manifests);
  EXPECT_EQ(kvtest::contentJobRequests(fakes.cm), jobs);

  struct stat st {};
  ASSERT_EQ(::stat((w.data / kBuildHeadersFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // After a restart, not signed in: everything from the cache, nothing asked.
  w.app.reset();
  w.shell = std::make_shared<ScriptedShell>();
  App& again = w.make();
  again.startup(w.shell);
  const std::vector<std::string> expected = {"legacy-9100233: 1710000000 14000 5000",
                                             "public-14200417: 1700000000 29000 -", "gone: - - -"};
  EXPECT_EQ(facts(cinder(w)), expected);
  openList(w);
  EXPECT_EQ(facts(cinder(w)), expected);
  EXPECT_EQ(fakes.content.manifestRequests(), manifests);
  EXPECT_EQ(kvtest::contentJobRequests(fakes.cm), jobs);
  EXPECT_EQ(changeEvents(w), 0u);
  w.app.reset();
}

// "id state bytes toFetch" of each queued item, from the sizes it shows before a run has sized it
// ("-" for what is not known).
std::vector<std::string> expectedSizes(const Json& queue) {
  std::vector<std::string> out;
  for (const auto& item : queue) {
    const Json expected = item.value("expected", Json::object());
    auto part = [&](const char* key) {
      return expected.contains(key) ? expected[key].dump() : std::string("-");
    };
    out.push_back(item["versionName"].get<std::string>() + " " + item["state"].get<std::string>() + " " +
                  part("bytes") + " " + part("toFetch"));
  }
  return out;
}

// Versions queued behind a running download show their cards' sizes before their turn: a build the
// running download's manifest names at once, one whose headers are not known yet once the list has
// learnt them. The running one has its own figures instead.
TEST(BuildHeaders, QueuedVersionsShowTheirCardsSizesUntilTheirRunSizesThem) {
  HeaderFakes fakes;
  World w;
  ASSERT_NO_FATAL_FAILURE(startSignedIn(fakes, w));
  App& app = *w.app;
  ASSERT_TRUE(w.call("ImportVersions", Json{"Cinder Lanes", R"([{"name":"copy","depots":{"1357901":")" +
                                                               std::to_string(kPublic) + R"("}}])",
                                            true}));
  const fs::path folder = fs::path(installFolder(app).GetSettings().installDir) / "Cinder Lanes";
  auto queue = [&](const std::string& id, std::uint64_t manifest) -> ::testing::AssertionResult {
    const Json args{"1357900", Json{"1357901"}, Json{std::to_string(manifest)}, (folder / id).string()};
    auto queued = w.call("QueueDownload", args);
    if (!queued) return ::testing::AssertionFailure() << id << ": " << queued.error().text();
    return ::testing::AssertionSuccess();
  };
  auto getQueue = [&] {
    auto q = w.call("GetQueue");
    EXPECT_TRUE(q) << q.error().text();
    return q ? *q : Json::array();
  };

  fakes.content.HoldFile("data.pak");
  ASSERT_TRUE(queue("public-14200417", kPublic));
  ASSERT_TRUE(eventually([&] {
    const Json q = getQueue();
    return q.size() == 1 && q[0]["state"] == "running" && q[0]["bytesTotal"] == 29000;
  })) << getQueue().dump();
  ASSERT_TRUE(queue("legacy-9100233", kLegacy));
  ASSERT_TRUE(queue("copy", kPublic));
  const std::vector<std::string> before = {"public-14200417 running - -", "legacy-9100233 queued - -",
                                           "copy queued 29000 -"};
  EXPECT_EQ(expectedSizes(getQueue()), before);
  // The page hears it with the change.
  Json heard;
  for (const auto& e : w.shell->events()) {
    if (e.name == kQueueChangedEvent) heard = Json::parse(e.data.dump());
  }
  EXPECT_EQ(expectedSizes(heard), before);

  // The numbers of their cards: nothing of either is on disk (the running one keeps its manifests
  // only once it is done).
  openList(w);
  EXPECT_EQ(expectedSizes(getQueue()), (std::vector<std::string>{"public-14200417 running - -",
                                                                  "legacy-9100233 queued 14000 14000",
                                                                  "copy queued 29000 29000"}));

  for (const char* id : {"legacy-9100233", "copy"}) {
    ASSERT_TRUE(w.call("RemoveFromQueue", Json{"Cinder Lanes", id, false}));
  }
  fakes.content.ReleaseFile("data.pak");
  EXPECT_TRUE(eventually([&] { return getQueue().empty(); })) << getQueue().dump();
  w.app.reset();
}

}  // namespace
}  // namespace app
