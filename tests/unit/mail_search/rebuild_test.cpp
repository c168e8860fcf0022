// The index rebuild and the start-up backfill on a real database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rebuild_fixture.h"
#include "mail/search/index.h"
#include "mail/search/rebuild.h"

namespace brimlet::test {
namespace {

namespace search = mail::search;

class Rebuild : public RebuildTest {};

TEST_F(Rebuild, BatchesProgressAndAccountScope) {
  auto empty = rebuild(std::nullopt);
  EXPECT_EQ(empty.total, 0);
  EXPECT_TRUE(events.empty());

  messages(1001);
  messages(3, "gacc", "g");
  auto all = rebuild(std::nullopt);
  EXPECT_EQ(all.total, 1004);
  EXPECT_EQ(all.indexed, 1004);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back(), (nlohmann::json{{"done", 1004}, {"total", 1004}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts_content"), 1004);
  EXPECT_EQ(q("SELECT from_addr FROM messages_fts_content WHERE message_id = 'g000000'"), "N <n@x.test>");

  events.clear();
  auto before = q("SELECT group_concat(rowid) FROM messages_fts_content WHERE message_id LIKE 'g%'");
  auto one = rebuild(std::string("acc"), 500);
  EXPECT_EQ(one.total, 1001);
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(q("SELECT group_concat(rowid) FROM messages_fts_content WHERE message_id LIKE 'g%'"), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts_content"), 1004);
  expect_consistent();
}

TEST_F(Rebuild, BackfillFillsOnlyWhatIsMissing) {
  messages(5);
  ASSERT_TRUE(run(search::insert_fts_content(pool, "m000000", {.subject = "kept"})));
  ASSERT_TRUE(run(search::insert_fts_content(pool, "m000001", {.subject = "no body"})));
  ASSERT_TRUE(run(search::insert_fts_content(pool, "m000002", {.subject = "empty body"})));
  exec(pool, "INSERT INTO message_bodies (id, message_id, text, is_loaded, created_at) VALUES ('b1', 'm000001', 'loaded words', 1, 'c'), "
             "('b2', 'm000002', '', 1, 'c'), ('b3', 'm000003', 'fresh body', 1, 'c')");
  auto rowid = q("SELECT rowid FROM messages_fts_content WHERE message_id = 'm000001'");
  auto repaired = run(search::repair_missing_fts(pool));
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(*repaired, 3);  // m000001 body, m000003 and m000004 rows
  EXPECT_EQ(q("SELECT rowid FROM messages_fts_content WHERE message_id = 'm000001'"), rowid);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '\"loaded words\"'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '\"fresh body\"'"), 1);
  EXPECT_EQ(q("SELECT COALESCE(body_text, 'NULL') FROM messages_fts_content WHERE message_id = 'm000004'"), "NULL");
  EXPECT_EQ(*run(search::repair_missing_fts(pool)), 0);
  // The start-up task also puts back the index's own merging, which a rebuild cut short leaves off.
  exec(pool, "INSERT INTO messages_fts (messages_fts, rank) VALUES ('automerge', 0)");
  run(search::run_startup_fts_backfill(pool));
  EXPECT_EQ(q("SELECT v FROM messages_fts_config WHERE k = 'automerge'"), "8");
  EXPECT_FALSE(*run(search::repair_fts_message_once(pool, "m000000")));
  expect_consistent();
}

TEST_F(Rebuild, BackfillMarkSkipsACompleteIndexUntilAContentRowOfAKeptMessageGoes) {
  messages(4);
  auto mark = [&] { return q("SELECT COALESCE((SELECT complete FROM fts_backfill_mark), 'none')"); };
  EXPECT_EQ(*run(search::repair_missing_fts(pool)), 4);
  EXPECT_EQ(mark(), "1");
  // A state no writer leaves behind (a loaded body beside an empty index body) shows that a marked start reads
  // nothing.
  exec(pool, "INSERT INTO message_bodies (id, message_id, text, is_loaded, created_at) VALUES ('b0', 'm000000', "
             "'unseen words', 1, 'c')");
  EXPECT_EQ(*run(search::repair_missing_fts(pool)), 0);

  // Deleting a message takes its content row along and leaves the mark.
  exec(pool, "DELETE FROM messages WHERE id = 'm000003'");
  EXPECT_EQ(mark(), "1");
  EXPECT_EQ(*run(search::repair_missing_fts(pool)), 0);

  // A message saved without its entry: the counts differ, the pass runs and marks again.
  messages(1, "acc", "n");
  EXPECT_EQ(*run(search::repair_missing_fts(pool)), 2);  // n000000, and m000000's body
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '\"unseen words\"'"), 1);
  EXPECT_EQ(mark(), "1");

  // A content row dropped while its message stays clears the mark.
  ASSERT_TRUE(run(search::delete_fts_content(pool, "m000001")));
  EXPECT_EQ(mark(), "none");
  EXPECT_EQ(*run(search::repair_missing_fts(pool)), 1);
  EXPECT_EQ(mark(), "1");

  // So does a rebuild, which deletes every content row of its scope first.
  rebuild(std::string("acc"));
  EXPECT_EQ(mark(), "none");
  EXPECT_EQ(*run(search::repair_missing_fts(pool)), 0);
  EXPECT_EQ(mark(), "1");
  expect_consistent();
}

}  // namespace
}  // namespace brimlet::test
