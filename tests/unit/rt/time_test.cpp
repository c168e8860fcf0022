// Time on the manual clock: sleeps, with_timeout, the timed lock and intervals are tested at 2 s / 5 s / 10 s
// limits without sleeping; plus rt::select and the priority re-check it documents.
#include <asio/steady_timer.hpp>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/errors.h"
#include "rt/interval.h"
#include "rt/mutex.h"
#include "rt/notify.h"
#include "rt/select.h"
#include "rt/semaphore.h"
#include "rt/task.h"
#include "rt/timeout.h"
#include "rt_test_util.h"

namespace brimlet::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Runs small coroutines against a ManualClock that moves only when a test calls advance, so limits
// of several seconds are checked without waiting for them. The usual order is to spawn, wait until
// the task has parked (a timer count or a waiter count), advance or notify, and then join.
// Advancing earlier would move the clock before the deadline was fixed. The coroutines borrow the
// clock and the primitives by reference from the test's stack, so a spawned task is joined before
// these leave scope. Many tests end by checking that no timer or waiter is left, which shows that
// the losing side of a race was cancelled.
class TimeTest : public testing::RtTest {};

asio::awaitable<Clock::time_point> sleep_and_report(Clock& clock, Clock::duration d) {
  co_await clock.sleep_for(d);
  co_return clock.now();
}

TEST_F(TimeTest, ManualSleepEndsWhenTimeIsAdvanced) {
  ManualClock clock;
  const auto start = clock.now();
  auto sleeper = spawn(ex(), sleep_and_report(clock, 5s));
  // The sleep counts from the moment it starts. If the clock moved first, the later 1 ms step
  // would not reach the deadline and join would hang.
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(4999ms);
  EXPECT_FALSE(sleeper.finished());
  clock.advance(1ms);
  auto woke_at = join(sleeper).value();
  // The sleeper reads the clock after it wakes, and nothing moves it past 4999 ms + 1 ms, so the
  // difference is exactly 5 s.
  EXPECT_EQ(woke_at - start, 5s);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST_F(TimeTest, ASleepIsCancelledWithItsTask) {
  ManualClock clock;
  auto sleeper = spawn(ex(), sleep_and_report(clock, 10s));
  ASSERT_TRUE(clock.wait_for_timers(1));
  // The clock is never advanced here, so cancellation is the only thing that can end the sleep.
  sleeper.abort();
  auto result = join(sleeper);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(clock.pending_timers(), 0u);  // the timer went with the sleep
}

TEST_F(TimeTest, SystemClockSleepIsReal) {
  auto start = std::chrono::steady_clock::now();
  run(system_clock().sleep_for(20ms));
  // Only a lower bound is checked, because a loaded machine may wake the task much later.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

asio::awaitable<Timed<void>> notified_within(Notify& notify, Clock::duration limit, Clock& clock) {
  co_return co_await with_timeout(notify.notified(), limit, clock);
}

TEST_F(TimeTest, WithTimeoutTimesOutOnTheManualClock) {
  ManualClock clock;
  Notify notify;
  auto t = spawn(ex(), notified_within(notify, 5s, clock));
  ASSERT_TRUE(clock.wait_for_timers(1));
  // Reaching the limit exactly is enough to time out; the clock need not pass it.
  clock.advance(5s);
  auto result = join(t).value();
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(notify.waiters(), 0u);  // the losing wait was cancelled and left the queue
}

TEST_F(TimeTest, WithTimeoutReturnsTheValueInTime) {
  ManualClock clock;
  Notify notify;
  auto t = spawn(ex(), notified_within(notify, 5s, clock));
  // Both waits are needed: the notification must meet a queued waiter and the limit's timer must
  // be armed. Only then does the later count of 0 show that the timer was withdrawn.
  ASSERT_TRUE(eventually([&] { return notify.waiters() == 1; }));
  ASSERT_TRUE(clock.wait_for_timers(1));
  notify.notify_one();
  auto result = join(t).value();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_FALSE(notify.try_notified());  // consumed by the winner
}

asio::awaitable<int> fails_at_once() {
  throw std::runtime_error("failed before the limit");
  // Never reached, but the co_return makes this function a coroutine. Without it the throw would
  // happen in the call itself, before with_timeout had anything to await.
  co_return 0;
}

asio::awaitable<void> timeout_of_failure(Clock& clock) {
  auto r = co_await with_timeout(fails_at_once(), 10s, clock);
  (void)r;
}

TEST_F(TimeTest, WithTimeoutPassesAnEarlyErrorOnAtOnce) {
  ManualClock clock;  // never advanced: waiting for the limit would hang
  EXPECT_THROW(run(timeout_of_failure(clock)), std::runtime_error);
}

asio::awaitable<int> value_after(Clock& clock, Clock::duration d, int v) {
  co_await clock.sleep_for(d);
  co_return v;
}

asio::awaitable<Timed<int>> int_within(Clock& clock, Clock::duration work, Clock::duration limit) {
  co_return co_await with_timeout(value_after(clock, work, 8), limit, clock);
}

TEST_F(TimeTest, WithTimeoutOnValues) {
  ManualClock clock;
  auto quick = spawn(ex(), int_within(clock, 1s, 2s));
  auto slow = spawn(ex(), int_within(clock, 3s, 2s));
  // Each task arms two timers, one for its work and one for its limit, so four in all. Waiting for
  // all of them makes the deadlines 1 s and 2 s for quick, 3 s and 2 s for slow, counted from the
  // same start.
  ASSERT_TRUE(clock.wait_for_timers(4));
  // For quick this single step makes both the work (1 s) and the limit (2 s) due, and the value
  // must still win. For slow only the limit is due.
  clock.advance(2s);
  auto q = join(quick).value();
  auto s = join(slow).value();
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q, 8);
  EXPECT_FALSE(s.has_value());
  EXPECT_EQ(clock.pending_timers(), 0u);
}

asio::awaitable<bool> lock_within(Mutex& mutex, Clock& clock) {
  auto guard = co_await mutex.lock_for(2s, clock);
  // The answer is read before the guard is destroyed. A lock that was won is therefore released
  // when the coroutine ends, and callers see only whether it was obtained.
  co_return guard.owns_lock();
}

TEST_F(TimeTest, TimedLockReturnsFalseAfterTheLimit) {
  ManualClock clock;
  Mutex mutex;
  auto held = mutex.try_lock();
  auto t = spawn(ex(), lock_within(mutex, clock));
  ASSERT_TRUE(clock.wait_for_timers(1));
  // The waiter has to be in the mutex's queue before the limit passes; otherwise the count of 0
  // below would not show that giving up removed it.
  ASSERT_TRUE(eventually([&] { return mutex.waiters() == 1; }));
  clock.advance(2s);
  EXPECT_FALSE(join(t).value());
  EXPECT_EQ(mutex.waiters(), 0u);
  held.unlock();
  EXPECT_FALSE(mutex.is_locked());  // nobody was handed the lock after giving up
}

TEST_F(TimeTest, TimedLockSucceedsBeforeTheLimit) {
  ManualClock clock;
  Mutex mutex;
  auto held = mutex.try_lock();
  auto t = spawn(ex(), lock_within(mutex, clock));
  ASSERT_TRUE(clock.wait_for_timers(1));
  // Half of the 2 s limit has gone when the holder lets go, so the unlock and not the timer ends
  // the wait.
  clock.advance(1s);
  held.unlock();
  EXPECT_TRUE(join(t).value());
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(TimeTest, TimedLockWaiterCancelled) {
  ManualClock clock;
  Mutex mutex;
  auto held = mutex.try_lock();
  auto t = spawn(ex(), lock_within(mutex, clock));
  ASSERT_TRUE(clock.wait_for_timers(1));
  // An abort surfaces as a cancelled error from join, unlike an expired limit, which is an
  // ordinary false.
  t.abort();
  EXPECT_TRUE(join(t).error().is_cancelled());
  EXPECT_EQ(clock.pending_timers(), 0u);
  EXPECT_EQ(mutex.waiters(), 0u);
}

asio::awaitable<std::vector<Clock::duration>> ticks(Interval& interval, Clock::time_point origin, int n) {
  std::vector<Clock::duration> seen;
  for (int i = 0; i < n; ++i) seen.push_back(co_await interval.tick() - origin);
  co_return seen;
}

TEST_F(TimeTest, IntervalTicksOnSchedule) {
  ManualClock clock;
  const auto origin = clock.now();
  Interval interval(10s, clock);
  auto t = spawn(ex(), ticks(interval, origin, 3));
  ASSERT_TRUE(clock.wait_for_timers(1));  // the first tick was immediate; the second waits
  clock.advance(10s);
  // The task must have parked for its third tick before the clock moves again, so that each tick
  // is taken at its own moment and not in one jump to 20 s.
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(10s);
  EXPECT_EQ(join(t).value(), (std::vector<Clock::duration>{0s, 10s, 20s}));
}

TEST_F(TimeTest, IntervalMissedTickPolicies) {
  ManualClock clock;
  const auto origin = clock.now();
  Interval burst(2s, clock, MissedTick::burst);
  Interval delay(2s, clock, MissedTick::delay);
  Interval skip(2s, clock, MissedTick::skip);
  // All three take the tick at 0 s, which leaves each with its next deadline at 2 s. What differs
  // afterwards comes from the policy alone.
  for (auto* i : {&burst, &delay, &skip}) EXPECT_TRUE(i->try_tick());  // the immediate first tick
  clock.advance(5s);                                                   // 2 s and 4 s were missed
  // burst: catches up back to back, then keeps the original grid
  EXPECT_TRUE(burst.try_tick());
  EXPECT_TRUE(burst.try_tick());
  EXPECT_FALSE(burst.try_tick());
  // The two calls took the ticks of 2 s and 4 s; the grid's next point is 6 s, still ahead of the
  // clock at 5 s.
  EXPECT_EQ(burst.next_deadline() - origin, 6s);
  // delay: one late tick, the next one a period after it
  EXPECT_TRUE(delay.try_tick());
  EXPECT_FALSE(delay.try_tick());
  // The late tick was taken at 5 s, and one period of 2 s after that is 7 s, so the grid has
  // shifted.
  EXPECT_EQ(delay.next_deadline() - origin, 7s);
  // skip: one late tick, the next one on the original grid
  EXPECT_TRUE(skip.try_tick());
  EXPECT_FALSE(skip.try_tick());
  // One tick stands for both missed ones, and the first multiple of 2 s after 5 s is 6 s.
  EXPECT_EQ(skip.next_deadline() - origin, 6s);
}

asio::awaitable<void> tick_and_record(Interval& interval, std::atomic<int>& done) {
  co_await interval.tick();
  ++done;
}

TEST_F(TimeTest, ACancelledTickIsNotConsumed) {
  ManualClock clock;
  // The start is given explicitly, 10 s ahead, so that the first tick is not immediate and the
  // task really parks.
  Interval interval(clock.now() + 10s, 10s, clock);
  std::atomic<int> done{0};
  auto t = spawn(ex(), tick_and_record(interval, done));
  ASSERT_TRUE(clock.wait_for_timers(1));
  t.abort();
  EXPECT_TRUE(join(t).error().is_cancelled());
  clock.advance(10s);
  EXPECT_TRUE(interval.try_tick());  // still due
  EXPECT_EQ(done.load(), 0);
}

// The loop that rt/select.h documents: stop over wake over tick.
asio::awaitable<void> prioritised_loop(CancellationToken stop, Notify& wake, Interval& ticks,
                                       std::vector<char>& log) {
  for (;;) {
    auto woke = co_await select(stop.cancelled(), wake.notified(), ticks.tick());
    // The short circuit matters: when the wake won the select it is already consumed, and a
    // further try_notified could swallow a second one. When it lost, the try picks up a wake that
    // became ready in the same round.
    const bool wake_due = woke[1] || wake.try_notified();
    const bool tick_due = woke[2] || ticks.try_tick();
    // Stop is checked after the other two are collected but before anything is logged, so a wake
    // or tick taken in the stopping round is not acted on.
    if (stop.is_cancelled()) {
      log.push_back('s');
      co_return;
    }
    if (wake_due) log.push_back('w');
    if (tick_due) log.push_back('t');
  }
}

TEST_F(TimeTest, SelectLoopTakesAWakeBeforeATickWhenBothAreReady) {
  ManualClock clock;
  CancellationToken stop;
  Notify wake;
  Interval ticks(1s, clock);  // the first tick is due at once
  wake.notify_one();          // and a wake is stored
  std::vector<char> log;
  auto loop = spawn(ex(), prioritised_loop(stop, wake, ticks, log));
  // Parked again: both were taken in the first round, whichever won the race.
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1 && wake.waiters() == 1; }));
  clock.advance(1s);
  // The log size is part of the condition because the timer and waiter counts are the same before
  // and after a round; only the third entry proves that the tick was handled.
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1 && wake.waiters() == 1 && log.size() == 3; }));
  wake.notify_one();
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1 && wake.waiters() == 1 && log.size() == 4; }));
  stop.cancel();
  EXPECT_TRUE(join(loop).has_value());
  // The first round gives w and t, the 1 s step a t, the second notification a w, and the cancel
  // the closing s.
  EXPECT_EQ(log, (std::vector<char>{'w', 't', 't', 'w', 's'}));
  EXPECT_EQ(wake.waiters(), 0u);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

TEST_F(TimeTest, SelectLoopStopsFirstWhenEverythingIsReady) {
  // Three branches are ready at once and any of them may win the select, so the case is repeated;
  // the log must be the same whichever wins.
  for (int round = 0; round < 20; ++round) {
    ManualClock clock;
    CancellationToken stop;
    Notify wake;
    Interval ticks(1s, clock);
    wake.notify_one();
    stop.cancel();
    std::vector<char> log;
    auto loop = spawn(ex(), prioritised_loop(stop, wake, ticks, log));
    EXPECT_TRUE(join(loop).has_value());
    EXPECT_EQ(log, std::vector<char>{'s'});
    EXPECT_EQ(clock.pending_timers(), 0u);
  }
}

asio::awaitable<void> select_two(Notify& a, Notify& b, bool& a_seen, bool& b_seen) {
  auto woke = co_await select(a.notified(), b.notified());
  a_seen = woke[0] || a.try_notified();
  b_seen = woke[1] || b.try_notified();
}

TEST_F(TimeTest, SelectLosesNoWakeUpWhenBothAreReady) {
  // New Notify objects each round keep a stored notification from carrying over and hiding a lost
  // one.
  for (int round = 0; round < 200; ++round) {
    Notify a, b;
    a.notify_one();
    b.notify_one();
    bool a_seen = false, b_seen = false;
    run(select_two(a, b, a_seen, b_seen));
    ASSERT_TRUE(a_seen) << round;
    ASSERT_TRUE(b_seen) << round;
  }
}

asio::awaitable<void> select_fails(Clock& clock) {
  // The failing branch finishes first, so the 5 s sleep is the loser; its timer must be gone once
  // the error has come through.
  co_await select(clock.sleep_for(5s), fails_at_once());
}

TEST_F(TimeTest, SelectRethrowsTheWinnersError) {
  ManualClock clock;
  EXPECT_THROW(run(select_fails(clock)), std::runtime_error);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

asio::awaitable<bool> permit_within(Semaphore& sem, Clock& clock) {
  auto permit = co_await with_timeout(sem.acquire(), 2s, clock);
  // Only the bool leaves the coroutine. A permit that arrived in time is destroyed with the frame,
  // and the test relies on that handing it back.
  co_return permit.has_value();
}

TEST_F(TimeTest, ATimedOutAcquireLeavesNoPermitBehind) {
  ManualClock clock;
  // With no permits to start with, the acquire has to queue and can be granted only by the release
  // below.
  Semaphore sem(0);
  auto t = spawn(ex(), permit_within(sem, clock));
  ASSERT_TRUE(clock.wait_for_timers(1));
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 1; }));
  clock.advance(2s);
  sem.release(1);  // possibly racing with the cancellation of the losing acquire
  (void)join(t).value();  // in time or not: no permit may stay taken
  EXPECT_TRUE(eventually([&] { return sem.available() == 1; }));  // either way, the permit is back
}

}  // namespace
}  // namespace brimlet::rt
