// A read given an instruction budget: cut once it has run its budget and at most about two granules more, never cut
// earlier (a kept statement's earlier uses must not count against a later one), and nothing left installed on
// the connection afterwards.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>

#include "db/interrupt.h"
#include "db/sqlite.h"
#include "db_test_support.h"

namespace brimlet::db {
namespace {

constexpr const char* kCount =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) SELECT i FROM n";

// SQLite looks at the count at jumps only: a pass of the loop below runs a few instructions between two of them.
constexpr int kToNextCheck = 32;

class InstructionBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open((dir.path() / "b.db").string(), false, true);
    ASSERT_TRUE(opened) << opened.error().text();
    conn = std::move(*opened);
  }
  // Steps to the end: the rows given, or -1 when a step failed.
  static std::int64_t rows_of(Statement& stmt) {
    std::int64_t rows = 0;
    for (;;) {
      auto row = stmt.step();
      if (!row) return -1;
      if (!*row) return rows;
      ++rows;
    }
  }
  // The instructions the connection's only statement has run.
  int instructions_run() { return sqlite3_stmt_status(sqlite3_next_stmt(conn.raw(), nullptr), SQLITE_STMTSTATUS_VM_STEP, 0); }

  test::TempDir dir;
  Connection conn;
};

TEST_F(InstructionBudgetTest, CutsAReadOnceItHasRunItsBudget) {
  struct Case {
    int budget;
    std::int64_t rows;
    bool cut;
  } cases[] = {{20'000, 100'000, true}, {20'000, 100, false}, {1, 100'000, true}, {300'000, 1'000, false}};
  for (const auto& c : cases) {
    auto stmt = conn.prepare(std::string_view(kCount));
    ASSERT_TRUE(stmt);
    stmt->bind(1, c.rows);
    InstructionBudget budget(conn, c.budget);
    const auto rows = rows_of(*stmt);
    EXPECT_EQ(budget.spent(), c.cut) << c.budget << " " << c.rows;
    if (c.cut) {
      EXPECT_EQ(rows, -1) << "the step that ran out fails";
      EXPECT_GE(instructions_run(), c.budget);
      EXPECT_LE(instructions_run(), c.budget + 2 * InstructionBudget::kGranule + kToNextCheck);
    } else {
      EXPECT_EQ(rows, c.rows);
    }
  }
}

// Each use of the kept statement runs the same instructions; a budget above them must let every use finish, one
// below them must cut every use, however many uses came before.
TEST_F(InstructionBudgetTest, AKeptStatementIsMeasuredByTheUseAlone) {
  int per_use = 0;
  {
    auto stmt = conn.prepare(Cached{kCount});
    ASSERT_TRUE(stmt);
    stmt->bind(1, std::int64_t{2'000});
    ASSERT_EQ(rows_of(*stmt), 2'000);
    per_use = instructions_run();
  }
  ASSERT_GT(per_use, 4 * InstructionBudget::kGranule);
  for (int use = 0; use < 60; ++use) {
    const bool generous = use % 2 == 0;
    auto stmt = conn.prepare(Cached{kCount});
    ASSERT_TRUE(stmt);
    stmt->bind(1, std::int64_t{2'000});
    InstructionBudget budget(conn, generous ? per_use + 1 : per_use - 3 * InstructionBudget::kGranule);
    EXPECT_EQ(rows_of(*stmt), generous ? 2'000 : -1) << "use " << use;
    EXPECT_EQ(budget.spent(), !generous) << "use " << use;
  }
  auto stmt = conn.prepare(Cached{kCount});
  ASSERT_TRUE(stmt);
  stmt->bind(1, std::int64_t{200'000});
  EXPECT_EQ(rows_of(*stmt), 200'000) << "no budget outlives its scope";
}

}  // namespace
}  // namespace brimlet::db
