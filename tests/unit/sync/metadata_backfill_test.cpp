// The backfill's task table over a fake run on a real database: the setting rule, the start handshake (a task
// never runs before its entry exists), one task per account, self-removal, teardown that lets a revived account
// start again, the 5 s abort on the injected clock, the exit's stop, and the pure pause rule.
#include <gtest/gtest.h>

#include <atomic>

#include "sync_fixture.h"
#include "rt/runtime.h"
#include "settings/repo.h"
#include "sync/locks.h"
#include "rt/select.h"
#include "sync/metadata_backfill.h"
#include "sync/storage_watch.h"
#include "sync/store_health.h"
#include "db/write_health.h"
#include "platform/app_handle.h"
#include <mutex>
#include "unit/rt/rt_test_util.h"

namespace brimlet::sync::metadata_backfill {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;

// Swaps the real backfill for a coroutine that counts its starts and ends and then waits, so the
// tests see the task table's own behaviour and no mail traffic. A test inserts an account row,
// stores the setting, calls start_if_enabled and then polls the counters and entry_of, because the
// task runs apart from the test's thread. The run hook, the clock and the task table are
// process-wide: SetUp replaces or clears them, and TearDown puts the hook and the clock back. The
// last test leaves the manual start out and lets the storage watch start the backfill.
TEST(NextGmailPause, Table) {
  // The rows fit doubling held between 10 s and 40 s: 4.9 s doubles to 9.8 s and is raised to 10
  // s, 20 s gives 40 s, and 25 s doubles to 50 s and is cut to 40 s.
  const std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> cases = {
      {2s, 10s}, {4900ms, 10s}, {5s, 10s}, {10s, 20s}, {20s, 40s}, {25s, 40s}, {40s, 40s}};
  for (const auto& [in, out] : cases) EXPECT_EQ(next_gmail_pause(in), out) << in.count();
}

// Written by the running tasks and polled by the test thread, hence the atomics. The counters add
// up over all accounts of a test, so an expected 2 may mean two accounts or one account started
// twice.
struct FakeRun {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  // Starts true and is only ever lowered, so a single task that ran without its entry spoils the
  // result for the whole test.
  std::atomic<bool> saw_entry_at_start{true};
  // Read once, when a run begins: set it before start(), as a run already waiting does not look at
  // it again.
  std::atomic<bool> ignore_cancel{false};
};

class Backfill : public testing::SyncDbTest {
 protected:
  std::shared_ptr<FakeRun> fake = std::make_shared<FakeRun>();
  RunBackfill saved = run_backfill();
  // Time stands still here until a test advances it. The clock hook keeps a bare pointer to this
  // member, so TearDown must point it elsewhere before the fixture goes away.
  rt::ManualClock manual;

  void SetUp() override {
    reset_for_tests();
    clock() = &manual;
    run_backfill() = [f = fake](std::optional<platform::AppHandle>, std::string id, db::pool::PoolHandle,
                                rt::CancellationToken task, rt::CancellationToken account, ProviderKind,
                                bool) -> asio::awaitable<void> {
      // Checked before started is raised, so a test that has seen the count also sees this
      // verdict.
      if (!entry_of(id)) f->saw_entry_at_start = false;
      ++f->started;
      if (f->ignore_cancel) {
        co_await rt::CancellationToken().cancelled();  // only an abort ends it
      } else {
        // Either token ends the run: the task's own or the one of the whole account.
        co_await rt::select(task.cancelled(), account.cancelled());
      }
      // Reached by a run that returns by itself; an aborted one never counts as ended.
      ++f->ended;
    };
  }
  void TearDown() override {
    run_backfill() = saved;
    clock() = &rt::system_clock();
  }
  void account(const std::string& id, const char* provider = "imap") {
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('" + id +
                         "', '" + id + "@example.org', 'X', '" + provider + "', 'c', 'u')");
  }
  // Takes any JSON value so that a test can store one of the wrong type. The ASSERT leaves this
  // helper only, not the test that called it.
  void setting(const std::string& id, nlohmann::json value) {
    settings::SettingsRepo repo(pool);
    ASSERT_TRUE(run(repo.set("account:" + id, std::string(kSettingKey), value)).has_value());
  }
  // Returns once the decision to start is made, so the absence of an entry can be checked at once;
  // whether the task has begun running must be polled.
  void start(const std::string& id) { run(start_if_enabled(std::nullopt, id, pool)); }
};

TEST_F(Backfill, SettingRuleAndOneTaskPerAccount) {
  account("bf-a");
  setting("bf-a", "true");  // a string is not the JSON true
  EXPECT_FALSE(run(is_enabled(pool, "bf-a")));
  start("bf-a");
  EXPECT_FALSE(entry_of("bf-a")) << "an IMAP account without the setting and nothing to probe gets no task";

  setting("bf-a", true);
  start("bf-a");
  start("bf-a");
  ASSERT_TRUE(eventually([&] { return fake->started == 1; }));
  // Gives a wrongly started second task real time to show up in the counter.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fake->started, 1) << "a running task is not started twice";
  EXPECT_TRUE(fake->saw_entry_at_start) << "the task ran only after its entry was in the table";
  const auto first = entry_of("bf-a")->generation;

  // This only signals. The entry goes when the task winds down, hence the polling below, whereas
  // stop_account is awaited to its end and can be checked directly.
  cancel_account("bf-a");
  ASSERT_TRUE(eventually([&] { return !entry_of("bf-a").has_value(); })) << "the task removes its own entry";
  start("bf-a");
  ASSERT_TRUE(eventually([&] { return fake->started == 2; }));
  EXPECT_GT(entry_of("bf-a")->generation, first);
  run(stop_account("bf-a"));
  // One end from cancel_account and one from stop_account.
  EXPECT_EQ(fake->ended, 2);
}

TEST_F(Backfill, TeardownLeavesNoBlockingEntryAndGmailNeedsTheSetting) {
  account("bf-t");
  account("bf-g", "gmail");
  setting("bf-t", true);
  start("bf-g");
  EXPECT_FALSE(entry_of("bf-g")) << "a Gmail account without the setting never gets a task";

  start("bf-t");
  ASSERT_TRUE(eventually([&] { return fake->started == 1; }));
  run(stop_account("bf-t"));
  EXPECT_FALSE(entry_of("bf-t")) << "the teardown removed the entry it noted";
  // The account is revived (a fresh token): the backfill may start again.
  locks::renew_account_cancel_token("bf-t");
  start("bf-t");
  ASSERT_TRUE(eventually([&] { return fake->started == 2; }));
  run(stop_account("bf-t"));

  // A stopped account (cancelled token) starts nothing.
  locks::account_cancel_token("bf-t").cancel();
  start("bf-t");
  EXPECT_FALSE(entry_of("bf-t"));
  // The token is kept by account id outside the fixture, so the cancelled one is replaced before
  // leaving.
  locks::renew_account_cancel_token("bf-t");
}

TEST_F(Backfill, ATaskThatIgnoresCancellationIsAbortedAfterFiveSecondsAndExitStopsAll) {
  account("bf-x");
  account("bf-y");
  setting("bf-x", true);
  setting("bf-y", true);
  fake->ignore_cancel = true;
  start("bf-x");
  start("bf-y");
  ASSERT_TRUE(eventually([&] { return fake->started == 2; }));
  auto stopping = rt::spawn(ex(), cancel_all());
  // One timer for each of the two tasks. Advancing before both are registered would move the clock
  // ahead of their deadlines, and the 5 s would then count from a later moment.
  ASSERT_TRUE(manual.wait_for_timers(2));
  manual.advance(4900ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(stopping.finished());
  // 4900 ms + 100 ms reaches exactly 5 s, the moment both tasks are aborted and cancel_all can
  // finish.
  manual.advance(100ms);
  join(stopping);
  EXPECT_FALSE(entry_of("bf-x"));
  start("bf-x");
  EXPECT_FALSE(entry_of("bf-x")) << "nothing starts after the exit's stop";
  // The exit's stop outlives the test, so it is lifted here.
  reset_for_tests();
}

// A store out of space: every account's status says so through its event and the status command's form, and once
// a write succeeds again the statuses return to idle and the backfill, which had ended, starts by itself.
TEST_F(Backfill, AFullStoreIsReportedAndTheBackfillResumesOnceAWriteSucceeds) {
  account("bf-full");
  setting("bf-full", true);
  db::write_health::reset_for_tests();
  auto app = platform::AppHandle::create();
  std::mutex mutex;
  std::vector<nlohmann::json> heard;
  app.listen("sync:status_changed", [&](const nlohmann::json& payload) {
    std::lock_guard lock(mutex);
    heard.push_back(payload);
  });
  auto heard_count = [&] {
    std::lock_guard lock(mutex);
    return heard.size();
  };
  // Must come before note_full, so that the watch is in place when the store's state changes.
  storage_watch::install(app, pool, nullptr);

  db::write_health::note_full("database or disk is full");
  // One account in the table means one event for each change of state, which makes the exact
  // counts valid.
  ASSERT_TRUE(eventually([&] { return heard_count() == 1; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard[0]["account_id"], "bf-full");
    EXPECT_EQ(heard[0]["status"], "error");
    EXPECT_EQ(heard[0]["error"], "error.db.disk_full") << "the database's wording stays out of the status";
  }
  scheduler::SyncState idle{"bf-full", scheduler::SyncStatusKind::Idle, std::nullopt, std::nullopt};
  EXPECT_EQ(scheduler::sync_state_json(scheduler::with_store_health(idle))["status"], "error");
  // Only the idle status is overlaid with the store's error; a round in progress still shows as
  // syncing.
  scheduler::SyncState syncing{"bf-full", scheduler::SyncStatusKind::Syncing, std::nullopt, std::nullopt};
  EXPECT_EQ(scheduler::sync_state_json(scheduler::with_store_health(syncing))["status"], "syncing");
  // This test never calls start(), so the run counted further down can only come from the watch.
  EXPECT_EQ(fake->started, 0);

  db::write_health::note_written();
  ASSERT_TRUE(eventually([&] { return heard_count() == 2; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard[1]["status"], "idle");
    EXPECT_TRUE(heard[1]["error"].is_null());
  }
  EXPECT_TRUE(eventually([&] { return fake->started == 1; })) << "the backfill did not resume by itself";
  EXPECT_EQ(scheduler::sync_state_json(scheduler::with_store_health(idle))["status"], "idle");
  run(stop_account("bf-full"));
  db::write_health::reset_for_tests();
}

}  // namespace
}  // namespace brimlet::sync::metadata_backfill
