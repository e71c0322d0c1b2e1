#include "app/product_fetch.h"

#include <utility>

namespace app {

ProductFetcher::ProductFetcher(SteamProductCache& cache,
                               std::function<base::Result<FetchedProduct>(std::uint32_t)> fetch,
                               std::function<std::uint64_t()> session, std::function<void()> changed)
    : cache_(cache), fetch_(std::move(fetch)), session_(std::move(session)), changed_(std::move(changed)) {
  worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ProductFetcher::~ProductFetcher() { Stop(); }

void ProductFetcher::Stop() {
  if (!worker_.joinable()) return;
  worker_.request_stop();
  wake_.notify_all();
  worker_.join();
}

KnownProduct ProductFetcher::Get(std::uint32_t appId) {
  KnownProduct out;
  const std::optional<CachedProduct> cached = cache_.Get(appId);
  base::MutexLock lock(mu_);
  const std::uint64_t session = session_();
  if (session != triedSession_) {
    // A new sign-in: every app is asked about once more; what failed before may work now.
    triedSession_ = session;
    tried_.clear();
    failures_.clear();
  }
  if (session != 0 && tried_.insert(appId).second) {
    queue_.push_back(appId);
    wake_.notify_all();
  }
  if (cached) {
    auto& entry = parsed_[appId];
    if (!entry.second || entry.first != cached->changeNumber) {
      auto info = steam::ParseProductInfo(cached->appInfo);
      entry = {cached->changeNumber, info ? std::optional(std::move(*info)) : std::nullopt};
    }
    out.info = entry.second;
  }
  if (auto it = owned_.find(appId); it != owned_.end()) out.ownedDlcDepots = it->second;
  if (auto it = failures_.find(appId); it != failures_.end()) out.failure = it->second;
  return out;
}

void ProductFetcher::WaitIdle() {
  base::MutexLock lock(mu_);
  idle_.wait(mu_, [&]() REQUIRES(mu_) { return queue_.empty() && !busy_; });
}

void ProductFetcher::run(std::stop_token stop) {
  // Held except around the fetch and the change notice.
  mu_.lock();
  while (true) {
    wake_.wait(mu_, stop, [&]() REQUIRES(mu_) { return !queue_.empty(); });
    if (stop.stop_requested()) break;
    const std::uint32_t appId = queue_.front();
    queue_.pop_front();
    const std::uint64_t session = triedSession_;
    busy_ = true;
    mu_.unlock();
    auto fetched = fetch_(appId);
    // The disk copy is replaced only by a good answer; a failure keeps it.
    if (fetched) (void)cache_.Put(fetched->product);
    mu_.lock();
    if (session == triedSession_) {
      if (fetched) {
        failures_.erase(appId);
        owned_[appId] = std::move(fetched->ownedDlcDepots);
        parsed_.erase(appId);
      } else {
        failures_.insert_or_assign(appId, fetched.error());
      }
    }
    busy_ = false;
    const bool more = !queue_.empty();
    if (!more) idle_.notify_all();
    mu_.unlock();
    // The page asks again once a batch is through, not once per app.
    if (changed_ && !more && !stop.stop_requested()) changed_();
    mu_.lock();
  }
  busy_ = false;
  queue_.clear();
  idle_.notify_all();
  mu_.unlock();
}

}  // namespace app
