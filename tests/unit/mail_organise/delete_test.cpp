// Deletes: the classification over row states, permanent groups with their queued server deletes, the guarded
// local removal, and the single and list commands that carry the plans out.
#include <gtest/gtest.h>

#include "commands/mail/delete.h"
#include "commands/mail/delete_classify.h"
#include "commands/mail/permanent_delete.h"
#include "mail/storage/bodies.h"
#include "organise_fixture.h"

namespace brimlet::commands::mail {
namespace {

using error::IpcError;
using test::exec;
using test::run;

// Adds a drafts folder for the IMAP account and one for the Gmail account. The tests use them to
// tell a draft with a server copy, which has a UID, from one that exists only here.
class Delete : public test::OrganiseTest {
 protected:
  void SetUp() override {
    OrganiseTest::SetUp();
    add_folder("drafts", "acc", "Drafts", "drafts");
    add_folder("gdrafts", "gacc", "DRAFT", "drafts");
  }
  // Assignments are pasted into the statement as they stand, for example "is_draft = 1". An empty
  // text would be a syntax error, so callers must check for that first.
  void set(const std::string& id, const std::string& assignments) {
    exec(pool, "UPDATE messages SET " + assignments + " WHERE id = '" + id + "'");
  }
  // Reduces a plan or a refusal to one line, so the table below can compare both kinds of result
  // in the same way. A message that cannot be loaded yields its load error in the same form.
  std::string plan_text(const std::string& id, std::optional<std::string> source = std::nullopt,
                        bool permanent = false) {
    auto message = run(::brimlet::mail::storage::get_message_metadata(pool, id));
    if (!message) return message.error().display();
    auto plan = run(classify_delete(pool, *message, id, source, permanent, memo));
    // A detail is appended only when the error has one. Expected texts that end at the message key
    // therefore also assert that there is no detail.
    if (!plan) return plan.error().display() + (plan.error().detail ? " " + *plan.error().detail : "");
    return std::visit(
        [](const auto& p) -> std::string {
          using T = std::decay_t<decltype(p)>;
          // A removal without a Gmail draft id prints as "-". The last branch takes whatever plan
          // is left, so a new plan type with a source_folder_id would be labelled "permanent"
          // unless it gets a branch of its own.
          if constexpr (std::is_same_v<T, HardDelete>) return "hard " + p.gmail_draft_id.value_or("-");
          else if constexpr (std::is_same_v<T, FailedSendCleanup>) return "failed_send_cleanup";
          else if constexpr (std::is_same_v<T, TrashPlan>) return "trash " + p.source_folder_id;
          else return "permanent " + p.source_folder_id;
        },
        *plan);
  }
  // Queues an append that files the message into the trash folder. Together with a trash row whose
  // UID is NULL, it stands for a copy the server has not yet received.
  void pending_append(const std::string& id) {
    enqueue("acc", ::brimlet::mail::op_queue::NewOp::append_sent({id, "trash", "Trash", "<" + id + ">", "/x", {}}));
  }
  // Kept across calls to plan_text, so folders read for one case are reused by later ones. That
  // works because no folder row changes during the table.
  SourceFolderMemo memo;
};

TEST_F(Delete, ClassificationOverRowStates) {
  // An empty account means that no row is created at all. An empty source means that the caller
  // did not say which folder the message was seen in.
  struct Case {
    std::string id, account, sync_status, assignments;
    std::vector<std::pair<std::string, std::string>> bridges;  // folder, uid
    std::optional<std::string> source;
    bool permanent;
    std::string expected;
  };
  // The UID decides much of this. A draft in "drafts" without one is removed here only; with UID 5
  // it goes to trash, or is deleted for good when asked. A failed send with UID 8 in "drafts"
  // needs its server draft cleaned up, whereas one with UID 9 in the inbox is trashed like
  // ordinary mail. A Gmail draft id wins over the permanent flag: gdraft asks for permanent and
  // still gives "hard D1". A message being sent is refused even then.
  const Case cases[] = {
      {"gdraft", "gacc", "draft", "is_draft = 1, gmail_draft_id = 'D1'", {{"ginbox", "NULL"}}, {}, true, "hard D1"},
      {"local_draft", "acc", "draft", "is_draft = 1", {{"drafts", "NULL"}}, {}, false, "hard -"},
      {"pushed_draft", "acc", "draft", "is_draft = 1", {{"drafts", "5"}}, {}, false, "trash drafts"},
      {"pushed_draft_p", "acc", "draft", "is_draft = 1", {{"drafts", "6"}}, {}, true, "permanent drafts"},
      {"gfailed", "gacc", "send_failed", "gmail_draft_id = 'D2'", {{"ginbox", "NULL"}}, {}, false, "hard D2"},
      {"queued", "acc", "queued", "", {{"local", "NULL"}}, {}, false, "hard -"},
      {"failed_pushed", "acc", "send_failed", "", {{"local", "NULL"}, {"drafts", "8"}}, {}, false, "failed_send_cleanup"},
      {"failed_inbox", "acc", "send_failed", "", {{"local", "NULL"}, {"inbox", "9"}}, {}, false, "trash inbox"},
      {"sending", "acc", "sending", "", {{"local", "NULL"}}, {}, true, "[VALIDATION] error.mail.draft_not_editable"},
      {"unflagged_draft", "acc", "draft", "", {{"drafts", "NULL"}}, {}, false, "hard -"},
      {"unflagged_pushed", "acc", "draft", "", {{"drafts", "10"}}, {}, false, "trash drafts"},
      {"in_trash", "acc", "synced", "", {{"trash", "11"}}, {}, false, "permanent trash"},
      {"pending_trash", "acc", "synced", "", {{"trash", "NULL"}}, {}, false, "[VALIDATION] error.mail.pending_server_save"},
      {"inbox", "acc", "synced", "", {{"inbox", "12"}}, {}, false, "trash inbox"},
      {"inbox_p", "acc", "synced", "", {{"inbox", "13"}}, {}, true, "permanent inbox"},
      {"stale", "acc", "synced", "", {{"inbox", "14"}}, "archive", false, "[NOT_FOUND] error.mail.not_found"},
      {"gdraft_copy", "gacc", "synced", "is_draft = 1", {{"gdrafts", "NULL"}}, {}, false, "permanent gdrafts"},
      {"gdraft_label", "gacc", "synced", "is_draft = 1", {{"glabel", "NULL"}}, {}, false, "trash glabel"},
      {"missing", "", "", "", {}, {}, false, "[NOT_FOUND] error.mail.not_found"},
      // Named from a folder it is not in: refused before any plan, the local removals too.
      {"draft_named_elsewhere", "acc", "draft", "is_draft = 1", {{"drafts", "NULL"}}, "inbox", false,
       "[NOT_FOUND] error.mail.not_found"},
      {"queued_named_elsewhere", "acc", "queued", "", {{"local", "NULL"}}, "ginbox", false,
       "[NOT_FOUND] error.mail.not_found"},
      {"gdraft_named_elsewhere", "gacc", "draft", "is_draft = 1, gmail_draft_id = 'D3'", {{"ginbox", "NULL"}},
       "inbox", true, "[NOT_FOUND] error.mail.not_found"},
      {"queued_named_right", "acc", "queued", "", {{"local", "NULL"}}, "local", false, "hard -"},
  };
  // Separates the two trash cases: in_trash has UID 11 and is deleted for good, while
  // pending_trash has no UID and this append waiting, so it must be refused until the server copy
  // exists.
  pending_append("pending_trash");
  for (const auto& c : cases) {
    // Skipped for "missing", so its lookup fails and the load error becomes the result.
    if (!c.account.empty()) {
      message(c.id, c.account, "<" + c.id + ">", "", c.sync_status);
      if (!c.assignments.empty()) set(c.id, c.assignments);
      for (const auto& [folder, uid] : c.bridges) add_bridge(c.id, folder, uid);
    }
    EXPECT_EQ(plan_text(c.id, c.source, c.permanent), c.expected) << c.id;
  }
  // The trash folder was read once for two of its messages.
  EXPECT_LE(memo.size(), 6u);
}

TEST_F(Delete, PreflightAnswersPerItem) {
  message("a", "acc");
  add_bridge("a", "inbox", "1");
  message("b", "acc");
  add_bridge("b", "trash", "2");
  // The unknown id sits between two good ones to show that its error fills only its own entry and
  // the third item is still answered.
  auto results = run(preflight_delete(pool, {{"a", std::nullopt, false}, {"nope", std::nullopt, false},
                                             {"b", std::nullopt, false}}));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Keys keep the order in which to_json adds them, so the comparison below also fixes the field
  // order.
  for (const auto& r : results) to_json(out.emplace_back(), r);
  EXPECT_EQ(out.dump(), R"([{"message_id":"a","outcome":"trashed","error":null},)"
                        R"({"message_id":"nope","outcome":null,"error":{"code":"NOT_FOUND","message":"error.mail.not_found"}},)"
                        R"({"message_id":"b","outcome":"permanently_deleted","error":null}])");
  // Both messages are still there: preflight only predicts the outcome.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);
}

TEST_F(Delete, PermanentGroupFromTrash) {
  // One message for each path. "gone" is no longer in the trash, "waiting" has a trash row but no
  // server copy yet, "doomed" can be deleted by UID, and "byheader" only by its header id.
  message("gone", "acc", "<g@x>");
  message("waiting", "acc", "<w@x>");
  message("doomed", "acc", "<d@x>");
  message("byheader", "acc", "<h@x>");
  add_bridge("gone", "inbox", "1");
  add_bridge("waiting", "trash", "NULL");
  add_bridge("doomed", "trash", "7");
  // A second folder for the same message. Only the trash UID 7 is queued for deletion, but the
  // local message goes with both of its folder rows.
  add_bridge("doomed", "archive", "3");
  // IMAP UIDs start at 1, so 0 cannot name a message. The delete falls back to the header id, as
  // the second expunge below shows.
  add_bridge("byheader", "trash", "0");
  pending_append("waiting");
  exec(pool, "DELETE FROM mail_pending_ops WHERE 0");
  // The number closing each member is its position in the request, which lets results be matched
  // to the items asked for.
  auto skipped = run(permanent_delete_group(ctx, "acc", "trash",
                                            {{"gone", "<g@x>", 0}, {"waiting", "<w@x>", 1}, {"doomed", "<d@x>", 2},
                                             {"byheader", "<h@x>", 3}}));
  ASSERT_TRUE(skipped);
  // The call as a whole succeeds although two members were left out. They come back in separate
  // sets because their errors differ: one is no longer in the folder, the other may be deleted
  // later.
  EXPECT_EQ(skipped->stale, std::set<std::string>{"gone"});
  EXPECT_EQ(skipped->pending, std::set<std::string>{"waiting"});
  EXPECT_EQ(skipped->error_for("gone"), IpcError::validation_with_detail("error.mail.delete_failed", "stale source folder"));
  EXPECT_EQ(skipped->error_for("waiting"), IpcError::validation("error.mail.pending_server_save"));
  // No error means the member was not skipped.
  EXPECT_FALSE(skipped->error_for("doomed"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id IN ('doomed', 'byheader')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge WHERE message_id = 'doomed'"), 0);
  // The append queued for "waiting" is still in the queue, so the rows are filtered by kind before
  // they are counted.
  std::vector<nlohmann::json> expunges;
  for (const auto& [kind, folder, message_id, payload] : ops())
    if (kind == "expunge") expunges.push_back(payload);
  ASSERT_EQ(expunges.size(), 2u);
  // Deletes by UID and by header id go into separate rows. The UID form has no message_ids key;
  // the header form names the local message too.
  EXPECT_EQ(expunges[0], nlohmann::json::parse(R"({"uids":[7],"header_message_ids":[]})"));
  EXPECT_EQ(expunges[1], nlohmann::json::parse(R"({"uids":[],"header_message_ids":["<h@x>"],"message_ids":["byheader"]})"));
  // One event and one kick for the whole group, not one per message. The flag is false here and
  // true for the Gmail group in the next test.
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(kicks, (std::vector<std::pair<std::string, bool>>{{"acc", false}}));

  // Nothing deleted: no event, no kick.
  auto none = run(permanent_delete_group(ctx, "acc", "trash", {{"gone", std::nullopt, 0}}));
  EXPECT_EQ(none->stale.size(), 1u);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(kicks.size(), 1u);
}

TEST_F(Delete, PermanentGroupQueueForms) {
  // A local folder: deleted here only.
  message("l", "acc", "<l@x>");
  add_bridge("l", "local", "NULL");
  ASSERT_TRUE(run(permanent_delete_group(ctx, "acc", "local", {{"l", "<l@x>", 0}})));
  // The header id alone would be enough to queue a server delete, but the folder is local, so
  // nothing is queued and no kick follows. The event is still sent, since rows did change.
  EXPECT_TRUE(ops().empty());
  EXPECT_TRUE(kicks.empty());
  EXPECT_EQ(events.size(), 1u);

  // Gmail: chunks of 1000, a single item names its message.
  std::vector<PermanentMember> members;
  // These ids must match the ones generated in SQL below, g0 to g2499. A member without a row
  // would be treated as stale.
  for (int i = 0; i < 2500; ++i) {
    const std::string id = "g" + std::to_string(i);
    members.push_back({id, std::nullopt, static_cast<std::size_t>(i)});
  }
  // The recursive query starts at 0 and adds one while i is below 2499, so it yields 0 to 2499, or
  // 2500 rows, in a single statement.
  exec(pool, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2499) "
             "INSERT INTO messages (id, account_id, remote_id, thread_id, created_at, updated_at) SELECT 'g' || i, "
             "'gacc', 'R' || i, 't', '2024', '2024' FROM n");
  exec(pool, "INSERT INTO message_bridge (message_id, folder_id) SELECT id, 'gtrash' FROM messages WHERE account_id = "
             "'gacc'");
  // Gives g0 a second folder. The false total of 99 makes the recount visible: once g0 is gone the
  // label holds nothing and must show 0.
  exec(pool, "INSERT INTO message_bridge (message_id, folder_id) VALUES ('g0', 'glabel')");
  exec(pool, "UPDATE folders SET total = 99 WHERE id = 'glabel'");
  ASSERT_TRUE(run(permanent_delete_group(ctx, "gacc", "gtrash", members)));
  auto queued = ops();
  ASSERT_EQ(queued.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::get<0>(queued[i]), "gmail_delete");
    // The message column is NULL because these rows cover many items; the ids are in the payload
    // only.
    EXPECT_EQ(std::get<2>(queued[i]), "NULL");
    EXPECT_EQ(std::get<3>(queued[i])["items"].size(), i < 2 ? 1000u : 500u);
  }
  EXPECT_EQ(q("SELECT total FROM folders WHERE id = 'glabel'"), "0");  // every folder it was in is recounted
  // The IMAP group deleted earlier in this test was local and sent no kick, so this is the only
  // one.
  EXPECT_EQ(kicks, (std::vector<std::pair<std::string, bool>>{{"gacc", true}}));

  // A queue refusal leaves the group untouched.
  message("x", "acc", "<x@x>");
  add_bridge("x", "inbox", "4");
  // Makes the queue insert fail from the first row on, so the failure comes while the group is
  // being deleted.
  refuse_enqueue_after(0);
  exec(pool, "DELETE FROM mail_pending_ops");
  auto refused = run(permanent_delete_group(ctx, "acc", "inbox", {{"x", "<x@x>", 0}}));
  EXPECT_EQ(refused.error().message, "error.mail.delete_failed");
  // The message keeps its folder: the local delete and the queue row succeed or fail together.
  // Otherwise mail would vanish here and stay on the server.
  EXPECT_EQ(folders_of("x"), "inbox");
}

TEST_F(Delete, LocalRemovalIsGuarded) {
  struct Case {
    std::string name, change;
    std::string expected;
  };
  // The second change names 'unchanged_x' as a placeholder, which the loop swaps for the real id;
  // the third already carries its own id.
  const Case cases[] = {
      {"unchanged", "", "hard_deleted"},
      {"now_sending", "UPDATE messages SET sync_status = 'sending' WHERE id = 'unchanged_x'", "state changed"},
      {"pushed", "UPDATE message_bridge SET uid = 44 WHERE message_id = 'pushed_x'", "state changed"},
  };
  for (const auto& c : cases) {
    const std::string id = c.name + "_x";
    // The sending case starts as queued in the local folder, the other two as drafts without a
    // UID. All three qualify for plain local removal at this point.
    message(id, "acc", "", "", c.name == "now_sending" ? "queued" : "draft");
    add_bridge(id, c.name == "now_sending" ? "local" : "drafts", "NULL");
    // The row is read before the change is applied, so hard_delete_now receives an outdated view.
    // It has to compare that view with the current row and refuse if they differ, or it would drop
    // a message that is already being sent or has just reached the server.
    auto classified = run(::brimlet::mail::storage::get_message_metadata(pool, id));
    std::string change = c.change;
    // 11 is the length of "unchanged_x". Only the sending case contains that text.
    if (auto at = change.find("unchanged_x"); at != std::string::npos) change.replace(at, 11, id);
    if (!change.empty()) exec(pool, change);
    auto done = run(hard_delete_now(ctx, id, std::nullopt, *classified));
    if (c.expected == "hard_deleted") {
      ASSERT_TRUE(done) << c.name;
      EXPECT_EQ(done->outcome, DeleteOutcome::hard_deleted);
      EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = '" + id + "'"), 0);
    } else {
      ASSERT_FALSE(done) << c.name;
      EXPECT_EQ(done.error().detail, c.expected) << c.name;
      // A refused removal leaves the message in place.
      EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = '" + id + "'"), 1) << c.name;
    }
  }
  // Only the one successful removal sends an event; the two refusals send none.
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(Delete, GmailDraftOnTheServerFirst) {
  for (const char* id : {"gd1", "gd2"}) {
    message(id, "gacc", "", "", "draft");
    set(id, "is_draft = 1, gmail_draft_id = 'D-" + std::string(id) + "'");
    add_bridge(id, "gdrafts", "NULL");
  }
  // Gmail deletion is not available here: the draft is tombstoned, still answered as removed.
  auto tomb = run(delete_message_internal(ctx, "gd1", std::nullopt, false));
  ASSERT_TRUE(tomb);
  EXPECT_EQ(tomb->outcome, DeleteOutcome::hard_deleted);
  // The three columns are joined into one text: is_deleted 1, is_draft 0, then the status "draft".
  // The row survives with its draft flag off, and below it has no folder left.
  EXPECT_EQ(q("SELECT is_deleted || is_draft || sync_status FROM messages WHERE id = 'gd1'"), "10draft");
  EXPECT_EQ(folders_of("gd1"), "");
  // Already gone on the server: the row itself is removed.
  ctx.delete_gmail_draft = [](db::pool::PoolHandle, std::string, std::string)
      -> asio::awaitable<std::expected<void, DraftDeleteError>> { co_return std::unexpected(DraftDeleteError{true, "404"}); };
  // The hook reports a failure marked as "already gone", which counts as done: the row is deleted
  // outright instead of being kept as a tombstone.
  ASSERT_TRUE(run(delete_message_internal(ctx, "gd2", std::nullopt, false)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = 'gd2'"), 0);
  // One event per draft, for the tombstoned one as well.
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(Delete, FailedSendCleansItsServerDraftFirst) {
  // A failed send with UID 8 in "drafts", the state that is classified as needing a server
  // clean-up before the local removal.
  message("f", "acc", "<f@x>", "", "send_failed");
  add_bridge("f", "local", "NULL");
  add_bridge("f", "drafts", "8");
  // The server copy could not be removed: the row stays, and the answer says why.
  ctx.cleanup_sent_draft = [](db::pool::PoolHandle, std::string, std::string)
      -> asio::awaitable<std::expected<void, std::string>> {
    co_return std::unexpected(std::string("error.network.imap_connect_failed: refused"));
  };
  auto refused = run(delete_message_internal(ctx, "f", std::nullopt, false));
  // The hook's text is passed on unchanged as the detail, so the caller sees the network cause.
  EXPECT_EQ(refused.error(), IpcError::internal_with_detail("error.mail.delete_failed",
                                                            "error.network.imap_connect_failed: refused"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = 'f'"), 1);
  // A clean-up that leaves the copy recorded: "state changed".
  ctx.cleanup_sent_draft = [](db::pool::PoolHandle, std::string, std::string)
      -> asio::awaitable<std::expected<void, std::string>> { co_return std::expected<void, std::string>{}; };
  // The hook reports success but the drafts row with UID 8 is still recorded. The local removal
  // looks at the rows again and refuses, because deleting now would lose track of the server copy.
  auto kept = run(delete_message_internal(ctx, "f", std::nullopt, false));
  EXPECT_EQ(kept.error(), IpcError::validation_with_detail("error.mail.delete_failed", "state changed"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = 'f'"), 1);
  // Does what a working clean-up leaves behind: the drafts row is gone and only the local one
  // remains, so the guard lets the removal through.
  ctx.cleanup_sent_draft = [this](db::pool::PoolHandle, std::string, std::string message_id)
      -> asio::awaitable<std::expected<void, std::string>> {
    exec(pool, "DELETE FROM message_bridge WHERE message_id = '" + message_id + "' AND folder_id = 'drafts'");
    co_return std::expected<void, std::string>{};
  };
  auto done = run(delete_message_internal(ctx, "f", std::nullopt, false));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->outcome, DeleteOutcome::hard_deleted);
}

TEST_F(Delete, ListCommandBatchesAndAnswersInOrder) {
  // These two refuse the request as a whole, with no per-item answers. The repeated id is rejected
  // even though the permanent flags differ, since one message cannot have two outcomes.
  EXPECT_EQ(run(delete_messages(ctx, {})).error().detail, "empty items");
  EXPECT_EQ(run(delete_messages(ctx, {{"a", {}, false}, {"a", {}, true}})).error().detail, "duplicate message_id");

  // A second source folder in the same account. Trash moves are queued per source folder, which is
  // why two moves are expected at the end.
  add_folder("work", "acc", "Work");
  // This test gives the other account an inbox only. Its message ends in an error, which must not
  // disturb the items around it.
  add_folder("oinbox", "other", "INBOX", "inbox");
  message("in1", "acc", "<1@x>");
  message("in2", "acc", "<2@x>");
  message("old", "acc", "<o@x>");
  message("draft", "acc", "", "", "draft");
  message("foreign", "other", "<f@x>");
  set("draft", "is_draft = 1");
  add_bridge("in1", "inbox", "1");
  add_bridge("in2", "work", "2");
  add_bridge("old", "trash", "3");
  add_bridge("draft", "drafts", "NULL");
  add_bridge("foreign", "oinbox", "4");
  // The order mixes local removal, trash, errors and permanent delete on purpose. Work is grouped
  // by kind, but the answers must come back in request order. in2 names its folder and in1 does
  // not; both report the folder they left.
  auto results = run(delete_messages(ctx, {{"draft", {}, false},
                                           {"in1", {}, false},
                                           {"missing", {}, false},
                                           {"old", {}, false},
                                           {"foreign", {}, false},
                                           {"in2", std::string("work"), false}}));
  ASSERT_TRUE(results);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : *results) to_json(out.emplace_back(), r);
  // source_folder_id is filled only for trashed messages, the outcome that can be undone by moving
  // back. The other two outcomes leave it null.
  EXPECT_EQ(out.dump(),
            R"([{"message_id":"draft","outcome":{"outcome":"hard_deleted","source_folder_id":null,"prior_folder_ids":null},"error":null},)"
            R"({"message_id":"in1","outcome":{"outcome":"trashed","source_folder_id":"inbox","prior_folder_ids":null},"error":null},)"
            R"({"message_id":"missing","outcome":null,"error":{"code":"NOT_FOUND","message":"error.mail.not_found"}},)"
            R"({"message_id":"old","outcome":{"outcome":"permanently_deleted","source_folder_id":null,"prior_folder_ids":null},"error":null},)"
            R"({"message_id":"foreign","outcome":null,"error":{"code":"NOT_FOUND","message":"error.mail.not_found"}},)"
            R"({"message_id":"in2","outcome":{"outcome":"trashed","source_folder_id":"work","prior_folder_ids":null},"error":null}])");
  // One move for both trash entries (two source folders), one expunge group.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_pending_ops WHERE op_kind = 'move'"), 2);
  // Only "old" needs a server delete. The draft never had a UID, so removing it queues nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_pending_ops WHERE op_kind = 'expunge'"), 1);
  EXPECT_EQ(folders_of("in1"), "trash");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id IN ('old', 'draft')"), 0);
}

}  // namespace
}  // namespace brimlet::commands::mail
