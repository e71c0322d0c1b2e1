// Request codes are asked for the version's own branch: a manifest only the "legacy" beta has
// downloads for the Steam branch's version and for an imported version naming that branch, and is
// refused for one that names public.

#include <gtest/gtest.h>


#include "app/app_harness_testing.h"
#include "app/cinder_lanes_testing.h"
#include "app/content_fakes_testing.h"
#include "testing/cm/product_info_script.h"

namespace app {
namespace {

using namespace app::testing;

// The two manifest ids of depot 1357901 that the fixtures serve; only kLegacy is ever asked for
// below, under different branches.
constexpr std::uint64_t kPublic = 4242135790100000003ull;
constexpr std::uint64_t kLegacy = 4242135790100000001ull;

// Two builds of the same depot and file name that differ in manifest id, request code, branch and
// file contents, so the file read after a download shows which build arrived.
std::vector<kvtest::ContentFixture> builds() {
  kvtest::ContentFixture current;
  current.depotId = 1357901;
  current.manifestId = kPublic;
  current.requestCode = 31;
  current.files = {{"CinderLanes.exe", "MZ public build", 1, false}};
  kvtest::ContentFixture legacy = current;
  legacy.manifestId = kLegacy;
  legacy.requestCode = 32;
  legacy.branch = "legacy";
  legacy.files = {{"CinderLanes.exe", "MZ legacy build", 1, false}};
  return {current, legacy};
}

kvtest::ContentJobOptions cinderJobs() {
  kvtest::ContentJobOptions options;
  options.appId = 1357900;
  return options;
}

// ContentFakes serving both builds, with product info answered for app 1357900 so that signing in
// can fetch products; the counts returned by answerProductInfo are kept as a member.
struct BranchFakes : ContentFakes {
  BranchFakes() : ContentFakes(builds(), cinderJobs()) {
    kvtest::ProductInfoAnswers answers;
    answers.texts[1357900] = cinderProductInfo();
    counts = kvtest::answerProductInfo(cm, answers);
  }
  std::shared_ptr<kvtest::ProductInfoCounts> counts;
};

TEST(VersionBranch, AManifestOnlyABetaHasDownloadsWhenItsBranchIsAskedAndIsRefusedForPublic) {
  BranchFakes fakes;
  World w;
  fakes.wire(w.settings);
  installCinder(w);
  App& app = w.make();
  app.startup(w.shell);
  ASSERT_TRUE(signInAndFetchProducts(w));
  const std::string legacy = std::to_string(kLegacy);
  // Two imported versions that both point depot 1357901 at the legacy manifest: "old beta" names
  // the legacy branch, while "named public" names none, so Library::DownloadBranch leaves its
  // branch public.
  ASSERT_TRUE(w.call("ImportVersions", Json{"Cinder Lanes",
                                            R"([{"name":"old beta","branch":"legacy","depots":{"1357901":")" + legacy +
                                                R"("}},{"name":"named public","depots":{"1357901":")" + legacy + R"("}}])",
                                            true}));
  const fs::path folder = fs::path(installFolder(app).GetSettings().installDir) / "Cinder Lanes";
  // Downloads depot 1357901 at the legacy manifest into the named version's folder; only the
  // branch looked up for that version differs between calls.
  auto download = [&](const std::string& version) {
    return w.call("DownloadDepots", Json{"1357900", Json{"1357901"}, Json{legacy}, (folder / version).string()});
  };
  // The Steam branch's version and the imported version naming "legacy" both ask under the legacy
  // branch, so both get the legacy build's file.
  for (const char* version : {"legacy-9100233", "old beta"}) {
    SCOPED_TRACE(version);
    auto done = download(version);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(readFile(folder / version / "CinderLanes.exe"), "MZ legacy build");
  }
  // Steam gives no request code: the player reads why, debug.log keeps Steam's own answer.
  auto refused = download("named public");
  // Under public the legacy manifest has no request code: the error is kUnavailable, the player's
  // text ends in steam::kBuildUnavailable, debug.log keeps the raw reason, and no file lands in
  // the folder.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(base::ErrorKind::kUnavailable));
  EXPECT_EQ(refused.error().text(), std::string("failed to get manifest for depot 1357901: ") + steam::kBuildUnavailable);
  EXPECT_NE(readFile(w.data / "debug.log").find("failed to get manifest for depot 1357901: no request code"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(folder / "named public" / "CinderLanes.exe"));
  w.app.reset();
}

}  // namespace
}  // namespace app
