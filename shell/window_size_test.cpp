/*
 * Round-trips a size through SaveWindowSize and LoadWindowSize in a temporary folder. Then it
 * writes one malformed or out-of-range file after another, each of which LoadWindowSize must
 * refuse, and ends with the smallest size accepted exactly.
 */
#include "shell/window_size.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class WindowSizeTest : public ::testing::Test {
 protected:
  // std::ofstream truncates by default, so each write replaces the whole file rather than
  // appending.
  void write(const std::string& text) { std::ofstream(file_) << text; }
  kvtest::TempDir dir_{"window-size"};
  fs::path file_ = dir_.path / "window.json";
};

// The same 360 x 550 that WindowOptions uses as its first and smallest size.
constexpr shell::WindowSize kSmallest{360, 550};

TEST_F(WindowSizeTest, ASavedSizeComesBack) {
  ASSERT_TRUE(shell::SaveWindowSize(file_, {1280, 800}));
  auto loaded = shell::LoadWindowSize(file_, kSmallest);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->width, 1280);
  EXPECT_EQ(loaded->height, 800);
}

// A file that says nothing usable leaves the window at its first size.
TEST_F(WindowSizeTest, OddFilesGiveNoSize) {
  EXPECT_FALSE(shell::LoadWindowSize(file_, kSmallest)) << "missing";
  // Each text fails a different check: empty, unparsable, not an object, a missing key, a string,
  // a fraction, a side below the smallest, one below the height, one past kLargestWindowSide, and
  // a negative.
  for (const std::string text : {"", "not json", "[1280, 800]", R"({"width": 1280})", R"({"width": "1280", "height": 800})",
                                 R"({"width": 1280.5, "height": 800})", R"({"width": 200, "height": 800})",
                                 R"({"width": 1280, "height": 549})", R"({"width": 1280, "height": 99999999999})",
                                 R"({"width": -5, "height": 800})"}) {
    write(text);
    EXPECT_FALSE(shell::LoadWindowSize(file_, kSmallest)) << text;
  }
  // Extra keys are ignored, and the lower bounds are inclusive.
  write(R"({"width": 360, "height": 550, "other": true})");
  EXPECT_TRUE(shell::LoadWindowSize(file_, kSmallest)) << "the smallest size itself";
}

}  // namespace
