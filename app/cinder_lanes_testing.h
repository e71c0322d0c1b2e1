#pragma once

// Cinder Lanes (app 1357900), the game whose product information testing/bridge/product_info holds:
// installed in a World's Steam folder, listed, and signed in until Steam's versions of it are known.
// For the tests of app_operations_test, which is given KV_PRODUCT_INFO_FIXTURE.

#include <gtest/gtest.h>

#include <string>

#include "app/app_harness_testing.h"
#include "base/file_io.h"

namespace app::testing {

// The product information as Steam gives it (KeyValues text).
inline std::string cinderProductInfo() { return base::readWholeFile(KV_PRODUCT_INFO_FIXTURE).value_or(""); }

// Its app manifest and its installed folder with the program in it.
inline void installCinder(World& w) {
  writeFile(w.steam / "steamapps/appmanifest_1357900.acf",
            "\"AppState\"\n{\n\t\"appid\"\t\t\"1357900\"\n\t\"installdir\"\t\t\"Cinder Lanes\"\n}\n");
  writeFile(w.gameInstall("Cinder Lanes") / "CinderLanes.exe", "MZ modern");
}

// The game as the list has it now.
inline Json cinder(World& w) {
  auto games = w.call("GetCuratedGames");
  EXPECT_TRUE(games);
  if (games) {
    for (const auto& g : *games)
      if (g["appId"] == "1357900") return g;
  }
  ADD_FAILURE() << "Cinder Lanes is not listed";
  return Json();
}

// Signs the started App in, asks for the list and waits until the product information that asks
// for has come.
inline ::testing::AssertionResult signInAndFetchProducts(World& w) {
  if (auto r = w.call("ConnectToSteam", Json{"gabe", "hunter2", "", ""}); !r) {
    return ::testing::AssertionFailure() << "ConnectToSteam: " << r.error().text();
  }
  if (!w.shell->waitFor("steam-logged-in")) return ::testing::AssertionFailure() << "no steam-logged-in event";
  (void)w.call("GetCuratedGames");
  if (!w.shell->waitFor(std::string(kGamesChangedEvent))) {
    return ::testing::AssertionFailure() << "no " << kGamesChangedEvent << " event";
  }
  library(*w.app).WaitForProductFetches();
  return ::testing::AssertionSuccess();
}

}  // namespace app::testing
