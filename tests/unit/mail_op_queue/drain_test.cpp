// The drain loop against a scripted executor: outcomes against rows, leases, attempts and the pass's report.
#include <gtest/gtest.h>

#include "mail/op_queue/drain.h"
#include "queue_fixture.h"
#include "scripted_executor.h"

namespace brimlet::mail::op_queue {
namespace {

using test::exec;
using test::run;
using Calls = std::vector<std::string>;

// Each test queues rows for account "acc", runs one or more passes and then checks the report, the
// executor's call log and the rows left over. A row that is gone was either done or dropped, so
// tests read the report's counters to tell which.
class Drain : public test::QueueTest {
 protected:
  // The folder is added before the update, so that "sent" also gets uid_validity 1.
  void SetUp() override {
    QueueTest::SetUp();
    add_folder("sent", "acc", "Sent", "sent");
    exec(pool, "UPDATE folders SET uid_validity = 1 WHERE account_id = 'acc'");
  }
  // Queues a one-message move to "archive". The header id is the message id plus "@x". Passing
  // nullopt as the UID gives an item that can't be tied to a UID generation. No message or
  // membership row is created here; a test that needs one adds it itself.
  std::int64_t move(const std::string& folder, const std::string& message, std::optional<std::uint32_t> uid = 5u) {
    return enqueue("acc", NewOp{folder, message,
                                to_json_value(MovePayload{{{message, uid, message + "@x"}}, "archive", "Archive"}),
                                OpKind::Move});
  }
  // The UID is 9 whichever message is named, so the message and header ids are what set two
  // expunges apart.
  std::int64_t expunge(const std::string& folder, const std::string& message) {
    return enqueue("acc", NewOp::expunge(folder, {{9}, {message + "@x"}, {message}}));
  }
  // The message id is built from the folder ("s-inbox", "s-sent"), so uploads to two folders share
  // no message and can only hold each other up because they are uploads.
  std::int64_t append(const std::string& folder) {
    return enqueue("acc", NewOp::append_sent({"s-" + folder, folder, folder, "i@x", "/nowhere.eml", {}}));
  }
  DrainReport drain(test::ScriptedExecutor& ex, rt::CancellationToken token = {}) {
    return run(drain_with(ex, pool, "acc", token));
  }
  // False means the row has left the queue, whether by success or by a drop.
  bool exists(std::int64_t id) {
    return count("SELECT COUNT(*) FROM mail_pending_ops WHERE id = " + std::to_string(id)) == 1;
  }
  // The call log keeps growing over the passes of one test. Tests that need the log of a second
  // pass alone clear it or use another executor.
  test::ScriptedExecutor ex;
};

// A group is a run of neighbouring operations on one folder. Inbox, sent, inbox therefore makes
// three groups, and inbox is prepared twice. Merging the two inbox runs would put a2 ahead of b
// and break the queue order.
TEST_F(Drain, FolderRunsBecomeGroupsInOrder) {
  const auto a1 = move("inbox", "m1");
  const auto b = expunge("sent", "m2");
  const auto a2 = append("inbox");
  ex.flags_count = 4;
  auto report = drain(ex);
  EXPECT_EQ(ex.calls, (Calls{"flags", "prepare inbox", "exec " + std::to_string(a1), "release inbox reuse",
                             "prepare sent", "exec " + std::to_string(b), "release sent reuse", "prepare inbox",
                             "exec " + std::to_string(a2), "release inbox reuse"}));
  // The first field is the flag count scripted above (4), the second the operations done (3), and
  // the sixth is transport_stop.
  EXPECT_EQ(report, (DrainReport{4, 3, 0, 0, 0, false, true, true}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_pending_ops"), 0);
}

// The second operation names the same message as the deferred first one, so it isn't executed and
// both count as skipped. Running it anyway would delete a message whose move is still to come.
TEST_F(Drain, DeferredKeepsLaterOpsOnTheMessageBehindIt) {
  const auto first = move("inbox", "m1");
  const auto second = expunge("inbox", "m1");
  ex.outcomes[first] = {Outcome::deferred("not now")};
  auto report = drain(ex);
  EXPECT_EQ(report.skipped, 2u);
  EXPECT_EQ(col(first, "last_error"), "not now");
  // A deferral records its text but costs no attempt, so waiting doesn't bring an operation closer
  // to the rejection limit.
  EXPECT_EQ(col(first, "attempts"), "0");
  EXPECT_EQ(col(second, "lease_until"), "NULL");
  EXPECT_TRUE(exists(second));
  // A non-Done move that was the group's last op would close the session; here a re-select precedes the next op.
  EXPECT_EQ(ex.calls, (Calls{"flags", "prepare inbox", "exec " + std::to_string(first), "reselect inbox",
                             "release inbox reuse"}));
}

// A lease taken before the pass stands for another worker holding the row. The follower is left
// out too, although it is in another folder, because it names the same message m1. Only the
// operation on m9 is free to run.
TEST_F(Drain, RowsLeasedElsewhereAndTheirFollowersAreLeftOut) {
  const auto held = move("inbox", "m1");
  const auto follower = expunge("sent", "m1");
  const auto free_op = expunge("sent", "m9");
  // Without this lease the pass would execute the held row itself and the counts below would mean
  // nothing.
  ASSERT_TRUE(*run(lease(pool, held)));
  auto report = drain(ex);
  EXPECT_EQ(report.skipped, 2u);
  EXPECT_EQ(report.done, 1u);
  EXPECT_TRUE(exists(held));
  EXPECT_TRUE(exists(follower));
  EXPECT_FALSE(exists(free_op));
}

TEST_F(Drain, RejectionLimitCompensatesAndDrops) {
  const auto op = move("inbox", "m1");
  // Starting at 6 puts the row one rejection short of the limit. The first pass raises it to 7 and
  // keeps it; the second finds 7, compensates and drops it.
  exec(pool, "UPDATE mail_pending_ops SET attempts = 6 WHERE id = " + std::to_string(op));
  // Two answers, one for each of the two passes.
  ex.outcomes[op] = {Outcome::rejected("NO [TRYCREATE]"), Outcome::rejected("NO [TRYCREATE]")};
  auto report = drain(ex);
  EXPECT_EQ(report.rejected, 1u);
  EXPECT_EQ(col(op, "attempts"), "7");
  EXPECT_EQ(ex.calls.back(), "release inbox close");

  report = drain(ex);
  // A rejection that ends in a drop counts as dropped only, not as rejected as well.
  EXPECT_EQ(report.rejected, 0u);
  EXPECT_EQ(report.dropped, 1u);
  EXPECT_FALSE(exists(op));
  EXPECT_NE(std::find(ex.calls.begin(), ex.calls.end(), "compensate " + std::to_string(op)), ex.calls.end());
}

// The row is at the limit, but its local change couldn't be fully undone. It stays and counts as
// one more rejection (7 to 8), because dropping it would leave a half-undone change with no row
// left to retry from.
TEST_F(Drain, IncompleteCompensationAtTheLimitKeepsTheRow) {
  const auto op = move("inbox", "m1");
  exec(pool, "UPDATE mail_pending_ops SET attempts = 7 WHERE id = " + std::to_string(op));
  ex.outcomes[op] = {Outcome::rejected("NO")};
  ex.compensates[op] = false;
  auto report = drain(ex);
  EXPECT_EQ(report.rejected, 1u);
  EXPECT_EQ(col(op, "attempts"), "8");
  EXPECT_TRUE(exists(op));
}

// The limit lies at 14 days, bracketed by 13.99 and 14.01. The margin of 0.01 day is about 14
// minutes, so the time the test takes can't push the young row over. Rows past the limit are
// compensated and never reach the executor's exec.
TEST_F(Drain, AgeLimitUndoesWithoutServerCommands) {
  const auto young = move("inbox", "m1");
  const auto old = move("inbox", "m2");
  const auto old_held = move("inbox", "m3");
  const auto old_unfinished = move("inbox", "m4");
  age(young, "-13.99 days");
  age(old, "-14.01 days");
  age(old_held, "-15 days");
  age(old_unfinished, "-20 days");
  // With its compensation incomplete, this row must outlive the pass in spite of its age; the two
  // other old rows go.
  ex.compensates[old_unfinished] = false;
  auto report = drain(ex);
  EXPECT_EQ(report.done, 1u);
  EXPECT_EQ(report.dropped, 2u);
  EXPECT_FALSE(exists(old));
  EXPECT_FALSE(exists(old_held));
  // The text says that compensation is incomplete and the drop is on hold.
  EXPECT_EQ(col(old_unfinished, "last_error"), "보상 미완 — 폐기 보류");
  for (auto id : {old, old_held, old_unfinished})
    EXPECT_EQ(std::find(ex.calls.begin(), ex.calls.end(), "exec " + std::to_string(id)), ex.calls.end());
}

TEST_F(Drain, GenerationVerdicts) {
  // One row of the table: the generation stored with the operation, the one the folder reports
  // when selected, and whether the item carries a UID.
  struct Case {
    std::optional<std::int64_t> stored;
    std::optional<std::uint32_t> reported;
    bool with_uid;
    const char* expect;  // "exec", "dropped" or "held"
  };
  // A UID means something only within its generation. With 100 stored and 101 reported, UID 5 may
  // name another message, so the move is dropped. A UID with no stored generation can't be checked
  // and is dropped as well. Without a UID there is nothing to compare, but the folder must still
  // report a generation, or the operation is held.
  const Case cases[] = {
      {100, 100u, true, "exec"},     {100, 101u, true, "dropped"},  // Stale
      {std::nullopt, 5u, true, "dropped"},                          // Legacy
      {100, std::nullopt, true, "held"},                            // ServerUnknown
      {std::nullopt, 7u, false, "exec"},                            // no UID: Run when reported
      {std::nullopt, std::nullopt, false, "held"},
  };
  for (const auto& c : cases) {
    // A held row from the case before would otherwise take part in this one.
    exec(pool, "DELETE FROM mail_pending_ops");
    const auto op = move("inbox", "m1", c.with_uid ? std::optional<std::uint32_t>(5u) : std::nullopt);
    // Overwrites whatever generation was stored when the move was queued, so that the table alone
    // decides the case.
    exec(pool, "UPDATE mail_pending_ops SET source_uid_validity = " +
                   (c.stored ? std::to_string(*c.stored) : std::string("NULL")) + " WHERE id = " + std::to_string(op));
    // A new executor for each case keeps calls of earlier cases out of the search below.
    test::ScriptedExecutor e;
    e.uid_validity["inbox"] = c.reported;
    auto report = run(drain_with(e, pool, "acc", rt::CancellationToken{}));
    const bool executed = std::find(e.calls.begin(), e.calls.end(), "exec " + std::to_string(op)) != e.calls.end();
    // Anything neither executed nor dropped is taken as held; the checks on last_error and
    // attempts then confirm that the row is still there.
    const std::string what = executed ? "exec" : report.dropped == 1 ? "dropped" : "held";
    EXPECT_EQ(what, c.expect) << "stored=" << c.stored.value_or(-1) << " reported=" << c.reported.value_or(0);
    if (what == "held") {
      // The text says that SELECT did not report UIDVALIDITY and the UID operation is on hold.
      // Holding costs no attempt, as the operation itself was not refused.
      EXPECT_EQ(col(op, "last_error"), "SELECT 가 UIDVALIDITY 를 보고하지 않음 — UID op 보류");
      EXPECT_EQ(col(op, "attempts"), "0");
    }
  }
}

// After the upload to "sent" fails, the rest of that folder waits, even a move of an unrelated
// message, and so does the upload to "inbox". The three skipped rows are these two and the failed
// upload itself. The expunge in "inbox" depends on none of them and runs.
TEST_F(Drain, FailedUploadBacksOffAndLaterUploadsWait) {
  const auto up = append("sent");
  const auto behind = move("sent", "m1");
  const auto other_up = append("inbox");
  const auto other_expunge = expunge("inbox", "m7");
  ex.outcomes[up] = {Outcome::append_transport("connection reset")};
  // Taken before the pass so that the retry time can be bracketed: no earlier than this plus 300
  // seconds, no later than the clock after the pass plus 300.
  const auto before = drain_detail::unix_now();
  auto report = drain(ex);
  EXPECT_EQ(report.skipped, 3u);
  EXPECT_EQ(report.done, 1u);
  EXPECT_FALSE(exists(other_expunge));
  EXPECT_TRUE(exists(other_up));
  EXPECT_TRUE(exists(behind));
  // The failure count and the retry time are kept inside the operation's own payload, so they
  // survive between passes without extra columns.
  auto meta = parse_payload_text<AppendRetryMeta>(col(up, "payload"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->append_transport_failures, 1u);
  EXPECT_GE(*meta->append_retry_after, before + 300);
  EXPECT_LE(*meta->append_retry_after, drain_detail::unix_now() + 300);
  EXPECT_EQ(col(up, "lease_until"), "NULL");
}

// A Sent copy queued while only the local Sent folder was known sends nothing to a server; once the folder list
// holds the server's Sent folder, the copy, its payload and its message's membership move there and it goes out.
TEST_F(Drain, ASentCopyOnTheLocalSentFolderWaitsForTheServersSentFolder) {
  // With its type cleared, the server folder can't be recognised as Sent, and the local one added
  // next is the only candidate.
  exec(pool, "UPDATE folders SET folder_type = NULL WHERE id = 'sent'");
  add_folder("lsent", "acc", "__local__:sent", "sent");
  exec(pool, "UPDATE folders SET is_local = 1 WHERE id = 'lsent'");
  add_message("m1");
  add_bridge("m1", "lsent", "NULL", 1);
  const auto copy = enqueue("acc", NewOp::append_sent({"m1", "lsent", "__local__:sent", "m1@x", "/m1.eml", {}}));
  // An unrelated move shows that the waiting copy doesn't hold up the rest of the pass.
  const auto other = move("inbox", "m2");
  auto report = drain(ex);
  EXPECT_EQ(ex.calls, (Calls{"flags", "prepare inbox", "exec " + std::to_string(other), "release inbox reuse"}));
  EXPECT_EQ(report.skipped, 1u);
  EXPECT_EQ(col(copy, "folder_id"), "lsent");
  // Waiting for the server's folder costs no attempt, however many passes it takes.
  EXPECT_EQ(col(copy, "attempts"), "0");

  exec(pool, "UPDATE folders SET folder_type = 'sent' WHERE id = 'sent'");
  ex.calls.clear();
  report = drain(ex);
  EXPECT_EQ(ex.calls, (Calls{"flags", "prepare sent", "exec " + std::to_string(copy), "release sent reuse"}));
  EXPECT_EQ(report.done, 1u);
  // Exactly one folder comes back, so the local membership was replaced and not merely joined by a
  // second one.
  EXPECT_EQ(q("SELECT group_concat(folder_id) FROM message_bridge WHERE message_id = 'm1'"), "sent");
}

// The move itself: the op's folder and payload, the membership; one the server folder already holds stays alone.
TEST_F(Drain, AWaitingSentCopyMovesWithItsPayloadAndMembership) {
  add_folder("lsent", "acc", "__local__:sent", "sent");
  exec(pool, "UPDATE folders SET is_local = 1 WHERE id = 'lsent'");
  for (const char* m : {"m1", "m2"}) {
    add_message(m);
    add_bridge(m, "lsent", "NULL", 1);
  }
  // m2 is already in the server folder, so moving its local membership there would make a
  // duplicate. Its local row has to go instead.
  add_bridge("m2", "sent", "NULL", 1);
  const auto one = enqueue("acc", NewOp::append_sent({"m1", "lsent", "__local__:sent", "m1@x", "/m1.eml", {}}));
  const auto two = enqueue("acc", NewOp::append_sent({"m2", "lsent", "__local__:sent", "m2@x", "/m2.eml", {}}));
  auto moved = run(rehome_waiting_sent_copies(pool, "acc"));
  ASSERT_TRUE(moved) << moved.error();
  // Counts operations moved, so m2 is included although its membership already existed.
  EXPECT_EQ(*moved, 2);
  for (const auto id : {one, two}) {
    EXPECT_EQ(col(id, "folder_id"), "sent");
    auto payload = parse_payload_text<AppendSentPayload>(col(id, "payload"));
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_EQ(payload->sent_folder_id, "sent");
    EXPECT_EQ(payload->mailbox_path, "Sent");
    // Rewriting the payload must change only the folder fields; losing the path would leave
    // nothing to upload.
    EXPECT_EQ(payload->blob_path, id == one ? "/m1.eml" : "/m2.eml");
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM message_bridge WHERE folder_id = 'lsent'"), "0");
  // One row each: m1's moved membership and the one m2 had from the start.
  EXPECT_EQ(q("SELECT COUNT(*) FROM message_bridge WHERE folder_id = 'sent'"), "2");
  // A second call finds nothing on the local folder, so it can be repeated on each pass.
  moved = run(rehome_waiting_sent_copies(pool, "acc"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 0);
}

// The wait grows fourfold from 300 seconds, as in 300 * 4 * 4 = 4800 for the third failure. The
// fifth starts again at 300 instead of going on to 76800.
TEST(OpQueueBackoff, Waits) {
  EXPECT_EQ(append_backoff_seconds(1), 300);
  EXPECT_EQ(append_backoff_seconds(2), 1200);
  EXPECT_EQ(append_backoff_seconds(3), 4800);
  EXPECT_EQ(append_backoff_seconds(4), 19200);
  EXPECT_EQ(append_backoff_seconds(5), 300);
  PendingOp op;
  // This is the largest 32-bit unsigned value. The count stays there, since adding one would wrap
  // it to 0 and lose the record of failures.
  op.payload = R"({"append_transport_failures":4294967295})";
  EXPECT_EQ(next_append_failures(op), 4294967295u);
  // A payload that can't be parsed counts as having no earlier failures, so this one is the first.
  op.payload = "[";
  EXPECT_EQ(next_append_failures(op), 1u);
}

// A lost connection would fail the later groups too, so the pass stops before touching b and c.
// The failed row gets the error text and gives up its lease, which lets a later pass take it
// without waiting for the lease to expire.
TEST_F(Drain, TransportEndsThePass) {
  const auto a = move("inbox", "m1");
  const auto b = expunge("sent", "m2");
  const auto c = expunge("archive", "m3");
  ex.outcomes[a] = {Outcome::transport("eof")};
  auto report = drain(ex);
  EXPECT_TRUE(report.transport_stop);
  EXPECT_EQ(col(a, "last_error"), "eof");
  EXPECT_EQ(col(a, "lease_until"), "NULL");
  for (auto id : {b, c}) EXPECT_EQ(col(id, "last_error"), "NULL");
  EXPECT_EQ(ex.calls, (Calls{"flags", "prepare inbox", "exec " + std::to_string(a), "release inbox close"}));
}

// The flag push comes before any row is leased, so a failure there leaves the queue as it was.
TEST_F(Drain, FirstFlagPushWithoutConnectionTouchesNothing) {
  const auto a = move("inbox", "m1");
  ex.flags_error = Outcome::transport("no route");
  auto report = drain(ex);
  EXPECT_TRUE(report.transport_stop);
  EXPECT_EQ(ex.calls, (Calls{"flags"}));
  EXPECT_EQ(col(a, "lease_until"), "NULL");
}

// A missing folder drops its whole group, since nothing there can be carried out. A refused SELECT
// instead costs each operation of the group one attempt, though none was executed.
TEST_F(Drain, PrepareErrors) {
  const auto a1 = move("inbox", "m1");
  const auto a2 = move("inbox", "m2");
  const auto b1 = expunge("sent", "m3");
  const auto b2 = expunge("sent", "m4");
  ex.prepare_error["inbox"] = PrepareError::folder_missing();
  ex.prepare_error["sent"] = PrepareError::select_rejected("NO no such mailbox");
  auto report = drain(ex);
  EXPECT_EQ(report.dropped, 2u);
  EXPECT_EQ(report.rejected, 2u);
  EXPECT_FALSE(exists(a1));
  EXPECT_FALSE(exists(a2));
  EXPECT_EQ(col(b1, "attempts"), "1");
  EXPECT_EQ(col(b2, "last_error"), "NO no such mailbox");

  // The two "sent" rows are still queued. A transport failure while preparing replaces the error
  // text but leaves attempts at 1, as the server refused nothing.
  test::ScriptedExecutor down;
  down.prepare_error["sent"] = PrepareError::transport("timeout");
  report = run(drain_with(down, pool, "acc", rt::CancellationToken{}));
  EXPECT_TRUE(report.transport_stop);
  EXPECT_EQ(col(b1, "last_error"), "timeout");
  EXPECT_EQ(col(b1, "attempts"), "1");
}

// A rejected move forces a re-select before the next operation. When that is refused, b and c are
// skipped and the session is closed, but d in another folder still runs.
TEST_F(Drain, RefusedReselectKeepsTheRestOfTheGroup) {
  const auto a = move("inbox", "m1");
  const auto b = expunge("inbox", "m2");
  const auto c = expunge("inbox", "m3");
  const auto d = expunge("sent", "m4");
  ex.outcomes[a] = {Outcome::rejected("NO")};
  ex.reselect_error = PrepareError::select_rejected("NO gone");
  auto report = drain(ex);
  EXPECT_EQ(report.skipped, 2u);
  EXPECT_TRUE(exists(b));
  EXPECT_TRUE(exists(c));
  EXPECT_FALSE(exists(d));
  // The three calls before it are flags, prepare and the exec of a.
  EXPECT_EQ(ex.calls[3], "reselect inbox");
  EXPECT_EQ(ex.calls[4], "release inbox close");

  // a is still queued after one rejection, so the second pass reaches the re-select again. This
  // time the connection is lost, and the error lands on b, the operation that was next in line.
  test::ScriptedExecutor lost;
  lost.outcomes[a] = {Outcome::rejected("NO")};
  lost.reselect_error = PrepareError::transport("eof");
  report = run(drain_with(lost, pool, "acc", rt::CancellationToken{}));
  EXPECT_TRUE(report.transport_stop);
  EXPECT_EQ(col(b, "last_error"), "eof");
}

// Cancelling after a lets a finish and stops before b. The pass reports transport_stop, as for a
// lost connection, but the session is released for reuse because nothing went wrong on it.
TEST_F(Drain, CancellationBetweenOperations) {
  const auto a = expunge("inbox", "m1");
  const auto b = expunge("inbox", "m2");
  rt::CancellationToken token;
  ex.cancel_after = a;
  // The executor cancels its copy of the token and the drain watches another, so this works only
  // because copies share one state.
  ex.token_to_cancel = token;
  auto report = drain(ex, token);
  EXPECT_TRUE(report.transport_stop);
  EXPECT_FALSE(exists(a));
  EXPECT_TRUE(exists(b));
  EXPECT_EQ(ex.calls.back(), "release inbox reuse");
}

// The mark sits on m1's membership in "archive", the move's target. Flags are pushed again after
// the move because the message may only now be reachable there.
TEST_F(Drain, SecondFlagPushOnlyAfterAMoveWithDirtyMarks) {
  add_message("m1");
  add_bridge("m1", "archive", "3", 1, 0, 1);
  move("inbox", "m1");
  drain(ex);
  EXPECT_EQ(std::count(ex.calls.begin(), ex.calls.end(), "flags"), 2);

  test::ScriptedExecutor only_expunge;
  expunge("inbox", "m2");
  run(drain_with(only_expunge, pool, "acc", rt::CancellationToken{}));
  EXPECT_EQ(std::count(only_expunge.calls.begin(), only_expunge.calls.end(), "flags"), 1);
}

// The dropped move leaves the messages in "inbox", so a later deletion queued against "archive"
// would miss them. Of the four expunges, only the part of the first that names m2 is carried over:
// m3 was not in the move, and the others are ruled out for the reasons given beside them.
TEST_F(Drain, DiscardCarriesLaterDeletionsToTheSource) {
  const auto mv = enqueue("acc", NewOp{"inbox", std::nullopt,
                                       to_json_value(MovePayload{{{"m1", 1u, "h1"}, {"m2", 2u, "h2"}}, "archive", "A"}),
                                       OpKind::Move});
  // The outcomes below address these four rows as mv + 1 to mv + 4, so they must be queued
  // directly after the move and in this order.
  enqueue("acc", NewOp::expunge("archive", {{}, {"h2", "h3"}, {"m2", "m3"}}));
  enqueue("acc", NewOp::expunge("archive", {{}, {"h2-again"}, {"m2"}}));     // m2 already met
  enqueue("acc", NewOp::expunge("archive", {{}, {"h1"}, {}}));               // lists differ in length
  enqueue("acc", NewOp::expunge("sent", {{}, {"h1"}, {"m1"}}));              // another folder
  ex.outcomes[mv] = {Outcome::abandon("pointless")};
  // Only the move runs: everything later shares its messages or is carried.
  ex.outcomes[mv + 1] = {Outcome::deferred("x")};
  ex.outcomes[mv + 2] = {Outcome::deferred("x")};
  ex.outcomes[mv + 3] = {Outcome::deferred("x")};
  ex.outcomes[mv + 4] = {Outcome::deferred("x")};
  drain(ex);
  EXPECT_FALSE(exists(mv));
  EXPECT_EQ(q("SELECT payload FROM mail_pending_ops WHERE folder_id = 'inbox' AND op_kind = 'expunge'"),
            R"({"header_message_ids":["h2"],"uids":[]})");

  // A dropped move whose source folder is gone: only the row goes.
  const auto orphan = enqueue("acc", NewOp{"sent", "m5", to_json_value(MovePayload{{{"m5", 1u, "h5"}}, "archive", "A"}),
                                           OpKind::Move});
  enqueue("acc", NewOp::expunge("archive", {{}, {"h5"}, {"m5"}}));
  // Listing the queue yields the PendingOp that discard takes; its folder is then changed in
  // memory only, while the stored row keeps "sent".
  auto listed = run(list_pending(pool, "acc"));
  auto found = std::find_if(listed->begin(), listed->end(), [&](const PendingOp& p) { return p.id == orphan; });
  ASSERT_NE(found, listed->end());
  found->folder_id = "nowhere";
  BlockedSet blocked;
  DrainReport report;
  run(discard(pool, *found, blocking_keys(*found), blocked, report));
  EXPECT_EQ(report.dropped, 1u);
  EXPECT_FALSE(exists(orphan));
  // The move's own row holds h5 too, under "sent". Zero therefore shows both that it is gone and
  // that no deletion was carried over.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_pending_ops WHERE payload LIKE '%h5%' AND folder_id <> 'archive'"), 0);

  // A row that is already gone still counts as dropped.
  run(discard(pool, *found, {}, blocked, report));
  // The same report is passed to both calls, so the count adds up to 2.
  EXPECT_EQ(report.dropped, 2u);
}

}  // namespace
}  // namespace brimlet::mail::op_queue
