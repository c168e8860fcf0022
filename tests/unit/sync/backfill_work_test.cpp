// The backfill's choice of work: \Noselect and INBOX ranking tables, next_work over a folder list (older mail,
// previews, priorities cut to the folder's limit, the Gmail anchor), and a run whose batches keep failing:
// folders are deferred one by one and the third failure in a row ends the run; a folder no regular pass has
// reached is set aside at once instead of being waited on like a held one; runs of two accounts never have a
// batch in flight at the same time.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include "sync_fixture.h"
#include "rt/runtime.h"
#include "sync/backfill_work.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::sync::metadata_backfill {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;

Folder folder(std::string id, std::string name, std::optional<std::string> type = std::nullopt,
              std::optional<std::string> flags = std::nullopt, bool local = false, bool full = false) {
  Folder f;
  f.id = std::move(id);
  f.name = std::move(name);
  f.folder_type = std::move(type);
  f.flags = std::move(flags);
  f.is_local = local;
  f.fully_fetched = full;
  return f;
}

TEST(BackfillWork, NoselectAndRankTables) {
  // The flags may be a JSON list or a parenthesised one. The name counts in any case and with no,
  // one or two backslashes left after JSON decoding, and an element that isn't a string doesn't
  // hide the one after it. Text in neither form means selectable, not an error.
  const std::vector<std::pair<std::optional<std::string>, bool>> flags = {
      {std::nullopt, false},           {R"(["\\HasNoChildren"])", false}, {R"(["\\Noselect"])", true},
      {R"(["\\\\NOSELECT"])", true},   {R"(["noselect"])", true},         {"(\\Noselect \\HasChildren)", true},
      {R"([1, "\\Noselect"])", true},  {"garbage", false}};
  for (const auto& [f, expected] : flags) EXPECT_EQ(is_noselect(folder("x", "X", {}, f)), expected) << f.value_or("-");
  EXPECT_EQ(backfill_rank(folder("a", "inbox")), 0);
  // The type alone is enough for rank 0, so an inbox with a translated name still comes first; the
  // row above gets there by its name in lower case.
  EXPECT_EQ(backfill_rank(folder("b", "Posteingang", "INBOX")), 0);
  EXPECT_EQ(backfill_rank(folder("c", "Archive")), 1);
  // The printed form escapes the quote in the folder id and gives the number of targets, not the
  // targets themselves.
  EXPECT_EQ((WorkItem{WorkItem::Kind::ImapPreview, "f\"1", {{"m", 1}, {"n", 2}}}).printed(),
            "ImapPreview { folder_id: \"f\\\"1\", targets: 2 }");
}

// Answers each question next_work can ask from plain fields. The lambdas hold a pointer to this
// object and read the fields when called, so a test can change a field between two calls, and the
// object must outlive the sources made from it.
struct FakeSources {
  std::vector<Folder> folders;
  std::set<std::string> preview_folders;
  Targets preview_targets;
  std::optional<std::pair<std::string, Targets>> priority;
  std::set<std::string> last_excluded;

  WorkSources make() {
    WorkSources s;
    // A coroutine lambda finds its captures through the lambda object, which here lives inside the
    // WorkSources. That object has to stay alive until the coroutine has finished.
    s.folders = [this]() -> asio::awaitable<std::expected<std::vector<Folder>, std::string>> { co_return folders; };
    s.preview_folders = [this]() -> asio::awaitable<std::expected<std::set<std::string>, std::string>> {
      co_return preview_folders;
    };
    s.preview_targets = [this](std::string, std::int64_t) -> asio::awaitable<std::expected<Targets, std::string>> {
      co_return preview_targets;
    };
    s.priority_batch = [this](std::set<std::string> excluded, std::int64_t)
        -> asio::awaitable<std::expected<std::optional<std::pair<std::string, Targets>>, std::string>> {
      // Keeps the excluded set so a test can check that the deferred folders are passed on to this
      // query.
      last_excluded = excluded;
      co_return priority;
    };
    // A limit of 2 for every folder, small enough for a batch of three to show the cut.
    s.priority_limit = [](const std::string&) { return 2; };
    return s;
  }
};

class NextWork : public rt::testing::RtTest {
 protected:
  FakeSources fake;
  std::optional<WorkItem> next(ProviderKind provider, bool enabled, std::set<std::string> deferred = {}) {
    // A named local and not a temporary inside the call: the coroutines read their captures from
    // it while the run is in progress.
    auto sources = fake.make();
    auto r = run(next_work(sources, provider, enabled, deferred));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }
};

TEST_F(NextWork, PreferenceOrder) {
  fake.folders = {folder("arch", "Archive"), folder("in", "INBOX"), folder("ns", "NS", {}, R"(["\\Noselect"])"),
                  folder("loc", "Local", {}, {}, true)};
  EXPECT_EQ(next(ProviderKind::Imap, true)->folder_id, "in") << "INBOX ranks first";
  // Deferring the inbox moves the choice on to the next folder; it doesn't end the work.
  EXPECT_EQ(next(ProviderKind::Imap, true, {"in"})->folder_id, "arch");

  // With each folder fully fetched no older mail is left to ask for, so the choice falls to
  // previews.
  for (auto& f : fake.folders) f.fully_fetched = true;
  fake.preview_folders = {"arch", "ns"};
  fake.preview_targets = {{"m1", 5}};
  auto preview = next(ProviderKind::Imap, true);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->kind, WorkItem::Kind::ImapPreview);
  EXPECT_EQ(preview->folder_id, "arch");

  fake.priority = std::pair{std::string("in"), Targets{{"a", 3}, {"b", 2}, {"c", 1}}};
  // The setting is off and the preview work from above is still there, yet only the priority batch
  // is returned. Of its three targets the first step of the limit leaves two.
  auto priority = next(ProviderKind::Imap, false, {"x"});
  ASSERT_TRUE(priority);
  EXPECT_EQ(priority->kind, WorkItem::Kind::ImapPriority) << "without the setting only priorities";
  EXPECT_EQ(priority->targets.size(), 2u) << "cut to the folder's limit";
  EXPECT_EQ(fake.last_excluded, (std::set<std::string>{"x"}));
  fake.priority.reset();
  // arch is still listed as needing previews, but a folder with no targets gives no work item.
  fake.preview_targets.clear();
  EXPECT_FALSE(next(ProviderKind::Imap, true));

  // Gmail work hangs on one anchor folder, found here by its type ALL_MAIL, and not on a ranking
  // of folders. Once the anchor is fully fetched, or the setting is off, there is nothing to do.
  fake.folders = {folder("l", "Local", {}, {}, true), folder("all", "All", "ALL_MAIL")};
  EXPECT_EQ(next(ProviderKind::Gmail, true)->kind, WorkItem::Kind::Gmail);
  EXPECT_EQ(next(ProviderKind::Gmail, true)->folder_id, "all");
  EXPECT_FALSE(next(ProviderKind::Gmail, false));
  fake.folders[1].fully_fetched = true;
  EXPECT_FALSE(next(ProviderKind::Gmail, true));
  fake.folders = {folder("l", "Local", {}, {}, true)};
  // Calls next_work directly because the next() helper expects success. A Gmail account without
  // its anchor is an error, which is different from having no work.
  auto sources = fake.make();
  auto missing = run(next_work(sources, ProviderKind::Gmail, true, {}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "error.sync.folder_not_found: Gmail backfill anchor");
}

// Replaces two shared hooks, the clock and the batch functions, for the length of one test. Three
// folders and a batch that fails each time are the starting point; a test may put its own batch in
// place afterwards.
class BackfillRun : public testing::SyncDbTest {
 protected:
  // Copied while the fixture is being constructed, before SetUp overwrites the batch function.
  BatchSeams saved = batch_seams();
  rt::ManualClock manual;
  std::atomic<int> batches{0};

  void SetUp() override {
    clock() = &manual;
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('r', 'r@x.test', 'R', 'imap', 'c', 'u');"
                     "INSERT INTO folders (id, account_id, name, full_path, created_at, updated_at) VALUES "
                     "('f1', 'r', 'INBOX', 'INBOX', 'c', 'u'), ('f2', 'r', 'A', 'A', 'c', 'u'), ('f3', 'r', 'B', "
                     "'B', 'c', 'u')");
    // The error is an ordinary protocol failure, so the run sees a failed batch and not a
    // cancelled one. The counter is atomic as the batches run on the runtime's threads while the
    // test reads it.
    batch_seams().imap_older = [this](db::pool::PoolHandle, std::string, WorkItem,
                                      rt::CancellationToken) -> asio::awaitable<std::expected<BatchOutcome, SyncError>> {
      ++batches;
      co_return std::unexpected(SyncError::protocol("NO [SERVERBUG] fetch failed"));
    };
  }
  void TearDown() override {
    // Both hooks refer to this fixture, the batch lambda through this and the clock through the
    // address of manual, so they must be put back before it is destroyed.
    batch_seams() = saved;
    clock() = &rt::system_clock();
  }
};

TEST_F(BackfillRun, FailingFoldersAreDeferredAndTheThirdFailureEndsTheRun) {
  // Spawned, not run to its end here, because the test has to move the clock while the run is
  // pausing.
  auto task = rt::spawn(ex(), run_backfill_work(std::nullopt, "r", pool, rt::CancellationToken(),
                                                rt::CancellationToken(), ProviderKind::Imap, true));
  // Only two turns for three batches: the run pauses after the first and second failure and needs
  // the clock moved each time. The third ends it without a pause, so the join below needs no
  // further advance.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(eventually([&] { return batches == i; }));
    // Makes sure the pause is armed before the clock moves; an advance made too early would race
    // with it.
    ASSERT_TRUE(manual.wait_for_timers(1));
    manual.advance(1s);
  }
  join(task);
  EXPECT_EQ(batches, 3) << "three folders, each tried once, then the run gave up";
}

TEST_F(BackfillRun, AFolderNoPassReachedIsSetAsideWithoutAPauseOrAStallWait) {
  // Leaves f1 as the one folder with older mail to fetch.
  test::exec(pool, "UPDATE folders SET fully_fetched = 1 WHERE id != 'f1'");
  batch_seams().imap_older = [this](db::pool::PoolHandle, std::string, WorkItem work,
                                    rt::CancellationToken) -> asio::awaitable<std::expected<BatchOutcome, SyncError>> {
    ++batches;
    BatchOutcome unready;
    unready.has_more = true;
    // has_more is true in either case, so it can't be what ends the run. The two flags exclude
    // each other: f1 is waiting for its first pass, any other folder would count as busy.
    unready.awaiting_first_pass = work.folder_id == "f1";
    unready.busy = !unready.awaiting_first_pass;
    co_return unready;
  };
  // Kept by the test so that a run which goes on retrying can be cancelled; otherwise the join
  // would hang instead of failing.
  rt::CancellationToken stop;
  auto task = rt::spawn(ex(), run_backfill_work(std::nullopt, "r", pool, stop, rt::CancellationToken(),
                                                ProviderKind::Imap, true));
  const bool ended = eventually([&] { return task.finished(); }, 5s);
  if (!ended) stop.cancel();
  join(task);
  EXPECT_TRUE(ended) << "the run kept retrying a folder it cannot walk yet";
  EXPECT_EQ(batches, 1);
  // Nothing in this test advances the manual clock, so a run that paused on it could not have
  // ended by itself. No pending timer also shows that none was left behind.
  EXPECT_EQ(manual.pending_timers(), 0u);
}

TEST_F(BackfillRun, TwoAccountsNeverBatchAtOnce) {
  // A second account with three folders of its own, so that each run has the same amount of work.
  test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                   "('s', 's@x.test', 'S', 'imap', 'c', 'u');"
                   "INSERT INTO folders (id, account_id, name, full_path, created_at, updated_at) VALUES "
                   "('g1', 's', 'INBOX', 'INBOX', 'c', 'u'), ('g2', 's', 'A', 'A', 'c', 'u'), ('g3', 's', 'B', "
                   "'B', 'c', 'u')");
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  batch_seams().imap_older = [&](db::pool::PoolHandle, std::string, WorkItem,
                                 rt::CancellationToken) -> asio::awaitable<std::expected<BatchOutcome, SyncError>> {
    ++batches;
    const int now = ++in_flight;
    int seen = most.load();
    // Raises the peak only when the current number is higher. A failed exchange reloads seen, so
    // the loop also ends when the other run has already stored a value at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // A batch takes a while on the wire, long enough for the other run to try its own.
    const auto executor = co_await asio::this_coro::executor;
    // Runs on real time, because the ticker below moves the manual clock whenever it can.
    asio::steady_timer wire(executor, 20ms);
    co_await wire.async_wait(asio::use_awaitable);
    // Lowered before the result is handed back, so a batch is no longer counted once its run can
    // start the next one.
    --in_flight;
    co_return std::unexpected(SyncError::protocol("NO [SERVERBUG] fetch failed"));
  };
  auto first = rt::spawn(ex(), run_backfill_work(std::nullopt, "r", pool, rt::CancellationToken(),
                                                 rt::CancellationToken(), ProviderKind::Imap, true));
  auto second = rt::spawn(ex(), run_backfill_work(std::nullopt, "s", pool, rt::CancellationToken(),
                                                  rt::CancellationToken(), ProviderKind::Imap, true));
  std::atomic<bool> done{false};
  // The two runs pause at moments the test can't foresee, so a thread moves the clock whenever a
  // timer is pending. The wait is limited to 20 ms so that the loop keeps looking at done.
  std::thread ticker([&] {
    while (!done)
      if (manual.wait_for_timers(1, 20ms)) manual.advance(1s);
  });
  join(first);
  join(second);
  // Set only after both joins: a run that paused once the ticker had stopped would never be woken.
  done = true;
  ticker.join();
  // 3 + 3: failures are counted for each run by itself. A shared count would have ended the work
  // after three in total.
  EXPECT_EQ(batches, 6) << "each run tried its three folders";
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace brimlet::sync::metadata_backfill
