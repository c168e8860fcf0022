// Exactly once across crashes, with the real program on Dovecot behind the relay: a move committed locally while
// the program was down, and a program killed (SIGKILL) while the relay held the server's answer to its UID MOVE or
// its APPEND. After the restart (the dead run's lease lapsed) each message is on the server once, where it
// belongs, the row is gone and the store holds no second copy.
#include <gtest/gtest.h>

#include "commands/mail/move.h"
#include "mail/op_queue/blobs.h"
#include "mail/op_queue/store.h"
#include "support/mail_program.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class QueueCrash : public testing::MailProgramTest {
 protected:
  // INBOX holds <app-0@..> and <app-1@..>, and the store has them with their UIDs.
  void synced_inbox() {
    ASSERT_NO_FATAL_FAILURE(seed("INBOX", 2));
    launch();
    ASSERT_TRUE(testing::eventually([&] { return synced_in("INBOX") == "2"; }, 60s)) << instance->err();
  }
};

TEST_F(QueueCrash, MoveCommittedWhileStoppedIsCarriedOutOnStart) {
  synced_inbox();
  const auto messages = messages_in("INBOX");
  const auto archive = folder_id("Archive");
  instance->stop();
  {
    // What a crash right after the command leaves: the local move and its queued row, committed together.
    auto pool = testing::open_app_pool(*sandbox);
    commands::mail::OrganiseContext ctx;
    ctx.pool = pool;
    ctx.kick = [](db::pool::PoolHandle, std::string, bool) {};
    auto moved = run(commands::mail::move_messages(ctx, messages, archive, std::nullopt));
    ASSERT_TRUE(moved);
  }
  ASSERT_EQ(q("SELECT COUNT(*) FROM mail_pending_ops"), "1");
  launch();
  ASSERT_TRUE(testing::eventually([&] { return q("SELECT COUNT(*) FROM mail_pending_ops") == "0"; }, 120s));
  once_in("Archive", {"app-0@example.test", "app-1@example.test"}, {"INBOX"});
}

TEST_F(QueueCrash, KilledWhileTheUidMoveAnswerIsHeld) {
  synced_inbox();
  const auto messages = messages_in("INBOX");
  relay->hold_answer_to("UID MOVE");
  auto moved = testing::call(*sandbox, "move_messages", {{"messageIds", messages}, {"targetFolderId", folder_id("Archive")}});
  ASSERT_EQ(moved.code, 0) << moved.value.dump();
  ASSERT_TRUE(relay->holding(60000));
  crash();
  // The server did the move; the program never heard.
  EXPECT_EQ(on_server("Archive").size(), 2u);
  ASSERT_EQ(q("SELECT COUNT(*) FROM mail_pending_ops WHERE lease_until IS NOT NULL"), "1");
  launch();
  ASSERT_TRUE(testing::eventually([&] { return q("SELECT COUNT(*) FROM mail_pending_ops") == "0"; }, 120s));
  once_in("Archive", {"app-0@example.test", "app-1@example.test"}, {"INBOX"});
}

TEST_F(QueueCrash, KilledWhileTheAppendAnswerIsHeld) {
  synced_inbox();
  const auto sent = folder_id("Sent");
  instance->stop();
  const std::string bytes = "From: " + user + "@example.test\r\nTo: bob@example.test\r\nSubject: sent once\r\n"
                            "Message-ID: <sent-once@example.test>\r\n\r\nHello.\r\n";
  {
    // As the sending pipeline leaves a sent message: stored as sent with its Message-ID bare (as every stored
    // Message-ID is, so that a sync which meets the server copy before the UID is learnt claims this row), UID-less
    // in Sent, its copy queued.
    auto conn = testing::open_app_db(*sandbox, 5000ms);
    ASSERT_TRUE(conn.exec("INSERT INTO messages (id, account_id, message_id, thread_id, sync_status, created_at, "
                          "updated_at) VALUES ('sent-1', '" + account + "', 'sent-once@example.test', 't-sent', "
                          "'sent', '2026-01-01', '2026-01-01'); INSERT INTO message_bridge (message_id, folder_id, uid) "
                          "VALUES ('sent-1', '" + sent + "', NULL)"));
    auto blob = mail::op_queue::write_blob_in(sandbox->app_data() / "pending_append", bytes);
    ASSERT_TRUE(blob) << blob.error();
    ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE"));
    auto op = mail::op_queue::enqueue_in_tx(
        conn, account, mail::op_queue::NewOp::append_sent({"sent-1", sent, "Sent", "<sent-once@example.test>", *blob, {}}));
    ASSERT_TRUE(op) << op.error().text();
    ASSERT_TRUE(conn.exec("COMMIT"));
  }
  relay->hold_answer_to("APPEND");
  launch();
  ASSERT_TRUE(relay->holding(60000));
  crash();
  EXPECT_EQ(on_server("Sent")["sent-once@example.test"].size(), 1u);
  launch();
  ASSERT_TRUE(testing::eventually([&] { return q("SELECT COUNT(*) FROM mail_pending_ops") == "0"; }, 120s));
  once_in("Sent", {"sent-once@example.test"}, {});
  EXPECT_EQ(q("SELECT sync_status FROM messages WHERE id = 'sent-1'"), "synced");
  EXPECT_TRUE(std::filesystem::is_empty(sandbox->app_data() / "pending_append"));
}

}  // namespace
}  // namespace brimlet
