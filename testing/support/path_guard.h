#pragma once

// Replaces PATH for one test and puts the old value back at the end.

#include <cstdlib>
#include <string>

namespace kvtest {

class PathGuard {
 public:
  explicit PathGuard(const std::string& value) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  std::string old_;
};

}  // namespace kvtest
