// Body priority: background work yields while foreground fetches of its account run, wakes when the last one
// ends, and gives up after 120 s on the injected clock; a stopped account wins over the wake and the deadline.
#include <gtest/gtest.h>

#include "rt/clock.h"
#include "rt/task.h"
#include "sync/backfill_registry.h"
#include "sync/body_priority.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::sync::body_priority {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;

class BodyPriority : public rt::testing::RtTest {
 protected:
  rt::ManualClock clock;

  rt::TaskHandle<std::expected<void, SyncError>> waiter(const std::string& id,
                                                         std::optional<rt::CancellationToken> token = {}) {
    return rt::spawn(ex(), wait_for_background(id, "test", std::move(token), clock));
  }
  void parked(const std::string& id) {
    ASSERT_TRUE(eventually([&] { return account_demand(id)->wake.waiters() > 0; }));
    ASSERT_TRUE(clock.wait_for_timers(1));
  }
};

TEST_F(BodyPriority, NoForegroundFetchReturnsAtOnce) {
  auto r = run(wait_for_background("bp-free", "test", std::nullopt, clock));
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(clock.pending_timers(), 0u) << "no wait was armed";
}

TEST_F(BodyPriority, WaitsUntilEveryGuardIsDropped) {
  auto first = foreground("bp-two");
  auto second = foreground("bp-two");
  auto other = foreground("bp-two-other");  // another account's fetch does not hold this one back
  auto task = waiter("bp-two");
  parked("bp-two");
  first.release();
  clock.advance(300ms);
  EXPECT_FALSE(task.finished()) << "one guard still held";
  second = ForegroundGuard();
  auto joined = join(task);
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(joined->has_value());
  EXPECT_EQ(account_demand("bp-two")->pending_now(), 0u);
  EXPECT_EQ(account_demand("bp-two-other")->pending_now(), 1u);
}

TEST_F(BodyPriority, GivesUpAfter120SecondsEvenAcrossAWakeUp) {
  auto guard = foreground("bp-timeout");
  auto task = waiter("bp-timeout");
  parked("bp-timeout");
  clock.advance(119s);
  EXPECT_FALSE(task.finished());
  // The count drops to 0 and rises again before the waiter looks: it keeps the same deadline.
  {
    auto demand = account_demand("bp-timeout");
    std::lock_guard lock(demand->mutex);
    demand->pending = 0;
    demand->wake.notify_all();
    demand->pending = 1;
  }
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(1s);
  auto joined = join(task);
  ASSERT_TRUE(joined.has_value());
  ASSERT_FALSE(joined->has_value());
  EXPECT_EQ(joined->error().text(), "sync.cancelled: body priority wait timeout");
  guard.release();
  EXPECT_EQ(account_demand("bp-timeout")->pending_now(), 0u);
}

TEST_F(BodyPriority, CancelledTokenWinsOverWakeAndDeadline) {
  auto guard = foreground("bp-cancel");
  rt::CancellationToken token;
  auto task = waiter("bp-cancel", token);
  parked("bp-cancel");
  token.cancel();
  auto joined = join(task);
  ASSERT_TRUE(joined.has_value());
  ASSERT_FALSE(joined->has_value());
  EXPECT_EQ(joined->error().text(), "sync.cancelled: account stopped");

  rt::CancellationToken already;
  already.cancel();
  guard.release();  // nothing pending, but the stopped account still wins
  auto r = run(wait_for_background("bp-cancel", "test", already, clock));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SyncError::Kind::Cancelled);
}

TEST(BackfillRegistry, CurrentWorkAndPriorityIdleMark) {
  using namespace metadata_backfill;
  EXPECT_FALSE(is_working_on("bf-acc", "f1"));
  {
    CurrentWorkGuard guard("bf-acc", "f1");
    EXPECT_TRUE(is_working_on("bf-acc", "f1"));
    EXPECT_FALSE(is_working_on("bf-acc", "f2"));
    EXPECT_FALSE(is_working_on("bf-acc-2", "f1"));
  }
  EXPECT_FALSE(is_working_on("bf-acc", "f1"));

  const auto now = std::chrono::steady_clock::now();
  auto seen = priority_idle("bf-idle").generation;
  note_headers_saved("bf-idle");  // a save between the probe and the mark
  EXPECT_FALSE(mark_priority_idle("bf-idle", seen, now)) << "a header save in between keeps the mark unset";
  seen = priority_idle("bf-idle").generation;
  EXPECT_TRUE(mark_priority_idle("bf-idle", seen, now));
  EXPECT_EQ(priority_idle("bf-idle").idle_since, now);
  note_headers_saved("bf-idle");
  EXPECT_FALSE(priority_idle("bf-idle").idle_since.has_value());
}

}  // namespace
}  // namespace brimlet::sync::body_priority
