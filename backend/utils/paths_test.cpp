#include "utils/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace utils {
namespace {

struct DataDirCase {
  const char* name;
  const char* xdg;
  const char* home;
  const char* want;
};

TEST(DataDir, FollowsTheEnvironment) {
  const DataDirCase cases[] = {
      {"xdg set", "/home/u/.cfg", "/home/u", "/home/u/.cfg/Kavrimonde"},
      {"xdg folder need not exist", "/nowhere/yet", nullptr, "/nowhere/yet/Kavrimonde"},
      {"xdg cleaned", "//home//u/./cfg/", "/home/u", "/home/u/cfg/Kavrimonde"},
      {"xdg root", "/", nullptr, "/Kavrimonde"},
      {"xdg unset", nullptr, "/home/u", "/home/u/.config/Kavrimonde"},
      {"xdg empty", "", "/home/u/", "/home/u/.config/Kavrimonde"},
      {"xdg relative is ignored", "cfg", "/home/u", "/home/u/.config/Kavrimonde"},
      {"nothing set", nullptr, nullptr, "KavrimondeData"},
      {"home empty", "", "", "KavrimondeData"},
      {"home relative", nullptr, "u", "KavrimondeData"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dataDirFrom(c.xdg, c.home), c.want) << c.name;
  }
}

// Restores one environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDir, ReadsTheProcessEnvironmentOnEveryCall) {
  EnvGuard xdg("XDG_CONFIG_HOME");
  EnvGuard home("HOME");
  setenv("XDG_CONFIG_HOME", "/a", 1);
  EXPECT_EQ(GetDataDir(), "/a/Kavrimonde");
  setenv("XDG_CONFIG_HOME", "/b", 1);
  EXPECT_EQ(GetDataDir(), "/b/Kavrimonde");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "/h", 1);
  EXPECT_EQ(GetDataDir(), "/h/.config/Kavrimonde");
  unsetenv("HOME");
  EXPECT_EQ(GetDataDir(), "KavrimondeData");
}

}  // namespace
}  // namespace utils
