// Start-up recovery of unfinished sends: only rows written before the cutoff (compared as text, so a row written
// in the cutoff's own second but later is spared), only non-drafts in the Outbox for the never-started ones.
#include <gtest/gtest.h>

#include "mail/outbox/recover.h"
#include "mail_fixture.h"

namespace brimlet::mail::outbox {
namespace {

// The tests insert messages in chosen states, run recover_interrupted_sends once and read back
// status and error. The fixture adds the Outbox folder, since a queued message counts as never
// started only when a bridge places it there. Rows in sending need no bridge to be recovered.
class OutboxRecover : public test::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    add_folder("outbox", "acc", "__local__:outbox", "outbox");
  }
  // The updated text is what the cutoff is compared with. An empty folder name leaves the message
  // without a bridge.
  void message(const std::string& id, const std::string& status, const std::string& updated, int is_draft = 0,
               const std::string& folder = "") {
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, date, sync_status, is_draft, created_at, "
                     "updated_at) VALUES ('" + id + "', 'acc', 't', '2024-01-01', '" + status + "', " +
                         std::to_string(is_draft) + ", 'c', '" + updated + "')");
    if (!folder.empty())
      test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', '" + folder +
                           "', NULL)");
  }
  // A NULL error is shown as "-", since joining NULL would make the whole text NULL.
  std::string row(const std::string& id) {
    return q("SELECT sync_status || '|' || COALESCE(send_error, '-') FROM messages WHERE id = '" + id + "'");
  }
};

TEST_F(OutboxRecover, OnlyRowsBeforeTheCutoff) {
  const std::string cutoff = "2026-12-17T08:00:00.500000000+00:00";
  message("old_sending", "sending", "2026-12-17T07:59:59.000000000+00:00");
  // Same second as the cutoff, but .9 sorts after .5, so this send is newer and stays in sending.
  message("same_second_after", "sending", "2026-12-17T08:00:00.900000000+00:00");
  message("queued_outbox", "queued", "2026-12-17T07:00:00.000000000+00:00", 0, "outbox");
  message("draft_outbox", "draft", "2026-12-17T07:00:00.000000000+00:00", 1, "outbox");
  // Old and queued, but bridged to the inbox rather than the Outbox, so it must stay untouched.
  message("queued_elsewhere", "queued", "2026-12-17T07:00:00.000000000+00:00", 0, "inbox");
  auto recovered = test::run(recover_interrupted_sends(pool, cutoff, "2026-12-17T08:00:01+00:00"));
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(recovered->interrupted, 1);
  EXPECT_EQ(recovered->not_started, 1);
  EXPECT_EQ(row("old_sending"), "send_failed|error.mail.send_interrupted: outcome_unknown");
  EXPECT_EQ(row("same_second_after"), "sending|-");
  EXPECT_EQ(row("queued_outbox"), "send_failed|error.mail.send_not_started");
  EXPECT_EQ(row("draft_outbox"), "draft|-");
  EXPECT_EQ(row("queued_elsewhere"), "queued|-");
}

}  // namespace
}  // namespace brimlet::mail::outbox
