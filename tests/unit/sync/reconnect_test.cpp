// The network-return fan-out over a real database and a real scheduler with a fake round: the report's counts and
// text, a main account without a schedule getting its settings swept and its queue kicked, Gmail accounts left
// without IDLE, and an empty account list; ten network-return signals in a burst give one fan-out at once and one
// when the 15 s window ends, each with its report.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "sync_fixture.h"
#include "rt/runtime.h"
#include "network/reconnect_hub.h"
#include "sync/neighbours.h"
#include "sync/reconnect.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::sync::reconnect {
namespace {

TEST(ReconnectReport, Text) {
  // Filled by position, in the order in which the text prints the values.
  ReconnectReport r{3, 1, 1, 1, 0, 1, 2, true};
  EXPECT_EQ(r.text(),
            "accounts=3 triggered=1 rerun_queued=1 push_only=1 idle(reconnected=0 restarted=1 skipped=2) "
            "settings_swept=true");
  EXPECT_EQ(ReconnectReport{}.text(),
            "accounts=0 triggered=0 rerun_queued=0 push_only=0 idle(reconnected=0 restarted=0 skipped=0) "
            "settings_swept=false");
}

class FanOut : public testing::SyncDbTest {
 protected:
  // Copied while the fixture is built, before SetUp changes the table, so it still holds the hooks
  // that were there before.
  neighbours::Neighbours saved = neighbours::get();
  std::atomic<int> kicks{0};
  std::atomic<int> sweeps{0};
  std::atomic<int> idle_starts{0};
  std::shared_ptr<mail::idle::IdleManager> idle = std::make_shared<mail::idle::IdleManager>();
  std::shared_ptr<scheduler::SyncScheduler> sched;

  void SetUp() override {
    auto& n = neighbours::get();
    n.op_queue_kick = [this](db::pool::PoolHandle, neighbours::OptApp, std::string) -> neighbours::Outcome<void> {
      ++kicks;
      co_return std::expected<void, std::string>{};
    };
    n.settings_sweep_for_main = [this](db::pool::PoolHandle, std::string context) -> asio::awaitable<bool> {
      // The context tells who asked for the sweep; one asked for under another name would not be
      // counted.
      if (context == "reconnect") ++sweeps;
      co_return true;
    };
    // A round that ends at once, so a triggered account does no mail work.
    scheduler::Runner runner = [](scheduler::RoundContext) -> asio::awaitable<scheduler::RoundResult> { co_return 0; };
    sched = std::make_shared<scheduler::SyncScheduler>(std::nullopt, pool, nullptr, nullptr, runner,
                                                       rt::system_clock(), ex());
  }
  void TearDown() override {
    // The scheduler stops before the hooks are put back, because they capture this fixture.
    run(sched->stop_all());
    neighbours::get() = saved;
  }
  // Each call shares the same scheduler and IDLE manager. The start callback only counts and
  // leaves no record in the manager, so a repeated fan-out finds the account without IDLE again
  // and restarts it again.
  FanOutContext context() {
    return {pool, std::nullopt, sched, idle, [this](std::string) -> asio::awaitable<bool> {
              ++idle_starts;
              co_return true;
            }};
  }
};

TEST_F(FanOut, CountsEachAccountOnce) {
  auto empty = run(fan_out(context()));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ReconnectReport{});

  // Three accounts for three paths: main is IMAP without a schedule, sched gets one below, and g
  // is Gmail without one. That gives 1 triggered + 2 push_only = 3, and for IDLE 2 restarted + 1
  // skipped = 3.
  test::exec(pool,
             "INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES "
             "('main', 'm@x.test', 'M', 'imap', 1, '2026-01-01', 'u'), ('sched', 's@x.test', 'S', 'imap', 0, "
             "'2026-01-02', 'u'), ('g', 'g@gmail.test', 'G', 'gmail', 0, '2026-01-03', 'u')");
  run(sched->start_account("sched", 300));
  auto report = run(fan_out(context()));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->accounts, 3u);
  EXPECT_EQ(report->triggered, 1u);
  EXPECT_EQ(report->push_only, 2u);
  EXPECT_EQ(report->idle_restarted, 2u) << "both IMAP accounts without an IDLE record";
  EXPECT_EQ(report->idle_skipped, 1u) << "the Gmail account";
  EXPECT_TRUE(report->settings_swept) << "the main account has no schedule";
  // Matches the two push_only accounts; the triggered one gets no separate kick.
  EXPECT_EQ(kicks, 2);
  EXPECT_EQ(sweeps, 1);
  EXPECT_EQ(idle_starts, 2);
}

// Until settings synchronisation is installed nothing sweeps: the report says so rather than claiming the sweep.
TEST_F(FanOut, ASweepThatDidNotRunIsNotReported) {
  // Undoes SetUp's replacement for this hook alone; the other counting hooks stay.
  neighbours::get().settings_sweep_for_main = saved.settings_sweep_for_main;
  test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES "
                   "('main', 'm@x.test', 'M', 'imap', 1, '2026-01-01', 'u')");
  auto report = run(fan_out(context()));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->push_only, 1u) << "the main account has no schedule: its sweep was due";
  EXPECT_FALSE(report->settings_swept);
  EXPECT_EQ(report->text(),
            "accounts=1 triggered=0 rerun_queued=0 push_only=1 idle(reconnected=0 restarted=1 skipped=0) "
            "settings_swept=false");
}

TEST_F(FanOut, TenSignalsGiveOneFanOutNowAndOneWhenTheWindowEnds) {
  using namespace std::chrono_literals;
  test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                   "('w', 'w@x.test', 'W', 'imap', '2026-01-01', 'u')");
  run(sched->start_account("w", 300));
  // Drives the window only; the scheduler keeps the system clock.
  rt::ManualClock window_clock;
  auto hub = std::make_shared<network::ReconnectHub>();
  std::mutex mutex;
  std::vector<std::string> reports;
  network::FanOutOperation operation = [&]() -> asio::awaitable<void> {
    auto report = co_await fan_out(context());
    std::lock_guard lock(mutex);
    reports.push_back(report ? report->text() : "none");
  };
  const auto count = [&] {
    std::lock_guard lock(mutex);
    return reports.size();
  };
  auto loop = rt::spawn(ex(), network::run_with_window(hub, network::kCoalesceWindow, operation, window_clock));
  // The first signal finds no window open, so its fan-out runs without any advance of the clock.
  hub->signal();
  ASSERT_TRUE(rt::testing::eventually([&] { return count() == 1; }));
  for (int i = 0; i < 9; ++i) hub->signal();
  // The window's timer must be registered before the clock moves, or the 15 s would count from a
  // later moment.
  ASSERT_TRUE(window_clock.wait_for_timers(1));
  window_clock.advance(14999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count(), 1u) << "the burst waits for the end of the window";
  // 14999 ms + 1 ms completes the 15 s window and releases the one pending follow-up.
  window_clock.advance(1ms);
  ASSERT_TRUE(rt::testing::eventually([&] { return count() == 2; }));
  // The follow-up opens a window of its own. Advancing 60 s carries the clock past its end with no
  // signal waiting, so no third report may appear.
  ASSERT_TRUE(window_clock.wait_for_timers(1));
  window_clock.advance(60s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count(), 2u) << "nine signals collapsed into one follow-up";
  // The operation refers to locals of this test, so the loop is aborted and joined before they go
  // out of scope.
  loop.abort();
  (void)join(loop);
  // The account has a schedule, hence triggered=1 and push_only=0, and no account is the main one,
  // hence no sweep. Both fan-outs must give this same line.
  const std::string line =
      "accounts=1 triggered=1 rerun_queued=0 push_only=0 idle(reconnected=0 restarted=1 skipped=0) "
      "settings_swept=false";
  std::lock_guard lock(mutex);
  EXPECT_EQ(reports, (std::vector<std::string>{line, line}));
}

}  // namespace
}  // namespace brimlet::sync::reconnect
