// The store's write health as SQLite reports it: a database held to its page limit refuses a write with "database
// or disk is full", which marks the store full (once, however many writes are refused); reads change nothing; the
// first write that reaches the disk again (a commit or a statement committing by itself) marks it well.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/sqlite.h"
#include "db/write_health.h"
#include "db_test_support.h"

namespace brimlet::db {
namespace {

class WriteHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    write_health::reset_for_tests();
    write_health::listen([this](bool full) { heard.push_back(full); });
    auto opened = Connection::open((dir.path() / "store.db").string(), false, true);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    conn.emplace(std::move(*opened));
    ASSERT_TRUE(conn->exec("CREATE TABLE t (v BLOB)").has_value());
  }
  void TearDown() override { write_health::reset_for_tests(); }

  // Holds the file to the pages it has now: the next write that needs a page is refused.
  void hold_to_current_size() {
    auto pages = query_texts(*conn, "PRAGMA page_count");
    ASSERT_TRUE(pages.has_value());
    ASSERT_TRUE(conn->exec("PRAGMA max_page_count = " + pages->front()).has_value());
  }
  DbResult<std::int64_t> insert_large() { return execute(*conn, "INSERT INTO t VALUES (zeroblob(200000))"); }

  test::TempDir dir;
  std::optional<Connection> conn;
  std::vector<bool> heard;
};

TEST_F(WriteHealth, RefusedWritesMarkTheStoreFullUntilAWriteReachesTheDiskAgain) {
  hold_to_current_size();
  auto refused = insert_large();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("database or disk is full"), std::string::npos) << refused.error().text();
  EXPECT_TRUE(write_health::is_full());
  EXPECT_NE(write_health::full_error().value_or("").find("database or disk is full"), std::string::npos);
  EXPECT_FALSE(insert_large().has_value());
  EXPECT_EQ(heard, (std::vector<bool>{true})) << "one change, not one per refusal";

  // A read, and a write whose transaction is still open, are not a write that reached the disk.
  ASSERT_TRUE(query_texts(*conn, "SELECT count(*) FROM t").has_value());
  ASSERT_TRUE(conn->exec("PRAGMA max_page_count = 100000").has_value());
  ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE").has_value());
  ASSERT_TRUE(insert_large().has_value());
  EXPECT_TRUE(write_health::is_full());

  // Out of the transaction, a write that commits by itself marks the store well.
  ASSERT_TRUE(conn->exec("ROLLBACK").has_value());
  ASSERT_TRUE(insert_large().has_value());
  EXPECT_FALSE(write_health::is_full());
  EXPECT_EQ(write_health::full_error(), std::nullopt);
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace brimlet::db
