#pragma once

// Limits for the waits tests cannot avoid. A wait that ends as soon as its condition holds costs
// nothing on a fast machine, so limits are generous; they grow again under sanitizers, which slow
// code down several times, and by KV_TEST_TIME_SCALE (a factor) on a machine known to be slow.

#include <chrono>
#include <cstdlib>
#include <thread>

namespace kvtest {

inline double timeScale() {
  static const double scale = [] {
    double s = 1;
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    s = 5;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
    s = 5;
#endif
#endif
    if (const char* env = std::getenv("KV_TEST_TIME_SCALE")) {
      double factor = std::strtod(env, nullptr);
      if (factor > 0) s *= factor;
    }
    return s;
  }();
  return scale;
}

// `limit`, scaled for this build and machine.
template <class Rep, class Period>
std::chrono::milliseconds patient(std::chrono::duration<Rep, Period> limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(ms) * timeScale()));
}

// Polls pred until it holds or limit has passed; its last answer.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = patient(std::chrono::seconds(30))) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace kvtest
