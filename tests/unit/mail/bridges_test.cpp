// Local moves, their reverts and orphan deletion: no message survives without a bridge, none with one is deleted.
#include <gtest/gtest.h>

#include "mail/storage/bridges.h"
#include "mail_fixture.h"

namespace brimlet::mail::storage {
namespace {

// Builds messages and bridges separately, so a test can set up a message without any bridge or
// with several.
class Bridges : public test::MailStoreTest {
 protected:
  // An empty mid is stored as NULL, so such messages do not appear to share a Message-ID.
  void message(const std::string& id, const std::string& mid = "") {
    test::exec(pool, "INSERT INTO messages (id, account_id, message_id, thread_id, created_at, updated_at) VALUES ('" +
                         id + "', 'acc', " + (mid.empty() ? "NULL" : "'" + mid + "'") + ", 't', 'c', 'u')");
  }
  // The UID is passed as SQL text so that "NULL" can make a placeholder: the bridge of a local
  // move whose new UID is not known yet. The flags are set to non-empty values to show whether a
  // move carries them over.
  void bridge(const std::string& id, const std::string& folder, const std::string& uid, int dirty = 0) {
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid, flags, is_flagged, flags_dirty) VALUES ('" +
                         id + "', '" + folder + "', " + uid + ", '[\"Flagged\"]', 1, " + std::to_string(dirty) + ")");
  }
  // Gives "folder:uid" pairs sorted by folder, with "-" for a placeholder and an empty string for
  // a message without bridges.
  std::string bridges_of(const std::string& id) {
    return q("SELECT COALESCE(group_concat(folder_id || ':' || COALESCE(uid, '-'), ' '), '') FROM (SELECT * FROM "
             "message_bridge WHERE message_id = '" + id + "' ORDER BY folder_id)");
  }
};

TEST_F(Bridges, OrphansGoInChunksAndBridgedMessagesStay) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1100; ++i) {
    ids.push_back("m" + std::to_string(i));
    message(ids.back());
  }
  message("kept");
  bridge("kept", "archive", "1");
  ids.push_back("kept");
  ids.push_back("unknown");
  auto deleted = in_tx([&](db::Connection& c) { return delete_orphans_among(c, ids); });
  ASSERT_TRUE(deleted);
  // The list holds 1102 ids. "kept" is spared by its bridge and "unknown" has no row, so neither
  // may appear in the result.
  EXPECT_EQ(deleted->size(), 1100u);
  EXPECT_EQ(q("SELECT group_concat(id) FROM messages"), "kept");
  // An empty list must succeed with an empty result, and deleting an unknown id is no error
  // either.
  EXPECT_TRUE(in_tx([](db::Connection& c) { return delete_orphans_among(c, {}); })->empty());
  EXPECT_TRUE(in_tx([](db::Connection& c) { return hard_delete_message_in_tx(c, "unknown"); }));
}

TEST_F(Bridges, MoveIntoTheSameFolderKeepsTheMessage) {
  message("m");
  bridge("m", "inbox", "4");
  // Source and target are the same row here, so removing the source after the upsert would take
  // the message's last bridge with it.
  auto moved = in_tx([](db::Connection& c) { return upsert_bridge_from_in_tx(c, "m", "inbox", "inbox", false); });
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(bridges_of("m"), "inbox:4");
}

TEST_F(Bridges, MovesCopiesAndMissingSources) {
  message("m");
  bridge("m", "inbox", "4", /*dirty=*/1);
  auto moved = in_tx([](db::Connection& c) { return upsert_bridge_from_in_tx(c, "m", "inbox", "archive", false); });
  ASSERT_TRUE(moved);
  // The result is false when the target bridge had to be created, and true when the folder already
  // had one, as in the copy below and the move within one folder.
  EXPECT_FALSE(*moved);
  EXPECT_EQ(bridges_of("m"), "archive:-");
  // The new placeholder takes over the flags and the dirty mark, so a flag change not yet sent to
  // the server is not lost by moving.
  EXPECT_EQ(q("SELECT flags || is_flagged || flags_dirty FROM message_bridge WHERE message_id = 'm'"), "[\"Flagged\"]11");

  message("c");
  bridge("c", "inbox", "5");
  bridge("c", "archive", "9");
  auto copied = in_tx([](db::Connection& c) { return upsert_bridge_from_in_tx(c, "c", "inbox", "archive", true); });
  EXPECT_TRUE(*copied);
  EXPECT_EQ(bridges_of("c"), "archive:9 inbox:5");

  // With no source bridge to copy from, the target is still created, with empty flags.
  message("n");
  auto bare = in_tx([](db::Connection& c) { return upsert_bridge_from_in_tx(c, "n", "inbox", "archive", false); });
  EXPECT_FALSE(*bare);
  EXPECT_EQ(q("SELECT flags || is_read || is_flagged FROM message_bridge WHERE message_id = 'n'"), "[]00");
}

TEST_F(Bridges, RevertRestoresTheSourceOrGivesWay) {
  // The last argument of the revert is the generation in which the old UID was valid; 7 matches
  // the inbox from here on and 6 does not.
  test::exec(pool, "UPDATE folders SET uid_validity = 7 WHERE id = 'inbox'");
  // Same generation: the old UID comes back, flags of the placeholder survive.
  message("a", "<a@x>");
  bridge("a", "archive", "NULL", 1);
  EXPECT_TRUE(*test::run(revert_moved_bridge(pool, "a", "inbox", "archive", 11, 7)));
  EXPECT_EQ(bridges_of("a"), "inbox:11");
  EXPECT_EQ(q("SELECT flags_dirty FROM message_bridge WHERE message_id = 'a'"), "1");
  // Already confirmed by the sync: nothing to undo.
  message("b", "<b@x>");
  bridge("b", "archive", "3");
  EXPECT_FALSE(*test::run(revert_moved_bridge(pool, "b", "inbox", "archive", 12, 7)));
  EXPECT_EQ(bridges_of("b"), "archive:3");
  // Changed generation with one re-imported synced copy: only the placeholder goes, and the orphan with it.
  message("c", "<c@x>");
  bridge("c", "archive", "NULL");
  message("c2", "<c@x>");
  bridge("c2", "inbox", "40");
  // Generation 6 makes UID 13 meaningless, and c2, with the same Message-ID, already stands for
  // the message in the inbox.
  EXPECT_TRUE(*test::run(revert_moved_bridge(pool, "c", "inbox", "archive", 13, 6)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = 'c'"), 0);
  EXPECT_EQ(bridges_of("c2"), "inbox:40");
  // The old UID is taken in the source by another message: give up, the placeholder stays.
  message("d", "<d@x>");
  bridge("d", "archive", "NULL");
  // UID 40 belongs to c2 from the step above, so this case depends on that one having run.
  EXPECT_FALSE(*test::run(revert_moved_bridge(pool, "d", "inbox", "archive", 40, 7)));
  EXPECT_EQ(bridges_of("d"), "archive:-");
}

}  // namespace
}  // namespace brimlet::mail::storage
