// Folder cursors only move the way the sync relies on, and badges are recounted from bridges.
#include <gtest/gtest.h>

#include "mail/storage/sync_state.h"
#include "mail_fixture.h"

namespace brimlet::mail::storage::sync_state {
namespace {

class Cursors : public test::MailStoreTest {
 protected:
  // Stores the message and its membership in one folder. The message insert is OR IGNORE, so a
  // second call with the same msg adds another folder to the existing row, and the account of the
  // first call stays. The bridge insert is plain, so a clash there is not swallowed. The arguments
  // are spliced into the SQL and must not contain single quotes.
  void bridge(const std::string& msg, const std::string& folder, int uid, int read, const std::string& account = "acc") {
    test::exec(pool, "INSERT OR IGNORE INTO messages (id, account_id, thread_id, created_at, updated_at) VALUES ('" +
                         msg + "', '" + account + "', 't', 'c', 'u')");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid, is_read) VALUES ('" + msg + "', '" +
                         folder + "', " + std::to_string(uid) + ", " + std::to_string(read) + ")");
  }
};

TEST_F(Cursors, HighestModseqOnlyRises) {
  ASSERT_TRUE(test::run(update_highest_modseq(pool, "inbox", 100)));
  EXPECT_EQ(*test::run(get_highest_modseq(pool, "inbox")), 100);
  // Taken after the first write, so a later call that touches the row shows up even when the
  // cursor value ends up the same.
  auto stamp = q("SELECT updated_at FROM folders WHERE id = 'inbox'");
  // 90 is below the stored 100 and 100 is equal to it; neither may write, so the comparison has to
  // be strict.
  for (std::int64_t lower : {90, 100}) {
    ASSERT_TRUE(test::run(update_highest_modseq(pool, "inbox", lower)));
    EXPECT_EQ(*test::run(get_highest_modseq(pool, "inbox")), 100);
    EXPECT_EQ(q("SELECT updated_at FROM folders WHERE id = 'inbox'"), stamp);
  }
  ASSERT_TRUE(test::run(update_highest_modseq(pool, "inbox", 101)));
  EXPECT_EQ(*test::run(get_highest_modseq(pool, "inbox")), 101);
  EXPECT_FALSE(test::run(get_highest_modseq(pool, "nope")));
}

TEST_F(Cursors, OldestUidOnlyFallsAndMissingFoldersDiffer) {
  // The pairs run in order against one row: 500 fills the unset cursor, 700 is ignored because it
  // is higher, and 300 lowers it.
  for (auto [uid, expected] : {std::pair{500, 500}, {700, 500}, {300, 300}}) {
    ASSERT_TRUE(test::run(update_sync_oldest_uid(pool, "inbox", uid)));
    EXPECT_EQ(*test::run(get_sync_oldest_uid(pool, "inbox")), expected);
  }
  // A missing folder reads as 0 here, while the oldest-UID getter below reports an error. A caller
  // of get_last_uid cannot tell the two situations apart.
  EXPECT_EQ(*test::run(get_last_uid(pool, "nope")), 0);
  auto missing = test::run(get_sync_oldest_uid(pool, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "폴더 없음: nope");
}

TEST_F(Cursors, UnreadIsRecountedAndGmailTotalIsTheBridgeCount) {
  bridge("g1", "ginbox", 1, 0, "gacc");
  bridge("g2", "ginbox", 2, 1, "gacc");
  bridge("g3", "ginbox", 3, 1, "gacc");
  // There is no WHERE, so both folders start with the same wrong badges, and whatever differs
  // afterwards comes from the refresh.
  test::exec(pool, "UPDATE folders SET total = 120, unread = 99");
  bridge("i1", "inbox", 1, 0);
  bridge("i2", "inbox", 2, 0);
  ASSERT_TRUE(test::run(refresh_folder_badges(pool, "ginbox")));
  ASSERT_TRUE(test::run(refresh_folder_badges(pool, "inbox")));
  // Three bridges, one of them unread, replace 120/99 with 3/1. The other account's inbox keeps
  // its total of 120 although it holds just two bridges; there the refresh rewrites unread alone.
  EXPECT_EQ(q("SELECT total || '/' || unread FROM folders WHERE id = 'ginbox'"), "3/1");
  EXPECT_EQ(q("SELECT total || '/' || unread FROM folders WHERE id = 'inbox'"), "120/2");
  // The total is stored as given and the recounted unread of 2 survives.
  ASSERT_TRUE(test::run(update_folder_status(pool, "inbox", 7, std::nullopt)));
  EXPECT_EQ(q("SELECT total || '/' || unread || '/' || COALESCE(uid_next, 'none') FROM folders WHERE id = 'inbox'"),
            "7/2/none");
  ASSERT_TRUE(test::run(mark_fully_fetched(pool, "inbox")));
  EXPECT_EQ(q("SELECT fully_fetched FROM folders WHERE id = 'inbox'"), "1");
}

TEST_F(Cursors, PendingSourceUidsCountOnlyTheCurrentGeneration) {
  test::exec(pool, "UPDATE folders SET uid_validity = 7 WHERE id = 'inbox'");
  // The folder is at generation 7. The first two rows match and give 10, 11 and 11, 12; the set
  // merges the shared 11 and the null UID is skipped. The rows with generation 6 and NULL are left
  // out, and the unreadable payload is passed over without failing the whole query.
  test::exec(pool,
             "INSERT INTO mail_pending_ops (account_id, folder_id, op_kind, payload, source_uid_validity) VALUES "
             "('acc', 'inbox', 'move', '{\"items\":[{\"original_uid\":10},{\"original_uid\":11},{\"original_uid\":null}]}', 7),"
             "('acc', 'inbox', 'expunge', '{\"uids\":[11,12]}', 7),"
             "('acc', 'inbox', 'move', '{\"items\":[{\"original_uid\":20}]}', 6),"
             "('acc', 'inbox', 'expunge', '{\"uids\":[30]}', NULL),"
             "('acc', 'inbox', 'expunge', 'not json', 7)");
  auto uids = test::run(get_pending_op_source_uids(pool, "inbox"));
  ASSERT_TRUE(uids) << uids.error();
  EXPECT_EQ(*uids, (std::set<std::int64_t>{10, 11, 12}));
}

}  // namespace
}  // namespace brimlet::mail::storage::sync_state
