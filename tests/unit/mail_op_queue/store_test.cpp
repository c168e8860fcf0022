// Queue rows: the provider check of the insert, leases, failure marks and the flag-push queries.
#include <gtest/gtest.h>

#include "queue_fixture.h"

namespace brimlet::mail::op_queue {
namespace {

using test::exec;
using test::run;

class QueueStore : public test::QueueTest {};

// Builds a one-item move to "archive". The UID 5 and the header id are fixed, so rows made here
// differ only in folder and message id. The message id goes in twice: as the row's own message_id
// and inside the payload item.
NewOp move_op(const std::string& folder, const std::string& message) {
  return NewOp{folder, message, to_json_value(MovePayload{{{message, 5u, "h@x"}}, "archive", "Archive"}), OpKind::Move};
}

TEST_F(QueueStore, EnqueueChecksTheProvider) {
  struct Case {
    std::string account;
    NewOp op;
    std::string text;
  };
  // Two mismatches, one in each direction, then an account with no row. The last case uses a move
  // from "inbox", so the unknown account is the only thing to object to.
  const Case cases[] = {
      {"acc", NewOp{"inbox", std::nullopt, to_json_value(GmailDeletePayload{}), OpKind::GmailDelete},
       "op_queue: 계정 provider(imap)와 op kind(gmail_delete) 불일치"},
      {"gacc", move_op("ginbox", "m1"), "op_queue: 계정 provider(gmail)와 op kind(move) 불일치"},
      {"nobody", move_op("inbox", "m1"), "op_queue: 계정 없음"},
  };
  for (const auto& c : cases) {
    // An immediate transaction takes SQLite's write lock at once. The handle is dropped at the end
    // of each pass, which frees the lock for the next begin_immediate.
    auto tx = run(db::pool::begin_immediate(pool));
    auto id = enqueue_in_tx(tx->conn(), c.account, c.op);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), c.text);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_pending_ops"), 0);

  // Any provider but "gmail" takes IMAP kinds.
  exec(pool, "UPDATE accounts SET provider = 'quorvane' WHERE id = 'acc'");
  const auto id = enqueue("acc", move_op("inbox", "m1"));
  EXPECT_EQ(col(id, "op_kind"), "move");
  EXPECT_EQ(col(id, "source_uid_validity"), "NULL");  // the folder was never synchronised
  EXPECT_EQ(col(id, "message_id"), "m1");

  // The validity is copied from the folder row at the time of the enqueue: the row for m1 got
  // NULL, and the row for m2, queued after this update, stores 77.
  exec(pool, "UPDATE folders SET uid_validity = 77 WHERE id = 'inbox'");
  EXPECT_EQ(col(enqueue("acc", move_op("inbox", "m2")), "source_uid_validity"), "77");
}

TEST_F(QueueStore, EnqueueRollsBackWithTheCallersTransaction) {
  {
    // The inner block ends the life of the transaction before the count. The insert reports
    // success and the row still disappears, so committing is the caller's job and not part of
    // enqueue_in_tx.
    auto tx = run(db::pool::begin_immediate(pool));
    ASSERT_TRUE(enqueue_in_tx(tx->conn(), "acc", move_op("inbox", "m1")));
  }  // dropped without commit
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_pending_ops"), 0);
}

TEST_F(QueueStore, LeasesAndMarks) {
  const auto id = enqueue("acc", move_op("inbox", "m1"));
  // A lease that is already held answers false as a normal value, not as an error. The outer star
  // reads that bool out of the result.
  EXPECT_TRUE(*run(lease(pool, id)));
  EXPECT_FALSE(*run(lease(pool, id)));
  auto listed = run(list_pending(pool, "acc"));
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->front().leased);

  // A transport failure records its text but does not count as an attempt. It also gives the lease
  // back, which the successful lease below shows.
  ASSERT_TRUE(run(mark_transport(pool, id, "net down")));
  EXPECT_EQ(col(id, "last_error"), "net down");
  EXPECT_EQ(col(id, "attempts"), "0");
  EXPECT_TRUE(*run(lease(pool, id)));

  // Presetting 7 shows that the returned number comes from the stored row: 7 + 1 = 8. A fresh row
  // would give 1 and could hide a constant.
  exec(pool, "UPDATE mail_pending_ops SET attempts = 7 WHERE id = " + std::to_string(id));
  EXPECT_EQ(*run(mark_rejected(pool, id, "NO")), 8);
  EXPECT_EQ(col(id, "lease_until"), "NULL");
  // Marking an unknown id is an error, unlike delete_op below, which succeeds on a row that has
  // already gone.
  EXPECT_FALSE(run(mark_rejected(pool, 9999, "NO")));

  // A lease ending exactly now still counts as held; one in the past does not.
  exec(pool, "UPDATE mail_pending_ops SET lease_until = datetime('now') WHERE id = " + std::to_string(id));
  EXPECT_TRUE(run(list_pending(pool, "acc"))->front().leased);
  exec(pool, "UPDATE mail_pending_ops SET lease_until = datetime('now', '-1 second') WHERE id = " + std::to_string(id));
  EXPECT_FALSE(run(list_pending(pool, "acc"))->front().leased);
  // An expired lease can be taken over directly, with no mark or release in between.
  EXPECT_TRUE(*run(lease(pool, id)));

  ASSERT_TRUE(run(delete_op(pool, id)));
  // Repeating the delete succeeds, so a caller may retry it. Leasing the missing row then answers
  // false instead of failing.
  ASSERT_TRUE(run(delete_op(pool, id)));
  EXPECT_FALSE(*run(lease(pool, id)));
}

TEST_F(QueueStore, ListPendingDecodesRowsAndSkipsUnknownKinds) {
  const auto a = enqueue("acc", move_op("inbox", "m1"));
  // Written in raw SQL because "flags" has no OpKind, so NewOp cannot express it.
  exec(pool, "INSERT INTO mail_pending_ops (account_id, folder_id, op_kind, payload) VALUES ('acc', 'inbox', 'flags', '{}')");
  const auto b = enqueue("acc", NewOp::expunge("archive", {{3}, {}, {}}));
  enqueue("gacc", NewOp::gmail_labels("ginbox", OpKind::GmailModify, {{{"g1", "r1"}}, {}, {}, std::nullopt}));
  age(a, "-3 days");
  auto listed = run(list_pending(pool, "acc"));
  ASSERT_TRUE(listed);
  // Four rows are queued and two come back: the "flags" row cannot be decoded and the labels row
  // belongs to "gacc". An unknown kind must not make the whole listing fail.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, a);
  // The tolerance of 0.01 day is about 14 minutes, which absorbs the time between ageing the row
  // and reading it.
  EXPECT_NEAR((*listed)[0].age_days, 3.0, 0.01);
  EXPECT_EQ((*listed)[1].id, b);
  EXPECT_EQ((*listed)[1].op_kind, OpKind::Expunge);
  EXPECT_FALSE((*listed)[1].message_id);
  // Skipping is not deleting: the undecodable row stays in the table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_pending_ops WHERE op_kind = 'flags'"), 1);
}

TEST_F(QueueStore, AppendTransportRewritesOnlyItsKeys) {
  AppendSentPayload sent{"m1", "inbox", "INBOX", "i@x", "/b.eml", {}};
  const auto id = enqueue("acc", NewOp::append_sent(sent));
  ASSERT_TRUE(*run(lease(pool, id)));
  const std::string payload = col(id, "payload");
  // The braces hold the retry record: 2 failures so far, next try at 1700000300. Both keys are
  // merged into the payload text handed in, and the copy's own keys keep their values.
  ASSERT_TRUE(run(mark_append_transport(pool, id, payload, "conn reset", {2, 1700000300})));
  EXPECT_EQ(col(id, "payload"),
            R"({"append_retry_after":1700000300,"append_transport_failures":2,"blob_path":"/b.eml",)"
            R"("local_message_id":"m1","mailbox_path":"INBOX","rfc822_message_id":"i@x","sent_folder_id":"inbox"})");
  EXPECT_EQ(col(id, "lease_until"), "NULL");
  EXPECT_EQ(col(id, "last_error"), "conn reset");
  // The payload is read back first, so this call replaces retry keys that are already there. An
  // absent retry time is written as an explicit null, so the old 1700000300 cannot linger.
  ASSERT_TRUE(run(mark_append_transport(pool, id, col(id, "payload"), "again", {3, std::nullopt})));
  EXPECT_NE(col(id, "payload").find(R"("append_retry_after":null)"), std::string::npos);

  // Leased again so that the refusal below has something to preserve.
  ASSERT_TRUE(*run(lease(pool, id)));
  // "[1]" is valid JSON but not an object, so there is nowhere to put the keys. The refusal comes
  // without touching the row: the lease is still set afterwards.
  auto refused = run(mark_append_transport(pool, id, "[1]", "x", {1, 5}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "append_sent payload 가 object 가 아님");
  EXPECT_NE(col(id, "lease_until"), "NULL");
}

TEST_F(QueueStore, PendingTrashAppendIds) {
  enqueue("acc", NewOp::append_sent({"m1", "inbox", "INBOX", "i", "/b", {"\\Seen"}}));
  enqueue("acc", move_op("inbox", "m2"));
  enqueue("acc", NewOp::append_sent({"m3", "archive", "Archive", "i", "/c", {}}));
  exec(pool, "INSERT INTO mail_pending_ops (account_id, folder_id, op_kind, payload) VALUES ('acc', 'inbox', 'append_sent', '{}')");
  // Only m1 is both an append and aimed at the folder asked for. m2 is a move, m3 goes to
  // "archive", and the raw row has neither a message id nor payload keys, which must not break the
  // query.
  EXPECT_EQ(*run(pending_trash_append_ids(pool, "acc", "inbox")), (std::set<std::string>{"m1"}));
}

TEST_F(QueueStore, DirtyBridgesAndGmailSettle) {
  add_folder("local", "acc", "__local__:outbox", "outbox");
  exec(pool, "UPDATE folders SET is_local = 1 WHERE id = 'local'");
  exec(pool, "UPDATE folders SET uid_validity = 9 WHERE id = 'inbox'");
  for (const char* m : {"a", "b", "c", "d", "e"}) add_message(m);
  add_message("g", "gacc");
  // After the UID come two flags and then the dirty mark. The UID is passed as text so that "NULL"
  // can be given. Message a has the higher UID, 20 against 10 for b, so insertion order and UID
  // order differ.
  add_bridge("a", "inbox", "20", 1, 0, 1);
  add_bridge("b", "inbox", "10", 0, 1, 1);
  add_bridge("c", "inbox", "NULL", 1, 0, 1);  // no UID
  add_bridge("d", "local", "5", 1, 0, 1);     // local folder
  add_bridge("e", "archive", "4", 1, 0, 0);   // clean
  add_bridge("g", "ginbox", "3", 1, 0, 1);    // Gmail account
  auto dirty = run(list_dirty_imap_bridges(pool, "acc"));
  ASSERT_TRUE(dirty);
  // Ordered by UID, so b comes before a. The closing 9 is the validity set on the inbox above,
  // returned with the row so the caller needs no second lookup.
  EXPECT_EQ(*dirty, (std::vector<DirtyBridge>{{"b", "inbox", 10, false, true, 9}, {"a", "inbox", 20, true, false, 9}}));

  // Pushed as unread, but the user has read it since: the mark stays for the next push.
  EXPECT_FALSE(*run(clear_gmail_flags_dirty_cas(pool, "g", false, false)));
  // The row holds (1, 0), which matches what was pushed, so the mark is cleared. The same call
  // afterwards answers false because there is no mark left to clear.
  EXPECT_TRUE(*run(clear_gmail_flags_dirty_cas(pool, "g", true, false)));
  EXPECT_EQ(q("SELECT flags_dirty FROM message_bridge WHERE message_id = 'g'"), "0");
  EXPECT_FALSE(*run(clear_gmail_flags_dirty_cas(pool, "g", true, false)));
}

}  // namespace
}  // namespace brimlet::mail::op_queue
