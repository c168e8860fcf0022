// The pull admission on an injectable clock and the push task's two flags.
#include <gtest/gtest.h>

#include "rt/clock.h"
#include "settings/pull_gate.h"

namespace brimlet::settings::orchestrator {
namespace {

using namespace std::chrono_literals;

TEST(PullThrottle, OneAtATimeAndOneSecondAfterASuccess) {
  rt::ManualClock clock;
  PullThrottleGate gate(clock);
  ASSERT_TRUE(gate.try_begin());
  EXPECT_FALSE(gate.try_begin());  // in flight
  gate.finish(true);
  clock.advance(500ms);
  EXPECT_FALSE(gate.try_begin());
  clock.advance(499ms);
  EXPECT_FALSE(gate.try_begin());
  clock.advance(1ms);
  ASSERT_TRUE(gate.try_begin());  // exactly the cool-down
  gate.finish(false);
  EXPECT_TRUE(gate.try_begin());  // a failure leaves no cool-down
  gate.finish(true);
  clock.advance(1500ms);
  EXPECT_TRUE(gate.try_begin());
}

TEST(PushFlagsStates, ManyRequestsDuringAPassCostOneMorePass) {
  PushFlags flags;
  ASSERT_TRUE(push_task_arrives(flags));
  EXPECT_TRUE(flags.in_flight);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(push_task_arrives(flags));
  EXPECT_TRUE(flags.pending_recheck);
  EXPECT_TRUE(push_pass_ends(flags));  // one more pass
  EXPECT_TRUE(flags.in_flight);
  EXPECT_FALSE(flags.pending_recheck);
  EXPECT_FALSE(push_pass_ends(flags));  // idle
  EXPECT_FALSE(flags.in_flight);
  EXPECT_TRUE(push_task_arrives(flags));
}

}  // namespace
}  // namespace brimlet::settings::orchestrator
