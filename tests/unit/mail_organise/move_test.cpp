// Moves: the shared lookups, the local move engine (planning, the re-checks inside its transaction, the queued
// server moves) and the after-commit work of the move commands.
#include <gtest/gtest.h>

#include "commands/mail/lookups.h"
#include "commands/mail/move.h"
#include "commands/mail/move_engine.h"
#include "organise_fixture.h"

namespace brimlet::commands::mail {
namespace {

using ::brimlet::mail::op_queue::GmailLabelItem;
using error::IpcError;
using test::exec;
using test::run;

class Move : public test::OrganiseTest {
 protected:
  // Calls the engine without the command layer, so nothing is recounted, emitted or kicked, and
  // tests read the touched folders and accounts from the outcome. An error of the whole call is
  // thrown, which ends the test before an absent outcome is read; refusals of single messages stay
  // in the results. Tests that expect the call to fail use move_messages_local directly.
  LocalMoveOutcome local(std::vector<std::string> ids, std::string target,
                         std::optional<std::vector<std::string>> sources = std::nullopt) {
    auto out = run(move_messages_local(pool, std::move(ids), std::move(target), std::move(sources)));
    if (!out) throw std::runtime_error(out.error().debug_text());
    return std::move(*out);
  }
};

// Makes a result comparable as text. The error is looked at first because a refused result has no
// outcome to read. A status other than moved prints as "unchanged".
std::string status_of(const MoveItemResult& r) {
  if (r.error) return r.error->display();
  return r.outcome->status == MoveStatus::moved ? "moved" : "unchanged";
}

TEST_F(Move, SourceLookupsAndGmailIds) {
  message("m1", "acc");
  add_bridge("m1", "inbox", "7");
  // A named folder that does not hold the message is stale, whatever else holds it.
  EXPECT_EQ(**run(resolve_source_bridge(pool, "m1", "inbox", std::nullopt)), (SourceBridge{"inbox", 7}));
  // The last argument is a fallback for when no folder is named. Here archive is named, so the
  // inbox fallback must not be used. The outer result is the call's success, the inner optional
  // the finding: this call succeeds and finds nothing.
  EXPECT_FALSE(*run(resolve_source_bridge(pool, "m1", "archive", SourceBridge{"inbox", 7})));
  // With no folder named, the fallback is returned as given, although m1 is not in archive.
  EXPECT_EQ(**run(resolve_source_folder(pool, "m1", std::nullopt, "archive")), "archive");
  EXPECT_FALSE(*run(resolve_source_folder(pool, "m1", std::nullopt, std::nullopt)));

  message("g1", "gacc", "", "G1");
  EXPECT_EQ(**run(gmail_remote_id(pool, "g1")), "G1");
  EXPECT_FALSE(*run(gmail_remote_id(pool, "m1")));       // NULL id
  EXPECT_FALSE(*run(gmail_remote_id(pool, "missing")));  // no row
}

TEST_F(Move, GmailLabelPayloads) {
  const std::vector<GmailLabelItem> one{{"m1", "R1"}};
  // expected holds the add and remove lists left after filtering; nullopt means that no payload
  // may be built at all.
  struct Case {
    std::vector<std::string> add, remove;
    std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> expected;
  };
  // SENT and DRAFT are dropped from the removals whatever their case, and the all-mail name is
  // dropped from both sides. In the first row {"sent", "L2"} shrinks to {"L2"}. When both lists
  // end up empty, as in the second and last rows, there is nothing to ask of the server and so no
  // payload.
  const Case cases[] = {
      {{"L1"}, {"sent", "L2"}, std::pair{std::vector<std::string>{"L1"}, std::vector<std::string>{"L2"}}},
      {{}, {"DRAFT"}, std::nullopt},
      {{"____ALL_MAIL____"}, {"L2"}, std::pair{std::vector<std::string>{}, std::vector<std::string>{"L2"}}},
      {{"L1"}, {"____ALL_MAIL____"}, std::pair{std::vector<std::string>{"L1"}, std::vector<std::string>{}}},
      {{"____ALL_MAIL____"}, {"Sent", "____ALL_MAIL____"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto payload = gmail_label_payload(one, c.add, c.remove, "t");
    // This has to be an ASSERT: the checks below dereference both optionals, so they must agree on
    // being present.
    ASSERT_EQ(payload.has_value(), c.expected.has_value());
    if (!payload) continue;
    EXPECT_EQ(payload->add_label_ids, c.expected->first);
    EXPECT_EQ(payload->remove_label_ids, c.expected->second);
    EXPECT_EQ(payload->target_folder_id, "t");
  }
  // Without items there is no payload either, even with a label to add.
  EXPECT_FALSE(gmail_label_payload({}, {"L1"}, {}, std::nullopt));
}

TEST_F(Move, GmailLabelOperationsAreChunked) {
  std::vector<GmailLabelItem> items;
  for (int i = 0; i < 2500; ++i) items.push_back({"m" + std::to_string(i), "R" + std::to_string(i)});
  // The function writes on the caller's connection, inside the caller's transaction, and returns
  // the number of operations written, not of items.
  auto written = in_tx([&](db::Connection& c) {
    return enqueue_gmail_batch_labels_in_tx(c, "gacc", "ginbox", items, {"Label_1"}, {"INBOX"}, std::nullopt);
  });
  EXPECT_EQ(*written, 3u);
  auto queued = ops();
  ASSERT_EQ(queued.size(), 3u);
  const std::size_t sizes[] = {1000, 1000, 500};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [kind, folder, message_id, payload] = queued[i];
    EXPECT_EQ(kind, "gmail_batch_modify");
    // An operation for several messages leaves the message column NULL; the ids are in the
    // payload's items.
    EXPECT_EQ(message_id, "NULL");
    EXPECT_EQ(payload["items"].size(), sizes[i]);
    EXPECT_EQ(payload["add_label_ids"], nlohmann::json({"Label_1"}));
    EXPECT_TRUE(payload["target_folder_id"].is_null());
  }
  // The split keeps the input order: two chunks of 1000 cover m0 to m1999, so the third begins
  // with m2000.
  EXPECT_EQ(std::get<3>(queued[2])["items"][0], nlohmann::json({{"message_id", "m2000"}, {"remote_id", "R2000"}}));

  // One item names the operation's message; a refusal in the middle stops at once.
  exec(pool, "DELETE FROM mail_pending_ops");
  in_tx([&](db::Connection& c) {
    return enqueue_gmail_batch_labels_in_tx(c, "gacc", "ginbox", std::span(items).first(1), {"L"}, {}, "x");
  });
  EXPECT_EQ(std::get<2>(ops().front()), "m0");
  exec(pool, "DELETE FROM mail_pending_ops");
  // Lets one insert through and refuses the next, so the call fails on the second of its three
  // chunks.
  refuse_enqueue_after(1);
  auto refused = in_tx([&](db::Connection& c) {
    return enqueue_gmail_batch_labels_in_tx(c, "gacc", "ginbox", items, {"L"}, {}, std::nullopt);
  });
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("queue refused"), std::string::npos);
  // The first chunk's row is still there: the function stops at the error but does not undo what
  // it wrote. Rolling back is up to whoever owns the transaction.
  EXPECT_EQ(ops().size(), 1u);
}

TEST_F(Move, ImapMoveQueuesOneOperationPerSourceFolder) {
  add_folder("work", "acc", "Work");
  message("a", "acc", "<a@x>");
  message("b", "acc", "<b@x>");
  message("c", "acc", "<c@x>");
  message("z", "acc", "<z@x>");  // UID 0: moved by its Message-ID
  message("n", "acc");           // neither UID nor Message-ID: moved locally only
  add_bridge("a", "inbox", "1", 1);
  add_bridge("b", "inbox", "2");
  add_bridge("c", "work", "3");
  add_bridge("z", "inbox", "0");
  add_bridge("n", "inbox", "NULL");
  // Operations are grouped by source folder. a, b and z leave the inbox together, c leaves work
  // alone, and n has nothing the server could find it by, so five moves make two operations.
  auto out = local({"a", "b", "c", "z", "n"}, "archive");
  for (const auto& r : out.results) EXPECT_EQ(status_of(r), "moved") << r.message_id;
  // An IMAP move leaves the prior folder list unset; a Gmail move fills it, as
  // GmailMovesChangeLabels shows.
  EXPECT_FALSE(out.results[0].outcome->prior_folder_ids);
  EXPECT_EQ(out.account_id, "acc");
  // The engine lists only the folders that lost a message. The target is missing here, while the
  // command layer's outcome includes it.
  EXPECT_EQ(out.touched_folder_ids, (std::set<std::string>{"inbox", "work"}));
  EXPECT_EQ(out.kick_accounts, (KickAccounts{{"acc", false}}));
  EXPECT_EQ(folders_of("a"), "archive");
  // The read state moves along, but the UID is cleared: a UID counts only within its own folder,
  // and the server has not yet given the message one in archive.
  EXPECT_EQ(q("SELECT is_read || '/' || COALESCE(uid, 'NULL') FROM message_bridge WHERE message_id = 'a'"), "1/NULL");

  auto queued = ops();
  ASSERT_EQ(queued.size(), 2u);
  for (const auto& [kind, folder, message_id, payload] : queued) {
    EXPECT_EQ(kind, "move");
    EXPECT_EQ(payload["target_folder_id"], "archive");
    EXPECT_EQ(payload["target_path"], "Archive");
    if (folder == "work") {
      EXPECT_EQ(message_id, "c");
      EXPECT_EQ(payload["items"], nlohmann::json::parse(
                                      R"([{"message_id":"c","original_uid":3,"header_message_id":"<c@x>"}])"));
    } else {
      EXPECT_EQ(message_id, "NULL");
      // UID 0 is queued as null, because IMAP UIDs start at 1. That leaves the Message-ID as the
      // only way to find z on the server.
      EXPECT_EQ(payload["items"], nlohmann::json::parse(R"([
        {"message_id":"a","original_uid":1,"header_message_id":"<a@x>"},
        {"message_id":"b","original_uid":2,"header_message_id":"<b@x>"},
        {"message_id":"z","original_uid":null,"header_message_id":"<z@x>"}])"));
    }
  }
}

// Each message but the first and the last is refused for its own reason, and none of them may stop
// the others or fail the call.
TEST_F(Move, RefusalsAreAnsweredPerMessage) {
  add_folder("oinbox", "other", "INBOX", "inbox");
  message("ok", "acc", "<ok@x>");
  message("stale", "acc", "<s@x>");
  message("foreign", "other", "<f@x>");
  message("trashcopy", "acc", "<t@x>");
  message("here", "acc", "<h@x>");
  add_bridge("ok", "inbox", "1");
  add_bridge("stale", "inbox", "2");
  add_bridge("foreign", "oinbox", "3");
  add_bridge("trashcopy", "trash", "NULL");
  add_bridge("here", "archive", "4");
  // As long as this save to the server is queued, the copy in trash must stay put, so its move is
  // refused.
  enqueue("acc", ::brimlet::mail::op_queue::NewOp::append_sent(
                     {"trashcopy", "trash", "Trash", "<t@x>", "/nonexistent/blob", {}}));
  // Keeps only the append_sent row, so the count of moves at the end starts from zero.
  exec(pool, "DELETE FROM mail_pending_ops WHERE op_kind <> 'append_sent'");
  // The source list runs parallel to the ids. "stale" names archive but sits in the inbox,
  // "foreign" belongs to another account than the target, and "here" is already in the target.
  auto out = local({"ok", "stale", "foreign", "trashcopy", "missing", "here"}, "archive",
                   std::vector<std::string>{"inbox", "archive", "oinbox", "trash", "inbox", "archive"});
  const std::string expected[] = {"moved",
                                  "[NOT_FOUND] error.mail.not_found",
                                  "[VALIDATION] error.mail.move_failed",
                                  "[VALIDATION] error.mail.pending_server_save",
                                  "[NOT_FOUND] error.mail.not_found",
                                  "unchanged"};
  ASSERT_EQ(out.results.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(status_of(out.results[i]), expected[i]) << i;
  // Tells this kind of unchanged from the one given to a repeated id, where the value is false.
  EXPECT_TRUE(out.results[5].outcome->target_already_present);
  EXPECT_EQ(folders_of("stale"), "inbox");
  EXPECT_EQ(folders_of("trashcopy"), "trash");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_pending_ops WHERE op_kind = 'move'"), 1);
}

TEST_F(Move, DuplicatesAndMismatchedSourceLists) {
  message("a", "acc", "<a@x>");
  message("b", "acc", "<b@x>");
  message("c", "acc", "<c@x>");
  add_bridge("a", "inbox", "1");
  add_bridge("b", "inbox", "2");
  add_bridge("c", "trash", "3");
  // Two source ids for three messages: ignored, each comes from its representative membership.
  auto out = local({"a", "b", "c"}, "archive", std::vector<std::string>{"trash", "trash"});
  // a and b are not in trash, so had the short list been applied, they would have been refused as
  // stale.
  for (const auto& r : out.results) EXPECT_EQ(status_of(r), "moved");
  EXPECT_EQ(out.results[2].outcome->source_folder_id, "trash");

  message("d", "acc", "<d@x>");
  add_bridge("d", "inbox", "4");
  exec(pool, "DELETE FROM mail_pending_ops");
  out = local({"d", "d"}, "trash");
  EXPECT_EQ(status_of(out.results[0]), "moved");
  // Without source ids a repeated message is folded into its first mention: it gets an answer of
  // its own, still with inbox as the source, but is moved and queued once.
  EXPECT_EQ(status_of(out.results[1]), "unchanged");
  EXPECT_EQ(out.results[1].outcome->source_folder_id, "inbox");
  EXPECT_FALSE(out.results[1].outcome->target_already_present);
  EXPECT_EQ(std::get<3>(ops().front())["items"].size(), 1u);
  // The same message named from two folders is handled twice: the second copy is stale by then.
  out = local({"d", "d"}, "archive", std::vector<std::string>{"trash", "inbox"});
  // The previous call left d in trash, so the first entry names the right source and the second,
  // inbox, does not hold the message.
  EXPECT_EQ(status_of(out.results[0]), "moved");
  EXPECT_EQ(status_of(out.results[1]), "[NOT_FOUND] error.mail.not_found");
}

TEST_F(Move, LocalFoldersMoveWithoutQueueing) {
  message("a", "acc", "<a@x>");
  add_bridge("a", "inbox", "1");
  auto out = local({"a"}, "local");
  EXPECT_EQ(status_of(out.results[0]), "moved");
  // The message has both a UID and a Message-ID, so it is the local target that keeps the move out
  // of the queue. With nothing queued there is no account to kick.
  EXPECT_TRUE(out.kick_accounts.empty());
  EXPECT_TRUE(ops().empty());
  EXPECT_EQ(folders_of("a"), "local");
}

TEST_F(Move, GmailMovesChangeLabels) {
  message("g1", "gacc", "", "G1");
  add_bridge("g1", "gall", "NULL");
  add_bridge("g1", "ginbox", "NULL");
  add_bridge("g1", "gcat", "NULL");
  // Out of the all-mail folder: the message stays there and only gains the label.
  auto out = local({"g1"}, "glabel", std::vector<std::string>{"gall"});
  // Lists all memberships held before the move, ordered by folder id, since a Gmail message can be
  // in many folders at once and the source alone would not describe where it was.
  EXPECT_EQ(out.results[0].outcome->prior_folder_ids, (std::vector<std::string>{"gall", "gcat", "ginbox"}));
  EXPECT_EQ(folders_of("g1"), "gall,gcat,ginbox,glabel");
  auto queued = ops();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(std::get<0>(queued[0]), "gmail_batch_modify");
  EXPECT_EQ(std::get<1>(queued[0]), "gall");
  EXPECT_EQ(std::get<2>(queued[0]), "g1");
  // The removal list is empty because the source is the all-mail folder, whose name is filtered
  // out of label payloads.
  EXPECT_EQ(std::get<3>(queued[0]), nlohmann::json::parse(R"({"items":[{"message_id":"g1","remote_id":"G1"}],
      "add_label_ids":["Label_1"],"remove_label_ids":[],"target_folder_id":"glabel"})"));
  EXPECT_EQ(out.kick_accounts, (KickAccounts{{"gacc", true}}));

  // Into trash: the inbox and category memberships go as well.
  exec(pool, "DELETE FROM mail_pending_ops");
  out = local({"g1"}, "gtrash", std::vector<std::string>{"glabel"});
  EXPECT_EQ(folders_of("g1"), "gall,gtrash");
  // Folders emptied as a side effect count as touched as well, or their unread counts would go
  // stale.
  EXPECT_EQ(out.touched_folder_ids, (std::set<std::string>{"gcat", "ginbox", "glabel"}));
  EXPECT_EQ(std::get<3>(ops().front())["add_label_ids"], nlohmann::json({"TRASH"}));
  // Only the named source's label is queued for removal, although the inbox and category
  // memberships went locally too.
  EXPECT_EQ(std::get<3>(ops().front())["remove_label_ids"], nlohmann::json({"Label_1"}));

  // Without a Gmail id the local move stands and nothing is queued.
  message("g2", "gacc");
  add_bridge("g2", "ginbox", "NULL");
  exec(pool, "DELETE FROM mail_pending_ops");
  out = local({"g2"}, "glabel");
  EXPECT_EQ(status_of(out.results[0]), "moved");
  EXPECT_TRUE(ops().empty());
  EXPECT_TRUE(out.kick_accounts.empty());
}

TEST_F(Move, ApplyRechecksWhatChangedSincePlanning) {
  message("gone", "acc", "<g@x>");
  message("pending", "acc", "<p@x>");
  message("fine", "acc", "<f@x>");
  add_bridge("gone", "inbox", "1");
  add_bridge("pending", "trash", "NULL");
  add_bridge("fine", "inbox", "2");
  // Running the two halves of move_messages_local apart opens the gap in which the database can
  // change under a finished plan.
  auto plan = run(plan_moves(pool, {"gone", "pending", "fine"}, "archive", std::nullopt));
  ASSERT_TRUE(plan);
  // All three messages pass planning, so the refusals below can come only from apply_moves.
  ASSERT_EQ(plan->planned.size(), 3u);
  // These two changes invalidate the plan in different ways: one membership disappears, and the
  // other message gets a pending server save.
  exec(pool, "DELETE FROM message_bridge WHERE message_id = 'gone'");
  enqueue("acc", ::brimlet::mail::op_queue::NewOp::append_sent({"pending", "trash", "Trash", "<p@x>", "/x", {}}));
  auto out = run(apply_moves(pool, std::move(*plan)));
  ASSERT_TRUE(out);
  // A message that fails the second check is refused alone, with the same error planning would
  // have given, and the rest of the plan goes through.
  EXPECT_EQ(status_of(out->results[0]), "[NOT_FOUND] error.mail.not_found");
  EXPECT_EQ(status_of(out->results[1]), "[VALIDATION] error.mail.pending_server_save");
  EXPECT_EQ(status_of(out->results[2]), "moved");
  EXPECT_EQ(folders_of("pending"), "trash");
}

TEST_F(Move, QueueFailureLeavesNothingBehind) {
  add_folder("work", "acc", "Work");
  message("a", "acc", "<a@x>");
  message("b", "acc", "<b@x>");
  add_bridge("a", "inbox", "1");
  add_bridge("b", "work", "2");
  refuse_enqueue_after(1);  // the second folder's operation is refused after both bridges moved
  auto out = run(move_messages_local(pool, {"a", "b"}, "archive", std::nullopt));
  ASSERT_FALSE(out);
  // A queue error fails the whole call, unlike a refusal, which is reported per message.
  EXPECT_EQ(out.error().code, error::ErrorCode::database);
  EXPECT_EQ(out.error().message, "error.mail.move_failed");
  // a returns to the inbox although its own operation had been accepted: the bridges and all
  // operations stand or fall together.
  EXPECT_EQ(folders_of("a"), "inbox");
  EXPECT_EQ(folders_of("b"), "work");
  EXPECT_TRUE(ops().empty());

  // An unknown target is an error of the call, since it concerns every message; an unknown message
  // is only a refused result.
  auto missing = run(move_messages_local(pool, {"a"}, "nowhere", std::nullopt));
  EXPECT_EQ(missing.error(), IpcError::not_found("error.mail.not_found"));
}

TEST_F(Move, CommandsRecountEmitAndKickAfterCommit) {
  add_folder("work", "acc", "Work");
  message("a", "acc", "<a@x>");
  message("b", "acc", "<b@x>");
  add_bridge("a", "inbox", "1");
  add_bridge("b", "work", "2");
  // Sets a count that is wrong for each folder used here. Those the move touches are recounted,
  // and trash, which it does not touch, must still show 9.
  exec(pool, "UPDATE folders SET unread = 9");

  auto none = run(move_messages(ctx, {}, "archive", std::nullopt));
  EXPECT_TRUE(none->empty());
  // The call succeeds and carries one refused result. Since nothing moved, there is no event and
  // no kick.
  auto refused = run(move_messages(ctx, {"missing"}, "archive", std::nullopt));
  EXPECT_EQ(refused->size(), 1u);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(kicks.empty());

  auto moved = run(move_messages(ctx, {"a", "b"}, "archive", std::nullopt));
  ASSERT_TRUE(moved);
  // Both messages are unread, so archive shows 2 and each source 0. The target has to be recounted
  // along with the sources.
  EXPECT_EQ(q("SELECT group_concat(id || '=' || unread, ',') FROM (SELECT id, unread FROM folders WHERE account_id = "
              "'acc' AND id IN ('inbox', 'work', 'archive', 'trash') ORDER BY id)"),
            "archive=2,inbox=0,trash=9,work=0");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], nlohmann::json({{"account_id", "acc"}}));
  EXPECT_EQ(kicks, (std::vector<std::pair<std::string, bool>>{{"acc", false}}));

  // Deferred: the queue is kicked, the caller recounts and emits.
  auto deferred = run(move_messages_internal(ctx, {"a"}, "trash", std::nullopt, true));
  // The last argument defers the recount and the event, so the caller needs this set. It includes
  // the target, trash, besides the folder the message left.
  EXPECT_EQ(deferred->touched_folder_ids, (std::set<std::string>{"archive", "trash"}));
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(kicks.size(), 2u);

  // One message: into the folder it is in is null and silent; a stale source is the call's error.
  auto same = run(move_message_internal(ctx, "a", "trash", std::string("trash")));
  EXPECT_EQ(same->value().status, MoveStatus::unchanged);
  // a went to trash in the deferred call, so the named inbox is out of date. With a single message
  // there is no result list to carry the refusal, and it becomes the error of the call.
  auto stale = run(move_message_internal(ctx, "a", "archive", std::string("inbox")));
  EXPECT_EQ(stale.error(), IpcError::not_found("error.mail.not_found"));
  // Neither an unchanged nor a refused move adds an event or a kick.
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(kicks.size(), 2u);
}

TEST(MoveResultJson, KeysInOrder) {
  // ordered_json keeps keys in the order they were written; the plain json type sorts them, and
  // the dump could not show the order.
  nlohmann::ordered_json ok, err;
  // Both results carry the outcome and error keys, and the one that does not apply is null, so a
  // reader can test for null instead of a missing key.
  to_json(ok, MoveItemResult::ok("m", MoveStatus::moved, "f", false, std::vector<std::string>{"a"}));
  EXPECT_EQ(ok.dump(), R"({"message_id":"m","outcome":{"status":"moved","source_folder_id":"f",)"
                       R"("target_already_present":false,"prior_folder_ids":["a"]},"error":null})");
  to_json(err, MoveItemResult::err("m", IpcError::database_with_detail("error.mail.move_failed", "x")));
  EXPECT_EQ(err.dump(), R"({"message_id":"m","outcome":null,"error":{"code":"DATABASE",)"
                        R"("message":"error.mail.move_failed","detail":"x"}})");
}

}  // namespace
}  // namespace brimlet::commands::mail
