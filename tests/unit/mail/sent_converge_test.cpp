// A sent IMAP message turns synced with its Sent copy's flags only once that copy has a UID and neither a pushed
// draft copy nor an Outbox membership remains.
#include <gtest/gtest.h>

#include "mail/storage/sent_converge.h"
#include "mail_fixture.h"

namespace brimlet::mail::storage {
namespace {

// Gives account `acc` the three folder roles the rule looks at, so that a test can place a message
// in any mix of them.
class SentConverge : public test::MailStoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, because the folders are added to the store it prepares.
    MailStoreTest::SetUp();
    add_folder("sent", "acc", "Sent", "sent");
    add_folder("drafts", "acc", "Drafts", "drafts");
    add_folder("outbox", "acc", "__local__:outbox", "outbox");
  }
  void message(const std::string& id, const std::string& status, const std::string& account = "acc") {
    // Rows start as drafts with an empty flag list, so that a converged row differs visibly in
    // both columns.
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, date, sync_status, is_draft, flags, "
                     "created_at, updated_at) VALUES ('" + id + "', '" + account + "', 't', '2024-01-01', '" + status +
                         "', 1, '[]', 'c', 'u')");
  }
  // `uid` and `flags` are pasted in as SQL, not as quoted text: "NULL" gives a real NULL, and a
  // flag list must bring its own quotes.
  void bridge(const std::string& id, const std::string& folder, const std::string& uid,
              const std::string& flags = "NULL") {
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid, flags) VALUES ('" + id + "', '" +
                         folder + "', " + uid + ", " + flags + ")");
  }
};

TEST_F(SentConverge, OnlyCompleteSentCopiesConverge) {
  message("ok", "sent");
  // The four backslashes become two in the SQL text, which is JSON for the single one in `\Seen`.
  bridge("ok", "sent", "7", "'[\"\\\\Seen\"]'");
  // From here each message misses one condition: no UID, a draft copy with UID 3, an Outbox row,
  // or the status `send_failed`.
  message("no_uid", "sent");
  bridge("no_uid", "sent", "NULL");
  message("draft_left", "sent");
  bridge("draft_left", "sent", "8");
  bridge("draft_left", "drafts", "3");
  message("in_outbox", "sent");
  bridge("in_outbox", "sent", "9");
  bridge("in_outbox", "outbox", "NULL");
  message("failed", "send_failed");
  bridge("failed", "sent", "10");
  auto changed = test::run(converge_imap_sent_to_synced(pool, "acc", "2026-01-01T00:00:00+00:00"));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(q("SELECT sync_status || '|' || is_draft || '|' || flags || '|' || updated_at FROM messages WHERE id = "
              "'ok'"),
            "synced|0|[\"\\\\Seen\"]|2026-01-01T00:00:00+00:00");
  // `no_uid`, `draft_left` and `in_outbox` wait unchanged; `failed` is not counted, as its status
  // differs.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE sync_status = 'sent'"), 3);
  EXPECT_EQ(*test::run(converge_imap_sent_to_synced(pool, "acc", "x")), 0) << "nothing left to converge";
}

}  // namespace
}  // namespace brimlet::mail::storage
