// The IMAP executor driven by the drain loop against Dovecot; a second plain session checks the server after
// each drain.
#include "dovecot_fixture.h"

namespace brimlet::mail::op_queue {
namespace {

// One operation carries three messages while the source holds a fourth, stay@x, which shows that
// the move takes the listed UIDs and does not empty the folder.
TEST_F(OpQueueDovecot, QueuedMoveOfThreeMessagesDrains) {
  const auto source = unique("src");
  const auto target = unique("dst");
  // The append order matters: a new mailbox numbers its messages from 1, so a1@x, a2@x and a3@x
  // get UIDs 1 to 3, which the loop below assumes when it fills the payload.
  const auto validity = server_folder("src", source, {plain_message("a1@x", "one"), plain_message("a2@x", "two"),
                                                      plain_message("a3@x", "three"), plain_message("stay@x", "four")});
  server_folder("dst", target, {});
  MovePayload move{{}, "dst", target};
  for (int i = 1; i <= 3; ++i) {
    const std::string m = "m" + std::to_string(i);
    add_message(m, "a" + std::to_string(i) + "@x");
    // The local move already happened: the message sits in the target without a UID.
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + m + "', 'dst', NULL)");
    // Each item ties a local row to its UID in the source and its Message-ID; for i = 2 that is
    // m2, 2 and <a2@x>.
    move.items.push_back({m, static_cast<std::uint32_t>(i), "<a" + std::to_string(i) + "@x>"});
  }
  // No single message is named on the operation because it covers three; their ids travel in the
  // payload's items.
  const auto id = enqueue(NewOp{"src", std::nullopt, to_json_value(move), OpKind::Move});
  // The caller passed no UIDVALIDITY, so the stored value shows that enqueue recorded the source
  // folder's generation itself. The drain later needs it to tell whether the payload's UIDs still
  // mean the same messages.
  EXPECT_EQ(test::scalar(pool, "SELECT source_uid_validity FROM mail_pending_ops"), std::to_string(validity));

  auto report = drain();
  // The report counts operations, not messages: three moved messages make one done.
  EXPECT_EQ(report.done, 1u);
  EXPECT_TRUE(report.applied);
  EXPECT_TRUE(report.moved);
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM mail_pending_ops WHERE id = " + std::to_string(id)), "0");

  auto in_source = on_server(source);
  auto in_target = on_server(target);
  EXPECT_EQ(in_source.size(), 1u);
  EXPECT_TRUE(in_source.contains("stay@x"));
  // A wrong count ends the test here, since the loop below takes front() of a UID list for each
  // expected message.
  ASSERT_EQ(in_target.size(), 3u);
  for (int i = 1; i <= 3; ++i) {
    const std::string m = "m" + std::to_string(i);
    // The target assigns its own UIDs, so the expected value is read from the server. The local
    // rows began with NULL, so a match proves that the drain wrote the new UID back.
    EXPECT_EQ(test::scalar(pool, "SELECT uid FROM message_bridge WHERE message_id = '" + m + "' AND folder_id = 'dst'"),
              std::to_string(in_target["a" + std::to_string(i) + "@x"].front()));
  }
}

// A UID names a message only within one UIDVALIDITY. After a change, UID 1 could be some other
// mail, so the operation has to be given up before any command uses it.
TEST_F(OpQueueDovecot, StaleSourceGenerationSendsNothingAndUndoesTheMove) {
  const auto source = unique("src");
  const auto target = unique("dst");
  server_folder("src", source, {plain_message("b1@x", "one")});
  server_folder("dst", target, {});
  add_message("m1", "b1@x");
  test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('m1', 'dst', NULL)");
  enqueue(NewOp{"src", "m1", to_json_value(MovePayload{{{"m1", 1u, "b1@x"}}, "dst", target}), OpKind::Move});
  // Another client recreated the mailbox meanwhile: the stored generation no longer matches.
  test::exec(pool, "UPDATE mail_pending_ops SET source_uid_validity = source_uid_validity - 1");

  auto report = drain();
  // A generation mismatch is final: the operation is dropped on the first pass instead of being
  // kept for another try, and applied stays false because the server was not changed.
  EXPECT_EQ(report.dropped, 1u);
  EXPECT_FALSE(report.applied);
  EXPECT_EQ(on_server(source).size(), 1u);
  EXPECT_TRUE(on_server(target).empty());
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM mail_pending_ops"), "0");
  // The stored UID belongs to another generation: the message comes back without it, for the sync to match.
  EXPECT_EQ(test::scalar(pool, "SELECT folder_id FROM message_bridge WHERE message_id = 'm1'"), "src");
}

TEST_F(OpQueueDovecot, MoveIntoADeletedTargetIsUndoneAtTheRejectionLimit) {
  const auto source = unique("src");
  server_folder("src", source, {plain_message("c1@x", "one")});
  // The target row is still known locally, but another client deleted the mailbox on the server.
  test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, uid_validity, created_at, updated_at) VALUES "
                   "('dst', '" + account + "', 'gone', '" + unique("gone") + "', 5, '2024-01-01', '2024-01-01')");
  add_message("m1", "c1@x");
  test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('m1', 'dst', NULL)");
  const auto id = enqueue(NewOp{"src", "m1", to_json_value(MovePayload{{{"m1", 1u, "c1@x"}}, "dst", "gone"}), OpKind::Move});
  // Six earlier rejections are written straight into the row, so two drains are enough to cross
  // the limit: the first makes it 7 and keeps the operation, the second is the eighth and drops
  // it.
  test::exec(pool, "UPDATE mail_pending_ops SET attempts = 6 WHERE id = " + std::to_string(id));

  auto report = drain();
  EXPECT_EQ(report.rejected, 1u);
  EXPECT_EQ(test::scalar(pool, "SELECT attempts FROM mail_pending_ops WHERE id = " + std::to_string(id)), "7");
  report = drain();  // the eighth rejection
  EXPECT_EQ(report.dropped, 1u);
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM mail_pending_ops"), "0");
  // The undo puts the membership back in src with its old UID 1, because the source generation
  // still matches; in the stale case above the UID is not restored. COALESCE is needed since
  // joining a NULL uid with || would turn the whole string into NULL.
  EXPECT_EQ(test::scalar(pool, "SELECT folder_id || ':' || COALESCE(uid, 'none') FROM message_bridge WHERE message_id = 'm1'"),
            "src:1");
  EXPECT_EQ(on_server(source).size(), 1u);
}

TEST_F(OpQueueDovecot, ExpungeByMessageIdTakesOnlyTheExactNewestCopy) {
  const auto box = unique("box");
  // The append order gives the UIDs used below: 1 and 3 are the two dup@x copies, 2 is predup@x
  // and 4 is k@x.
  server_folder("box", box, {plain_message("dup@x", "older copy"), plain_message("predup@x", "contains it"),
                             plain_message("dup@x", "deleted copy"), plain_message("k@x", "by uid")});
  // The operation mixes both ways of naming a message: UID 4 directly, and <dup@x> by Message-ID
  // for a message whose UID is not known.
  enqueue(NewOp::expunge("box", {{4}, {"<dup@x>"}, {"gone"}}));
  auto report = drain();
  EXPECT_EQ(report.done, 1u);
  auto left = on_server(box);
  // Of the copies at UIDs 1 and 3 only the newest, 3, is removed; the older one must stay.
  EXPECT_EQ(left["dup@x"], (std::vector<std::uint32_t>{1}));
  // An IMAP header search matches substrings, so looking for dup@x can also hit predup@x. Its
  // survival shows that the match is narrowed to the exact id.
  EXPECT_EQ(left["predup@x"].size(), 1u);
  EXPECT_FALSE(left.contains("k@x"));
}

TEST_F(OpQueueDovecot, SentCopyIsUploadedOnce) {
  const auto sent = unique("sent");
  server_folder("sent", sent, {}, "sent");
  add_message("s1", "sent1@x", "sent");
  test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('s1', 'sent', NULL)");
  auto blob = write_blob_in(dir.path() / "pending_append", plain_message("sent1@x", "sent"));
  ASSERT_TRUE(blob);
  AppendSentPayload payload{"s1", "sent", sent, "<sent1@x>", *blob, {}};
  enqueue(NewOp::append_sent(payload));
  auto report = drain();
  EXPECT_EQ(report.done, 1u);
  // An upload completes its operation without setting applied, unlike the move in the first test.
  EXPECT_FALSE(report.applied);
  // The blob is removed once the upload is done, which is why the rerun below has to write a new
  // one.
  EXPECT_FALSE(std::filesystem::exists(*blob));
  auto copies = on_server(sent);
  ASSERT_EQ(copies["sent1@x"].size(), 1u);
  EXPECT_EQ(test::scalar(pool, "SELECT sync_status FROM messages WHERE id = 's1'"), "synced");
  EXPECT_EQ(test::scalar(pool, "SELECT uid FROM message_bridge WHERE message_id = 's1'"),
            std::to_string(copies["sent1@x"].front()));
  // fetch_flags takes no folder: it reads from the mailbox the checker session has selected, so a
  // SELECT of another folder must not come in between.
  auto flags = run(imap_client::fetch_flags(*checker, std::to_string(copies["sent1@x"].front())));
  ASSERT_TRUE(flags && flags->size() == 1);
  EXPECT_NE(std::find(flags->front().flags.begin(), flags->front().flags.end(), "Seen"), flags->front().flags.end());

  // The same upload queued again (a rerun after a crash): found by the probe, no second copy.
  auto again = write_blob_in(dir.path() / "pending_append", plain_message("sent1@x", "sent"));
  // Only the blob path changes; the Message-ID stays the same, and that is what lets the second
  // upload find the first copy.
  payload.blob_path = *again;
  enqueue(NewOp::append_sent(payload));
  // Finding the copy already there counts as done, so the rerun leaves the queue instead of being
  // retried.
  EXPECT_EQ(drain().done, 1u);
  EXPECT_EQ(on_server(sent)["sent1@x"].size(), 1u);
}

// Nothing is enqueued here: the drain finds this work from the flags_dirty column of the
// memberships.
TEST_F(OpQueueDovecot, DirtyReadMarksReachTheServerAndClear) {
  const auto box = unique("flags");
  server_folder("fl", box, {plain_message("f1@x", "one"), plain_message("f2@x", "two")});
  add_message("f1", "f1@x");
  add_message("f2", "f2@x");
  // Both rows are read and dirty, but only f1 is flagged, so the test can tell whether each
  // message gets its own flags.
  test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid, is_read, is_flagged, flags_dirty) VALUES "
                   "('f1', 'fl', 1, 1, 1, 1), ('f2', 'fl', 2, 1, 0, 1)");
  auto report = drain();
  EXPECT_EQ(report.flags, 2u);
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM message_bridge WHERE flags_dirty <> 0"), "0");
  ASSERT_TRUE(run(imap_client::select_folder(*checker, box)));
  auto flags = run(imap_client::fetch_flags(*checker, "1:2"));
  ASSERT_TRUE(flags);
  // The sets follow the order of the answer for 1:2, so index 0 is f1 and index 1 is f2. Flag
  // names come without the leading backslash.
  std::set<std::string> first(flags->at(0).flags.begin(), flags->at(0).flags.end());
  EXPECT_TRUE(first.contains("Seen") && first.contains("Flagged"));
  std::set<std::string> second(flags->at(1).flags.begin(), flags->at(1).flags.end());
  EXPECT_TRUE(second.contains("Seen") && !second.contains("Flagged"));
}

}  // namespace
}  // namespace brimlet::mail::op_queue
