/*
 * Tests the data-folder rule on explicit values, then against the live process environment, and
 * then MakeFolders in a scratch folder under the system temporary directory.
 */
#include "utils/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace utils {
namespace {

// A nullptr in xdg or home stands for an unset variable.
struct DataDirCase {
  const char* name;
  const char* xdg;
  const char* home;
  const char* want;
};

TEST(DataDir, FollowsTheEnvironment) {
  // The expected values show joinPath folding doubled slashes, "." steps and a trailing slash. An
  // empty XDG_CONFIG_HOME falls through to HOME, and an empty or relative HOME falls through to
  // the relative fallback name.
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
    // The value is copied, because the pointer from getenv may no longer hold it after a later
    // setenv.
    if (const char* v = getenv(name)) old_ = v;
  }
  // A variable that was unset before is unset again, rather than left set to an empty string.
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // name_ is only pointed to, so it must outlive the guard, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDir, ReadsTheProcessEnvironmentOnEveryCall) {
  // Both guards exist before anything changes, so both variables are restored when the test ends.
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

TEST(MakeFolders, CreatesParentsKeepsWhatExistsAndNamesTheStepInTheWay) {
  namespace fs = std::filesystem;
  // The process id in the name keeps parallel runs apart, and remove_all clears whatever a failed
  // earlier run left behind.
  const fs::path dir = fs::temp_directory_path() / ("kv-makefolders-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  ASSERT_TRUE(MakeFolders(dir / "a" / "b" / "c"));
  ASSERT_TRUE(MakeFolders(dir / "a" / "b"));  // already there
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a" / "b" / "c").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and then put straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);

  // A regular file in the middle of the path must stop MakeFolders at that file's step, with the
  // ENOTDIR wording.
  std::ofstream(dir / "a" / "file") << "x";
  auto blocked = MakeFolders(dir / "a" / "file" / "d");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "mkdir " + (dir / "a" / "file").string() + ": not a directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace utils
