#pragma once

// The product information of the games the program has asked Steam about, kept as Steam gave it
// (each app's KeyValues text) in "steam_products.json" in the data folder, so that the game list
// shows Steam's versions at once on the next start and while Steam cannot be reached.
//
// SteamProductCache is safe for concurrent access: entries and the file are guarded by mutex_ (the
// fetcher's worker writes, page calls read).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"

namespace app {

inline constexpr std::string_view kSteamProductsFileName = "steam_products.json";

struct CachedProduct {
  std::uint32_t appId = 0;
  std::uint32_t changeNumber = 0;
  std::string appInfo;  // the app's KeyValues text
};

class SteamProductCache {
 public:
  // dataDir: the folder of "steam_products.json"; read on the first Get or Put.
  explicit SteamProductCache(std::string dataDir);

  std::optional<CachedProduct> Get(std::uint32_t appId) const;
  // Replaces the app's entry and writes the file durably (mode 0644); the entry stays in memory
  // even when the write fails.
  base::Result<void> Put(CachedProduct product);

 private:
  void loadOnce() const REQUIRES(mutex_);

  const std::string dataDir_;
  mutable base::Mutex mutex_;
  mutable bool loaded_ GUARDED_BY(mutex_) = false;
  mutable std::map<std::uint32_t, CachedProduct> products_ GUARDED_BY(mutex_);
};

}  // namespace app
