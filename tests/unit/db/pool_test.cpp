// The pool's limits and hand-over order, and the write transactions with their background admission gate.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "db/recovery.h"
#include "db_test_support.h"

namespace brimlet::db::pool {
namespace {

using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  test::TempDir dir;
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// `n` connections held at once (fewer when an acquisition fails).
asio::awaitable<std::vector<PooledConnection>> acquire_many(PoolHandle pool, int n) {
  std::vector<PooledConnection> out;
  for (int i = 0; i < n; ++i) {
    auto c = co_await pool->acquire();
    if (c) out.push_back(std::move(*c));
  }
  co_return out;
}

TEST_F(PoolTest, CreatesPrivateEncryptedFilesWithThePragmas) {
  auto root = dir.path() / "nested" / "root";
  auto pool = create_pool(root, test::fixed_key());
  ASSERT_TRUE(pool) << pool.error().text();
  test::exec(*pool, "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  EXPECT_EQ(test::scalar(*pool, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(test::scalar(*pool, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(test::scalar(*pool, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(test::scalar(*pool, "PRAGMA synchronous"), "1");
  EXPECT_EQ(test::scalar(*pool, "PRAGMA journal_size_limit"), "67108864");
  EXPECT_EQ(test::scalar(*pool, "PRAGMA cache_size"), "-32768");
  // The pool's checkpoint thread stands in for SQLite's own checkpoint in the committing call.
  EXPECT_EQ(test::scalar(*pool, "PRAGMA wal_autocheckpoint"), "0");
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "brimlet.db"), 0600u);
  EXPECT_EQ(mode_of(root / "brimlet.db-wal"), 0600u);
  EXPECT_EQ(mode_of(root / "brimlet.db-shm"), 0600u);
  std::ifstream in(root / "brimlet.db", std::ios::binary);
  std::string head(16, '\0');
  in.read(head.data(), 16);
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));

  auto wrong = create_pool(root, db::encryption::DbKey(std::string(64, 'b')));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, DbError::Kind::sqlite);
  EXPECT_EQ(wrong.error().code, 26);
}

// Another process may hold the file for a moment, as the first reader after a crash does while it rebuilds the
// log's index: opening the pool and the start's key check wait for it instead of calling the file unusable.
TEST_F(PoolTest, AFileHeldByAnotherConnectionForAMomentIsWaitedFor) {
  {
    auto pool = create_pool(dir.path(), test::fixed_key());
    ASSERT_TRUE(pool) << pool.error().text();
    test::exec(*pool, "CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  }
  const auto path = dir.path() / "brimlet.db";
  const auto hold_for_a_moment = [&] {
    auto holder = Connection::open(path.string(), false, false);
    EXPECT_TRUE(holder && holder->apply_raw_key(test::fixed_key().hex()));
    EXPECT_TRUE(holder->exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; INSERT INTO t VALUES (2)"));
    return std::thread([holder = std::make_shared<Connection>(std::move(*holder))]() mutable {
      std::this_thread::sleep_for(300ms);
      holder.reset();  // closing rolls back and lets go of the file
    });
  };

  auto released = hold_for_a_moment();
  const auto probe = recovery::check_key(path, test::fixed_key());
  released.join();
  EXPECT_EQ(probe.kind, recovery::Probe::Kind::Ok);

  released = hold_for_a_moment();
  auto pool = create_pool(dir.path(), test::fixed_key());
  released.join();
  ASSERT_TRUE(pool) << pool.error().text();
  EXPECT_EQ(test::scalar(*pool, "SELECT COUNT(*) FROM t"), "1");
}

TEST_F(PoolTest, SixthUserWaitsForARelease) {
  PoolSettings settings;
  settings.acquire_timeout = 200ms;
  auto pool = Pool::open(ConnectOptions{(dir.path() / "p.db").string(), std::nullopt, true}, settings);
  ASSERT_TRUE(pool);
  asio::io_context ctx;
  auto held = test::run(ctx, acquire_many(*pool, 5));
  ASSERT_EQ(held.size(), 5u);
  EXPECT_EQ((*pool)->open_connections(), 5u);

  auto timed_out = test::run(ctx, (*pool)->acquire());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, DbError::Kind::pool_timed_out);

  // A waiter is served by the next release, in arrival order.
  std::vector<int> served;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(ctx, [](PoolHandle p, std::vector<int>& served, int i) -> asio::awaitable<void> {
      auto c = co_await p->acquire();
      if (c) served.push_back(i);
    }(*pool, served, i), asio::detached);
  }
  ctx.restart();
  ctx.poll();
  EXPECT_TRUE(served.empty());
  held.pop_back();
  held.pop_back();
  ctx.run();
  EXPECT_EQ(served, (std::vector<int>{0, 1}));
}

// The connection returned last is handed out next (its page cache is the warm one); connections left unused at the
// back are closed once idle past the limit, on the next return.
TEST_F(PoolTest, ReusesTheLastReturnedConnectionAndClosesLongIdleOnes) {
  PoolSettings settings;
  settings.idle_timeout = 1s;
  auto pool = Pool::open(ConnectOptions{(dir.path() / "p.db").string(), std::nullopt, true}, settings);
  ASSERT_TRUE(pool);
  asio::io_context ctx;
  auto held = test::run(ctx, acquire_many(*pool, 3));
  ASSERT_EQ(held.size(), 3u);
  std::vector<const Connection*> order;
  for (auto& c : held) order.push_back(&c.get());
  held.clear();  // returned first to last
  for (int round = 0; round < 2; ++round) {
    ctx.restart();
    auto again = test::run(ctx, (*pool)->acquire());
    ASSERT_TRUE(again);
    EXPECT_EQ(&again->get(), order.back()) << "round " << round;
  }
  EXPECT_EQ((*pool)->open_connections(), 3u);

  std::this_thread::sleep_for(1100ms);
  ctx.restart();
  {
    auto fresh = test::run(ctx, (*pool)->acquire());
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->get().exec("SELECT 1"));
  }
  EXPECT_EQ((*pool)->open_connections(), 1u);
  EXPECT_EQ((*pool)->idle_connections(), 1u);
}

// A commit that fills the log past the threshold only signals; the pool's thread copies the log back, so the next
// commit starts the log afresh. Closing the pool closes that thread's connection too: with the last connection gone
// SQLite removes the log file.
TEST_F(PoolTest, LogIsCheckpointedOffTheCommittingCallAndTheThreadStopsWithThePool) {
  PoolSettings settings;
  settings.checkpoint_pages = 64;
  const auto path = dir.path() / "c.db";
  auto pool = Pool::open(ConnectOptions{path.string(), test::fixed_key(), true}, settings);
  ASSERT_TRUE(pool);
  test::exec(*pool, "CREATE TABLE t (x BLOB)");
  test::exec(*pool, "INSERT INTO t VALUES (x'00')");
  EXPECT_EQ((*pool)->checkpoints_run(), 0u);

  test::exec(*pool, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                    "INSERT INTO t SELECT randomblob(4000) FROM n");
  auto ran = [&] { return (*pool)->checkpoints_run() >= 1; };
  for (int i = 0; i < 2000 && !ran(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(ran());

  // How many frames the log holds after one more small commit, seen through this connection's own hook (which
  // also keeps this connection from checkpointing by itself).
  auto conn = test::run((*pool)->acquire());
  ASSERT_TRUE(conn);
  int frames = -1;
  sqlite3_wal_hook(conn->get().raw(), [](void* out, sqlite3*, const char*, int pages) {
    *static_cast<int*>(out) = pages;
    return SQLITE_OK;
  }, &frames);
  ASSERT_TRUE(conn->get().exec("INSERT INTO t VALUES (x'01')"));
  EXPECT_GT(frames, 0);
  EXPECT_LT(frames, 10);
  conn->release();

  (*pool)->close();
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
}

// A writer committing back to back (a large calendar's first pass, a mail backfill) leaves no moment in which the
// log is wholly copied back and unread. The log must still start afresh now and then: before, it grew by every
// commit's pages for as long as the writer went on (gigabytes over a pass of 10,000 series).
TEST_F(PoolTest, ABackToBackWriterStillLetsTheLogStartAfresh) {
  PoolSettings settings;
  settings.checkpoint_pages = 64;
  const auto path = dir.path() / "busy.db";
  auto pool = Pool::open(ConnectOptions{path.string(), test::fixed_key(), true}, settings);
  ASSERT_TRUE(pool);
  test::exec(*pool, "CREATE TABLE t (k INTEGER PRIMARY KEY, x BLOB); CREATE INDEX t_x ON t (x)");
  auto conn = test::run((*pool)->acquire());
  ASSERT_TRUE(conn);
  constexpr int kCommits = 3000;
  for (int i = 0; i < kCommits; ++i) {
    ASSERT_TRUE(conn->get().exec("INSERT INTO t (x) VALUES (randomblob(3000))"));
  }
  // Each commit appends at least two pages of about 4 KiB: a log that never started again holds them all.
  const auto log_bytes = std::filesystem::file_size(path.string() + "-wal");
  EXPECT_LT(log_bytes, 4u << 20) << "after " << kCommits << " commits";
  conn->release();
  (*pool)->close();
}

TEST_F(PoolTest, RunOnEveryConnectionTouchesFiveDistinctConnections) {
  auto pool = create_pool(dir.path(), test::fixed_key());
  ASSERT_TRUE(pool);
  test::exec(*pool, "CREATE TABLE hits (conn INTEGER)");
  auto n = test::run(run_on_every_connection(*pool, "INSERT INTO hits VALUES ((SELECT COUNT(*) FROM hits))"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ((*pool)->idle_connections(), 5u);
  auto failed = test::run(run_on_every_connection(*pool, "SELECT nope FROM nothing"));
  EXPECT_FALSE(failed);
  EXPECT_EQ((*pool)->idle_connections(), 5u);
}

TEST_F(PoolTest, DroppedTransactionRollsBackAndCommittedOneStays) {
  auto pool = create_pool(dir.path(), test::fixed_key());
  ASSERT_TRUE(pool);
  test::exec(*pool, "CREATE TABLE t (x)");
  {
    auto tx = test::run(begin_immediate(*pool));
    ASSERT_TRUE(tx);
    ASSERT_TRUE(execute(tx->conn(), "INSERT INTO t VALUES (?)", 1));
  }
  EXPECT_EQ(test::scalar(*pool, "SELECT COUNT(*) FROM t"), "0");
  auto tx = test::run(begin_immediate(*pool));
  ASSERT_TRUE(tx);
  ASSERT_TRUE(execute(tx->conn(), "INSERT INTO t VALUES (?)", 2));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(test::scalar(*pool, "SELECT COUNT(*) FROM t"), "1");
}

// The write lock is taken at BEGIN, not at the first write: a writer that finds it taken would otherwise fail
// halfway through a transaction instead of waiting at its start. A second connection that does not wait
// (busy_timeout 0) sees the lock at once, before the first transaction has written anything.
TEST_F(PoolTest, BeginImmediateHoldsTheWriteLockFromTheStart) {
  auto pool = create_pool(dir.path(), test::fixed_key());
  ASSERT_TRUE(pool);
  test::exec(*pool, "CREATE TABLE t (x)");
  asio::io_context ctx;
  auto tx = test::run(ctx, begin_immediate(*pool));
  ASSERT_TRUE(tx) << tx.error().text();
  auto other = test::run(ctx, (*pool)->acquire());
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_TRUE(other->get().exec("PRAGMA busy_timeout = 0"));

  constexpr int kSqliteBusy = 5;
  for (const char* sql : {"INSERT INTO t VALUES (1)", "BEGIN IMMEDIATE"}) {
    auto refused = other->get().exec(sql);
    ASSERT_FALSE(refused) << sql << " went through while another transaction held the write lock";
    EXPECT_EQ(refused.error().kind, DbError::Kind::sqlite) << sql;
    EXPECT_EQ(refused.error().code, kSqliteBusy) << sql << ": " << refused.error().text();
  }
  // Reading is still open to others, and the lock goes with the transaction.
  EXPECT_TRUE(other->get().exec("SELECT COUNT(*) FROM t"));
  tx->rollback();
  EXPECT_TRUE(other->get().exec("INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(other->get().exec("PRAGMA busy_timeout = 5000"));
}

// A writer waiting for another connection's write lock waits on a timer, not asleep in SQLite: the one thread
// running the context keeps serving other work meanwhile, and the writer gets in once the lock goes, or is told
// the database is busy after the connection's own busy timeout, which its transactions then keep.
TEST_F(PoolTest, AWriterWaitingForTheLockLeavesItsThreadToOtherWork) {
  auto pool = create_pool(dir.path(), test::fixed_key());
  ASSERT_TRUE(pool);
  test::exec(*pool, "CREATE TABLE t (x)");
  ASSERT_TRUE(test::run(run_on_every_connection(*pool, "PRAGMA busy_timeout = 1500")));
  asio::io_context holder_ctx;
  auto held = test::run(holder_ctx, begin_immediate(*pool));
  ASSERT_TRUE(held) << held.error().text();

  struct Case {
    const char* name;
    bool release;
  };
  for (const Case c : {Case{"lock released after 300 ms", true}, Case{"lock kept past the busy timeout", false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    std::atomic<bool> done{false};
    std::optional<DbResult<Transaction>> writer;
    asio::co_spawn(ctx, [](PoolHandle p, std::optional<DbResult<Transaction>>& out, std::atomic<bool>& done) -> asio::awaitable<void> {
      out.emplace(co_await begin_immediate(p));
      done = true;
    }(*pool, writer, done), asio::detached);
    std::atomic<int> ticks{0};
    asio::co_spawn(ctx, [](std::atomic<bool>& done, std::atomic<int>& ticks) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!done) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
        ++ticks;
      }
    }(done, ticks), asio::detached);
    const auto began = std::chrono::steady_clock::now();
    std::thread runner([&ctx] { ctx.run(); });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done.load());
    EXPECT_GE(ticks.load(), 5) << "the waiting writer held the thread";
    if (c.release) held->rollback();
    runner.join();
    const auto waited = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(writer.has_value());
    if (c.release) {
      ASSERT_TRUE(*writer) << writer->error().text();
      EXPECT_LT(waited, 1400ms);
      EXPECT_TRUE(execute((*writer)->conn(), "INSERT INTO t VALUES (1)"));
      EXPECT_EQ(query_int((*writer)->conn(), "PRAGMA busy_timeout").value_or(std::nullopt), 1500);
      ASSERT_TRUE((*writer)->commit());
      held = test::run(holder_ctx, begin_immediate(*pool));
      ASSERT_TRUE(held) << held.error().text();
    } else {
      ASSERT_FALSE(*writer);
      EXPECT_EQ(writer->error().code, SQLITE_BUSY) << writer->error().text();
      EXPECT_GE(waited, 1500ms);
    }
  }
  held->rollback();
  EXPECT_EQ(test::scalar(*pool, "SELECT COUNT(*) FROM t"), "1");
  EXPECT_EQ(test::scalar(*pool, "PRAGMA busy_timeout"), "1500");
}

TEST_F(PoolTest, BackgroundGateAdmitsOneWriterPerPool) {
  PoolSettings settings;
  settings.acquire_timeout = 150ms;
  auto a = Pool::open(ConnectOptions{(dir.path() / "a.db").string(), std::nullopt, true}, settings);
  auto b = Pool::open(ConnectOptions{(dir.path() / "b.db").string(), std::nullopt, true}, settings);
  ASSERT_TRUE(a && b);
  asio::io_context ctx;
  {
  auto first = test::run(ctx, begin_background_immediate(*a));
  ASSERT_TRUE(first);
  // Another pool has its own gate, and ordinary writers are never gated.
  auto other = test::run(ctx, begin_background_immediate(*b));
  ASSERT_TRUE(other);
  other->tx.rollback();
  {
    auto plain = test::run(ctx, begin_deferred(*a));
    EXPECT_TRUE(plain);
  }
  // A second background writer on the same pool times out behind the first.
  auto second = test::run(ctx, begin_background_immediate(*a));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, DbError::Kind::pool_timed_out);
  // Once the first lets go, the next one gets in.
  bool admitted = false;
  asio::co_spawn(ctx, [](PoolHandle p, bool& admitted) -> asio::awaitable<void> {
    auto next = co_await begin_background_immediate(p);
    admitted = next.has_value();
  }(*a, admitted), asio::detached);
  ctx.restart();
  ctx.poll();
  EXPECT_FALSE(admitted);
  first->tx.rollback();
  first->permit = BackgroundWritePermit{};
  ctx.run();
  EXPECT_TRUE(admitted);
  }
  (void)test::run(ctx, begin_background_immediate(*b));  // prunes dead entries
  EXPECT_LE(background_gate_entries(), 1u);
}

// A writer waiting for the lock looks again only every few to 20 ms, so a
// background writer that begins again right after its commit would keep the lock from it chunk after chunk, until
// its busy timeout failed a user's write. The next background transaction waits for it instead: it sees the row
// the waiting writer committed.
TEST_F(PoolTest, AWaitingOrdinaryWriterGoesBeforeTheNextBackgroundTransaction) {
  auto pool = create_pool(dir.path(), test::fixed_key());
  ASSERT_TRUE(pool);
  test::exec(*pool, "CREATE TABLE t (x)");
  asio::io_context background;
  auto first = test::run(background, begin_background_immediate(*pool));
  ASSERT_TRUE(first) << first.error().text();

  // The ordinary writer waits in BEGIN IMMEDIATE on a thread of its own, as on a runtime worker.
  std::thread foreground([p = *pool] {
    asio::io_context ctx;
    auto tx = test::run(ctx, begin_immediate(p));
    ASSERT_TRUE(tx) << tx.error().text();
    ASSERT_TRUE(execute(tx->conn(), "INSERT INTO t VALUES ('foreground')"));
    ASSERT_TRUE(tx->commit());
  });
  for (int i = 0; i < 2500 && (*pool)->foreground_writers_waiting() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ((*pool)->foreground_writers_waiting(), 1);
  std::this_thread::sleep_for(150ms);  // deep into its longer pauses

  ASSERT_TRUE(execute(first->tx.conn(), "INSERT INTO t VALUES ('first chunk')"));
  ASSERT_TRUE(first->tx.commit());
  first->permit = BackgroundWritePermit{};
  auto next = test::run(background, begin_background_immediate(*pool));
  ASSERT_TRUE(next) << next.error().text();
  auto seen = next->tx.conn().prepare("SELECT COUNT(*) FROM t WHERE x = 'foreground'");
  ASSERT_TRUE(seen);
  ASSERT_TRUE(seen->step());
  EXPECT_EQ(seen->column_int(0), 1) << "the background writer took the lock again before the waiting writer";
  next->tx.rollback();
  foreground.join();
  EXPECT_EQ((*pool)->foreground_writers_waiting(), 0);
}

TEST(WriteDuration, WarningThresholdIsThreeHundredMilliseconds) {
  EXPECT_TRUE(is_slow_write(300ms));
  EXPECT_FALSE(is_slow_write(299'999'999ns));
}

}  // namespace
}  // namespace brimlet::db::pool
