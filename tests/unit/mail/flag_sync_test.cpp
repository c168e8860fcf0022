// Server flags written to a folder's memberships: an unpushed local change is never overwritten and holds the
// MODSEQ watermark below its change, the same flags again change nothing, Outbox messages keep is_draft 0, and
// the removal of stale memberships keeps unsent local drafts without their UID.
#include <gtest/gtest.h>

#include "mail/flag_sync/flag_sync.h"
#include "mail/storage/save.h"
#include "mail/storage/server_flags.h"
#include "unit/db/db_test_support.h"

namespace brimlet::mail::flag_sync {
namespace {

using imap_client::ChangedFlagRecord;

class FlagSyncTest : public ::testing::Test {
 protected:
  // Builds one folder holding UIDs 1 to 3. The messages go through the real save function, so the
  // message and bridge rows are linked the way the flag code expects. Each connection goes out of
  // scope at the end of its round, before the next one is acquired.
  void SetUp() override {
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, created_at, updated_at) VALUES ('a', "
                     "'a@x.test', 'A', 'now', 'now')");
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, created_at, updated_at) VALUES ('f', "
                     "'a', 'F', 'F', 'now', 'now')");
    for (std::int64_t uid = 1; uid <= 3; ++uid) {
      storage::SyncedMessageHeader h;
      h.account_id = "a";
      h.folder_id = "f";
      h.uid = uid;
      h.subject = "m" + std::to_string(uid);
      h.message_id = "<m" + std::to_string(uid) + "@x.test>";
      auto conn = test::run(pool->acquire());
      ASSERT_TRUE(storage::save_message_in_conn(conn->get(), h, true).has_value());
    }
  }
  // Reads one column of the membership row, not of the message row. The two can differ, as the
  // draft flag shows further down.
  std::string bridge(std::int64_t uid, const std::string& column) {
    return test::scalar(pool, "SELECT " + column + " FROM message_bridge WHERE folder_id = 'f' AND uid = " +
                                  std::to_string(uid));
  }

  test::TempDir dir;
  db::pool::PoolHandle pool;
};

TEST_F(FlagSyncTest, DirtyMembershipKeepsItsFlagsAndHoldsTheWatermark) {
  // Marks the change on UID 2 as not yet pushed to the server.
  test::exec(pool, "UPDATE message_bridge SET flags_dirty = 1 WHERE uid = 2");
  // UID 9 has no membership in the folder, so it adds nothing to the changed count. UIDs 1 and 3
  // are the two that change. Without the dirty row the watermark could reach 540; it stops at 520
  // - 1 = 519.
  std::vector<ChangedFlagRecord> updates = {
      {1, {"Seen"}, 510}, {2, {"Seen", "Flagged"}, 520}, {3, {"Flagged"}, 530}, {9, {"Seen"}, 540}};
  auto applied = test::run(apply_flag_updates_condstore(pool, "f", updates, 500));
  EXPECT_EQ(applied.changed, 2u);
  EXPECT_EQ(applied.watermark, 519u);  // the change at 520 must be asked for again
  EXPECT_EQ(bridge(1, "is_read"), "1");
  EXPECT_EQ(bridge(2, "is_flagged"), "0");
  EXPECT_EQ(bridge(3, "is_flagged"), "1");

  // Once pushed, the next pass writes it, and the watermark may pass it.
  test::exec(pool, "UPDATE message_bridge SET flags_dirty = 0 WHERE uid = 2");
  // Starts from the watermark the first pass returned. UIDs 1 and 3 already hold these flags, so
  // UID 2 is the one change.
  applied = test::run(apply_flag_updates_condstore(pool, "f", updates, 519));
  EXPECT_EQ(applied.changed, 1u);
  EXPECT_EQ(applied.watermark, 540u);
  // Flags are stored as a sorted JSON array, whatever order the server sent them in.
  EXPECT_EQ(bridge(2, "flags"), "[\"Flagged\",\"Seen\"]");
}

TEST_F(FlagSyncTest, SameFlagsChangeNothingAndOutboxKeepsDraftClear) {
  // A queued message is one waiting in the Outbox.
  test::exec(pool, "UPDATE messages SET sync_status = 'queued' WHERE subject = 'm1'");
  // The repeated Seen must not count as a difference later on, when the same flags arrive once
  // each.
  const std::vector<imap_client::FlagRecord> drafts = {{1, {"Draft", "Seen", "Seen"}}};
  EXPECT_EQ(test::run(apply_flag_updates(pool, "f", drafts)), 1u);
  EXPECT_EQ(bridge(1, "is_draft"), "1");
  // The message row takes the read flag but not the draft flag: is_draft 0 and is_read 1 join to
  // "01".
  EXPECT_EQ(test::scalar(pool, "SELECT is_draft || is_read FROM messages WHERE subject = 'm1'"), "01");
  const auto stamp = test::scalar(pool, "SELECT updated_at FROM messages WHERE subject = 'm1'");
  // The same set in another order and without the duplicate. It has to compare equal to what is
  // stored, or every sync pass would rewrite the row and move updated_at.
  const std::vector<imap_client::FlagRecord> reordered = {{1, {"Seen", "Draft"}}};
  EXPECT_EQ(test::run(apply_flag_updates(pool, "f", reordered)), 0u);
  EXPECT_EQ(test::scalar(pool, "SELECT updated_at FROM messages WHERE subject = 'm1'"), stamp);
}

TEST_F(FlagSyncTest, StaleRemovalKeepsUnsentDraftsWithoutUid) {
  test::exec(pool, "UPDATE messages SET sync_status = 'draft', is_draft = 1 WHERE subject = 'm3'");
  // The set names the UIDs to remove. UID 2 loses its bridge and, being in no other folder, its
  // message too. UID 3 is an unsent draft, so its bridge stays with the UID cleared and is not
  // counted, which leaves 1.
  auto removed = test::run(storage::remove_stale_bridge_entries(pool, "f", {2, 3}));
  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM messages WHERE subject = 'm2'"), "0");
  EXPECT_EQ(test::scalar(pool, "SELECT COALESCE(b.uid, 'null') FROM message_bridge b JOIN messages m ON m.id = "
                               "b.message_id WHERE m.subject = 'm3'"),
            "null");
}

}  // namespace
}  // namespace brimlet::mail::flag_sync
