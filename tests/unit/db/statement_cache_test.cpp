// The statements a connection keeps for reuse: each user starts from a reset, unbound statement; two users of one
// text at once get two statements; the cache stays within its bound; nothing outlives the connection or the pool;
// and a kept statement answers what a fresh one would after the schema changed under it.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/pool.h"
#include "db/sqlite.h"
#include "db_test_support.h"

namespace brimlet::db {
namespace {

class StatementCacheTest : public ::testing::Test {
 protected:
  Connection open(const std::string& name = "s.db") {
    auto conn = Connection::open((dir.path() / name).string(), false, true);
    if (!conn) throw std::runtime_error(conn.error().text());
    return std::move(*conn);
  }
  test::TempDir dir;
};

// The SQL of every statement open on the connection, sorted: what the connection really holds.
std::vector<std::string> open_statements(Connection& conn) {
  std::vector<std::string> out;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.raw(), nullptr); s; s = sqlite3_next_stmt(conn.raw(), s))
    out.emplace_back(sqlite3_sql(s));
  std::sort(out.begin(), out.end());
  return out;
}

int busy_statements(Connection& conn) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(conn.raw(), nullptr); s; s = sqlite3_next_stmt(conn.raw(), s))
    n += sqlite3_stmt_busy(s) ? 1 : 0;
  return n;
}

std::vector<std::int64_t> all_ints(Statement& stmt) {
  std::vector<std::int64_t> out;
  while (true) {
    auto row = stmt.step();
    if (!row) throw std::runtime_error(row.error().text());
    if (!*row) return out;
    out.push_back(stmt.column_int(0));
  }
}

constexpr Cached kAtLeast{"SELECT x FROM t WHERE x >= ? ORDER BY x"};

// A user that stopped part-way with a value bound hands the statement back; the next user of the text gets that
// same statement from its first row, without the old value, and sees rows written since.
TEST_F(StatementCacheTest, NextUserGetsTheSameStatementResetAndUnbound) {
  auto conn = open();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  {
    auto first = conn.prepare(kAtLeast);
    ASSERT_TRUE(first) << first.error().text();
    first->bind_all(2);
    auto row = first->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(first->column_int(0), 2);
  }
  EXPECT_EQ(busy_statements(conn), 0);
  auto other = open();
  ASSERT_TRUE(other.exec("INSERT INTO t VALUES (0)"));
  {
    // Nothing bound: the old 2 would give rows; NULL gives none.
    auto unbound = conn.prepare(kAtLeast);
    ASSERT_TRUE(unbound);
    EXPECT_EQ(all_ints(*unbound), std::vector<std::int64_t>{});
  }
  {
    auto second = conn.prepare(kAtLeast);
    ASSERT_TRUE(second);
    second->bind_all(0);
    EXPECT_EQ(all_ints(*second), (std::vector<std::int64_t>{0, 1, 2, 3}));
  }
  EXPECT_EQ(open_statements(conn), std::vector<std::string>{std::string(kAtLeast.sql)});
  EXPECT_EQ(conn.cached_statements(), 1u);
}

// The same text used inside its own use (a nested lookup): the inner user gets a statement of its own, the outer
// one carries on where it was, and only one statement is kept afterwards.
TEST_F(StatementCacheTest, NestedUseOfOneTextGetsTwoStatements) {
  auto conn = open();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  for (bool outer_back_first : {false, true}) {
    SCOPED_TRACE(outer_back_first ? "outer handed back first" : "inner handed back first");
    auto outer = conn.prepare(kAtLeast);
    ASSERT_TRUE(outer);
    outer->bind_all(1);
    auto row = outer->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(outer->column_int(0), 1);
    auto inner = conn.prepare(kAtLeast);
    ASSERT_TRUE(inner);
    inner->bind_all(3);
    EXPECT_EQ(all_ints(*inner), std::vector<std::int64_t>{3});
    if (outer_back_first) {
      EXPECT_EQ(all_ints(*outer), (std::vector<std::int64_t>{2, 3}));
      *outer = CachedStatement();
      inner = CachedStatement();
    } else {
      inner = CachedStatement();
      EXPECT_EQ(all_ints(*outer), (std::vector<std::int64_t>{2, 3}));
      *outer = CachedStatement();
    }
    EXPECT_EQ(open_statements(conn), std::vector<std::string>{std::string(kAtLeast.sql)});
  }
}

// At most `capacity` statements are kept; the one used longest ago goes. Text that does not compile is refused and
// takes no place; a step that fails leaves a statement that works for the next user.
TEST_F(StatementCacheTest, KeepsTheMostRecentlyUsedWithinItsBound) {
  auto conn = open();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (x INTEGER PRIMARY KEY)"));
  conn.set_statement_cache_capacity(2);
  const Cached a{"SELECT 1"}, b{"SELECT 2"}, c{"SELECT 3"};
  for (Cached sql : {a, b, a, c}) ASSERT_TRUE(conn.prepare(sql));
  EXPECT_EQ(open_statements(conn), (std::vector<std::string>{"SELECT 1", "SELECT 3"}));

  auto broken = conn.prepare(Cached{"SELECT nope FROM nowhere"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, DbError::Kind::sqlite);
  EXPECT_EQ(open_statements(conn), (std::vector<std::string>{"SELECT 1", "SELECT 3"}));

  const Cached insert{"INSERT INTO t VALUES (?)"};
  ASSERT_TRUE(execute(conn, insert, 7));
  auto duplicate = execute(conn, insert, 7);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().code, SQLITE_CONSTRAINT);
  ASSERT_TRUE(execute(conn, insert, 8));
  EXPECT_EQ(query_int(conn, Cached{"SELECT COUNT(*) FROM t"}).value(), 2);

  conn.set_statement_cache_capacity(0);
  EXPECT_TRUE(open_statements(conn).empty());
}

// A kept statement compiles itself again when the schema changes, from this connection or another: it answers what
// a statement prepared now would.
TEST_F(StatementCacheTest, KeptStatementFollowsSchemaChanges) {
  struct Case {
    const char* name;
    const char* change;
    bool on_other_connection;
  };
  const Case cases[] = {
      {"column added elsewhere", "ALTER TABLE u ADD COLUMN c TEXT DEFAULT 'new'", true},
      {"table rebuilt elsewhere", "DROP TABLE u; CREATE TABLE u (b TEXT, a INTEGER); INSERT INTO u VALUES ('r', 9)",
       true},
      {"temp table shadows", "CREATE TEMP TABLE u (t TEXT); INSERT INTO u VALUES ('temp')", false},
      {"table only in an attached database",
       "DROP TABLE main.u; ATTACH ':memory:' AS aux; CREATE TABLE aux.u (p, q, r); INSERT INTO aux.u VALUES (1, 2, 3)",
       false},
  };
  const Cached sql{"SELECT * FROM u"};
  auto shape = [](Statement& s) {
    std::string out;
    auto row = s.step();
    if (!row) return "error: " + row.error().text();
    for (int i = 0; i < s.column_count(); ++i) out += s.column_name(i) + "=" + s.column_text(i) + ";";
    return out;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = "schema" + std::to_string(n++) + ".db";
    auto conn = open(file);
    auto other = open(file);
    ASSERT_TRUE(conn.exec("CREATE TABLE u (a INTEGER, b TEXT); INSERT INTO u VALUES (1, 'x')"));
    std::string before;
    {
      auto kept = conn.prepare(sql);
      ASSERT_TRUE(kept);
      before = shape(*kept);
    }
    ASSERT_TRUE((c.on_other_connection ? other : conn).exec(c.change));
    auto kept = conn.prepare(sql);
    ASSERT_TRUE(kept);
    auto fresh = conn.prepare(sql.sql);
    ASSERT_TRUE(fresh);
    const auto now = shape(*fresh);
    EXPECT_NE(now, before);
    EXPECT_EQ(shape(*kept), now);
  }
}

// A transaction that fails part-way: the statement it was stepping comes back reset, its write is gone, and the
// connection's next user reads the database as it is now rather than through the old snapshot.
TEST_F(StatementCacheTest, FailedTransactionLeavesNoStatementPartWay) {
  auto pool = pool::Pool::open(pool::ConnectOptions{(dir.path() / "p.db").string(), test::fixed_key(), true});
  ASSERT_TRUE(pool);
  test::exec(*pool, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2), (3)");
  const Connection* used = nullptr;
  {
    auto tx = test::run(pool::begin_immediate(*pool));
    ASSERT_TRUE(tx);
    used = &tx->conn();
    ASSERT_TRUE(execute(tx->conn(), Cached{"INSERT INTO t VALUES (?)"}, 4));
    auto reading = tx->conn().prepare(kAtLeast);
    ASSERT_TRUE(reading);
    reading->bind_all(1);
    ASSERT_TRUE(reading->step().value_or(false));
    // The path gives up here: the statement and then the transaction are dropped.
  }
  auto conn = test::run((*pool)->acquire());
  ASSERT_TRUE(conn);
  ASSERT_EQ(&conn->get(), used);
  EXPECT_EQ(busy_statements(conn->get()), 0);
  EXPECT_FALSE(conn->get().in_transaction());
  auto again = conn->get().prepare(kAtLeast);
  ASSERT_TRUE(again);
  again->bind_all(0);
  EXPECT_EQ(all_ints(*again), (std::vector<std::int64_t>{1, 2, 3}));
}

// A statement kept past the lease (stepped part-way, never dropped) would hold its read snapshot for whoever leases
// the connection next; handing the connection back resets it.
TEST_F(StatementCacheTest, StatementOutlivingItsLeaseDoesNotPinTheNextUsersSnapshot) {
  auto pool = pool::Pool::open(pool::ConnectOptions{(dir.path() / "p.db").string(), test::fixed_key(), true});
  ASSERT_TRUE(pool);
  test::exec(*pool, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2)");
  std::vector<CachedStatement> strays;  // cached and plain statements alike
  Statement plain;
  {
    auto conn = test::run((*pool)->acquire());
    ASSERT_TRUE(conn);
    auto kept = conn->get().prepare(kAtLeast);
    ASSERT_TRUE(kept);
    kept->bind_all(0);
    ASSERT_TRUE(kept->step().value_or(false));
    strays.push_back(std::move(*kept));
    auto own = conn->get().prepare("SELECT x FROM t");
    ASSERT_TRUE(own);
    ASSERT_TRUE(own->step().value_or(false));
    plain = std::move(*own);
  }
  // Another connection writes meanwhile.
  auto writer = Connection::open((dir.path() / "p.db").string(), false, false);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->apply_raw_key(test::fixed_key().hex()));
  ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (3)"));

  auto conn = test::run((*pool)->acquire());
  ASSERT_TRUE(conn);
  EXPECT_EQ(busy_statements(conn->get()), 0);
  EXPECT_EQ(query_int(conn->get(), "SELECT COUNT(*) FROM t").value(), 3);
}

// Closing the connection, or the pool, finalises every kept statement; one still lent at that moment is finalised
// when dropped, and keeps working until then. SQLite's own allocation count returns to where it was.
TEST_F(StatementCacheTest, NothingOutlivesTheConnectionOrThePool) {
  const auto path = (dir.path() / "p.db").string();
  auto warm = pool::Pool::open(pool::ConnectOptions{path, test::fixed_key(), true});
  ASSERT_TRUE(warm);
  test::exec(*warm, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2)");
  (*warm)->close();
  warm->reset();
  const auto baseline = sqlite3_memory_used();

  auto pool = pool::Pool::open(pool::ConnectOptions{path, test::fixed_key(), true});
  ASSERT_TRUE(pool);
  {
    auto held = test::run([](pool::PoolHandle p) -> asio::awaitable<std::vector<pool::PooledConnection>> {
      std::vector<pool::PooledConnection> out;
      for (int i = 0; i < 3; ++i) {
        auto c = co_await p->acquire();
        if (c) out.push_back(std::move(*c));
      }
      co_return out;
    }(*pool));
    ASSERT_EQ(held.size(), 3u);
    for (auto& c : held) {
      for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(query_int(c.get(), Cached{"SELECT COUNT(*) + " + std::to_string(i) + " FROM t"}));
      EXPECT_GE(c.get().cached_statements(), 5u);
    }
  }
  CachedStatement lent;
  {
    auto c = test::run((*pool)->acquire());
    ASSERT_TRUE(c);
    auto s = c->get().prepare(kAtLeast);
    ASSERT_TRUE(s);
    lent = std::move(*s);
    (*pool)->close();
  }
  EXPECT_EQ((*pool)->open_connections(), 0u);
  lent.bind_all(2);
  EXPECT_EQ(all_ints(lent), std::vector<std::int64_t>{2});
  lent = CachedStatement();
  pool->reset();
  EXPECT_EQ(sqlite3_memory_used(), baseline);

  // The same for a connection of its own, closed with one statement still lent.
  {
    auto conn = open("own.db");
    ASSERT_TRUE(conn.exec("CREATE TABLE t (x INTEGER)"));
    ASSERT_TRUE(execute(conn, Cached{"INSERT INTO t VALUES (?)"}, 5));
    auto s = conn.prepare(kAtLeast);
    ASSERT_TRUE(s);
    lent = std::move(*s);
  }
  lent.bind_all(0);
  EXPECT_EQ(all_ints(lent), std::vector<std::int64_t>{5});
  lent = CachedStatement();
  EXPECT_EQ(sqlite3_memory_used(), baseline);
}

}  // namespace
}  // namespace brimlet::db
