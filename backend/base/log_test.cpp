/*
 * Tests that the sink gets each line whole from concurrent writers, and that clearing the sink
 * sends text to standard output again.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(Log, LinesFromManyThreadsReachTheSinkWhole) {
  std::vector<std::string> got;
  setLogSink([&](std::string_view text) { got.emplace_back(text); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logf("Warning: thread {} line {}", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  // Cleared before got leaves scope, since the sink holds a reference to it.
  setLogSink({});
  // Four threads times 200 lines, each with its newline at the end only.
  ASSERT_EQ(got.size(), 800u);
  for (const auto& line : got) {
    EXPECT_EQ(line.rfind("Warning: thread ", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST(Log, AnEmptySinkPrintsToStandardOutputAgain) {
  setLogSink([](std::string_view) {});
  setLogSink({});
  ::testing::internal::CaptureStdout();
  logText("as it is");
  logLine(" and a line");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "as it is and a line\n");
}

}  // namespace
}  // namespace base
