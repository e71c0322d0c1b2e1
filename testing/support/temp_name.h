#pragma once

// The running test's name as one file-name component: parameterised tests are named "Suite/Case/3",
// and a "/" in a temporary folder's name would make nested folders that the test's cleanup misses.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace kvtest {

inline std::string testFileName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string raw = info ? std::string(info->test_suite_name()) + "." + info->name() : "no-test";
  std::string out;
  for (unsigned char c : raw) out += std::isalnum(c) || c == '-' || c == '.' ? static_cast<char>(c) : '_';
  return out.substr(0, 150);  // well inside NAME_MAX with a prefix and a pid
}

}  // namespace kvtest
