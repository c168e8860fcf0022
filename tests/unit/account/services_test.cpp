// The per-account services over a real database, a fake IDLE body and a fake round: a start with the stored
// interval (none at 0, IDLE still), a stop that ends IDLE and the schedule and cancels the account's token, and
// the schedule an onboarding confirmation brings back after a reset stopped it.
#include <gtest/gtest.h>

#include <atomic>

#include "../db/db_test_support.h"
#include "account/services.h"
#include "app/app_state.h"
#include "rt/runtime.h"
#include "sync/background.h"
#include "sync/locks.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::account::services {
namespace {

using rt::testing::eventually;

class Services : public rt::testing::RtTest {
 protected:
  static void SetUpTestSuite() {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  }
  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
  std::shared_ptr<std::atomic<int>> idle_running = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<app::AppState> state;
  rt::ManualClock clock;

  void SetUp() override {
    sync::set_background_executor(ex());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, sync_interval_secs, created_at, "
                     "updated_at) VALUES ('s-5', 'a@x.test', 'A', 'imap', 120, 'c', 'u'), ('s-0', 'b@x.test', 'B', "
                     "'imap', 0, 'c', 'u')");
    state = std::make_shared<app::AppState>(app::AppState{pool, platform::AppHandle::create()});
    state->idle_manager = std::make_shared<mail::idle::IdleManager>(
        [n = idle_running](mail::idle::IdleTaskContext ctx) -> asio::awaitable<mail::idle::IdleExit> {
          ++*n;
          co_await ctx.cancel.cancelled();
          --*n;
          co_return mail::idle::IdleExit::Stopped;
        },
        ex());
    sync::scheduler::Runner runner = [](sync::scheduler::RoundContext) -> asio::awaitable<sync::scheduler::RoundResult> {
      co_return 0;
    };
    state->scheduler = std::make_shared<sync::scheduler::SyncScheduler>(std::nullopt, pool, state->bg_bodies,
                                                                         state->idle_manager, runner, clock, ex());
  }
  void TearDown() override {
    run(state->scheduler->stop_all());
    run(state->idle_manager->stop_all());
    sync::set_background_executor(std::nullopt);
  }
  bool scheduled(const std::string& id) { return run(state->scheduler->has_schedule(id)); }
};

TEST_F(Services, StartStopAndScheduleAfterConfirmation) {
  run(start_account_services(*state, "s-5"));
  run(start_account_services(*state, "s-0"));
  EXPECT_TRUE(scheduled("s-5"));
  EXPECT_FALSE(scheduled("s-0")) << "interval 0: no periodic schedule";
  ASSERT_TRUE(eventually([&] { return *idle_running == 2; })) << "IDLE for both";

  auto token = sync::locks::account_cancel_token("s-5");
  auto stopped = run(stop_account_services(*state, "s-5"));
  EXPECT_TRUE(stopped.has_value());
  EXPECT_FALSE(scheduled("s-5"));
  EXPECT_TRUE(token.is_cancelled());
  ASSERT_TRUE(eventually([&] { return *idle_running == 1; })) << "the account's IDLE task ended";

  // An onboarding confirmation after a reset revives the account and brings its schedule back.
  revive_account_runtime(*state, "s-5");
  run(ensure_schedule(*state, "s-5"));
  EXPECT_TRUE(scheduled("s-5"));
  run(ensure_schedule(*state, "s-0"));
  EXPECT_FALSE(scheduled("s-0")) << "still none at interval 0";
}

}  // namespace
}  // namespace brimlet::account::services
