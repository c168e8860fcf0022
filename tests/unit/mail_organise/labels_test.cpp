// Archive across providers, Gmail labels and importance, and the label restore: local memberships and the queued
// Gmail label changes that go with them.
#include <gtest/gtest.h>

#include "commands/mail/archive.h"
#include "commands/mail/labels.h"
#include "organise_fixture.h"

namespace brimlet::commands::mail {
namespace {

using error::IpcError;
using test::exec;
using test::run;

// Extends the shared folders with the kinds the label commands treat differently: a second user
// label, IMPORTANT and SENT with their roles, and a folder that exists only locally.
class Labels : public test::OrganiseTest {
 protected:
  // The base setup must come first, because the folders added here belong to account gacc, which
  // nothing in this class creates.
  void SetUp() override {
    OrganiseTest::SetUp();
    add_folder("glabel2", "gacc", "Label_2");
    add_folder("gimportant", "gacc", "IMPORTANT", "important");
    add_folder("gsent", "gacc", "SENT", "sent");
    add_folder("glocal", "gacc", "__local__:x");
    exec(pool, "UPDATE folders SET is_local = 1 WHERE id = 'glocal'");
  }
  // The Gmail id is the prefix plus the message id, so "g1" becomes "Rg1"; an empty prefix makes a
  // message without one. Memberships get a NULL UID, as these messages are addressed by Gmail id
  // and not by folder UID.
  void gmail(const std::string& id, std::vector<std::string> folders, const std::string& remote = "R") {
    message(id, "gacc", "", remote.empty() ? "" : remote + id);
    for (const auto& f : folders) add_bridge(id, f, "NULL");
  }
};

TEST_F(Labels, ArchiveAcrossProviders) {
  gmail("g1", {"ginbox", "gcat", "glabel"});
  gmail("g2", {"ginbox", "gcat"});  // only inbox memberships: left alone
  gmail("g3", {"glabel"});          // already archived
  gmail("g4", {"ginbox", "glabel"}, "");  // no Gmail id
  message("i1", "acc", "<i1@x>");
  message("i2", "acc", "<i2@x>");
  add_bridge("i1", "inbox", "1");
  add_bridge("i2", "archive", "2");
  add_folder("oinbox", "other", "INBOX", "inbox");
  message("o1", "other", "<o1@x>");
  add_bridge("o1", "oinbox", "3");  // the account has no archive folder

  // One call mixes every outcome. The ids that are passed over, the unknown "nope" among them,
  // show up neither in archived nor in failed.
  auto done = run(archive_messages_internal(ctx, {"g1", "g2", "g3", "g4", "i1", "i2", "o1", "nope"}, std::nullopt));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->archived, (std::vector<std::string>{"g1", "i1"}));
  EXPECT_EQ(done->failed, 0u);
  // Archiving takes away the category membership along with the inbox, and the label keeps the
  // message reachable. g2 has no such third folder and would be left with no membership at all.
  EXPECT_EQ(folders_of("g1"), "glabel");
  EXPECT_EQ(folders_of("g2"), "gcat,ginbox");
  EXPECT_EQ(folders_of("i1"), "archive");
  auto queued = ops();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(std::get<0>(queued[0]), "gmail_batch_modify");
  EXPECT_EQ(std::get<1>(queued[0]), "ginbox");
  // Only INBOX is queued for removal, although the gcat membership was dropped locally as well.
  EXPECT_EQ(std::get<3>(queued[0]), nlohmann::json::parse(R"({"items":[{"message_id":"g1","remote_id":"Rg1"}],
      "add_label_ids":[],"remove_label_ids":["INBOX"],"target_folder_id":null})"));
  EXPECT_EQ(std::get<0>(queued[1]), "move");
  // Events and kicks are per account that changed: one each for gacc and acc, none for "other",
  // where nothing was archived.
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(kicks, (std::vector<std::pair<std::string, bool>>{{"acc", false}, {"gacc", true}}));

  // A failed Gmail group rolls back alone and counts its size.
  gmail("g5", {"ginbox", "glabel"});
  gmail("g6", {"glabel2", "ginbox"});
  message("i3", "acc", "<i3@x>");
  add_bridge("i3", "inbox", "4");
  // The trigger makes the database refuse just the Gmail insert, so the IMAP move in the same call
  // can still be queued.
  exec(pool, "CREATE TRIGGER refuse_gmail BEFORE INSERT ON mail_pending_ops WHEN NEW.op_kind = 'gmail_batch_modify' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  done = run(archive_messages_internal(ctx, {"g5", "g6", "i3"}, std::vector<std::string>{"ginbox", "ginbox", "inbox"}));
  // g5 and g6 leave the same source folder and form one group, so a single refused insert counts
  // as two failures.
  EXPECT_EQ(done->failed, 2u);
  EXPECT_EQ(done->archived, std::vector<std::string>{"i3"});
  // The membership change and its queue row share a transaction, so the refused insert brings the
  // inbox membership back.
  EXPECT_EQ(folders_of("g5"), "ginbox,glabel");
}

TEST_F(Labels, SetLabelsQueuesSharedChanges) {
  gmail("a", {"ginbox", "glabel"});
  gmail("b", {"ginbox", "glabel"});
  gmail("c", {"ginbox"});
  gmail("n", {"ginbox"}, "");
  // Makes c read, so that the membership it gains must show where its read state came from.
  exec(pool, "UPDATE message_bridge SET is_read = 1 WHERE message_id = 'c'");
  // Each assignment is the full set of labels wanted, not a difference. The repeated glabel2
  // collapses, ginbox has a role and is passed over, and "oinbox-none" names no folder and is
  // ignored.
  auto answer = run(set_message_labels(ctx, "gacc",
                                       {{"a", {"glabel2", "ginbox", "glabel2"}},
                                        {"b", {"glabel2"}},
                                        {"c", {"glabel", "oinbox-none"}},
                                        {"n", {"glabel"}},
                                        {"a", {"glabel2"}}}));
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 5u);
  // The answer holds the labels from before the change, without role folders such as ginbox. Each
  // assignment gets its own entry, repeats included.
  EXPECT_EQ((*answer)[0].label_folder_ids, std::vector<std::string>{"glabel"});
  EXPECT_EQ((*answer)[4].label_folder_ids, std::vector<std::string>{"glabel2"});  // sees the first assignment
  EXPECT_EQ(folders_of("a"), "ginbox,glabel2");  // roles never touched
  EXPECT_EQ(folders_of("c"), "ginbox,glabel");
  // A new membership copies the read state the message already has and starts without a UID.
  EXPECT_EQ(q("SELECT is_read || COALESCE(uid, 'NULL') FROM message_bridge WHERE message_id = 'c' AND folder_id = "
              "'glabel'"),
            "1NULL");
  // n has no Gmail id: its label is applied locally and it appears in no queued operation.
  EXPECT_EQ(folders_of("n"), "ginbox,glabel");
  auto queued = ops();
  ASSERT_EQ(queued.size(), 2u);  // (add Label_1) for c, then (add Label_2, remove Label_1) for a and b
  EXPECT_EQ(std::get<3>(queued[0])["add_label_ids"], nlohmann::json({"Label_1"}));
  EXPECT_EQ(std::get<1>(queued[0]), "glabel");
  EXPECT_EQ(std::get<3>(queued[1])["add_label_ids"], nlohmann::json({"Label_2"}));
  EXPECT_EQ(std::get<3>(queued[1])["remove_label_ids"], nlohmann::json({"Label_1"}));
  // a and b need the same additions and removals, so they share one operation. The later repeat of
  // a finds nothing left to change and adds no third item.
  EXPECT_EQ(std::get<3>(queued[1])["items"].size(), 2u);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(kicks.size(), 1u);

  // Refusals: not Gmail, a message of another account (whole call rolled back), nothing to do.
  EXPECT_EQ(run(set_message_labels(ctx, "acc", {{"a", {}}})).error(), IpcError::validation("error.mail.labels_gmail_only"));
  message("mine", "acc");
  // b comes first and is valid on its own. It still has glabel2 afterwards, which shows that the
  // error on the second message undid the first.
  auto mismatch = run(set_message_labels(ctx, "gacc", {{"b", {"glabel"}}, {"mine", {}}}));
  EXPECT_EQ(mismatch.error().message, "error.mail.message_account_mismatch");
  EXPECT_EQ(mismatch.error().detail, "message=mine account=gacc owner=acc");
  EXPECT_EQ(folders_of("b"), "ginbox,glabel2");
  // An empty list is answered before the account is looked up, so even an unknown account gives no
  // error.
  EXPECT_TRUE(run(set_message_labels(ctx, "nobody", {}))->empty());
  EXPECT_EQ(run(set_message_labels(ctx, "gacc", {{"b", {"glabel2"}}}))->front().label_folder_ids,
            std::vector<std::string>{"glabel2"});
  // Still the one event from the first call: neither a refusal, an empty call nor a request for
  // the present labels raises one.
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(Labels, LabelChangeOfManyMessagesIsChunked) {
  // Counts from 0 to 2499 and inserts all 2500 messages in one statement. Each needs a remote_id,
  // since a message without one would not be queued.
  exec(pool, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2499) "
             "INSERT INTO messages (id, account_id, remote_id, thread_id, created_at, updated_at) SELECT 'm' || i, "
             "'gacc', 'R' || i, 't', '2024', '2024' FROM n");
  exec(pool, "INSERT INTO message_bridge (message_id, folder_id) SELECT id, 'ginbox' FROM messages");
  std::vector<LabelAssignment> assignments;
  for (int i = 0; i < 2500; ++i) assignments.push_back({"m" + std::to_string(i), {"glabel"}});
  ASSERT_TRUE(run(set_message_labels(ctx, "gacc", assignments)));
  auto queued = ops();
  // All 2500 messages need the same change, but an operation holds at most 1000 items, which gives
  // 1000, 1000 and 500.
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(std::get<3>(queued[0])["items"].size(), 1000u);
  EXPECT_EQ(std::get<3>(queued[1])["items"].size(), 1000u);
  EXPECT_EQ(std::get<3>(queued[2])["items"].size(), 500u);
}

TEST_F(Labels, Importance) {
  gmail("a", {"ginbox"});
  ASSERT_TRUE(run(set_message_important(ctx, "gacc", "a", true)));
  EXPECT_EQ(folders_of("a"), "gimportant,ginbox");
  ASSERT_TRUE(run(set_message_important(ctx, "gacc", "a", true)));  // already marked: queued again
  ASSERT_TRUE(run(set_message_important(ctx, "gacc", "a", false)));
  EXPECT_EQ(folders_of("a"), "ginbox");
  auto queued = ops();
  ASSERT_EQ(queued.size(), 3u);
  // A single message uses gmail_modify, not the batch kind, and the operation names that message
  // in its own column.
  EXPECT_EQ(std::get<0>(queued[0]), "gmail_modify");
  EXPECT_EQ(std::get<1>(queued[0]), "gimportant");
  EXPECT_EQ(std::get<2>(queued[0]), "a");
  EXPECT_EQ(std::get<3>(queued[2]), nlohmann::json::parse(R"({"items":[{"message_id":"a","remote_id":"Ra"}],
      "add_label_ids":[],"remove_label_ids":["IMPORTANT"],"target_folder_id":null})"));
  // The repeated mark raises an event too, so there are three for three calls.
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(run(set_message_important(ctx, "acc", "a", true)).error(), IpcError::validation("error.mail.important_gmail_only"));
  // An id that names no account is not found, rather than refused as another provider's.
  EXPECT_EQ(run(set_message_important(ctx, "nobody", "a", true)).error(), IpcError::not_found("error.account.not_found"));
  // The label folder is looked up on each call, so once it is gone the command fails with an error
  // of its own.
  exec(pool, "DELETE FROM folders WHERE id = 'gimportant'");
  EXPECT_EQ(run(set_message_important(ctx, "gacc", "a", true)).error(),
            IpcError::not_found("error.mail.important_folder_missing"));
}

TEST_F(Labels, RestoreUndoesAMove) {
  gmail("t", {"gtrash", "gall"});
  // Only the trash copy is marked, not the one in gall. The 11 read back from the new inbox row
  // must therefore have come from the membership the restore removes.
  exec(pool, "UPDATE message_bridge SET is_read = 1, is_flagged = 1 WHERE message_id = 't' AND folder_id = 'gtrash'");
  gmail("keep", {"gtrash", "ginbox"});
  gmail("local", {"gtrash"});
  gmail("sent", {"glabel"});
  // Each item names a message, the folder to take it out of and the folders to bring back. "keep"
  // already holds both its folders. "local" asks for a local folder and for one that was never
  // added, so no usable target is left. "sent" keeps glabel because that source is also among its
  // targets.
  auto results = run(restore_message_labels(ctx, "gacc",
                                            {{"t", "gtrash", {"ginbox"}},
                                             {"keep", "gtrash", {"gtrash", "ginbox"}},
                                             {"local", "gtrash", {"glocal", "oinbox"}},
                                             {"gone", "gtrash", {"ginbox"}},
                                             {"sent", "glabel", {"gsent", "glabel"}}}));
  ASSERT_TRUE(results);
  // Reduces each result to its status or error code, so one string checks all five outcomes and
  // their order.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : *results) {
    nlohmann::ordered_json one;
    to_json(one, r);
    out.push_back(one["error"].is_null() ? one["outcome"]["status"] : one["error"]["code"]);
  }
  EXPECT_EQ(out.dump(), R"(["moved","unchanged","NOT_FOUND","NOT_FOUND","moved"])");
  // The inbox takes the place of the trash, while gall, which the item does not name, stays.
  EXPECT_EQ(folders_of("t"), "gall,ginbox");
  EXPECT_EQ(q("SELECT is_read || is_flagged || COALESCE(uid, 'NULL') || remote_id FROM message_bridge WHERE "
              "message_id = 't' AND folder_id = 'ginbox'"),
            "11NULLRt");
  EXPECT_EQ(folders_of("sent"), "glabel,gsent");
  auto queued = ops();
  ASSERT_EQ(queued.size(), 1u);  // SENT is never sent to Gmail
  EXPECT_EQ(std::get<1>(queued[0]), "ginbox");
  EXPECT_EQ(std::get<3>(queued[0])["add_label_ids"], nlohmann::json({"INBOX"}));
  EXPECT_EQ(std::get<3>(queued[0])["remove_label_ids"], nlohmann::json({"TRASH"}));
  EXPECT_EQ(kicks.size(), 1u);
  // Two items changed something, but both belong to one account and the call reports once.
  EXPECT_EQ(events.size(), 1u);

  // One message may appear only once per call. Two different source folders do not excuse the
  // repeat, and the whole call is refused.
  EXPECT_EQ(run(restore_message_labels(ctx, "gacc", {{"t", "ginbox", {}}, {"t", "gall", {}}})).error().detail,
            "duplicate message_id");
  EXPECT_EQ(run(restore_message_labels(ctx, "acc", {{"t", "ginbox", {}}})).error().detail, "gmail only");
}

}  // namespace
}  // namespace brimlet::commands::mail
