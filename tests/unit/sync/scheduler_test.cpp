// The schedule task over a fake round on the injected clock: the first tick at interval plus the account's
// offset, wakes that restart the interval and collapse into one rerun, the status and change events of every
// outcome, a panic that the loop survives, and a stop during a hanging round that answers after the grace and
// leaves the web UI at "idle".
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "../db/db_test_support.h"
#include "rt/runtime.h"
#include "sync/scheduler.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::sync::scheduler {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;

TEST(SchedulerTiming, OffsetsAndTickLayout) {
  EXPECT_EQ(fnv1a64("abc"), 0xe71fa2190541574bULL);
  struct Case {
    std::string id;
    std::uint64_t interval;
    std::int64_t offset_ms;
  };
  // The offsets equal the hash modulo the interval in milliseconds, with the modulus capped at
  // 30000. The hash of "abc" is 16654208175385433931: modulo 10000 that is 3931, and modulo 30000
  // it is 23931, for 30 s and 300 s alike.
  for (const auto& c : std::vector<Case>{{"abc", 300, 23931}, {"abc", 10, 3931}, {"abc", 30, 23931}}) {
    EXPECT_EQ(first_tick_offset(c.id, c.interval).count(), c.offset_ms) << c.interval;
  }
  // With an interval below the cap the offset stays shorter than the interval, whatever the id.
  for (const std::string id : {"a", "b", "acc-1", "acc-2", "zz"}) {
    EXPECT_LT(first_tick_offset(id, 1).count(), 1000);
    EXPECT_LT(first_tick_offset(id, 20).count(), 20000);
  }
  const rt::Clock::time_point t0{std::chrono::hours(1)};
  const auto p = interval_duration(60);
  EXPECT_EQ(next_tick(t0, t0, p), t0 + p) << "on time: the next is one interval after the due time";
  // The arguments are the due time, the actual time and the period. A tick due at t0 that runs 5 s
  // late puts the next at t0 + 65 s, not t0 + 60 s.
  EXPECT_EQ(next_tick(t0, t0 + 5s, p), t0 + 5s + p) << "late: laid out after the late tick, no burst";
  // An interval of 2^63 s saturates instead of overflowing.
  const auto huge = interval_duration(std::uint64_t{1} << 63);
  EXPECT_EQ(huge, rt::Clock::duration::max());
  EXPECT_EQ(saturating_add(t0, huge), rt::Clock::time_point::max());
  // A wrapped sum would lie before t0 and make the schedule due at once, over and over.
  EXPECT_GT(saturating_add(t0, huge), t0);
}

// The status event's members in the order the web UI reads them.
TEST(SchedulerStatus, PayloadKeepsItsMemberOrder) {
  // The text is compared because the order matters: a plain nlohmann::json sorts its keys and
  // would put "error" before "last_synced", so sync_state_json has to return a type that keeps
  // insertion order.
  EXPECT_EQ(sync_state_json({"a1", SyncStatusKind::Error, "2026-01-01T00:00:00Z", "error.sync.x: y"}).dump(),
            R"({"account_id":"a1","status":"error","last_synced":"2026-01-01T00:00:00Z","error":"error.sync.x: y"})");
  // Absent values are written as null, not left out; summary() below relies on that when it reads
  // "error".
  EXPECT_EQ(sync_state_json({"a1", SyncStatusKind::Syncing, std::nullopt, std::nullopt}).dump(),
            R"({"account_id":"a1","status":"syncing","last_synced":null,"error":null})");
}

// Filled by the listeners while the test polls it, hence the mutex. The listeners share ownership,
// so an event arriving late still finds it alive.
struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> list;
  // Flattens each event to one string, such as "status:error|text" or "mail:partial", so that a
  // test can compare the whole sequence, order included.
  std::vector<std::string> summary() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [name, payload] : list) {
      if (name == "sync:status_changed") {
        out.push_back("status:" + payload["status"].get<std::string>() +
                      (payload["error"].is_null() ? "" : "|" + payload["error"].get<std::string>()));
      } else if (name == "db:mail_changed") {
        out.push_back("mail:" + payload["phase"].get<std::string>());
      } else {
        out.push_back(name);
      }
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex);
    list.clear();
  }
};

// The round, scripted: each call takes the next outcome; "hang" waits until aborted.
struct FakeRounds {
  std::mutex mutex;
  std::vector<std::string> script;
  // Rises on entry to a round, while finished rises when the round's coroutine ends; the
  // difference is the number of rounds under way.
  std::atomic<int> calls{0};
  std::atomic<int> finished{0};
  // Holds rounds back while gated is set. Cancelling it opens the gate for good: the waiting round
  // and later ones pass straight through.
  rt::CancellationToken gate;
  std::atomic<bool> gated{false};
};

class Scheduler : public rt::testing::RtTest {
 protected:
  static void SetUpTestSuite() {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  }

  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
  platform::AppHandle app = platform::AppHandle::create();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<FakeRounds> rounds = std::make_shared<FakeRounds>();
  rt::ManualClock clock;
  // Declared after the clock, pool and app it is built from, so it is destroyed before them.
  std::unique_ptr<SyncScheduler> scheduler;

  void SetUp() override {
    for (const char* name : {"sync:status_changed", "db:mail_changed", "oauth_reauth_required"}) {
      app.listen(name, [e = events, n = std::string(name)](const nlohmann::json& payload) {
        std::lock_guard lock(e->mutex);
        e->list.emplace_back(n, payload);
      });
    }
    Runner runner = [r = rounds](RoundContext) -> asio::awaitable<RoundResult> {
      ++r->calls;
      // An exhausted script means success, so a test scripts just the outcomes it cares about.
      std::string step = "ok";
      {
        std::lock_guard lock(r->mutex);
        if (!r->script.empty()) {
          step = r->script.front();
          r->script.erase(r->script.begin());
        }
      }
      // Counting in a destructor covers each way out: a return, a throw and an abort that destroys
      // the coroutine while it hangs. It must stand before the first co_await.
      struct Done {
        FakeRounds* r;
        ~Done() { ++r->finished; }
      } done{r.get()};
      if (r->gated) co_await r->gate.cancelled();
      // Nobody else holds this fresh token, so the wait can end only by aborting the round.
      if (step == "hang") co_await rt::CancellationToken().cancelled();
      if (step == "throw") throw std::runtime_error("boom");
      if (step != "ok") co_return std::unexpected(step);
      co_return 2;
    };
    scheduler = std::make_unique<SyncScheduler>(app, pool, nullptr, nullptr, runner, clock, ex());
  }
  // Nothing moves the manual clock here, so a test must not leave a round hanging: the stop would
  // wait for its grace without end.
  void TearDown() override { run(scheduler->stop_all()); }

  void script(std::vector<std::string> steps) {
    std::lock_guard lock(rounds->mutex);
    rounds->script = std::move(steps);
  }
  // Returns once the schedule's first timer is armed; a clock moved earlier would shift the first
  // tick. The assertion leaves only this helper, not the calling test.
  void start(const std::string& id, std::uint64_t interval) {
    run(scheduler->start_account(id, interval));
    ASSERT_TRUE(clock.wait_for_timers(1));
  }
};

TEST_F(Scheduler, FirstTickComesAfterIntervalPlusOffset) {
  start("abc", 10);
  // For "abc" at 10 s the first tick is due at 10000 + 3931 = 13931 ms, so this stops 1 ms short.
  // The short real sleep gives a premature round the chance to show itself.
  clock.advance(13930ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rounds->calls, 0);
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return rounds->finished == 1; }));
  ASSERT_TRUE(eventually([&] { return events->summary().size() == 3; }));
  EXPECT_EQ(events->summary(), (std::vector<std::string>{"status:syncing", "status:idle", "mail:complete"}));
  auto status = run(scheduler->get_status("abc"));
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->running);
  EXPECT_TRUE(status->last_synced.has_value());
  // The next tick is one interval later.
  ASSERT_TRUE(clock.wait_for_timers(1));
  // The offset applies once: the second tick is due 10000 ms after the first, at 23931 ms.
  clock.advance(9999ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rounds->calls, 1);
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return rounds->finished == 2; }));
}

TEST_F(Scheduler, WakesDuringARoundGiveExactlyOneMoreRound) {
  EXPECT_EQ(run(scheduler->trigger_now("none")), TriggerOutcome::NoSchedule);
  start("wake", 300);
  rounds->gated = true;
  EXPECT_EQ(run(scheduler->trigger_now("wake")), TriggerOutcome::Triggered);
  ASSERT_TRUE(eventually([&] { return rounds->calls == 1; }));
  // The gate keeps round one running, so these three wakes all fall inside it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(scheduler->trigger_now("wake")), TriggerOutcome::RerunQueued);
  rounds->gate.cancel();
  ASSERT_TRUE(eventually([&] { return rounds->finished == 2; }));
  // Leaves time for a wrongly queued third round to start before the count is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rounds->calls, 2) << "several wakes during a round collapse into one rerun";
}

TEST_F(Scheduler, OutcomesReachTheWebUi) {
  start("out", 300);
  script({"error.sync.imap_sync_failed: messages: sync.auth: bad", "sync.cancelled: account stopped", "throw",
          "error.sync.imap_sync_failed: folders: sync.connection: down"});
  // One trigger per finished round keeps the script in step; triggers sent together would collapse
  // into a single rerun.
  for (int i = 1; i <= 4; ++i) {
    run(scheduler->trigger_now("out"));
    ASSERT_TRUE(eventually([&] { return rounds->finished == i; }));
  }
  // The last events follow after finished has risen, so the full count is awaited: 4 + 2 + 3 + 3 =
  // 12. The cancelled round has no mail event.
  ASSERT_TRUE(eventually([&] { return events->summary().size() == 12; }));
  EXPECT_EQ(events->summary(),
            (std::vector<std::string>{
                "status:syncing", "status:error|error.sync.imap_sync_failed: messages: sync.auth: bad",
                "oauth_reauth_required", "mail:partial",
                // a stop is not a failure, but the web UI leaves "syncing"
                "status:syncing", "status:idle",
                // the loop survives a throwing round
                "status:syncing", "status:error|error.sync.imap_sync_failed: panic: boom", "mail:partial",
                "status:syncing", "status:error|error.sync.imap_sync_failed: folders: sync.connection: down",
                "mail:partial"}));
}

TEST_F(Scheduler, StopDuringAHangingRoundAnswersAfterTheGraceAndLeavesIdle) {
  start("hang", 300);
  script({"hang"});
  run(scheduler->trigger_now("hang"));
  ASSERT_TRUE(eventually([&] { return rounds->calls == 1; }));
  auto stop = rt::spawn(ex(), scheduler->stop_account("hang"));
  // This timer is the stop's grace. Advancing before it is armed would leave the stop waiting.
  ASSERT_TRUE(clock.wait_for_timers(1));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(stop.finished());
  clock.advance(500ms);
  join(stop);
  ASSERT_TRUE(eventually([&] { return rounds->finished == 1; })) << "the aborted round unwound";
  ASSERT_TRUE(eventually([&] { return events->summary().size() == 2; }));
  EXPECT_EQ(events->summary(), (std::vector<std::string>{"status:syncing", "status:idle"}));
  EXPECT_FALSE(run(scheduler->has_schedule("hang")));
  // Stopping a waiting schedule answers at once.
  start("idle-stop", 300);
  // The clock is not moved, so this call would block if a schedule without a running round also
  // used up the grace.
  run(scheduler->stop_account("idle-stop"));
}

}  // namespace
}  // namespace brimlet::sync::scheduler
