// The network-address check's sharing and timing on a manual monotonic clock: one check for concurrent callers,
// the backoff and the bypass gap, a caller that gives up while the check runs on, and a reset during a check.
#include <gtest/gtest.h>

#include <atomic>

#include "ip_block/checker.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::ip_block {
namespace {

using namespace std::chrono_literals;
using models::IpBlockVerdict;

class Checker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(4));
  }
  Checker() {
    checker::testing::reset_state();
    checker::install({[this]() -> asio::awaitable<IpBlockVerdict> {
                        ++calls;
                        co_await clock.sleep_for(std::chrono::seconds(work_seconds.load()));
                        co_return next.load();
                      },
                      &clock});
  }
  ~Checker() override { checker::install({}); }

  rt::TaskHandle<IpBlockVerdict> start(bool bypass = false) {
    return rt::spawn(rt::process_runtime().executor(), checker::check(bypass));
  }
  IpBlockVerdict finish(rt::TaskHandle<IpBlockVerdict>& task) {
    auto got = rt::testing::run_on(rt::process_runtime().executor(), task.join());
    return got ? *got : IpBlockVerdict::Unresolvable;
  }
  // A check that completes at once (no work time).
  IpBlockVerdict quick(bool bypass = false) {
    work_seconds = 0;
    auto task = start(bypass);
    return finish(task);
  }

  rt::ManualClock clock;
  std::atomic<int> calls{0};
  std::atomic<int> work_seconds{1};
  std::atomic<IpBlockVerdict> next{IpBlockVerdict::NotBlocked};
};

TEST_F(Checker, ConcurrentCallersShareOneCheck) {
  auto a = start();
  ASSERT_TRUE(clock.wait_for_timers(2));  // the work and the first caller's wait
  auto b = start(true);
  ASSERT_TRUE(clock.wait_for_timers(3));
  clock.advance(1s);
  EXPECT_EQ(finish(a), IpBlockVerdict::NotBlocked);
  EXPECT_EQ(finish(b), IpBlockVerdict::NotBlocked);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(Checker, BackoffAndBypassGapRunOnTheMonotonicClock) {
  next = IpBlockVerdict::Unknown;
  EXPECT_EQ(quick(), IpBlockVerdict::Unknown);
  clock.advance(59s);
  next = IpBlockVerdict::Blocked;
  EXPECT_EQ(quick(), IpBlockVerdict::Unknown);  // inside the backoff: no request
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(quick(true), IpBlockVerdict::Blocked);  // a bypass 59 s after the last start
  EXPECT_EQ(calls.load(), 2);
  clock.advance(3s);
  EXPECT_EQ(quick(true), IpBlockVerdict::Blocked);  // inside the 5 s gap: the last verdict
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(quick(), IpBlockVerdict::Blocked);  // "blocked" arms no backoff
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(Checker, ACallerThatGivesUpLeavesTheCheckRunning) {
  work_seconds = 12;
  auto first = start();
  ASSERT_TRUE(clock.wait_for_timers(2));
  clock.advance(10s);
  EXPECT_EQ(finish(first), IpBlockVerdict::Unknown);  // the 10 s wait limit
  auto joined = start();
  ASSERT_TRUE(clock.wait_for_timers(2));
  clock.advance(2s);
  EXPECT_EQ(finish(joined), IpBlockVerdict::NotBlocked);
  EXPECT_EQ(calls.load(), 1);

  // A caller dropped while its check runs: the check still finishes and publishes its verdict.
  work_seconds = 1;
  next = IpBlockVerdict::Blocked;
  clock.advance(5s);
  auto dropped = start(true);
  ASSERT_TRUE(rt::testing::eventually([&] { return calls.load() == 2; }));
  ASSERT_TRUE(clock.wait_for_timers(2));
  dropped.abort();
  clock.advance(1s);
  EXPECT_EQ(quick(true), IpBlockVerdict::Blocked);  // inside the gap: the dropped caller's check's verdict
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(Checker, AResetDuringACheckKeepsTheBackoffReleased) {
  next = IpBlockVerdict::Unknown;
  auto running = start();
  ASSERT_TRUE(clock.wait_for_timers(2));
  checker::reset_backoff();
  clock.advance(1s);
  EXPECT_EQ(finish(running), IpBlockVerdict::Unknown);
  next = IpBlockVerdict::NotBlocked;
  EXPECT_EQ(quick(), IpBlockVerdict::NotBlocked);  // a new check, not the backoff's "unknown"
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace brimlet::ip_block
