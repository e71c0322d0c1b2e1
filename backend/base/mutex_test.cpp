#include "base/mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// A stop request ends a wait whose condition never comes; a notify with the condition met ends it
// with true, stop or not.
TEST(StopCondVar, StopEndsTheWaitAndTheConditionWinsOverIt) {
  struct {
    Mutex mu;
    StopCondVar cv;
    bool ready GUARDED_BY(mu) = false;
  } s;
  {
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(20ms);
      stop.request_stop();
    });
    MutexLock lock(s.mu);
    EXPECT_FALSE(s.cv.wait(s.mu, stop.get_token(), [&]() REQUIRES(s.mu) { return s.ready; }));
    EXPECT_FALSE(s.cv.wait_for(s.mu, stop.get_token(), 10s, [&]() REQUIRES(s.mu) { return s.ready; }));
  }
  {
    std::jthread setter([&] {
      std::this_thread::sleep_for(20ms);
      MutexLock lock(s.mu);
      s.ready = true;
      s.cv.notify_all();
    });
    MutexLock lock(s.mu);
    std::stop_source never;
    EXPECT_TRUE(s.cv.wait_for(s.mu, never.get_token(), 60s, [&]() REQUIRES(s.mu) { return s.ready; }));
    never.request_stop();
    EXPECT_TRUE(s.cv.wait(s.mu, never.get_token(), [&]() REQUIRES(s.mu) { return s.ready; }));
  }
  MutexLock lock(s.mu);
  std::stop_source quiet;
  EXPECT_FALSE(s.cv.wait_for(s.mu, quiet.get_token(), 10ms, [&]() REQUIRES(s.mu) { return !s.ready; }));
}

// A stop ends the sleep (false), and a sleep that is not stopped lasts its time (true).
TEST(SleepFor, AStopEndsTheSleepAtOnceAndOtherwiseTheTimePasses) {
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleepFor(stop.get_token(), std::chrono::hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(10));
  // Already stopped: no sleep at all.
  EXPECT_FALSE(sleepFor(stop.get_token(), std::chrono::hours(1)));

  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleepFor(std::stop_token{}, 15ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 15ms);
}

}  // namespace
}  // namespace base
