// Settling pushed IMAP flags: the server's answer is written only while the membership still holds what was
// pushed, so a change the user made meanwhile keeps its mark; a local draft is never removed for a missing UID.
#include <gtest/gtest.h>

#include "mail/op_queue/imap_flags.h"
#include "queue_fixture.h"

namespace brimlet::mail::op_queue {
namespace {

using test::run;

class FlagSettling : public test::QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    test::exec(pool, "UPDATE folders SET uid_validity = 3 WHERE id = 'inbox'");
    add_message("a");
    add_message("b");
    add_bridge("a", "inbox", "10", 1, 0, 1);
    add_bridge("b", "inbox", "11", 1, 0, 1);
  }
};

TEST_F(FlagSettling, ChangeMadeMeanwhileKeepsItsMark) {
  // The user marked b unread again after the push of "read".
  test::exec(pool, "UPDATE message_bridge SET is_read = 0 WHERE message_id = 'b'");
  std::vector<FlagSettle> batch{{{"a", "inbox", 10, true, false, 3}, {"Seen"}},
                                {{"b", "inbox", 11, true, false, 3}, {"Seen"}}};
  auto settled = run(settle_flags_cas(pool, batch, 3));
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ(*settled, (std::vector<bool>{true, false}));
  EXPECT_EQ(q("SELECT flags_dirty || flags FROM message_bridge WHERE message_id = 'a'"), "0[\"Seen\"]");
  EXPECT_EQ(q("SELECT is_read FROM messages WHERE id = 'a'"), "1");
  EXPECT_EQ(q("SELECT flags_dirty || is_read FROM message_bridge WHERE message_id = 'b'"), "10");

  // A folder whose generation changed since the push settles nothing.
  test::exec(pool, "UPDATE message_bridge SET flags_dirty = 1 WHERE message_id = 'a'");
  std::vector<FlagSettle> again{{{"a", "inbox", 10, true, false, 3}, {"Seen"}}};
  auto stale = run(settle_flags_cas(pool, again, 4));
  EXPECT_EQ(*stale, (std::vector<bool>{false}));
}

TEST_F(FlagSettling, MissingUidRemovesMembershipButNeverALocalDraft) {
  test::exec(pool, "UPDATE messages SET sync_status = 'draft', is_draft = 1 WHERE id = 'b'");
  EXPECT_TRUE(*run(remove_deleted_flag_bridge_cas(pool, {"a", "inbox", 10, true, false, 3}, 3)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = 'a'"), 0);  // its last membership went
  EXPECT_FALSE(*run(remove_deleted_flag_bridge_cas(pool, {"b", "inbox", 11, true, false, 3}, 3)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge WHERE message_id = 'b'"), 1);
}

}  // namespace
}  // namespace brimlet::mail::op_queue
