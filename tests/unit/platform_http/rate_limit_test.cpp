// The shared limiter on a manual clock: the bucket's refill and waits, and the eight permits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "platform/http/rate_limit.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::platform::http {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;
using rt::testing::run_on;

// Checks TokenBucket by passing it explicit times, then RateLimit with coroutines on a runtime and
// a manual clock. A take returns nothing when it got a token and otherwise the time to wait. An
// acquire needs both a token and one of eight permits, so each RateLimit test leaves plenty of one
// to show the other at work.
TEST(TokenBucket, WaitsForTheMissingFractionAndRefillsToCapacity) {
  rt::ManualClock clock;
  const auto t0 = clock.now();
  // Half a token is missing and 20 come in per second: 0.5 / 20 s is 25 ms.
  TokenBucket half{t0, 0.5, 20.0, 40};
  EXPECT_EQ(half.take(t0), std::chrono::duration_cast<rt::Clock::duration>(25ms));
  TokenBucket empty{t0, 0.0, 20.0, 40};
  EXPECT_EQ(empty.take(t0), std::chrono::duration_cast<rt::Clock::duration>(50ms));
  EXPECT_FALSE(empty.take(t0 + 50ms));  // exactly one token came in
  EXPECT_NEAR(empty.tokens, 0.0, 1e-9);

  TokenBucket quiet{t0, 0.0, 20.0, 40};
  // Three seconds would bring 60 tokens.
  EXPECT_FALSE(quiet.take(t0 + 3s));
  EXPECT_NEAR(quiet.tokens, 39.0, 1e-9);  // capped at 40 before the take

  TokenBucket backwards{t0, 0.25, 20.0, 40};
  EXPECT_TRUE(backwards.take(t0 - 1s));  // an earlier reading adds nothing and does not fail
  EXPECT_NEAR(backwards.tokens, 0.25, 1e-9);
}

TEST(RateLimit, FortyStartAtOnceThenTheNextSleepsOnTheClock) {
  rt::Runtime runtime{2};
  rt::ManualClock clock;
  RateLimit limit(clock, 8, 40.0, 20.0, 40);
  auto forty = [&]() -> asio::awaitable<int> {
    int got = 0;
    for (int i = 0; i < 40; ++i) {
      // The permit is given back at the end of each pass, so the eight permits never hold this
      // loop up.
      auto permit = co_await limit.acquire();
      ++got;
    }
    co_return got;
  };
  EXPECT_EQ(run_on(runtime.executor(), forty()), 40);
  EXPECT_EQ(clock.pending_timers(), 0u);

  auto one = [&]() -> asio::awaitable<void> { auto permit = co_await limit.acquire(); };
  auto next = rt::spawn(runtime.executor(), one());
  // The clock may move only once the sleep is registered; a timer set after the advance would
  // count from the later time.
  ASSERT_TRUE(clock.wait_for_timers(1));
  EXPECT_FALSE(next.finished());
  clock.advance(49ms);
  EXPECT_FALSE(next.finished());
  clock.advance(1ms);
  EXPECT_TRUE(run_on(runtime.executor(), next.join()).has_value());
  EXPECT_EQ(limit.available_permits(), 8u);
}

TEST(RateLimit, NinthCallerWaitsForAPermitEvenWithTokensLeft) {
  rt::Runtime runtime{2};
  rt::ManualClock clock;
  RateLimit limit(clock, 8, 40.0, 20.0, 40);
  std::vector<RateLimitPermit> held;
  for (int i = 0; i < 8; ++i) held.push_back(run_on(runtime.executor(), limit.acquire()));
  std::atomic<bool> ninth{false};
  auto nine = [&]() -> asio::awaitable<void> {
    auto permit = co_await limit.acquire();
    ninth = true;
  };
  auto waiting = rt::spawn(runtime.executor(), nine());
  // Real time, because the manual clock stands still: 32 tokens are left, so only the permit can
  // be missing.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ninth.load());
  held.pop_back();
  EXPECT_TRUE(eventually([&] { return ninth.load(); }));
  // The coroutine refers to locals of this test, so it has to end before they do.
  run_on(runtime.executor(), waiting.join());
}

}  // namespace
}  // namespace brimlet::platform::http
