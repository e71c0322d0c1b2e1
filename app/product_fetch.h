#pragma once

// Steam's product information of the installed games for the game list: what the disk copy holds
// at once, and one fetch per app and signed-in session on a worker of its own, so that listing the
// games never waits on the network. When a fetch has brought something new, `changed` runs (the
// App tells the page, which asks for the list again).
//
// Get and WaitIdle are safe from any thread (the queue and what was fetched are guarded by mu_);
// fetch and changed run on the worker, which the fetcher owns.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "app/steam_products.h"
#include "base/mutex.h"
#include "base/result.h"
#include "steam/product_info.h"

namespace app {

// What one fetch brought: the app's text and the DLC depots whose keys Steam granted.
struct FetchedProduct {
  CachedProduct product;
  std::set<std::uint32_t> ownedDlcDepots;
};

struct KnownProduct {
  std::optional<steam::ProductInfo> info;  // none: never fetched, or the copy does not parse
  std::set<std::uint32_t> ownedDlcDepots;  // known only after a fetch of this process
  std::optional<base::Error> failure;      // this session's fetch failed (the copy, if any, stands)
};

class ProductFetcher {
 public:
  // fetch runs on the worker (it may block on the network); session gives the signed-in session's
  // number (0: not signed in, nothing is fetched); changed runs on the worker after a fetch.
  ProductFetcher(SteamProductCache& cache, std::function<base::Result<FetchedProduct>(std::uint32_t)> fetch,
                 std::function<std::uint64_t()> session, std::function<void()> changed);
  // Stops the worker; a fetch under way is waited for (end the connection first to cut it short).
  ~ProductFetcher();
  ProductFetcher(const ProductFetcher&) = delete;
  ProductFetcher& operator=(const ProductFetcher&) = delete;

  // What is known now. Asks for a fetch when this signed-in session has not tried the app yet.
  KnownProduct Get(std::uint32_t appId) EXCLUDES(mu_);
  // Blocks until no fetch is queued or running (tests and the bridge's checks).
  void WaitIdle() EXCLUDES(mu_);
  void Stop();

 private:
  void run(std::stop_token stop) EXCLUDES(mu_);

  SteamProductCache& cache_;
  const std::function<base::Result<FetchedProduct>(std::uint32_t)> fetch_;
  const std::function<std::uint64_t()> session_;
  const std::function<void()> changed_;

  base::Mutex mu_;
  base::StopCondVar wake_;
  base::CondVar idle_;
  std::uint64_t triedSession_ GUARDED_BY(mu_) = 0;  // the session the tried set belongs to
  std::set<std::uint32_t> tried_ GUARDED_BY(mu_);
  std::deque<std::uint32_t> queue_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  std::map<std::uint32_t, base::Error> failures_ GUARDED_BY(mu_);
  std::map<std::uint32_t, std::set<std::uint32_t>> owned_ GUARDED_BY(mu_);
  // Parsed copies by change number, so a list call does not parse every app's text again.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::optional<steam::ProductInfo>>> parsed_ GUARDED_BY(mu_);
  std::jthread worker_;  // last: started once the rest is there
};

}  // namespace app
