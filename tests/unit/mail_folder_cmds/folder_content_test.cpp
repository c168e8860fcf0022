// Emptying Trash or Junk and marking a folder read: the local change, the queued server operations and what the
// queue is told, including the refusals that must leave everything as it was.
#include <nlohmann/json.hpp>

#include "folder_cmds_fixture.h"

namespace brimlet::commands::mail::testing {
namespace {

using error::IpcError;

// These tests run empty_folder and mark_folder_all_as_read against a real database seeded with
// SQL. Outcomes are read back from the tables, from the payloads queued in mail_pending_ops, and
// from the kicks and events that the base fixture collects. message() writes a message row and its
// first membership through bridge(); a further bridge() call puts the same message in a second
// folder. Kicks and events add up across a test, so later assertions compare with the running
// total, not with one call's effect.
class FolderContentTest : public FolderCmdTest {
 protected:
  // A message with one membership; uid 0 stores NULL, empty texts store NULL.
  void message(const std::string& id, const std::string& account, const std::string& folder, std::int64_t uid,
               const std::string& header = "", const std::string& remote = "", bool read = false) {
    // Values are pasted between quotes without escaping, so ids and texts passed in must not
    // contain a single quote.
    auto text = [](const std::string& v) { return v.empty() ? std::string("NULL") : "'" + v + "'"; };
    test::exec(pool, "INSERT INTO messages (id, account_id, message_id, thread_id, remote_id, is_read, created_at, "
                     "updated_at) VALUES ('" + id + "', '" + account + "', " + text(header) + ", 't-" + id + "', " +
                         text(remote) + ", " + (read ? "1" : "0") + ", 'c', 'u')");
    // The membership gets the same remote id and read state as the message row, so both levels
    // agree until a test changes one of them.
    bridge(id, folder, uid, remote, read);
  }
  void bridge(const std::string& id, const std::string& folder, std::int64_t uid, const std::string& remote = "",
              bool read = false) {
    // flags and flags_dirty are not named here and take the schema's defaults; a test that depends
    // on particular flags sets them with its own UPDATE.
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid, remote_id, is_read) VALUES ('" + id +
                         "', '" + folder + "', " + (uid ? std::to_string(uid) : std::string("NULL")) + ", " +
                         (remote.empty() ? std::string("NULL") : "'" + remote + "'") + ", " + (read ? "1" : "0") + ")");
  }
  std::vector<nlohmann::json> ops(const std::string& kind) {
    std::vector<nlohmann::json> out;
    auto conn = test::run(pool->acquire());
    // Ordering by id returns the payloads in the order they were queued, which the tests that
    // index the result rely on.
    auto stmt = conn->get().prepare("SELECT payload FROM mail_pending_ops WHERE op_kind = ? ORDER BY id");
    stmt->bind_all(kind);
    while (*stmt->step()) out.push_back(nlohmann::json::parse(stmt->column_text(0)));
    return out;
  }
};

TEST_F(FolderContentTest, EmptyingAnImapTrashQueuesOneExpunge) {
  add("trash", "acc", "Trash", "trash");
  message("m5", "acc", "trash", 5, "<5@x>");
  message("m7", "acc", "trash", 7, "<7@x>", "", true);
  message("m9", "acc", "trash", 9);
  message("placeholder", "acc", "trash", 0, "<copy@x>");  // waits for its UID: named by Message-ID
  // The counters are planted by hand so that the later "0/4" means something: unread falls from 3
  // to 0 while total stays at the planted 4, although no message is left.
  test::exec(pool, "UPDATE folders SET total = 4, unread = 3 WHERE id = 'trash'");
  auto done = run(empty_folder(context(), "trash"));
  ASSERT_TRUE(done) << done.error();
  auto expunges = ops("expunge");
  ASSERT_EQ(expunges.size(), 1u);
  std::vector<std::uint32_t> uids = expunges[0]["uids"];
  // Sorted first because the order of UIDs inside the payload is not part of what is checked.
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(uids, (std::vector<std::uint32_t>{5, 7, 9}));
  // m5 and m7 have a Message-ID too, but they are already named by UID. Only the row without a UID
  // appears here.
  EXPECT_EQ(expunges[0]["header_message_ids"], nlohmann::json::array({"<copy@x>"}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), "0");
  EXPECT_EQ(q("SELECT unread || '/' || total FROM folders WHERE id = 'trash'"), "0/4") << "IMAP keeps its total";
  // Three UIDs and one Message-ID share a single operation, and the account is kicked once for it.
  EXPECT_EQ(kicks, (std::vector<std::string>{"acc imap"}));
  EXPECT_EQ(events, 1);
}

TEST_F(FolderContentTest, EmptyingRefusals) {
  add("trash", "acc", "Trash", "trash");
  add("sent", "acc", "Sent", "sent");
  add("plain", "acc", "Plain");
  message("m1", "acc", "trash", 1);
  // This pending append is the only thing that stands in the way of emptying the trash folder,
  // which is otherwise of a type that may be emptied.
  test::exec(pool, "INSERT INTO mail_pending_ops (account_id, folder_id, message_id, op_kind, payload) VALUES "
                   "('acc', 'trash', 'm1', 'append_sent', '{}')");
  struct Case {
    std::string folder;
    IpcError expected;
  };
  // A folder of the wrong type and a folder that does not exist give different errors: the first
  // three wrong types share one key, the unknown id gets not_found.
  const Case cases[] = {
      {"trash", IpcError::validation("error.mail.pending_server_save")},
      {"sent", IpcError::validation("error.mail.folder_delete_failed")},
      {"plain", IpcError::validation("error.mail.folder_delete_failed")},
      {"inbox", IpcError::validation("error.mail.folder_delete_failed")},
      {"missing", IpcError::not_found("error.mail.not_found")},
  };
  for (const auto& c : cases) {
    auto done = run(empty_folder(context(), c.folder));
    ASSERT_FALSE(done) << c.folder;
    EXPECT_EQ(done.error(), c.expected) << c.folder;
  }
  // The membership of m1 is still there, so the refusal came before any local delete.
  EXPECT_EQ(q("SELECT COUNT(*) FROM message_bridge WHERE folder_id = 'trash'"), "1");
  EXPECT_EQ(ops("expunge").size(), 0u);
  // Checked after the loop, so this covers all five refusals together.
  EXPECT_TRUE(kicks.empty());
  EXPECT_EQ(events, 0);
}

TEST_F(FolderContentTest, EmptyTrashLocalTrashAndUnsentDrafts) {
  add("trash", "acc", "Trash", "trash");
  // A trash without messages is a success and still raises one event.
  auto done = run(empty_folder(context(), "trash"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(events, 1);
  EXPECT_TRUE(kicks.empty()) << "nothing queued, nothing kicked";

  add("other_trash", "other", "__local__:trash", "trash", true);
  // The message has a UID on purpose: what keeps an expunge out of the queue is the folder being
  // local, not a missing UID.
  message("lm", "other", "other_trash", 3);
  auto local = run(empty_folder(context(), "other_trash"));
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE id = 'lm'"), "0");
  EXPECT_EQ(ops("expunge").size(), 0u) << "a local folder has no server copy";

  // An unsent local draft keeps its membership, without UID.
  message("draft", "acc", "trash", 11);
  // message() has no parameter for draft state, so it is set afterwards. The row starts with UID
  // 11, which makes the cleared value below a real change.
  test::exec(pool, "UPDATE messages SET sync_status = 'draft', is_draft = 1 WHERE id = 'draft'");
  auto kept = run(empty_folder(context(), "trash"));
  ASSERT_TRUE(kept) << kept.error();
  // ifnull turns the cleared column into the text NULL so that it can be compared as a string.
  EXPECT_EQ(q("SELECT ifnull(uid, 'NULL') FROM message_bridge WHERE message_id = 'draft'"), "NULL");
}

TEST_F(FolderContentTest, EmptyingGmailJunkDeletesInRunsOfAThousand) {
  add("gjunk", "gacc", "SPAM", "junk");
  add("glabel", "gacc", "Label_1");
  // The rows go in as two multi-row inserts instead of 5,000 separate statements.
  std::string messages = "INSERT INTO messages (id, account_id, thread_id, remote_id, created_at, updated_at) VALUES ";
  std::string bridges = "INSERT INTO message_bridge (message_id, folder_id, remote_id) VALUES ";
  for (int i = 0; i < 2'500; ++i) {
    char id[16];
    // Zero padding makes text order equal numeric order, so g00000 sorts first. Six characters and
    // the terminator fit easily in the buffer.
    std::snprintf(id, sizeof id, "g%05d", i);
    messages += std::string(i ? "," : "") + "('" + id + "', 'gacc', 't', 'r" + id + "', 'c', 'u')";
    bridges += std::string(i ? "," : "") + "('" + id + "', 'gjunk', 'r" + id + "')";
  }
  test::exec(pool, messages);
  test::exec(pool, bridges);
  // One of the 2,500 messages also sits in an ordinary label, under a different remote id. The
  // label's counters are set to 1/1 next, so a recount to 0/0 can be seen.
  bridge("g00001", "glabel", 0, "rg00001-l");
  test::exec(pool, "UPDATE folders SET total = 1, unread = 1 WHERE id = 'glabel'");
  auto done = run(empty_folder(context(), "gjunk"));
  ASSERT_TRUE(done) << done.error();
  auto deletes = ops("gmail_delete");
  // 2,500 messages split into runs of 1,000, 1,000 and 500, each queued as its own operation.
  ASSERT_EQ(deletes.size(), 3u);
  EXPECT_EQ(deletes[0]["items"].size(), 1000u);
  EXPECT_EQ(deletes[2]["items"].size(), 500u);
  // An item carries both the local id and the Gmail id; the local row is already gone when the
  // payload is read here.
  EXPECT_EQ(deletes[0]["items"][0], (nlohmann::json{{"message_id", "g00000"}, {"remote_id", "rg00000"}}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), "0") << "a message with another label goes too";
  EXPECT_EQ(q("SELECT total || '/' || unread FROM folders WHERE id = 'glabel'"), "0/0") << "badge recounted";
  // Unlike the IMAP trash above, which keeps its total, the Gmail folder's total drops to 0 at
  // once.
  EXPECT_EQ(q("SELECT total FROM folders WHERE id = 'gjunk'"), "0");
  EXPECT_EQ(kicks, (std::vector<std::string>{"gacc gmail"}));
}

TEST_F(FolderContentTest, MarkingReadAppendsSeenOnlyInThisFolder) {
  add("work", "acc", "Work");
  message("nullflags", "acc", "work", 1);
  message("badflags", "acc", "work", 2);
  message("flagged", "acc", "work", 3);
  message("seen", "acc", "work", 4);
  bridge("nullflags", "inbox", 9);  // unread in another folder too
  // The four rows cover the starting states of the flags column: NULL, text that is not JSON, a
  // list with another flag, and a list that already has Seen.
  test::exec(pool, "UPDATE message_bridge SET flags = NULL WHERE message_id = 'nullflags'");
  test::exec(pool, "UPDATE message_bridge SET flags = '(\\Seen' WHERE message_id = 'badflags'");
  test::exec(pool, "UPDATE message_bridge SET flags = '[\"Flagged\"]' WHERE message_id = 'flagged'");
  // The flag says Seen while is_read is still 0, so the row counts as unread and has to be marked
  // without adding a second Seen.
  test::exec(pool, "UPDATE message_bridge SET flags = '[\"Seen\"]' WHERE message_id = 'seen'");
  auto done = run(mark_folder_all_as_read(context(), "work"));
  ASSERT_TRUE(done) << done.error();
  struct Row {
    std::string id;
    std::string flags;
  };
  for (const auto& row : {Row{"nullflags", "[\"Seen\"]"}, Row{"badflags", "[\"Seen\"]"},
                          Row{"flagged", "[\"Flagged\",\"Seen\"]"}, Row{"seen", "[\"Seen\"]"}}) {
    // In SQLite, joining with NULL gives NULL, so this comparison also fails if flags was left
    // NULL. For the flagged row the expected text is ["Flagged","Seen"]/1/1.
    EXPECT_EQ(q("SELECT flags || '/' || is_read || '/' || flags_dirty FROM message_bridge WHERE folder_id = 'work' AND "
                "message_id = '" + row.id + "'"),
              row.flags + "/1/1")
        << row.id;
  }
  // The membership in the inbox stays unread, yet the message row itself becomes read.
  EXPECT_EQ(q("SELECT is_read FROM message_bridge WHERE folder_id = 'inbox' AND message_id = 'nullflags'"), "0");
  EXPECT_EQ(q("SELECT is_read FROM messages WHERE id = 'nullflags'"), "1");
  EXPECT_EQ(kicks, (std::vector<std::string>{"acc imap"}));
  EXPECT_EQ(events, 1);

  // The counts below are still those of the first call, which shows that the second one added
  // nothing.
  auto again = run(mark_folder_all_as_read(context(), "work"));
  ASSERT_TRUE(again);
  EXPECT_EQ(events, 1) << "nothing unread: no write, no event, no kick";
  EXPECT_EQ(kicks.size(), 1u);
  auto missing = run(mark_folder_all_as_read(context(), "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), IpcError::not_found("error.mail.not_found"));
}

TEST_F(FolderContentTest, MarkingReadOnGmailAndLocalFolders) {
  add("ginbox2", "gacc", "INBOX2", "inbox");
  add("glabel", "gacc", "Label_1");
  message("gm", "gacc", "glabel", 0, "", "r1");
  bridge("gm", "ginbox2", 0, "r1-inbox");
  message("nolocal", "gacc", "glabel", 0);  // no Gmail id: nothing to push
  auto done = run(mark_folder_all_as_read(context(), "glabel"));
  ASSERT_TRUE(done) << done.error();
  // The two digits are is_read and flags_dirty, so 11 means read with a change still to push and
  // 10 means read with nothing to push. Marking the label also marks the message's other Gmail
  // membership, unlike on IMAP. The inner ORDER BY fixes the order of the joined text.
  EXPECT_EQ(q("SELECT group_concat(folder_id || ':' || is_read || flags_dirty, ',') FROM (SELECT * FROM "
              "message_bridge WHERE message_id = 'gm' ORDER BY folder_id)"),
            "ginbox2:11,glabel:11");
  EXPECT_EQ(q("SELECT is_read || flags_dirty FROM message_bridge WHERE message_id = 'nolocal'"), "10");
  EXPECT_EQ(kicks, (std::vector<std::string>{"gacc gmail"}));

  add("outbox", "acc", "__local__:outbox", "outbox", true);
  // The outbox belongs to an IMAP account, so it is the local folder, not the provider, that
  // leaves flags_dirty at 0.
  message("queued", "acc", "outbox", 0);
  auto local = run(mark_folder_all_as_read(context(), "outbox"));
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(q("SELECT is_read || flags_dirty FROM message_bridge WHERE message_id = 'queued'"), "10");
  EXPECT_EQ(kicks.size(), 1u) << "a local folder has no server to tell";
}

}  // namespace
}  // namespace brimlet::commands::mail::testing
