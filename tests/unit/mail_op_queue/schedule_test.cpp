// Kicks: one background task per account, bursts folded into one more pass, the applied change once per task.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>

#include "mail/op_queue/schedule.h"
#include "platform/app_handle.h"
#include "queue_fixture.h"
#include "rt/runtime.h"
#include "scripted_executor.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::mail::op_queue {
namespace {

class Schedule : public test::QueueTest {
 protected:
  rt::Runtime runtime{1};
  // The drain task changes this state from the runtime's side, so the flag is read under the same
  // mutex.
  bool idle(const std::string& account) {
    auto r = runner(account);
    std::lock_guard lock(r->state_mutex);
    return !r->state.running;
  }
};

TEST_F(Schedule, BurstOfKicksGivesOneMorePassAndOneAppliedEvent) {
  auto app = platform::AppHandle::create();
  std::atomic<int> applied_events{0};
  // Other phases can arrive under the same event name, so only op_queue_applied is counted. The
  // counter is atomic because the handler may run on another thread than the test's.
  app.listen("db:mail_changed", [&](const nlohmann::json& payload) {
    if (payload.value("phase", "") == "op_queue_applied") ++applied_events;
  });
  set_app_handle(app);
  // Matches the UIDVALIDITY of 1 that ScriptedExecutor reports by default. The queued expunge
  // works by UID, so it depends on the two agreeing.
  test::exec(pool, "UPDATE folders SET uid_validity = 1");
  enqueue("acc", NewOp::expunge("inbox", {{3}, {}, {"m1"}}));

  // Ten kicks from one task, before the spawned drain gets to run: one task, two passes.
  auto kicks = [&]() -> asio::awaitable<void> {
    // Nothing in this coroutine awaits, so all ten kicks are made before it gives up its thread.
    for (int i = 0; i < 10; ++i) {
      test::ScriptedExecutor e;
      kick_executor(runtime.executor(), pool, "acc", std::move(e), rt::CancellationToken{});
    }
    co_return;
  };
  rt::testing::run_on(runtime.executor(), kicks());
  ASSERT_TRUE(rt::testing::eventually([&] { return idle("acc"); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_pending_ops"), 0);
  // The event may be delivered after the account has turned idle, so it gets its own wait. The
  // check that follows reads the counter again to catch a second event.
  ASSERT_TRUE(rt::testing::eventually([&] { return applied_events.load() == 1; }));
  EXPECT_EQ(applied_events.load(), 1);
}

TEST_F(Schedule, TransportStopLeavesTheAccountIdleAndCancelledTokenEndsAtOnce) {
  auto kicks = [&]() -> asio::awaitable<void> {
    test::ScriptedExecutor down;
    // This test queues no operation, so the flag sync is the step that meets the failure. The
    // account must turn idle after it just as after a full pass.
    down.flags_error = Outcome::transport("no route");
    kick_executor(runtime.executor(), pool, "acc", std::move(down), rt::CancellationToken{});
    co_return;
  };
  rt::testing::run_on(runtime.executor(), kicks());
  ASSERT_TRUE(rt::testing::eventually([&] { return idle("acc"); }));

  rt::CancellationToken cancelled;
  // Cancelled before the kick, so the task starts with a token that has already fired. It still
  // has to clear the running state, or the account would look busy for good.
  cancelled.cancel();
  auto late = [&]() -> asio::awaitable<void> {
    kick_executor(runtime.executor(), pool, "acc", test::ScriptedExecutor{}, cancelled);
    co_return;
  };
  rt::testing::run_on(runtime.executor(), late());
  ASSERT_TRUE(rt::testing::eventually([&] { return idle("acc"); }));
  EXPECT_TRUE(test::run(wait_drain_idle("acc", std::chrono::milliseconds(100))));
}

TEST_F(Schedule, AccountEntryPointsLookUpTheProvider) {
  // An unknown account is an error returned to the caller, not an empty report.
  auto missing = test::run(drain_account(pool, "nobody", rt::CancellationToken{}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "op_queue: 계정 없음");
  // An IMAP account with nothing queued and nothing dirty drains without a server.
  auto empty = test::run(drain_account(pool, "other", rt::CancellationToken{}));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, DrainReport{});
}

}  // namespace
}  // namespace brimlet::mail::op_queue
