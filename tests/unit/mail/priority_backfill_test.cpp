// The priority backfill picks unexamined server messages newest first and records results only where the
// message still is.
#include <gtest/gtest.h>

#include "mail/storage/priority_backfill.h"
#include "mail_fixture.h"

namespace brimlet::mail::storage {
namespace {

// The tests cover the two halves of the backfill: next_priority_backfill_batch chooses one folder
// and its unexamined messages, and apply_priority_backfill writes the results for that folder. The
// fixture inserts messages with priority_probed at 0, which makes them candidates until an apply
// marks them.
class PriorityBackfill : public test::MailStoreTest {
 protected:
  // The uid and priority go into the SQL unquoted, so callers pass NULL, a number, or text with
  // its own quotes such as 'low'.
  void message(const std::string& id, const std::string& folder, const std::string& uid, const std::string& date,
               const std::string& status = "synced", const std::string& priority = "NULL") {
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, date, sync_status, priority, priority_probed, "
                     "created_at, updated_at) VALUES ('" + id + "', 'acc', 't', '" + date + "', '" + status + "', " +
                         priority + ", 0, 'c', 'u')");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', '" + folder +
                         "', " + uid + ")");
  }
};

TEST_F(PriorityBackfill, PicksTheFolderOfTheNewestCandidate) {
  add_folder("local", "acc", "__local__:drafts", "drafts");
  test::exec(pool, "UPDATE folders SET is_local = 1 WHERE id = 'local'");
  // Three messages newer than those added later, none of which qualifies: one in a local folder,
  // one draft, and one with uid 0. If any counted, the first call would return a batch.
  message("l", "local", "9", "2024-09-01");
  message("d", "inbox", "8", "2024-08-01", "draft");
  message("z", "inbox", "0", "2024-07-01");
  EXPECT_FALSE(*test::run(next_priority_backfill_batch(pool, "acc", {}, 500)));
  message("a1", "archive", "1", "2024-01-01");
  message("a2", "archive", "2", "2024-03-01");
  message("i1", "inbox", "5", "2024-02-01");
  auto batch = test::run(next_priority_backfill_batch(pool, "acc", {}, 500));
  ASSERT_TRUE(batch && *batch);
  // The archive wins because a2, from March, is newer than i1 in the inbox, from February. The
  // batch then holds only that folder, newest first.
  EXPECT_EQ((*batch)->folder_id, "archive");
  EXPECT_EQ((*batch)->targets, (std::vector<std::pair<std::string, std::int64_t>>{{"a2", 2}, {"a1", 1}}));
  // The list names folders to skip, so the inbox is next; skipping both leaves no batch.
  auto limited = test::run(next_priority_backfill_batch(pool, "acc", {"archive"}, 1));
  EXPECT_EQ((*limited)->folder_id, "inbox");
  EXPECT_EQ((*limited)->targets.size(), 1u);
  EXPECT_FALSE(*test::run(next_priority_backfill_batch(pool, "acc", {"archive", "inbox"}, 500)));
}

TEST_F(PriorityBackfill, AppliesOnlyWhereTheMessageStillIs) {
  message("same", "inbox", "1", "2024-01-01", "synced", "'low'");
  message("high", "inbox", "2", "2024-01-02");
  message("clear", "inbox", "3", "2024-01-03", "synced", "'low'");
  message("moved", "archive", "4", "2024-01-04");
  std::vector<PriorityUpdate> updates{{"same", 1, "low"}, {"high", 2, "high"}, {"clear", 3, std::nullopt},
                                      {"moved", 4, "high"}};
  std::vector<ExaminedEntry> examined{{"same", 1}, {"high", 2}, {"clear", 3}, {"moved", 4}};
  // Updates alone do nothing: without examined entries no priority is written and no message is
  // marked.
  EXPECT_EQ(*test::run(apply_priority_backfill(pool, "inbox", updates, {})), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE priority_probed = 1"), 0);
  auto changed = test::run(apply_priority_backfill(pool, "inbox", updates, examined));
  ASSERT_TRUE(changed) << changed.error();
  // Two rows change: high gains a priority and clear loses its own. The one called same was
  // already low, so it is marked but not counted.
  EXPECT_EQ(*changed, 2);
  // The moved message is now in the archive, so a result for the inbox neither sets its priority
  // nor marks it, and it stays a candidate.
  EXPECT_EQ(q("SELECT group_concat(id || '=' || COALESCE(priority, '-') || priority_probed, ' ') FROM (SELECT * "
              "FROM messages ORDER BY id)"),
            "clear=-1 high=high1 moved=-0 same=low1");
}

}  // namespace
}  // namespace brimlet::mail::storage
