#pragma once

// One program at a time changes a data folder: the window and every command that acts on it hold an
// advisory lock (flock) on "<dataDir>/locks/.instance" for their whole run. A game's lock file never
// starts with "." (its name is escaped), so the two never share a file. The holder writes its process
// id and what it does into the file, so that a refused second one can say which one runs; the kernel
// drops the lock when the holder ends, however it ends.
//
// Taken by the thread that starts the program or the command; the lock belongs to the process.

#include <memory>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace app {

class InstanceLock {
 public:
  // Fails with kind busy, naming the holder ("pid 4711, kavrimonde download ..."), when another
  // process holds the lock; with other kinds when the file cannot be made or locked.
  static base::Result<std::unique_ptr<InstanceLock>> Take(const std::string& dataDir, std::string_view what);
  static std::string filePath(const std::string& dataDir);

  explicit InstanceLock(base::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  base::UniqueFd fd_;
};

}  // namespace app
