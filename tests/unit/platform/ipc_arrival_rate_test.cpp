// How fast a frame arrives, on a clock the test moves: a writer of a byte every 10 ms is stalled whatever the window
// holds, a client that writes at speed is not, and one that stopped is stalled once the window has passed it.
#include <gtest/gtest.h>

#include "platform/ipc_arrival_rate.h"

namespace brimlet::platform::ipc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ArrivalRate, ATrickleIsStalledAReadAtSpeedIsNotAndAStopStallsOnceTheWindowHasPassed) {
  const Clock::time_point start = Clock::time_point{} + 1h;
  ArrivalRate trickle;
  for (int i = 0; i < 300; ++i) {
    const auto at = start + i * 10ms;
    trickle.record(1, at);
    ASSERT_TRUE(trickle.stalled(at)) << i;
  }
  ArrivalRate fast;
  fast.record(64 * 1024, start);
  EXPECT_FALSE(fast.stalled(start));
  EXPECT_EQ(fast.recent(start + 249ms), 64u * 1024);
  fast.record(64 * 1024, start + 260ms);  // the next bucket: the first still counts
  EXPECT_EQ(fast.recent(start + 300ms), 128u * 1024);
  EXPECT_EQ(fast.recent(start + 600ms), 64u * 1024);  // only the second bucket is still within the window
  EXPECT_TRUE(fast.stalled(start + 760ms));
  fast.record(100, start + 2s);  // after a silence nothing earlier counts
  EXPECT_EQ(fast.recent(start + 2s), 100u);
  EXPECT_TRUE(ArrivalRate{}.stalled(start));  // nothing read yet
}

}  // namespace
}  // namespace brimlet::platform::ipc
