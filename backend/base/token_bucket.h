#pragma once

// One speed limit shared by every connection of a download (and every download of a process):
// each caller takes tokens for the bytes it has just received and waits while the bucket is in
// debt, so all of them together move at most the rate. Thread-safe; the rate may change at any
// time and waiters see a change within kMaxWait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "base/mutex.h"

namespace base {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  // Longest single wait, so that a rate change or a stop is seen soon.
  static constexpr std::chrono::milliseconds kMaxWait{50};

  // bytesPerSecond 0: no limit. The bucket holds at most burst's worth of unused rate, so that an
  // idle moment does not let a later one run above the cap for long.
  explicit TokenBucket(double bytesPerSecond = 0, std::chrono::milliseconds burst = std::chrono::milliseconds(100))
      : rate_(bytesPerSecond), unlockedRate_(bytesPerSecond), burst_(burst) {}

  void setRate(double bytesPerSecond) EXCLUDES(mu_);
  double rate() const EXCLUDES(mu_);

  // Takes bytes and returns once the bucket is out of debt: at once without a limit. False when
  // stop was requested first (the bytes stay taken: they did arrive).
  bool take(std::uint64_t bytes, const std::stop_token& stop = {}) EXCLUDES(mu_);

  // Every byte taken so far, limited or not.
  std::uint64_t taken() const EXCLUDES(mu_);

 private:
  void refill(Clock::time_point now) REQUIRES(mu_);

  mutable Mutex mu_;
  StopCondVar changed_;
  double rate_ GUARDED_BY(mu_);
  // rate_ for the unlimited case, read without the lock: 80 connections take on every piece.
  std::atomic<double> unlockedRate_;
  const std::chrono::milliseconds burst_;
  double balance_ GUARDED_BY(mu_) = 0;  // bytes; negative while in debt
  Clock::time_point last_ GUARDED_BY(mu_) = Clock::now();
  std::atomic<std::uint64_t> taken_{0};
};

}  // namespace base
