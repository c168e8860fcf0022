// Repairs of a stored IMAP message against a server that refuses the mailbox: the open still answers the stored
// body, writes nothing and leaves no slot behind, and the next open tries again.
#include <gtest/gtest.h>

#include "commands/mail/reading.h"
#include "mail/reading/body_fetch_slot.h"
#include "scripted_imap_fixture.h"

namespace brimlet::commands::mail {
namespace {

using brimlet::testing::ScriptedImapServer;

// Stores a message whose has_attachments mark is set although it has no attachment rows, which is
// what makes an open ask the server. The body is loaded and the preview set, so neither gives a
// reason of its own.
class StoredRepairsImapTest : public brimlet::testing::ScriptedImapAccount {
 protected:
  // The base SetUp comes first: it creates the pool and the account that the following statements
  // use.
  void SetUp() override {
    ScriptedImapAccount::SetUp();
    add_inbox();
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, has_attachments, body_fetched, "
                     "preview, created_at, updated_at) VALUES ('m', '" + account +
                         "', 't', 'synced', 1, 1, 'p', 'c', 'u')");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('m', 'inbox', 42)");
    test::exec(pool, "INSERT INTO message_bodies (id, message_id, html, is_loaded, created_at) VALUES "
                     "('b', 'm', '<p>kept</p>', 1, 'c')");
  }
  // No app handle is passed, so this test looks at the answer and the database, not at events.
  std::expected<brimlet::mail::storage::MessageDetail, error::IpcError> open() {
    DataRootLookup root = [this]() -> std::expected<std::filesystem::path, error::IpcError> { return dir.path(); };
    return block(get_message_with_context(pool, std::nullopt, "m", root));
  }
};

TEST_F(StoredRepairsImapTest, RefusedMailboxLeavesTheStoredStateForTheNextOpen) {
  // Each open takes the next port in line, so two servers are needed to show that the second open
  // asks again.
  ScriptedImapServer first({"S: * OK ready", "C: SELECT INBOX", "S: $ NO [NONEXISTENT] no such mailbox", "HANG"});
  ScriptedImapServer second({"S: * OK ready", "C: SELECT INBOX", "S: $ NO [NONEXISTENT] no such mailbox", "HANG"});
  ports.push_back(first.port());
  ports.push_back(second.port());
  for (auto* server : {&first, &second}) {
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->body->html, "<p>kept</p>");
    // Waits for evidence of the command before the first entry is read.
    ASSERT_TRUE(server->received_at_least(1)) << server->mismatch();
    EXPECT_TRUE(server->received()[0].ends_with(" SELECT INBOX"));  // the repair went to the server, once
    EXPECT_EQ(server->mismatch(), "");
  }
  // The mark is still 1 without any rows, so the condition for the repair holds again.
  EXPECT_EQ(test::scalar(pool, "SELECT has_attachments FROM messages WHERE id = 'm'"), "1");
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM attachments"), "0");
  EXPECT_EQ(brimlet::mail::reading::body_fetch_slot_entries(), 0u);
}

}  // namespace
}  // namespace brimlet::commands::mail
