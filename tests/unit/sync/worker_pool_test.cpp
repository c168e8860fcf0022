// The folder plan, the learned ceiling and the worker pool over a fake folder synchronisation: never more
// sessions than permits, INBOX first in line, connection-limit refusals lowering the ceiling, authentication
// failures without retry, a throwing task kept apart, and an aborted caller that waits for its folder tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "sync/active_folder.h"
#include "sync/imap_seam.h"
#include "sync/locks.h"
#include "sync/worker_pool.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::sync::worker_pool {
namespace {

using namespace std::chrono_literals;
using active_folder::plan_folder_order;
using rt::testing::eventually;

// Sets just the fields the plan and the pool tests look at; the rest of the Folder keeps its
// defaults.
Folder folder(std::string id, std::string name, bool local = false) {
  Folder f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.is_local = local;
  return f;
}

std::vector<std::string> names(const std::vector<Folder>& folders) {
  std::vector<std::string> out;
  for (const auto& f : folders) out.push_back(f.name);
  return out;
}

TEST(PlanFolderOrder, Table) {
  // Two spellings of INBOX show that the match ignores case and that folders within a group keep
  // their catalogue order.
  const std::vector<Folder> catalogue = {folder("1", "Archive"), folder("2", "INBOX"), folder("3", "Sent"),
                                         folder("4", "inbox"), folder("5", "Local", true)};
  struct Case {
    std::optional<std::string> active;
    std::vector<std::string> first, rest;
    bool priority;
  };
  // Only row "3" gives an active folder precedence: Sent stands alone in first and both inboxes
  // move to the head of rest. An active id that is INBOX, local or unknown gives the same plan as
  // no active folder at all.
  const std::vector<Case> cases = {
      {std::nullopt, {"INBOX", "inbox"}, {"Archive", "Sent", "Local"}, false},
      {"3", {"Sent"}, {"INBOX", "inbox", "Archive", "Local"}, true},
      {"2", {"INBOX", "inbox"}, {"Archive", "Sent", "Local"}, false},  // the active folder is INBOX
      {"5", {"INBOX", "inbox"}, {"Archive", "Sent", "Local"}, false},  // local
      {"nope", {"INBOX", "inbox"}, {"Archive", "Sent", "Local"}, false},
  };
  for (const auto& c : cases) {
    auto plan = plan_folder_order(catalogue, c.active);
    EXPECT_EQ(names(plan.first), c.first) << c.active.value_or("none");
    EXPECT_EQ(names(plan.rest), c.rest) << c.active.value_or("none");
    EXPECT_EQ(plan.active_priority, c.priority);
  }
  // An active id with an empty catalogue has nothing to match and must not invent a folder.
  EXPECT_TRUE(plan_folder_order({}, std::string("1")).first.empty());

  active_folder::set("af-acc", std::string("f9"));
  EXPECT_EQ(active_folder::get("af-acc"), "f9");
  // Clearing twice shows that removing an entry that is already gone does no harm.
  active_folder::set("af-acc", std::nullopt);
  active_folder::set("af-acc", std::nullopt);
  EXPECT_FALSE(active_folder::get("af-acc"));
}

// The count starts at 4 and two refusals bring it to 2. Making a pool for the account raises it by
// one, to 3, before any folder runs. Five more refusals stop at 1, and six new pools climb 2, 3, 4
// and then stay at 4.
TEST(LearnedConcurrency, LowersToOneAndProbesBackOneStepPerPool) {
  auto counter = learned_concurrency("lc-acc");
  EXPECT_EQ(counter->load(), 4u);
  lower_concurrency(counter);
  lower_concurrency(counter);
  EXPECT_EQ(counter->load(), 2u);
  EXPECT_EQ(SyncWorkerPool::for_account(nullptr, "lc-acc").counter()->load(), 3u);
  for (int i = 0; i < 5; ++i) lower_concurrency(counter);
  EXPECT_EQ(counter->load(), 1u);
  for (int i = 0; i < 6; ++i) SyncWorkerPool::for_account(nullptr, "lc-acc");
  EXPECT_EQ(counter->load(), 4u);
}

// A fake folder synchronisation: scripted failures per folder, and a gate that holds every call until opened.
struct FakeImap {
  // Guards failures and order, which concurrent folder tasks change. The counters are atomic so
  // that a test can poll them without the lock.
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> failures;  // folder id → failure messages, then success
  std::vector<std::string> order;                           // folder ids in the order they got a session
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::atomic<int> calls{0};
  // A cancellation token serves as the gate: cancelling it releases all waiting calls at once, and
  // it stays open for calls that come later.
  rt::CancellationToken gate;
  bool gated = false;
};

// Replaces the process-wide folder synchronisation seam with the fake for the length of one test.
// The original is copied when the fixture is constructed, before SetUp overwrites it, and TearDown
// puts it back.
class WorkerPool : public rt::testing::RtTest {
 protected:
  // Shared with the seam's lambda, so the fake lives as long as either of them needs it.
  std::shared_ptr<FakeImap> fake = std::make_shared<FakeImap>();
  // Time moves only when a test advances it, so backoff waits take no real time and their lengths
  // can be checked.
  rt::ManualClock clock;
  imap::ImapSyncSeams saved = imap::seams();

  void SetUp() override {
    imap::seams().sync_folder_once = [f = fake](db::pool::PoolHandle, std::string, Folder folder,
                                                rt::CancellationToken) -> asio::awaitable<std::expected<std::uint64_t, SyncError>> {
      ++f->calls;
      const int now = ++f->in_flight;
      int seen = f->max_in_flight.load();
      // Raises the maximum without a lock. A failed exchange reloads seen: with now 3 and seen 2,
      // another task storing 4 makes the exchange fail, seen becomes 4 and the loop ends with the
      // higher value kept.
      while (now > seen && !f->max_in_flight.compare_exchange_weak(seen, now)) {
      }
      std::optional<std::string> failure;
      {
        // The lock lives in its own block so that it is released before the co_await below. A
        // coroutine may resume on another thread, and a std::mutex must be unlocked by the thread
        // that locked it.
        std::lock_guard lock(f->mutex);
        f->order.push_back(folder.id);
        // A folder without a script gets an empty list here, which means success.
        auto& script = f->failures[folder.id];
        if (!script.empty()) {
          failure = script.front();
          script.erase(script.begin());
        }
      }
      // Counts the call out on every way of leaving: a return, the thrown exception, or the frame
      // being destroyed while it waits at the gate.
      struct Leave {
        FakeImap* f;
        ~Leave() { --f->in_flight; }
      } leave{f.get()};
      if (f->gated) co_await f->gate.cancelled();
      if (failure == "throw") throw std::runtime_error("boom");
      // "auth:" is five characters, so "auth:bad password" becomes an auth error with the text
      // "bad password". Other failures come back as connection errors, whatever their text says.
      if (failure && failure->starts_with("auth:")) co_return std::unexpected(SyncError::auth(failure->substr(5)));
      if (failure) co_return std::unexpected(SyncError::connection(*failure));
      co_return 3u;
    };
  }
  void TearDown() override { imap::seams() = saved; }
};

TEST_F(WorkerPool, FortyFoldersNeverUseMoreThanFourSessionsAndInboxGoesFirst) {
  fake->gated = true;
  std::vector<Folder> folders;
  folders.push_back(folder("inbox", "INBOX"));
  for (int i = 0; i < 39; ++i) folders.push_back(folder("f" + std::to_string(i), "F" + std::to_string(i)));
  auto pool = SyncWorkerPool::for_account(nullptr, "wp-forty", clock);
  auto task = rt::spawn(ex(), pool.sync_folders_parallel("wp-forty", folders, rt::CancellationToken()));
  // Waits until the gate holds four calls; the other 36 folders must be queued for a permit.
  ASSERT_TRUE(eventually([&] { return fake->in_flight == 4; }));
  std::this_thread::sleep_for(20ms);  // give a fifth task the chance to slip in if the bound were wrong
  EXPECT_EQ(fake->in_flight, 4);
  fake->gate.cancel();
  auto joined = join(task);
  ASSERT_TRUE(joined.has_value() && joined->has_value());
  ASSERT_EQ((*joined)->size(), 40u);
  // Results stand in the order of the folder list, not in the order of completion, so index 0 is
  // the inbox and 39 the last folder.
  EXPECT_EQ((**joined)[0].folder_id, "inbox");
  EXPECT_EQ((**joined)[39].synced_count, 3u);
  // Checked again after the gate opened: the 36 queued folders also ran without a fifth session.
  EXPECT_EQ(fake->max_in_flight, 4);
}

TEST_F(WorkerPool, OnePermitServesFoldersInListOrder) {
  auto pool = SyncWorkerPool::for_account(nullptr, "wp-fifo", clock);
  // A fresh account would start at 4, so the count is set to 1 by hand. With one session at a time
  // the recorded order is exactly the order of the queue.
  pool.counter()->store(1);  // pinned after the pool's probe
  std::vector<Folder> folders = {folder("inbox", "INBOX"), folder("a", "A"), folder("b", "B"), folder("c", "C")};
  auto results = run(pool.sync_folders_parallel("wp-fifo", folders, rt::CancellationToken()));
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(fake->order, (std::vector<std::string>{"inbox", "a", "b", "c"}));
}

TEST_F(WorkerPool, ConnectionLimitsLowerTheCeilingAndRetryWithBackoff) {
  // Two refusals and then an empty script, so the third call succeeds.
  fake->failures["x"] = {"NO [LIMIT] Too many connections", "NO too many connections"};
  auto pool = SyncWorkerPool::for_account(nullptr, "wp-limit", clock);
  auto task = rt::spawn(ex(), pool.sync_folders_parallel("wp-limit", {folder("x", "X")}, rt::CancellationToken()));
  // The timer has to be armed before the clock moves; an advance made too early would be missed by
  // a wait that starts later. The second call is awaited below for the same reason, so that the
  // next timer seen is the 2-second one.
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return fake->calls == 2; }));
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(2s);
  auto joined = join(task);
  ASSERT_TRUE(joined.has_value() && joined->has_value());
  EXPECT_FALSE((**joined)[0].error.has_value());
  EXPECT_EQ((**joined)[0].synced_count, 3u);
  // Two refusals took the ceiling from 4 to 2, and the later success didn't raise it. The next
  // line's new pool does, to 3.
  EXPECT_EQ(learned_concurrency("wp-limit")->load(), 2u);
  EXPECT_EQ(SyncWorkerPool::for_account(nullptr, "wp-limit").counter()->load(), 3u);
}

TEST_F(WorkerPool, FailuresAuthThrowAndFourAttempts) {
  fake->failures["auth"] = {"auth:bad password"};
  // This failure arrives as a connection error, so only its wording can tell the pool that a retry
  // is pointless.
  fake->failures["authmsg"] = {"LOGIN failed: AUTHENTICATIONFAILED"};
  // Five failures are scripted for four attempts: a fifth attempt would show up as "e5" in the
  // result.
  fake->failures["bad"] = {"e1", "e2", "e3", "e4", "e5"};
  fake->failures["boom"] = {"throw"};
  auto pool = SyncWorkerPool::for_account(nullptr, "wp-fail", clock);
  auto task = rt::spawn(ex(), pool.sync_folders_parallel(
                                  "wp-fail", {folder("auth", "A"), folder("authmsg", "M"), folder("bad", "B"), folder("boom", "X")},
                                  rt::CancellationToken()));
  // Only "bad" waits on the clock. Its four attempts have three pauses between them, each twice
  // the one before.
  for (auto step : {1s, 2s, 4s}) {
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(step);
  }
  auto joined = join(task);
  ASSERT_TRUE(joined.has_value() && joined->has_value());
  const auto& r = **joined;
  EXPECT_EQ(r[0].error, "sync.auth: bad password");
  EXPECT_EQ(r[1].error, "sync.connection: LOGIN failed: AUTHENTICATIONFAILED") << "no retry for an auth text";
  EXPECT_EQ(r[2].error, "sync.connection: e4") << "four attempts, the last failure kept";
  // An exception carries no folder with it, so the result has an empty id and the name "unknown".
  // Its place in the list still tells which folder it was, and the other three results are
  // untouched.
  EXPECT_EQ(r[3].folder_id, "");
  EXPECT_EQ(r[3].folder_name, "unknown");
  ASSERT_TRUE(r[3].error);
  EXPECT_TRUE(r[3].error->starts_with("error.sync.worker_failed: task panic: ")) << *r[3].error;
  EXPECT_EQ(fake->calls, 1 + 1 + 4 + 1);
}

// With the token cancelled before the start, the folder's result carries no error and the seam is
// never called. The isolated variant answers the same situation with a count of 0.
TEST_F(WorkerPool, StoppedAccountIsNoFailure) {
  rt::CancellationToken token;
  token.cancel();
  auto pool = SyncWorkerPool::for_account(nullptr, "wp-stop", clock);
  auto results = run(pool.sync_folders_parallel("wp-stop", {folder("a", "A")}, token));
  ASSERT_TRUE(results.has_value());
  EXPECT_FALSE((*results)[0].error);
  EXPECT_EQ(fake->calls, 0);
  auto isolated = run(sync_folder_isolated(nullptr, "wp-stop", folder("a", "A"), token));
  EXPECT_EQ(isolated, 0u);
}

// Notes, at the moment of its destruction, how many fake calls are still running. A destructor is
// used because an aborted coroutine doesn't reach its last statement.
struct InFlightAtEnd {
  std::shared_ptr<FakeImap> f;
  std::atomic<int>* out;
  ~InFlightAtEnd() { out->store(f->in_flight.load()); }
};

asio::awaitable<void> abortable_caller(SyncWorkerPool pool, std::shared_ptr<FakeImap> fake, std::atomic<int>* out) {
  // Declared first so that it is destroyed last, after the other locals of the frame. The number
  // it stores is therefore the state at the very end of the unwinding.
  InFlightAtEnd mark{fake, out};
  std::vector<Folder> folders = {folder("a", "A"), folder("b", "B")};
  auto r = co_await pool.sync_folders_parallel("wp-abort", std::move(folders), rt::CancellationToken());
  (void)r;
}

TEST_F(WorkerPool, AnAbortedCallerEndsAfterItsFolderTasks) {
  fake->gated = true;
  // The -1 tells a mark that never ran from one that found no call in flight.
  std::atomic<int> in_flight_at_end{-1};
  auto pool = SyncWorkerPool::for_account(nullptr, "wp-abort", clock);
  auto task = rt::spawn(ex(), abortable_caller(pool, fake, &in_flight_at_end));
  // Both folder tasks now wait at a gate that nobody opens, so only the abort can end them.
  ASSERT_TRUE(eventually([&] { return fake->in_flight == 2; }));
  task.abort();
  auto joined = join(task);
  EXPECT_FALSE(joined.has_value());
  EXPECT_EQ(in_flight_at_end, 0) << "the folder tasks ended before the caller unwound";
  // Their folder locks are free again.
  EXPECT_TRUE(locks::folder_sync_lock("wp-abort", "a")->try_lock());
}

}  // namespace
}  // namespace brimlet::sync::worker_pool
