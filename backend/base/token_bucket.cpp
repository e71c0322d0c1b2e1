/*
 * Rate limiting by a balance of bytes: refill credits the time elapsed at the rate, capped at the
 * burst, take debits and waits on changed_ until the debt is paid, and setRate wakes waiters so
 * they recompute.
 */
#include "base/token_bucket.h"

#include <algorithm>

namespace base {

void TokenBucket::refill(Clock::time_point now) {
  if (now > last_ && rate_ > 0) {
    balance_ += std::chrono::duration<double>(now - last_).count() * rate_;
    // The credit cap is burst's worth of rate: at 4e6 bytes/s with a 100 ms burst, at most 400000
    // bytes.
    balance_ = std::min(balance_, rate_ * std::chrono::duration<double>(burst_).count());
  }
  // Taking the max keeps last_ from moving back when now is earlier than it.
  last_ = std::max(last_, now);
}

void TokenBucket::setRate(double bytesPerSecond) {
  {
    MutexLock lock(mu_);
    refill(Clock::now());
    rate_ = std::max(bytesPerSecond, 0.0);
    unlockedRate_ = rate_;
    // A debt run up at the old rate would hold a raised one back for its own length.
    if (rate_ == 0) balance_ = 0;
    // Debt is capped at kMaxWait's worth of the new rate, so what remains clears within kMaxWait
    // at that rate.
    balance_ = std::max(balance_, -rate_ * std::chrono::duration<double>(kMaxWait).count());
  }
  changed_.notify_all();
}

double TokenBucket::rate() const {
  MutexLock lock(mu_);
  return rate_;
}

std::uint64_t TokenBucket::taken() const { return taken_.load(); }

bool TokenBucket::take(std::uint64_t bytes, const std::stop_token& stop) {
  taken_ += bytes;
  // A lock-free path for the unlimited case; rate_ is checked again under the lock because setRate
  // may have changed it in between.
  if (unlockedRate_.load(std::memory_order_relaxed) <= 0) return true;
  MutexLock lock(mu_);
  if (rate_ <= 0) return true;
  refill(Clock::now());
  balance_ -= static_cast<double>(bytes);
  while (balance_ < 0 && rate_ > 0) {
    if (stop.stop_requested()) return false;
    const auto due = std::chrono::duration<double>(-balance_ / rate_);
    // The wait is the debt's time to clear, for example 2000 bytes at 1000 bytes/s is 2 s, cut to
    // kMaxWait; the loop then refills and checks again.
    const auto wait = std::min<std::chrono::duration<double>>(due, kMaxWait);
    const double rateBefore = rate_;
    changed_.wait_for(mu_, stop, wait, [&]() REQUIRES(mu_) { return rate_ != rateBefore; });
    refill(Clock::now());
  }
  return true;
}

}  // namespace base
