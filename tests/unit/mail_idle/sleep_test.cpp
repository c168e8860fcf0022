// The interruptible sleep of the IDLE loop on a manual clock: cancellation first, then a reconnect request, then
// the time.
#include <gtest/gtest.h>

#include "mail/idle/loop.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::mail::idle {
namespace {

using namespace std::chrono_literals;

TEST(IdleSleep, EndsOnCancellationRequestOrTime) {
  rt::Runtime runtime{2};
  enum class Poke { none, cancel, request };
  struct Case {
    Poke poke;
    SleepOutcome expected;
  };
  for (const auto& c : {Case{Poke::none, SleepOutcome::Elapsed}, Case{Poke::cancel, SleepOutcome::Cancelled},
                        Case{Poke::request, SleepOutcome::ReconnectRequested}}) {
    rt::ManualClock clock;
    rt::CancellationToken cancel;
    ReconnectSignal signal;
    auto task = rt::spawn(runtime.executor(), cancellable_sleep(300s, cancel, signal, clock));
    ASSERT_TRUE(clock.wait_for_timers(1));
    switch (c.poke) {
      case Poke::none: clock.advance(300s); break;
      case Poke::cancel: cancel.cancel(); break;
      case Poke::request: signal.request(); break;
    }
    auto got = rt::testing::run_on(runtime.executor(), task.join());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
    EXPECT_FALSE(signal.requested.load());  // a request is consumed by the sleep that saw it
  }
}

TEST(IdleSleep, RequestStoredBeforeTheSleepEndsItAtOnce) {
  rt::Runtime runtime{1};
  rt::ManualClock clock;
  rt::CancellationToken cancel;
  ReconnectSignal signal;
  signal.request();
  auto got = rt::testing::run_on(runtime.executor(), cancellable_sleep(30s, cancel, signal, clock));
  EXPECT_EQ(got, SleepOutcome::ReconnectRequested);
}

}  // namespace
}  // namespace brimlet::mail::idle
