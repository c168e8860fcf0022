// The Gmail message store and its label, flag and delete operations.
#include <gtest/gtest.h>

#include "mail/storage/gmail.h"
#include "mail_fixture.h"

namespace brimlet::mail::storage::gmail {
namespace {

// These tests run the Gmail store against a real database and check the outcome with SQL rather
// than through the store's own readers. The fixture adds folders, builds inputs that share one
// remote id, and passes saves a map from label to folder id. A save turns labels into flags on the
// message row, one message_bridge row per mapped folder, and a search row. The folders have to be
// inserted before a save, because a bridge into a folder that does not exist is refused. Deletes,
// archiving and flag changes are then tested on rows made by saves or inserted by hand.
TEST(GmailLabels, CategoriesAndFolderLabels) {
  using L = std::vector<std::string>;
  EXPECT_EQ(gmail_category({"INBOX", "UNREAD", "CATEGORY_SOCIAL"}), 2);
  // A category counts only together with the inbox: CATEGORY_SOCIAL gives 2 with INBOX above and 0
  // here without it.
  EXPECT_EQ(gmail_category({"UNREAD", "CATEGORY_SOCIAL"}), 0);
  // The inbox label matches in lower case too, and of two category labels one wins: UPDATES gives
  // 4 here, not SOCIAL's 2.
  EXPECT_EQ(gmail_category({"inbox", "CATEGORY_UPDATES", "CATEGORY_SOCIAL"}), 4);
  // TRASH does not clear the category number, although it does push INBOX out of the folder labels
  // in the next check.
  EXPECT_EQ(gmail_category({"TRASH", "INBOX", "CATEGORY_SOCIAL"}), 2);
  EXPECT_EQ(effective_folder_labels({"TRASH", "INBOX"}), (L{"____ALL_MAIL____", "TRASH"}));
  EXPECT_EQ(effective_folder_labels({"INBOX", "CATEGORY_SOCIAL"}), (L{"____ALL_MAIL____", "INBOX", "CATEGORY_SOCIAL"}));
  // Without INBOX the CATEGORY_SOCIAL label gets no folder. The bare word CATEGORY is not taken
  // for a category label and stays, like Label_7.
  EXPECT_EQ(effective_folder_labels({"Label_7", "CATEGORY_SOCIAL", "CATEGORY"}),
            (L{"____ALL_MAIL____", "Label_7", "CATEGORY"}));
  EXPECT_EQ(chip_sort_rank("INBOX"), 10);
  // No folder type at all and the type all_mail both rank 15, after the inbox at 10 and before
  // promotions at 110.
  EXPECT_EQ(chip_sort_rank(std::nullopt), 15);
  EXPECT_EQ(chip_sort_rank("all_mail"), 15);
  EXPECT_EQ(chip_sort_rank("category_promotions"), 110);
}

class Gmail : public test::MailStoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first: it opens the pool and inserts the gacc account these
    // folders belong to, and it already adds ginbox.
    MailStoreTest::SetUp();
    add_folder("gall", "gacc", "____ALL_MAIL____", "all_mail");
    add_folder("gsocial", "gacc", "CATEGORY_SOCIAL", "category_social");
    add_folder("glabel", "gacc", "Label_7");
    add_folder("gtrash", "gacc", "TRASH", "trash");
    add_folder("goutbox", "gacc", "__local__:outbox", "outbox");
  }
  // The outbox folder is left out on purpose of this map, so no label of a saved message can lead
  // to goutbox.
  LabelFolders folders() {
    return {{"____ALL_MAIL____", "gall"}, {"INBOX", "ginbox"}, {"CATEGORY_SOCIAL", "gsocial"},
            {"Label_7", "glabel"},        {"TRASH", "gtrash"}};
  }
  // The remote id is fixed at r1, so saving two of these inputs updates one message instead of
  // making two. The date carries a +02:00 offset to show the conversion to UTC.
  GmailMessageInput input(std::vector<std::string> labels, std::string subject = "Hello there") {
    GmailMessageInput in;
    in.account_id = "gacc";
    in.remote_id = "r1";
    in.thread_id = "<t@x>";
    in.label_ids = std::move(labels);
    in.message_id = "<g1@x>";
    in.subject = std::move(subject);
    in.preview = "preview text";
    in.date = "2024-05-01T10:00:00+02:00";
    return in;
  }
  // The answer has two layers: the outer one is an error or success, the inner one is the message
  // id, or empty when the save was held back. Checking only the outer layer accepts a held save.
  std::expected<std::optional<std::string>, std::string> save(GmailMessageInput in, bool hold = true, bool prune = false) {
    return test::run(save_gmail_message_inner(pool, std::move(in), folders(), hold, prune));
  }
  // The inner query sorts so that the joined text is stable, and COALESCE turns the NULL that
  // group_concat gives for no rows into an empty string.
  std::string bridges() {
    return q("SELECT COALESCE(group_concat(folder_id, ' '), '') FROM (SELECT folder_id FROM message_bridge ORDER BY "
             "folder_id)");
  }
};

TEST_F(Gmail, SaveFollowsLabelsAndKeepsOneSearchRow) {
  auto first = save(input({"INBOX", "UNREAD", "CATEGORY_SOCIAL", "Label_7"}));
  ASSERT_TRUE(first && *first) << (first ? "" : first.error());
  // The joined columns read: is_read 0 because of UNREAD, is_flagged 0, category 2 for SOCIAL,
  // flags [] and the date, where 10:00 at +02:00 became 08:00 at +00:00.
  EXPECT_EQ(q("SELECT is_read || is_flagged || gmail_category || flags || date FROM messages"),
            "002[]2024-05-01T08:00:00+00:00");
  // Four bridges come from three folder labels plus all-mail, which is added without being in the
  // input. UNREAD is a state, not a folder, and gets none.
  EXPECT_EQ(bridges(), "gall ginbox glabel gsocial");
  // Every membership sorts by the message's own date.
  EXPECT_EQ(q("SELECT group_concat(b.date, ' ') FROM message_bridge b"),
            "2024-05-01T08:00:00+00:00 2024-05-01T08:00:00+00:00 2024-05-01T08:00:00+00:00 2024-05-01T08:00:00+00:00");
  auto again_in = input({"INBOX", "STARRED"}, "Hello again");
  // An empty preview must not wipe the stored one; the check below still finds "preview text".
  again_in.preview = "";
  auto again = save(again_in);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  // Leaving out UNREAD makes the message read and STARRED makes it flagged, hence the two ones
  // after the preview.
  EXPECT_EQ(q("SELECT preview || is_read || is_flagged FROM messages"), "preview text11");
  // The second save no longer names Label_7 or CATEGORY_SOCIAL, so their bridges are gone.
  EXPECT_EQ(bridges(), "gall ginbox");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts_content"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'again'"), 1);
  // "there" stood only in the first subject. If the old words were not taken out of the index on a
  // re-save, this would still match.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'there'"), 0);
}

TEST_F(Gmail, LabelsWithoutFoldersLeaveNoOrphan) {
  ASSERT_TRUE(save(input({"INBOX"})));
  // This map has no all-mail entry, so Label_99 leads to no folder at all. The save still
  // succeeds, but the message stored by the first save is removed together with its search row, as
  // no folder would show it.
  auto none = test::run(save_gmail_message_inner(pool, input({"Label_99"}), LabelFolders{{"INBOX", "ginbox"}}, true, false));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts_content"), 0);
}

TEST_F(Gmail, LocalChangesWinUntilTheServerConfirms) {
  auto saved = save(input({"INBOX", "UNREAD"}));
  const std::string id = **saved;
  // Stands for a read mark set locally and not yet confirmed: flags_dirty on the bridge is what
  // protects it from the next save.
  test::exec(pool, "UPDATE message_bridge SET is_read = 1, flags_dirty = 1 WHERE folder_id = 'ginbox'");
  test::exec(pool, "UPDATE messages SET is_read = 1");
  ASSERT_TRUE(save(input({"INBOX", "UNREAD", "DRAFT"})));
  // The incoming UNREAD would make is_read 0, but the dirty bridge keeps it at 1. The draft state
  // still follows the DRAFT label, so only the local change is shielded.
  EXPECT_EQ(q("SELECT is_read || is_draft FROM messages"), "11");
  EXPECT_EQ(q("SELECT is_read || is_draft FROM message_bridge WHERE folder_id = 'ginbox'"), "11");

  // A bridge added by hand with no uid, for a label the server does not report in the saves below.
  test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', 'glabel', NULL)");
  // A queued operation that names r1 in its payload is what makes a save with hold switched on
  // step back.
  test::exec(pool, "INSERT INTO mail_pending_ops (account_id, folder_id, op_kind, payload) VALUES ('gacc', 'ginbox', "
                   "'gmail_modify', '{\"items\":[{\"remote_id\":\"r1\"}]}')");
  auto held = save(input({"INBOX"}, "Changed"));
  ASSERT_TRUE(held);
  // Being held back is a success without an id, not an error, and the stored subject stays as it
  // was.
  EXPECT_FALSE(*held);
  EXPECT_EQ(q("SELECT subject FROM messages"), "Hello there");
  // With hold off the save goes through although the operation is still queued. With prune off the
  // glabel bridge survives even though the labels name only INBOX; the next save, with prune on,
  // removes it.
  ASSERT_TRUE(save(input({"INBOX"}, "Changed"), /*hold=*/false, /*prune=*/false));
  EXPECT_EQ(bridges(), "gall ginbox glabel");
  ASSERT_TRUE(save(input({"INBOX"}, "Changed"), /*hold=*/false, /*prune=*/true));
  EXPECT_EQ(bridges(), "gall ginbox");
}

TEST_F(Gmail, OutgoingRowsAreLeftAlone) {
  test::exec(pool, "INSERT INTO messages (id, account_id, remote_id, thread_id, subject, sync_status, created_at, "
                   "updated_at) VALUES ('out', 'gacc', 'r1', 't', 'Mine', 'queued', 'c', 'u')");
  auto saved = save(input({"INBOX"}));
  ASSERT_TRUE(saved && *saved);
  // The save finds the queued row by its remote id and returns that id, but writes neither the new
  // subject nor a bridge.
  EXPECT_EQ(**saved, "out");
  EXPECT_EQ(q("SELECT subject FROM messages"), "Mine");
  EXPECT_EQ(bridges(), "");
}

// One transaction for many saves: a message that is held back, left alone or fails is undone alone; the others,
// before and after it, stay saved with their search rows, and the answers keep the input order.
TEST_F(Gmail, BatchUndoesOnlyTheMessagesThatMayNotBeSaved) {
  test::exec(pool, "INSERT INTO messages (id, account_id, remote_id, thread_id, subject, sync_status, created_at, "
                   "updated_at) VALUES ('out', 'gacc', 'r-out', 't', 'Mine', 'queued', 'c', 'u')");
  test::exec(pool, "INSERT INTO mail_pending_ops (account_id, folder_id, op_kind, payload) VALUES ('gacc', 'ginbox', "
                   "'gmail_modify', '{\"items\":[{\"remote_id\":\"r-held\"}]}')");
  // Gives each input its own remote id and message id, since the shared r1 would make the batch
  // one message. The remote id is also in the subject, so rows can be told apart.
  auto one = [&](std::string remote, std::vector<std::string> labels) {
    auto in = input(std::move(labels), "batch " + remote);
    in.remote_id = remote;
    in.message_id = "<" + remote + "@x>";
    return in;
  };
  // Without the all-mail folder, a message whose labels have no folder is deleted again; a bridge into a folder
  // that does not exist breaks the folder reference and fails that save.
  const LabelFolders labels{{"INBOX", "ginbox"}, {"Label_7", "glabel"}, {"Label_bad", "no-such-folder"}};
  // The two inputs that should be stored stand first and last, so an undo reaching too far in
  // either direction would lose one of them.
  std::vector<GmailMessageInput> batch{one("r-a", {"INBOX"}),          one("r-held", {"INBOX"}),
                                       one("r-out", {"INBOX"}),        one("r-orphan", {"Label_99"}),
                                       one("r-bad", {"Label_bad"}),    one("r-b", {"Label_7", "UNREAD"})};
  auto saved = test::run(save_gmail_messages(pool, std::move(batch), labels, /*hold=*/true, false));
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->size(), 6u);
  EXPECT_TRUE((*saved)[0] && (*saved)[0]->has_value());
  EXPECT_TRUE((*saved)[1] && !(*saved)[1]->has_value());  // held back
  // The outgoing row answers with its own id, as in a single save, which differs from the empty
  // answer of the held message before it.
  EXPECT_TRUE((*saved)[2] && *(*saved)[2] == std::optional<std::string>("out"));
  EXPECT_FALSE((*saved)[4]);
  EXPECT_TRUE((*saved)[5] && (*saved)[5]->has_value());
  // Rows for r-held, r-orphan and r-bad are absent, and the outgoing row keeps its subject.
  EXPECT_EQ(q("SELECT group_concat(remote_id || ':' || subject, ' ') FROM (SELECT * FROM messages ORDER BY "
              "remote_id)"),
            "r-a:batch r-a r-b:batch r-b r-out:Mine");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge b JOIN messages m ON m.id = b.message_id WHERE "
                  "m.remote_id = 'r-b' AND b.folder_id = 'glabel' AND b.is_read = 0"),
            1);
  // Only r-a and r-b have search rows: the outgoing message was inserted by hand, and the undone
  // saves left no words behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'batch'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts_content"), 2);

  auto empty = test::run(save_gmail_messages(pool, {}, labels, true, false));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A batch writes its search rows after all its saves: a re-saved message keeps one row with its new words, and a
// row the index refuses costs only that message its search row, never the others' nor the saves.
TEST_F(Gmail, BatchSearchRowsMatchEachSavedMessage) {
  auto one = [&](std::string remote, std::string subject) {
    auto in = input({"INBOX"}, std::move(subject));
    in.remote_id = remote;
    in.message_id = "<" + remote + "@x>";
    return in;
  };
  ASSERT_TRUE(test::run(save_gmail_messages(pool, {one("r-1", "first words"), one("r-2", "second words")}, folders(),
                                            true, false)));
  // Makes the database refuse the search row for one subject, so the error arises while the index
  // is written, not while the message is saved.
  test::exec(pool, "CREATE TRIGGER refuse_poison BEFORE INSERT ON messages_fts_content WHEN NEW.subject LIKE "
                   "'%poison%' BEGIN SELECT RAISE(ABORT, 'scripted'); END");
  auto saved = test::run(save_gmail_messages(
      pool, {one("r-1", "renamed words"), one("r-3", "poison words"), one("r-4", "fourth words")}, folders(), true, false));
  ASSERT_TRUE(saved) << saved.error();
  for (const auto& each : *saved) EXPECT_TRUE(each && each->has_value());
  // Four messages but three search rows: r-3 is stored and simply cannot be found by its words.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 4);
  EXPECT_EQ(q("SELECT group_concat(subject, ',') FROM (SELECT c.subject FROM messages_fts_content c JOIN messages m "
              "ON m.id = c.message_id ORDER BY m.remote_id)"),
            "renamed words,second words,fourth words");
  // "first" is gone because r-1 was renamed, and "words" hits three times: r-1, r-2 and r-4.
  for (const auto& [word, hits] : std::vector<std::pair<std::string, int>>{
           {"renamed", 1}, {"first", 0}, {"second", 1}, {"fourth", 1}, {"poison", 0}, {"words", 3}})
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '" + word + "'"), hits) << word;

  // Saved twice in one batch: indexed once, from the last save, and the index still agrees with its rows.
  ASSERT_TRUE(test::run(save_gmail_messages(pool, {one("r-2", "second again"), one("r-2", "second last")}, folders(),
                                            true, false)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts_content c JOIN messages m ON m.id = c.message_id WHERE "
                  "m.remote_id = 'r-2'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'last'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'again'"), 0);
  // The special FTS5 command checks the index, and a rank of 1 makes it compare with the content
  // table too. A mismatch makes the INSERT fail.
  test::exec(pool, "INSERT INTO messages_fts (messages_fts, rank) VALUES ('integrity-check', 1)");
}

TEST_F(Gmail, DeleteSparesOutgoingMail) {
  struct Case {
    const char* status;
    bool in_outbox;
    bool deleted;
  };
  // A sent message is deleted even from the outbox, while a synced one there is spared. A draft is
  // spared by its status alone, with no outbox bridge.
  for (auto c : {Case{"sent", true, true}, Case{"synced", true, false}, Case{"draft", false, false},
                 Case{"synced", false, true}}) {
    test::exec(pool, "DELETE FROM messages");
    test::exec(pool, std::string("INSERT INTO messages (id, account_id, remote_id, thread_id, sync_status, created_at, "
                                 "updated_at) VALUES ('m', 'gacc', 'r1', 't', '") + c.status + "', 'c', 'u')");
    if (c.in_outbox) test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id) VALUES ('m', 'goutbox')");
    // Sparing a message counts as success too, so only the row count tells the two outcomes apart.
    ASSERT_TRUE(test::run(delete_gmail_message(pool, "gacc", "r1")));
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages") == 0, c.deleted) << c.status << c.in_outbox;
  }
}

// Deletions in one go: each spares outgoing mail as a single one does, the search rows leave with their messages,
// an id with no row is no failure, and a transaction that fails names every id of its chunk.
TEST_F(Gmail, BatchDeletionsSpareOutgoingMailAndTakeTheirSearchRows) {
  std::vector<GmailMessageInput> batch;
  for (int i = 0; i < 205; ++i) {
    auto in = input({"INBOX"}, "doomed " + std::to_string(i));
    in.remote_id = "d" + std::to_string(i);
    in.message_id = "<d" + std::to_string(i) + "@x>";
    batch.push_back(std::move(in));
  }
  ASSERT_TRUE(test::run(save_gmail_messages(pool, std::move(batch), folders(), true, false)));
  test::exec(pool, "INSERT INTO messages (id, account_id, remote_id, thread_id, sync_status, created_at, updated_at) "
                   "VALUES ('mine', 'gacc', 'r-mine', 't', 'queued', 'c', 'u')");
  std::vector<std::string> ids{"r-mine", "no-such-id"};
  for (int i = 0; i < 205; ++i) ids.push_back("d" + std::to_string(i));
  auto refused = test::run(delete_gmail_messages(pool, "gacc", ids));
  // The result lists failures only; neither the spared r-mine nor the unknown id appears in it.
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(q("SELECT group_concat(id) FROM messages"), "mine");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts_content"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge"), 0);
  test::exec(pool, "INSERT INTO messages_fts (messages_fts, rank) VALUES ('integrity-check', 1)");

  test::exec(pool, "CREATE TRIGGER refuse_delete BEFORE DELETE ON messages WHEN OLD.id = 'mine' BEGIN SELECT "
                   "RAISE(ABORT, 'scripted'); END");
  // While the row was queued the delete skipped it and the trigger could not fire. As synced it is
  // fair to delete, so the trigger now aborts the transaction.
  test::exec(pool, "UPDATE messages SET sync_status = 'synced' WHERE id = 'mine'");
  auto failed = test::run(delete_gmail_messages(pool, "gacc", {"r-mine", "no-such-id"}));
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].first, "r-mine");
  // This id has no row and caused nothing, but it shared the failed transaction and is reported
  // with it, in input order.
  EXPECT_EQ(failed[1].first, "no-such-id");
  EXPECT_NE(failed[0].second.find("scripted"), std::string::npos) << failed[0].second;
}

TEST_F(Gmail, ArchiveNeverRemovesTheLastBridge) {
  ASSERT_TRUE(save(input({"INBOX"})));
  const std::string id = q("SELECT id FROM messages");
  // Leaves ginbox as the only bridge. Archiving must then do nothing and return an empty list, or
  // the message would be in no folder.
  test::exec(pool, "DELETE FROM message_bridge WHERE folder_id = 'gall'");
  auto refused = in_tx([&](db::Connection& c) { return archive_message_bridges_gmail_in_tx(c, id); });
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->empty());
  EXPECT_EQ(bridges(), "ginbox");

  // Saving again brings the all-mail bridge back, so archiving may now take away both the inbox
  // and the category bridge.
  ASSERT_TRUE(save(input({"INBOX", "CATEGORY_SOCIAL"})));
  auto archived = in_tx([&](db::Connection& c) { return archive_message_bridges_gmail_in_tx(c, id); });
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->size(), 2u);
  EXPECT_EQ(bridges(), "gall");
}

TEST_F(Gmail, FlagsGoToEveryBridgeInChunks) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1200; ++i) {
    ids.push_back("m" + std::to_string(i));
    // Only m0 gets a NULL remote id. Odd numbers go to ginbox and even ones to glabel, 600 each.
    test::exec(pool, "INSERT INTO messages (id, account_id, remote_id, thread_id, created_at, updated_at) VALUES ('" +
                         ids.back() + "', 'gacc', " + (i == 0 ? "NULL" : "'r" + std::to_string(i) + "'") +
                         ", 't', 'c', 'u')");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id) VALUES ('" + ids.back() + "', '" +
                         (i % 2 ? "ginbox" : "glabel") + "')");
  }
  auto touched = in_tx([&](db::Connection& c) {
    return set_gmail_flag_all_bridges_in_tx(c, ids, GmailFlagColumn::is_flagged, true);
  });
  ASSERT_TRUE(touched);
  // Each folder is named once, however many of its bridges changed.
  EXPECT_EQ(*touched, (std::vector<std::string>{"ginbox", "glabel"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE is_flagged = 1"), 1200);
  // One fewer than the messages flagged: m0 has no remote id, so its bridge is not marked as
  // waiting for the server.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bridge WHERE flags_dirty = 1"), 1199);
  EXPECT_TRUE(in_tx([](db::Connection& c) {
                return set_gmail_flag_all_bridges_in_tx(c, {}, GmailFlagColumn::is_read, true);
              })->empty());
  // Only ids that have a row come back, so the unknown zzz drops out.
  auto existing = test::run(filter_existing_gmail_remote_ids(pool, "gacc", {"r1", "r5", "zzz"}));
  EXPECT_EQ(*existing, (std::set<std::string>{"r1", "r5"}));
}

}  // namespace
}  // namespace brimlet::mail::storage::gmail
