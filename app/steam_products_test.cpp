/*
 * Checks that entries round-trip through the file across cache objects, and that broken files read
 * as an empty cache which the next Put replaces.
 */
#include "app/steam_products.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/support/temp_dir.h"

namespace app {
namespace {

namespace fs = std::filesystem;

TEST(SteamProducts, KeptAcrossARestart) {
  kvtest::TempDir data("steam-products");
  // The text carries escaped quotes and a UTF-8 character, so the JSON write and read must give it
  // back byte for byte.
  const std::string info = "\"appinfo\"\n{\n\t\"appid\"\t\t\"1357900\"\n\t\"common\" { \"name\" \"Cinder \\\"Lanes\\\" \xc3\xa9\" }\n}\n";
  {
    // The "sub" folder does not exist yet; Put must create it.
    SteamProductCache cache((data.path / "sub").string());
    EXPECT_EQ(cache.Get(1357900), std::nullopt);
    ASSERT_TRUE(cache.Put({1357900, 1900, info}));
    ASSERT_TRUE(cache.Put({440, 7, "\"appinfo\" { }"}));
    ASSERT_TRUE(cache.Put({440, 8, "\"appinfo\" { \"appid\" \"440\" }"}));  // replaces
    EXPECT_FALSE(cache.Put({0, 1, "x"}));
  }
  struct stat st {};
  ASSERT_EQ(::stat((data.path / "sub" / "steam_products.json").c_str(), &st), 0);
  // Only the permission bits are compared: the file must be private to the user.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SteamProductCache restarted((data.path / "sub").string());
  auto got = restarted.Get(1357900);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->appInfo, info);
  EXPECT_EQ(got->changeNumber, 1900u);
  ASSERT_TRUE(restarted.Get(440));
  EXPECT_EQ(restarted.Get(440)->changeNumber, 8u);
}

TEST(SteamProducts, ABrokenFileIsAnEmptyCache) {
  // A truncated document, a top-level array, and an apps list in which each entry is rejected:
  // numeric id, non-digit id, id beyond 32 bits, non-string appInfo.
  const char* files[] = {
      "{\"apps\": [ {\"appId\": \"440\", ",
      "[]",
      (R"({"apps": [{"appId": 440, "appInfo": "x"}, {"appId": "44a", "appInfo": "x"},)"
       R"( {"appId": "99999999999", "appInfo": "x"}, {"appId": "440", "appInfo": 5}]})"),
  };
  for (const char* text : files) {
    kvtest::TempDir data("steam-products-broken");
    std::ofstream(data.path / "steam_products.json") << text;
    SteamProductCache cache(data.path.string());
    EXPECT_EQ(cache.Get(440), std::nullopt) << text;
    // The next fetch writes a good file again.
    ASSERT_TRUE(cache.Put({440, 1, "a b"}));
    EXPECT_EQ(SteamProductCache(data.path.string()).Get(440)->appInfo, "a b") << text;
  }
}

}  // namespace
}  // namespace app
