#include "base/token_bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "testing/support/patience.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Several takers together stay under the one rate: the cap is the bucket's, not each taker's.
TEST(TokenBucketTest, TakersTogetherMoveAtMostTheRate) {
  constexpr double kRate = 4e6;
  constexpr std::uint64_t kPiece = 16 * 1024;
  constexpr int kThreads = 8;
  constexpr int kPieces = 32;  // 8 x 32 x 16 KiB = 4 MiB: about a second at the rate
  TokenBucket bucket(kRate);
  const auto started = Clock::now();
  {
    std::vector<std::jthread> takers;
    for (int t = 0; t < kThreads; ++t) {
      takers.emplace_back([&] {
        for (int i = 0; i < kPieces; ++i) ASSERT_TRUE(bucket.take(kPiece));
      });
    }
  }
  const double total = static_cast<double>(kThreads * kPieces * kPiece);
  // The burst allowance is the only thing that may run ahead of the rate.
  const double least = (total - kRate * 0.1) / kRate;
  EXPECT_GE(secondsSince(started), least * 0.95);
  EXPECT_EQ(bucket.taken(), kThreads * kPieces * kPiece);
}

// A change of rate reaches a taker that already waits, and a stop ends its wait.
TEST(TokenBucketTest, AWaitingTakerSeesARateChangeAndAStop) {
  struct Case {
    const char* name;
    double newRate;  // the rate set while the taker waits; negative: a stop instead
    bool taken;
  };
  for (const Case c : {Case{"limit lifted", 0, true}, Case{"limit raised", 1e9, true}, Case{"stopped", -1, false}}) {
    SCOPED_TRACE(c.name);
    TokenBucket bucket(1000);  // a 10 MB take would wait almost three hours
    std::stop_source stop;
    ASSERT_TRUE(bucket.take(100));  // the burst allowance is gone
    auto taking = std::async(std::launch::async, [&] { return bucket.take(10'000'000, stop.get_token()); });
    EXPECT_EQ(taking.wait_for(200ms), std::future_status::timeout) << "the limit did not hold";
    const auto changed = Clock::now();
    if (c.newRate < 0) {
      stop.request_stop();
    } else {
      bucket.setRate(c.newRate);
    }
    ASSERT_EQ(taking.wait_for(kvtest::patient(1s)), std::future_status::ready);
    EXPECT_EQ(taking.get(), c.taken);
    RecordProperty(std::string("reacted_ms_") + (c.newRate < 0 ? "stop" : "rate"),
                   static_cast<int>(secondsSince(changed) * 1000));
  }
}

// Without a limit nothing waits, whatever is taken.
TEST(TokenBucketTest, NoLimitNeverWaits) {
  TokenBucket bucket;
  const auto started = Clock::now();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(bucket.take(1ull << 30));
  EXPECT_LT(secondsSince(started), std::chrono::duration<double>(kvtest::patient(1s)).count());
}

}  // namespace
}  // namespace base
