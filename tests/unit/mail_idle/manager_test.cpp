// The IDLE manager's registry with scripted task bodies: start/stop bookkeeping, exit records, the reconnect and
// re-authentication decisions, generations when a stopped task outlives its restart.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "mail/idle/manager.h"
#include "rt/notify.h"
#include "rt/select.h"
#include "rt/runtime.h"
#include "unit/db/db_test_support.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::mail::idle {
namespace {

using rt::testing::eventually;
using rt::testing::run_on;

// How each account's task behaves: end at once with an exit, or idle until cancelled (and then, if held, until
// released).
struct Script {
  // Guards the maps and sets below, which task bodies change on runtime threads while the test
  // reads them. The release pointer is used without it because it is never reassigned.
  std::mutex mutex;
  // A body reads this and hold_after_cancel once, on entry, so a test has to fill them before it
  // calls start().
  std::map<std::string, IdleExit> ends_at_once;
  std::set<std::string> hold_after_cancel;
  std::shared_ptr<rt::Notify> release = std::make_shared<rt::Notify>();
  // Counted on entry to the body, so a restart shows up as 2.
  std::map<std::string, int> runs;
  std::map<std::string, int> reconnect_requests;
  // Entries are never removed, so this tells that some run of the account has ended, not which
  // one.
  std::set<std::string> ended;
};

// Plays the part of the account's IDLE loop. It takes the script as a shared pointer by value, so
// a body that is still winding down keeps the script alive.
asio::awaitable<IdleExit> scripted_body(std::shared_ptr<Script> script, IdleTaskContext ctx) {
  std::optional<IdleExit> at_once;
  bool hold = false;
  {
    // The lock ends with this block, before the first co_await. A std::mutex must be unlocked by
    // the thread that locked it, and a coroutine may resume on another one.
    std::lock_guard lock(script->mutex);
    ++script->runs[ctx.account_id];
    if (auto it = script->ends_at_once.find(ctx.account_id); it != script->ends_at_once.end()) at_once = it->second;
    hold = script->hold_after_cancel.contains(ctx.account_id);
  }
  if (!at_once) {
    for (;;) {
      auto woke = co_await rt::select(ctx.cancel.cancelled(), ctx.signal->notify.notified());
      // Cancellation is checked before the signal, so it wins when both have fired.
      if (ctx.cancel.is_cancelled()) break;
      // A wake-up alone is not counted; take_request() must also report a pending request.
      if (woke[1] && ctx.signal->take_request()) {
        std::lock_guard lock(script->mutex);
        ++script->reconnect_requests[ctx.account_id];
      }
    }
    if (hold) co_await script->release->notified();
  }
  std::lock_guard lock(script->mutex);
  script->ended.insert(ctx.account_id);
  // A cancelled body returns Other, which is what lets the tests see whether the manager keeps its
  // own Stopped record instead.
  co_return at_once.value_or(IdleExit::Other);
}

class IdleManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = test::migrated_pool(dir.path());
    // Three IMAP accounts and one Gmail account. The id "missing" used below has no row here on
    // purpose.
    test::exec(pool,
         "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
         "('a', 'a@example.org', 'A', 'imap', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),"
         "('b', 'b@example.org', 'B', 'imap', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),"
         "('c', 'c@example.org', 'C', 'imap', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),"
         "('g', 'g@example.org', 'G', 'gmail', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
    // The lambda captures its own copy of the script pointer rather than the fixture.
    manager = std::make_unique<IdleManager>(
        [s = script](IdleTaskContext ctx) { return scripted_body(s, std::move(ctx)); }, runtime.executor());
  }
  void TearDown() override {
    // Cancel comes before the release because a held body waits for the release only after it has
    // been cancelled.
    run_on(runtime.executor(), manager->stop_all());
    script->release->notify_all();
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return run_on(runtime.executor(), std::move(task));
  }
  IdleStartOutcome start(const std::string& id) { return run(manager->start(pool, app, id)); }
  bool has_task(const std::string& id) { return run(manager->has_task(id)); }
  bool ended(const std::string& id) {
    std::lock_guard lock(script->mutex);
    return script->ended.contains(id);
  }
  int runs(const std::string& id) {
    std::lock_guard lock(script->mutex);
    // For an account that never ran, operator[] adds an entry with 0, so this needs the lock even
    // as a query.
    return script->runs[id];
  }

  // Members are destroyed in reverse order, so the manager goes first and the runtime whose
  // executor it uses goes last. Keep the runtime at the top.
  rt::Runtime runtime{2};
  test::TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::unique_ptr<IdleManager> manager;
};

TEST_F(IdleManagerTest, StartsOneTaskPerImapAccountAndNoneForGmail) {
  EXPECT_EQ(start("a"), IdleStartOutcome::Started);
  EXPECT_EQ(start("a"), IdleStartOutcome::AlreadyRunning);
  EXPECT_EQ(start("g"), IdleStartOutcome::SkippedGmail);
  // An account whose row cannot be read counts as not Gmail.
  EXPECT_EQ(start("missing"), IdleStartOutcome::Started);

  // start() can return before the body has run, so the count is polled.
  EXPECT_TRUE(eventually([&] { return runs("a") == 1 && runs("missing") == 1; }));
  EXPECT_EQ(runs("g"), 0);
  EXPECT_FALSE(has_task("g"));
  // A skipped start leaves neither a task nor an exit record.
  EXPECT_EQ(run(manager->recorded_exit("g")), std::nullopt);
}

TEST_F(IdleManagerTest, StopCancelsTheTaskAndLeavesStoppedWhateverItReturns) {
  ASSERT_EQ(start("a"), IdleStartOutcome::Started);
  run(manager->stop("a"));
  // The entry is gone as soon as stop() returns, while the body may still be ending; that is why
  // the next check polls.
  EXPECT_FALSE(has_task("a"));
  EXPECT_TRUE(eventually([&] { return ended("a"); }));
  // The task's own exit (Other) does not replace the stop.
  EXPECT_TRUE(eventually([&] { return !has_task("a"); }));
  const auto decision = run(manager->reconnect_or_restart_decision("a"));
  EXPECT_EQ(decision.kind, ReconnectDecision::Kind::Skip);
  EXPECT_EQ(decision.skipped_for, IdleExit::Stopped);
  // A stop blocks the reconnect path but not a restart after a new sign-in.
  EXPECT_TRUE(run(manager->needs_restart_after_auth("a")));

  // Stopping an account that never ran still records the stop; the next start clears it.
  run(manager->stop("b"));
  EXPECT_EQ(run(manager->recorded_exit("b")), IdleExit::Stopped);
  EXPECT_EQ(start("b"), IdleStartOutcome::Started);
  EXPECT_EQ(run(manager->recorded_exit("b")), std::nullopt);
}

TEST_F(IdleManagerTest, DecisionsFollowHowTheTaskEnded) {
  struct Case {
    const char* account;
    IdleExit exit;
    ReconnectDecision::Kind decision;
    bool restart_after_auth;
  };
  // Each exit gets its own account, so no record carries over between rows. Auth and Other both
  // allow a restart after sign-in, but only Other is restarted by a plain reconnect; Unsupported
  // is restarted by neither.
  const Case cases[] = {
      {"a", IdleExit::Auth, ReconnectDecision::Kind::Skip, true},
      {"b", IdleExit::Unsupported, ReconnectDecision::Kind::Skip, false},
      {"c", IdleExit::Other, ReconnectDecision::Kind::Restart, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    {
      std::lock_guard lock(script->mutex);
      script->ends_at_once[c.account] = c.exit;
    }
    ASSERT_EQ(start(c.account), IdleStartOutcome::Started);
    ASSERT_TRUE(eventually([&] { return !has_task(c.account); }));  // the task removed its own entry
    EXPECT_EQ(run(manager->recorded_exit(c.account)), c.exit);
    const auto decision = run(manager->reconnect_or_restart_decision(c.account));
    EXPECT_EQ(decision.kind, c.decision);
    if (c.decision == ReconnectDecision::Kind::Skip) {
      EXPECT_EQ(decision.skipped_for, c.exit);
    }
    EXPECT_EQ(run(manager->needs_restart_after_auth(c.account)), c.restart_after_auth);
  }
}

TEST_F(IdleManagerTest, RunningTaskIsSignalledNotRestarted) {
  ASSERT_EQ(start("a"), IdleStartOutcome::Started);
  // Waits for the body to be running, so the count of 1 at the end shows that the decision started
  // no second one.
  ASSERT_TRUE(eventually([&] { return runs("a") == 1; }));
  const auto decision = run(manager->reconnect_or_restart_decision("a"));
  EXPECT_EQ(decision.kind, ReconnectDecision::Kind::Signalled);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(script->mutex);
    return script->reconnect_requests["a"] == 1;
  }));
  EXPECT_FALSE(run(manager->needs_restart_after_auth("a")));
  EXPECT_EQ(runs("a"), 1);
}

TEST_F(IdleManagerTest, OldTaskEndingAfterARestartLeavesTheNewEntry) {
  {
    std::lock_guard lock(script->mutex);
    // Makes the first body stay alive after its cancel, so that it overlaps with the one started
    // after the stop.
    script->hold_after_cancel.insert("a");
  }
  ASSERT_EQ(start("a"), IdleStartOutcome::Started);
  run(manager->stop("a"));
  ASSERT_EQ(start("a"), IdleStartOutcome::Started);  // the old task is still winding down
  script->release->notify_one();                      // now the old one ends
  // Only the old body can have set this, since the new one has not been cancelled.
  EXPECT_TRUE(eventually([&] { return ended("a"); }));
  // If an ending task removed whatever entry its account has, the new task's entry would be lost
  // here.
  EXPECT_TRUE(has_task("a"));
  EXPECT_EQ(runs("a"), 2);
}

TEST_F(IdleManagerTest, StopAllCancelsEveryTaskAndRecordsStopped) {
  for (const char* id : {"a", "b", "c"}) ASSERT_EQ(start(id), IdleStartOutcome::Started);
  run(manager->stop_all());
  for (const char* id : {"a", "b", "c"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(has_task(id));
    EXPECT_TRUE(eventually([&] { return ended(id); }));
    // The bodies themselves returned Other, so Stopped must come from stop_all().
    EXPECT_EQ(run(manager->recorded_exit(id)), IdleExit::Stopped);
  }
}

}  // namespace
}  // namespace brimlet::mail::idle
