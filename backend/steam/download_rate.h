#pragma once

// The speed a download shows: bytes per second over about the last few seconds, so that one slow
// or fast moment does not make the figure jump.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>

namespace steam {

class RateMeter {
 public:
  explicit RateMeter(std::chrono::milliseconds window = std::chrono::seconds(5)) : window_(window.count()) {}

  // The bytes moved so far at a time (Unix milliseconds); returns the bytes per second between
  // this sample and the newest one at least a window older (the first sample while the download is
  // younger than that). A sample a little older than the newest (two reporters out of order) joins
  // it; a clock that went back further starts the meter over.
  double add(std::int64_t atMs, std::uint64_t bytes) {
    if (!samples_.empty() && atMs < samples_.back().atMs - window_) samples_.clear();
    if (!samples_.empty() && atMs <= samples_.back().atMs) {
      atMs = samples_.back().atMs;
      bytes = std::max(bytes, samples_.back().bytes);
      samples_.back().bytes = bytes;
    } else {
      samples_.push_back({atMs, bytes});
    }
    while (samples_.size() > 1 && samples_[1].atMs <= atMs - window_) samples_.pop_front();
    // Samples come at most once per progress event; this only guards against a clock that crawls.
    while (samples_.size() > kMaxSamples) samples_.pop_front();
    const Sample& base = samples_.front();
    if (atMs <= base.atMs) return 0.0;
    return static_cast<double>(bytes - base.bytes) * 1000.0 / static_cast<double>(atMs - base.atMs);
  }

 private:
  static constexpr std::size_t kMaxSamples = 1024;
  struct Sample {
    std::int64_t atMs;
    std::uint64_t bytes;
  };
  const std::int64_t window_;
  std::deque<Sample> samples_;
};

}  // namespace steam
