#include "app/steam_versions.h"

#include <gtest/gtest.h>

#include "base/file_io.h"

namespace app {
namespace {

steam::ProductInfo parse(std::string_view text) {
  auto info = steam::ParseProductInfo(text);
  EXPECT_TRUE(info) << info.error().text();
  return info ? *info : steam::ProductInfo{};
}

steam::DepotChoice on(steam::TargetOs os) {
  steam::DepotChoice c;
  c.os = os;
  return c;
}

std::vector<std::string> idsOf(const std::vector<BranchVersion>& versions) {
  std::vector<std::string> out;
  for (const auto& v : versions) out.push_back(v.id);
  return out;
}

// The game of the loopback bridge: a Windows and a Linux depot, a shared redistributable, and three
// branches of which one needs a password.
TEST(SteamVersions, UnprotectedBranchesNewestFirstWithTheDepotsOfTheOs) {
  auto text = base::readWholeFile(KV_PRODUCT_INFO_FIXTURE);
  ASSERT_TRUE(text);
  const auto info = parse(*text);

  const auto windows = VersionsFromBranches(info, on(steam::TargetOs::kWindows));
  ASSERT_EQ(idsOf(windows), (std::vector<std::string>{"public-14200417", "legacy-9100233"}));
  EXPECT_EQ(windows[0].name, "public (build 14200417)");
  EXPECT_EQ(windows[0].description, "");
  EXPECT_EQ(windows[1].name, "legacy (build 9100233)");
  EXPECT_EQ(windows[1].description, "Before the 2.0 track rework");
  EXPECT_EQ(windows[0].depotIds, std::vector<std::string>{"1357901"});
  EXPECT_EQ(windows[0].manifestIds, std::vector<std::string>{"4242135790100000003"});
  EXPECT_EQ(windows[1].manifestIds, std::vector<std::string>{"4242135790100000001"});

  const auto linux = VersionsFromBranches(info, on(steam::TargetOs::kLinux));
  ASSERT_EQ(idsOf(linux), (std::vector<std::string>{"public-14200417", "legacy-9100233"}));
  EXPECT_EQ(linux[0].depotIds, std::vector<std::string>{"1357902"});
  EXPECT_EQ(linux[1].manifestIds, std::vector<std::string>{"4242135790200000001"});

  EXPECT_TRUE(VersionsFromBranches(info, on(steam::TargetOs::kMacOs)).empty());
}

TEST(SteamVersions, BranchesLeftOut) {
  const auto info = parse(R"("appinfo" { "depots" {
      "11" { "manifests" { "public" "101" "beta" "111" "old" "121" "x/y" "2" "nobuild" "3" "tie" "4" } }
      "12" { "config" { "oslist" "windows" } "manifests" { "public" { "gid" "102" } "beta" { "gid" "112" } "tie" "5" } }
      "13" { "dlcappid" "99" "manifests" { "public" "103" } }
      "branches" {
        "public" { "buildid" "500" "timeupdated" "300" }
        "beta" { "buildid" "600" "timeupdated" "400" }
        "old" { "buildid" "100" "timeupdated" "100" }
        "locked" { "buildid" "700" "timeupdated" "900" "pwdrequired" "1" }
        "x/y" { "buildid" "2" "timeupdated" "2" }
        "nobuild" { "timeupdated" "3" }
        "tie" { "buildid" "7" "timeupdated" "300" }
      }
  } })");
  // "old" lacks depot 12's manifest; "locked" needs a password; "x/y-2" breaks the name rule;
  // "nobuild" has no build id; "tie" keeps its place after "public" (same time).
  EXPECT_EQ(idsOf(VersionsFromBranches(info, on(steam::TargetOs::kWindows))),
            (std::vector<std::string>{"beta-600", "public-500", "tie-7"}));
  // On Linux depot 12 does not apply, so "old" is complete.
  EXPECT_EQ(idsOf(VersionsFromBranches(info, on(steam::TargetOs::kLinux))),
            (std::vector<std::string>{"beta-600", "public-500", "tie-7", "old-100"}));
  // An owned DLC depot must have the branch's manifest too.
  auto owned = on(steam::TargetOs::kLinux);
  owned.ownedDlcDepots = {13};
  const auto withDlc = VersionsFromBranches(info, owned);
  ASSERT_EQ(idsOf(withDlc), std::vector<std::string>{"public-500"});
  EXPECT_EQ(withDlc[0].depotIds, (std::vector<std::string>{"11", "13"}));
  EXPECT_EQ(withDlc[0].manifestIds, (std::vector<std::string>{"101", "103"}));
}

}  // namespace
}  // namespace app
