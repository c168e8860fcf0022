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

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "db/recovery.h"
#include "db/write_run.h"
#include "db/write_slices.h"
#include "db_test_support.h"

namespace brimlet::db::pool {
namespace {

using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  // An unencrypted pool of its own file, with room for this many connections and a table t of one column.
  auto open_with_table(const char* file, int connections, const char* column) {
    PoolSettings settings;
    settings.max_connections = connections;
    auto pool = Pool::open(ConnectOptions{(dir.path() / file).string(), std::nullopt, true}, settings);
    if (pool) test::exec(*pool, std::string("CREATE TABLE t (") + column + ")");
    return pool;
  }
  test::TempDir dir;
};

// An ordinary writer of one row on a thread of its own, as a command on a runtime worker: it waits in BEGIN
// IMMEDIATE for its turn.
std::thread ordinary_writer(PoolHandle pool, std::string value) {
  return std::thread([pool = std::move(pool), value = std::move(value)] {
    asio::io_context ctx;
    auto tx = test::run(ctx, begin_immediate(pool));
    ASSERT_TRUE(tx) << tx.error().text();
    ASSERT_TRUE(execute(tx->conn(), "INSERT INTO t VALUES (?)", value));
    ASSERT_TRUE(tx->commit());
  });
}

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
  // The pool's own busy handler waits for the lock (kBusyTimeout), which SQLite's pragma no longer reports.
  EXPECT_EQ(test::scalar(*pool, "PRAGMA busy_timeout"), "0");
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

  std::thread foreground = ordinary_writer(*pool, "foreground");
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

// Waiting writers queue for the write turn: each gets the lock when the one before it ends its transaction, in the
// order they asked, whatever their kind. Left to SQLite's busy handler they looked again only every few to 100 ms
// and in no order, so a writer that came late could get in before one that had waited for seconds.
TEST_F(PoolTest, WaitingWritersGetTheLockInTheOrderTheyAskedAsSoonAsItIsFree) {
  auto pool = open_with_table("order.db", 10, "n INTEGER");
  ASSERT_TRUE(pool);
  asio::io_context holder_ctx;
  auto holder = test::run(holder_ctx, begin_immediate(*pool));
  ASSERT_TRUE(holder) << holder.error().text();

  constexpr int kWriters = 6;
  const auto in_queue = [&](std::size_t n) {
    for (int i = 0; i < 2500 && (*pool)->writers_queued() < n; ++i) std::this_thread::sleep_for(2ms);
    return (*pool)->writers_queued() == n;
  };
  std::vector<std::thread> writers;
  std::vector<std::chrono::steady_clock::time_point> committed_at(kWriters);
  for (int n = 0; n < kWriters; ++n) {
    writers.emplace_back([p = *pool, n, &committed_at] {
      asio::io_context ctx;
      // One background writer among the ordinary ones: both kinds stand in the same queue.
      DbResult<Transaction> tx = std::unexpected(DbError::closed());
      if (n == 2) {
        auto background = test::run(ctx, begin_background_immediate(p));
        if (background) tx = std::move(background->tx);
        else tx = std::unexpected(background.error());
      } else {
        tx = test::run(ctx, begin_immediate(p));
      }
      ASSERT_TRUE(tx) << "writer " << n << ": " << tx.error().text();
      ASSERT_TRUE(execute(tx->conn(), "INSERT INTO t VALUES (?)", n));
      ASSERT_TRUE(tx->commit());
      committed_at[n] = std::chrono::steady_clock::now();
    });
    ASSERT_TRUE(in_queue(n + 1)) << "writer " << n << " never queued for the write turn";
  }
  std::this_thread::sleep_for(300ms);  // long enough for a busy handler to be in its 100 ms sleeps
  EXPECT_EQ((*pool)->foreground_writers_waiting(), kWriters - 1);
  const auto freed = std::chrono::steady_clock::now();
  ASSERT_TRUE(holder->commit());
  for (auto& w : writers) w.join();

  EXPECT_EQ(test::scalar(*pool, "SELECT group_concat(n, ',') FROM (SELECT n FROM t ORDER BY rowid)"), "0,1,2,3,4,5");
  const auto all_in = *std::max_element(committed_at.begin(), committed_at.end()) - freed;
  EXPECT_LT(all_in, 250ms) << "the turn waited for a poll between writers: "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(all_in).count() << " ms";
  EXPECT_EQ((*pool)->writers_queued(), 0u);
  EXPECT_EQ((*pool)->foreground_writers_waiting(), 0);
}

// A background writer that begins again right after each commit and ordinary writers that keep asking share the
// lock: each kind keeps getting in, and no ordinary writer waits for more than a few turns.
TEST_F(PoolTest, NoWriterStarvesWhileOthersWriteBackToBack) {
  auto pool = open_with_table("starve.db", 8, "who TEXT");
  ASSERT_TRUE(pool);
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  std::atomic<int> background_writes{0};
  std::thread background([p = *pool, until, &background_writes] {
    asio::io_context ctx;
    while (std::chrono::steady_clock::now() < until) {
      auto tx = test::run(ctx, begin_background_immediate(p));
      ASSERT_TRUE(tx) << tx.error().text();
      ASSERT_TRUE(execute(tx->tx.conn(), "INSERT INTO t VALUES ('background')"));
      std::this_thread::sleep_for(2ms);  // a slice's work
      ASSERT_TRUE(tx->tx.commit());
      ++background_writes;
    }
  });
  constexpr int kUsers = 3;
  std::vector<int> writes(kUsers, 0);
  std::vector<std::chrono::steady_clock::duration> longest(kUsers, std::chrono::steady_clock::duration::zero());
  std::vector<std::thread> users;
  for (int u = 0; u < kUsers; ++u) {
    users.emplace_back([p = *pool, u, until, &writes, &longest] {
      asio::io_context ctx;
      while (std::chrono::steady_clock::now() < until) {
        const auto asked = std::chrono::steady_clock::now();
        auto tx = test::run(ctx, begin_immediate(p));
        ASSERT_TRUE(tx) << "user " << u << ": " << tx.error().text();
        longest[u] = std::max(longest[u], std::chrono::steady_clock::now() - asked);
        ASSERT_TRUE(execute(tx->conn(), "INSERT INTO t VALUES ('user')"));
        ASSERT_TRUE(tx->commit());
        ++writes[u];
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  background.join();
  for (auto& u : users) u.join();
  EXPECT_GE(background_writes.load(), 20);
  for (int u = 0; u < kUsers; ++u) {
    EXPECT_GE(writes[u], 20) << "user " << u;
    EXPECT_LT(longest[u], 500ms) << "user " << u << " waited "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(longest[u]).count() << " ms";
  }
}

// A write slice commits as soon as an ordinary writer waits, or at its cap; a slice whose transaction SQLite ended
// is reported lost instead of letting the next units commit one by one.
TEST_F(PoolTest, AWriteSliceCommitsForAWaitingWriterAtItsCapAndReportsItsLoss) {
  auto pool = create_pool(dir.path(), test::fixed_key());
  ASSERT_TRUE(pool);
  test::exec(*pool, "CREATE TABLE t (x)");
  asio::io_context ctx;
  const auto unit = [&](WriteSlices& slices, const char* what) {
    auto conn = test::run(ctx, slices.connection());
    EXPECT_TRUE(conn) << conn.error().text();
    if (conn) {
      EXPECT_TRUE(execute(**conn, "INSERT INTO t VALUES (?)", std::string(what)));
    }
    return slices.unit_done();
  };
  {
    WriteSlices slices(*pool, 60s);
    auto first = unit(slices, "slice");
    ASSERT_TRUE(first && !*first) << "committed with nobody waiting, long before the cap";
    std::thread user = ordinary_writer(*pool, "user");
    for (int i = 0; i < 2500 && (*pool)->foreground_writers_waiting() == 0; ++i) std::this_thread::sleep_for(2ms);
    auto second = unit(slices, "slice");
    ASSERT_TRUE(second);
    EXPECT_TRUE(*second) << "the slice kept the lock from a waiting writer";
    user.join();
    EXPECT_EQ(slices.uncommitted_units(), 0);
  }
  {
    WriteSlices slices(*pool, 30ms);
    auto before_cap = unit(slices, "capped");
    ASSERT_TRUE(before_cap && !*before_cap);
    std::this_thread::sleep_for(40ms);
    auto after_cap = unit(slices, "capped");
    ASSERT_TRUE(after_cap);
    EXPECT_TRUE(*after_cap) << "the slice held the lock past its cap";
  }
  {
    WriteSlices slices(*pool, 60s);
    auto conn = test::run(ctx, slices.connection());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(execute(**conn, "INSERT INTO t VALUES ('lost')"));
    ASSERT_TRUE((*conn)->exec("ROLLBACK"));  // what SQLite does itself on a full disk or an I/O error
    auto lost = slices.unit_done();
    EXPECT_FALSE(lost) << "a slice without its transaction was taken as written";
    auto finished = slices.finish();
    ASSERT_TRUE(finished);
    EXPECT_FALSE(*finished);
  }
  EXPECT_EQ(test::scalar(*pool, "SELECT COUNT(*) FROM t WHERE x = 'slice'"), "2");
  EXPECT_EQ(test::scalar(*pool, "SELECT COUNT(*) FROM t WHERE x = 'capped'"), "2");
  EXPECT_EQ(test::scalar(*pool, "SELECT COUNT(*) FROM t WHERE x = 'lost'"), "0");
  EXPECT_EQ(test::scalar(*pool, "SELECT COUNT(*) FROM t WHERE x = 'user'"), "1");
}

// A statement that writes outside a transaction (an edit's autocommit UPDATE) waits in the busy handler, in no
// queue: a pull writing slice after slice must still let it in within a slice's unit. Left to SQLite's back-off it
// looked again only every 100 ms, always found the next slice begun, and gave up after the busy timeout.
TEST_F(PoolTest, AStatementWritingOutsideATransactionGetsInBetweenBackToBackSlices) {
  auto pool = create_pool(dir.path(), test::fixed_key());
  ASSERT_TRUE(pool);
  test::exec(*pool, "CREATE TABLE t (x)");
  std::atomic<bool> stop{false};
  std::atomic<int> units{0};
  std::thread pull([p = *pool, &stop, &units] {
    asio::io_context ctx;
    WriteSlices slices(p, 50ms);
    while (!stop) {
      auto conn = test::run(ctx, slices.connection());
      ASSERT_TRUE(conn) << conn.error().text();
      ASSERT_TRUE(execute(**conn, "INSERT INTO t VALUES ('pull')"));
      std::this_thread::sleep_for(2ms);  // a unit's work
      ASSERT_TRUE(slices.unit_done());
      ++units;
    }
    ASSERT_TRUE(slices.finish());
  });
  for (int i = 0; i < 2500 && units < 5; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_GE(units.load(), 5) << "the pull never wrote";
  asio::io_context ctx;
  std::chrono::steady_clock::duration longest{};
  for (int edit = 0; edit < 10; ++edit) {
    auto conn = test::run(ctx, (*pool)->acquire());
    ASSERT_TRUE(conn) << conn.error().text();
    const auto asked = std::chrono::steady_clock::now();
    auto written = execute(conn->get(), "INSERT INTO t VALUES ('edit')");
    longest = std::max(longest, std::chrono::steady_clock::now() - asked);
    ASSERT_TRUE(written) << "edit " << edit << ": " << written.error().text();
    conn->release();
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  pull.join();
  EXPECT_LT(longest, 100ms) << "an edit waited " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                            << " ms behind the slices";
  EXPECT_EQ((*pool)->outside_writers_waiting(), 0) << "a finished wait is still counted";
  EXPECT_EQ(test::scalar(*pool, "SELECT COUNT(*) FROM t WHERE x = 'edit'"), "10");
}

// A run keeps the write turn from one of its transactions to the next while only another run waits, lets an
// ordinary writer in at its next transaction (behind the ones queued before it), hands over at its cap, and rolls
// back what it left open when it ends.
TEST_F(PoolTest, ARunKeepsTheTurnBetweenItsTransactionsUntilAnOrdinaryWriterOrItsCapComes) {
  auto pool = open_with_table("run.db", 6, "who TEXT");
  ASSERT_TRUE(pool);
  const auto queued = [&](std::size_t n) {
    for (int i = 0; i < 2500 && (*pool)->writers_queued() < n; ++i) std::this_thread::sleep_for(2ms);
    return (*pool)->writers_queued() == n;
  };
  asio::io_context ctx;
  const auto write = [&](WriteRun& run, const char* who) {
    auto conn = test::run(ctx, run.begin());
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(execute(**conn, "INSERT INTO t VALUES (?)", std::string(who)));
    ASSERT_TRUE(run.commit());
  };
  const auto other_run = [p = *pool](const char* who) {
    asio::io_context other;
    WriteRun run(p);
    auto conn = test::run(other, run.begin());
    ASSERT_TRUE(conn) << conn.error().text();
    ASSERT_TRUE(execute(**conn, "INSERT INTO t VALUES (?)", std::string(who)));
    ASSERT_TRUE(run.commit());
  };
  {
    WriteRun run(*pool, 60s);
    write(run, "run");
    std::thread second(other_run, "other run");
    ASSERT_TRUE(queued(1)) << "the other run never queued";
    write(run, "run");  // only a run waits: the turn stays
    std::thread user = ordinary_writer(*pool, "user");
    ASSERT_TRUE(queued(2)) << "the user never queued";
    write(run, "run");  // handed over first, then queued behind both
    second.join();
    user.join();
    auto conn = test::run(ctx, run.begin());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(execute(**conn, "INSERT INTO t VALUES ('dropped')"));
    run.end();
    EXPECT_FALSE(run.holds_turn());
  }
  EXPECT_EQ(test::scalar(*pool, "SELECT group_concat(who, ',') FROM (SELECT who FROM t ORDER BY rowid)"),
            "run,run,other run,user,run");
  {
    WriteRun run(*pool, 30ms);
    write(run, "capped");
    std::thread second(other_run, "after the cap");
    ASSERT_TRUE(queued(1));
    std::this_thread::sleep_for(40ms);
    write(run, "capped");
    second.join();
  }
  EXPECT_EQ(test::scalar(*pool, "SELECT group_concat(who, ',') FROM (SELECT who FROM t WHERE rowid > 5 ORDER BY rowid)"),
            "capped,after the cap,capped");
  EXPECT_EQ((*pool)->writers_queued(), 0u);
  EXPECT_EQ((*pool)->foreground_writers_waiting(), 0);
}

TEST(WriteDuration, WarningThresholdIsThreeHundredMilliseconds) {
  EXPECT_TRUE(is_slow_write(300ms));
  EXPECT_FALSE(is_slow_write(299'999'999ns));
}

}  // namespace
}  // namespace brimlet::db::pool
