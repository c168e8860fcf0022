// Sends whose outcome is unknown (the process ended while the row was "sending"): a retry never sends blindly.
// The Sent folder's server copy of the same Message-ID settles the row as sent; without one the user is warned
// first and only a further retry sends.
#include <gtest/gtest.h>

#include "mail/outbox/retry.h"
#include "mail/outbox/send.h"
#include "mail/outbox/unknown_outcome.h"
#include "outbox_fixture.h"
#include "rt/task.h"

namespace brimlet::test {
namespace {

// Builds rows in the unknown state, with or without a copy of the same message elsewhere, and
// retries them. The transport's call counter shows whether a retry really sent or only looked at
// the database.
class UnknownOutcomeTest : public OutboxTest {
 protected:
  // The stored error text is what marks the outcome as unknown; the status is an ordinary
  // "send_failed". The Message-ID is what a copy is matched by.
  void add_unknown(const std::string& id, const std::string& rfc_message_id) {
    add_outbox_row(id, R"([{"email":"bob@x.test"}])", "send_failed");
    exec(pool, "UPDATE messages SET send_error = '" + std::string(mail::outbox::kOutcomeUnknown) +
                   "', message_id = '" + rfc_message_id + "' WHERE id = '" + id + "'");
  }
  // A copy of the message as the Sent folder's synchronisation stores it (with a UID) or as only a local row has.
  void add_copy(const std::string& id, const std::string& rfc_message_id, const std::string& folder,
                const std::string& uid) {
    // The uid goes into the link's INSERT below as bare SQL, so "NULL" makes a copy that the
    // server has not numbered.
    exec(pool, "INSERT INTO messages (id, account_id, thread_id, subject, message_id, sync_status, created_at, "
               "updated_at) VALUES ('" + id + "', 'acc', '" + id + "', 'Hello', '" + rfc_message_id +
                   "', 'synced', 'x', 'x')");
    exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', '" + folder + "', " +
                   uid + ")");
  }
  // No value means the retry succeeded; otherwise the text is the error for the user.
  std::optional<std::string> retry(const std::string& id) {
    return run(mail::outbox::retry_send_message_with(std::nullopt, pool, "acc", id, std::nullopt, transport));
  }
};

TEST_F(UnknownOutcomeTest, AServerCopyInSentSettlesTheRowWithoutSendingAgain) {
  add_unknown("m1", "abc@example.org");
  add_copy("copy", "abc@example.org", "sent", "42");
  auto failed = retry("m1");
  EXPECT_FALSE(failed.has_value()) << *failed;
  EXPECT_EQ(transport.smtp_calls(), 0u);
  EXPECT_EQ(status("m1"), "sent");
  EXPECT_EQ(send_error("m1"), "NULL");
  // The row gets no link to Sent, where the server's copy already stands for the message.
  EXPECT_EQ(folders_of("m1"), "") << "it left the Outbox";
}

// The warning is given once: the first retry replaces the stored error, so the second finds a row
// that may be sent.
TEST_F(UnknownOutcomeTest, WithoutAServerCopyTheFirstRetryWarnsAndTheNextSends) {
  struct Case {
    const char* name;
    std::string copy_folder;  // empty: no copy at all
    std::string copy_uid;
    std::string copy_message_id;
  };
  // Each copy misses exactly one condition: the UID, the Sent folder or the same Message-ID. Only
  // all three together would settle the row.
  const std::vector<Case> cases = {
      {"no copy", "", "", ""},
      {"a copy never stored on the server", "sent", "NULL", "abc@example.org"},
      {"a server copy outside Sent", "outbox", "7", "abc@example.org"},
      {"another message in Sent", "sent", "8", "other@example.org"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "u" + std::to_string(n++);
    add_unknown(id, "abc@example.org");
    if (!c.copy_folder.empty()) add_copy(id + "-copy", c.copy_message_id, c.copy_folder, c.copy_uid);
    // The counter runs on across the cases, so each one compares with its own starting value.
    const std::size_t calls = transport.smtp_calls();

    auto warned = retry(id);
    ASSERT_TRUE(warned.has_value());
    EXPECT_TRUE(warned->starts_with(std::string(mail::outbox::kOutcomeUnknownKey))) << *warned;
    EXPECT_EQ(transport.smtp_calls(), calls) << "sent blindly";
    // The row stays claimable after the warning; otherwise the next retry could not send it.
    EXPECT_EQ(status(id), "send_failed");

    auto sent = retry(id);
    EXPECT_FALSE(sent.has_value()) << *sent;
    EXPECT_EQ(transport.smtp_calls(), calls + 1);
    EXPECT_EQ(status(id), "sent");
    // The cases share one Message-ID, so the copy is unlinked to keep it from being found in a
    // later case.
    exec(pool, "DELETE FROM message_bridge WHERE message_id = '" + id + "-copy'");
  }
}

// If the process ends during the delivery, the stored id is all a retry has to look for in Sent,
// so it must be in the row before the handover.
TEST_F(UnknownOutcomeTest, TheMessageIdIsStoredBeforeTheMessageGoesOut) {
  add_outbox_row("m1", R"([{"email":"bob@x.test"}])");
  std::string stored_at_handover;
  // The hook runs inside the transport's send call, so it sees the row as it is while the message
  // is on its way.
  transport.on_smtp_send = [&] { stored_at_handover = q("SELECT COALESCE(message_id, '') FROM messages WHERE id = 'm1'"); };
  auto out = run(mail::outbox::process_send_guarded_outcome_with(std::nullopt, pool, "acc", "m1",
                                                                 request_to({"bob@x.test"}), std::nullopt, transport));
  ASSERT_TRUE(out.ok()) << *out.error;
  ASSERT_FALSE(stored_at_handover.empty()) << "the row named no Message-ID while the message was on its way";
  ASSERT_EQ(transport.deliveries().size(), 1u);
  EXPECT_NE(transport.deliveries()[0].bytes.find("<" + stored_at_handover + ">"), std::string::npos);
}

}  // namespace
}  // namespace brimlet::test
