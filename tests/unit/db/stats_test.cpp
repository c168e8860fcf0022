// The planner statistics of a growing store: the figures an empty or near-empty store gives are not kept for the
// mail tables, a store that has grown or shrunk a few times over is analysed again, and every pooled connection
// plans with the new figures once it is handed out again.
#include <gtest/gtest.h>

#include "db/statistics_reload.h"
#include "db/stats.h"
#include "db_test_support.h"

namespace brimlet::db {
namespace {

using test::exec;
using test::scalar;

TEST(StatsRefreshDue, GrowthAndShrinkByTheFactor) {
  struct Case {
    std::int64_t analysed, now;
    bool due;
  };
  const Case cases[] = {
      {0, 0, false},          {0, 999, false},        {0, 1000, true},         // none kept: due at the floor
      {20, 79, false},        {20, 80, true},                                   // a tiny store's figures
      {10000, 39999, false},  {10000, 40000, true},                             // grown four times over
      {10000, 2501, false},   {10000, 2500, true},    {10000, 0, true},         // shrunk four times over
      {100000, 100000, false}};
  for (const auto& c : cases)
    EXPECT_EQ(stats::refresh_due(c.analysed, c.now), c.due) << c.analysed << " -> " << c.now;
}

class GrowingStore : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = test::migrated_pool(dir.path());
    exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
               "('a', 'a@x.test', 'A', 'imap', 't', 't')");
  }
  void messages(int from, int to) {
    exec(pool, "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(to) + ") INSERT INTO messages (id, account_id, thread_id, is_read, date, created_at, "
                   "updated_at) SELECT 'm' || i, 'a', 't' || i, i % 2, '2024-01-01T00:00:00Z', 't', 't' FROM n");
  }
  std::string mail_rows() {
    std::string tables;
    for (auto t : stats::kMailStoreTables) tables += std::string(tables.empty() ? "'" : ", '") + std::string(t) + "'";
    return scalar(pool, "SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl IN (" + tables + ")");
  }
  test::TempDir dir;
  pool::PoolHandle pool;
};

TEST_F(GrowingStore, AnEmptyStoresFiguresAreNotKeptAndGrowthBringsRealOnes) {
  // The start-up run on an empty store: SQLite records the partial indexes of the empty tables as holding no row.
  test::run(stats::refresh(pool));
  EXPECT_EQ(mail_rows(), "0");
  EXPECT_NE(scalar(pool, "SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl = '_migrations'"), "0") << "other tables keep theirs";
  EXPECT_FALSE(test::run(stats::refresh_if_store_changed(pool)));

  messages(1, 999);
  EXPECT_FALSE(test::run(stats::refresh_if_store_changed(pool))) << "below the floor";
  messages(1000, 5000);
  EXPECT_TRUE(test::run(stats::refresh_if_store_changed(pool)));
  auto analysed = [&] {
    auto conn = test::run(pool->acquire());
    auto n = stats::analysed_messages(conn->get());
    return n ? *n : -1;
  };
  EXPECT_GE(analysed(), 1000);
  EXPECT_FALSE(test::run(stats::refresh_if_store_changed(pool))) << "nothing changed since";

  // A purge to under a fifth: analysed again, and back under the floor its figures go.
  exec(pool, "DELETE FROM messages WHERE CAST(substr(id, 2) AS INTEGER) > 500");
  EXPECT_TRUE(test::run(stats::refresh_if_store_changed(pool)));
  EXPECT_EQ(mail_rows(), "0");
}

TEST_F(GrowingStore, ConnectionsPlanWithNewFiguresOnTheirNextLease) {
  exec(pool, "CREATE TABLE t (a INTEGER, b INTEGER); CREATE INDEX ta ON t(a); CREATE INDEX tb ON t(b)");
  // The plan on the connection the pool hands out next (idle ones in turn).
  auto plan = [&] {
    auto conn = test::run(pool->acquire());
    auto stmt = conn->get().prepare("EXPLAIN QUERY PLAN SELECT * FROM t WHERE a = 1 AND b = 1");
    std::string out;
    while (*stmt->step()) out += stmt->column_text(3);
    return out;
  };
  // Figures that make b the selective column, loaded by every pooled connection.
  exec(pool, "ANALYZE; DELETE FROM sqlite_stat1 WHERE tbl = 't'; INSERT INTO sqlite_stat1 VALUES "
             "('t', 'ta', '1000000 500000'), ('t', 'tb', '1000000 1')");
  test::run(pool::run_on_every_connection(pool, "ANALYZE sqlite_schema"));
  ASSERT_NE(plan().find("INDEX tb"), std::string::npos);

  // Another connection writes figures that make a the selective one.
  exec(pool, "UPDATE sqlite_stat1 SET stat = '1000000 1' WHERE idx = 'ta'; "
             "UPDATE sqlite_stat1 SET stat = '1000000 500000' WHERE idx = 'tb'");
  pool::statistics_changed(pool);
  for (std::size_t lease = 0; lease < pool->settings().max_connections; ++lease) EXPECT_NE(plan().find("INDEX ta"), std::string::npos) << lease;
}

}  // namespace
}  // namespace brimlet::db
