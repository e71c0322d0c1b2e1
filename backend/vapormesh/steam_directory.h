#pragma once

// The Steam Web API's directory of connection managers for TCP: fetched once, then one random
// entry per connect.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "utils/http.h"
#include "vapormesh/netutil/addr.h"
#include "vapormesh/result.h"

namespace vapormesh {

struct SteamDirectorySettings {
  std::string apiBase = "https://api.steampowered.com";
  // The whole request. Initialize holds the directory's lock meanwhile, so every Connect waits
  // for it.
  std::chrono::milliseconds requestLimit = std::chrono::seconds(10);
  // A PEM file of CAs to trust instead of the system store (tests); verification stays on.
  std::filesystem::path caFile;
  std::string proxy;
};

// Thread-safe. Uninitialized until the first successful Initialize; never refreshed after it.
class steamDirectory {
 public:
  explicit steamDirectory(SteamDirectorySettings settings = {});

  // Fetches the CM list, under the exclusive lock for the whole request.
  Result<void> Initialize();
  bool Initialized() const;
  // A random entry; none when it is not "a.b.c.d:port". Fails when not initialized.
  Result<std::optional<netutil::PortAddr>> GetRandomCM() const;

 private:
  const SteamDirectorySettings settings_;
  utils::HttpClient http_;
  mutable base::SharedMutex mutex_;
  std::vector<std::string> servers_ GUARDED_BY(mutex_);
  bool initialized_ GUARDED_BY(mutex_) = false;
};

}  // namespace vapormesh
