// Local draft rows: where a new row is filed and how it is marked, its sender, attachment parts and preview; the
// rewrite of an existing row; and which rows count as drafts the server knows.
#include <gtest/gtest.h>

#include "drafts_fixture.h"
#include "mail/outbox/draft_rows.h"

namespace brimlet::test {
namespace {

using mail::outbox::FolderTarget;
using mail::outbox::SyncStatusTarget;

// The helpers reach the code in two ways. A new row goes through a coroutine that is given the
// pool, while a rewrite gets a connection inside a transaction that in_tx supplies. Both return
// the error as text, so tests can compare whole messages.
class DraftRowsTest : public DraftsTest {
 protected:
  std::expected<std::string, std::string> insert(mail::outbox::NewRowTarget target,
                                                 const mail::compose::ComposeRequest& r,
                                                 const std::string& account = "acc") {
    return run(mail::outbox::insert_new_local_row(std::move(target), pool, account, r));
  }
  // A failure is recorded and an empty id returned, so the test goes on and its later checks fail
  // as well. The error text is read only when the expectation fails, which matters because error()
  // may not be called on a result that holds a value.
  std::string insert_ok(mail::outbox::NewRowTarget target, const mail::compose::ComposeRequest& r,
                        const std::string& account = "acc") {
    auto id = insert(std::move(target), r, account);
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or("");
  }
  std::expected<void, std::string> rewrite(const std::string& id, const mail::compose::ComposeRequest& r) {
    return in_tx([&](db::Connection& c) {
      // The time is a fixed string, so a test can compare updated_at exactly.
      return mail::outbox::apply_draft_content(c, id, r, "2026-12-17T10:00:00+00:00");
    });
  }
};

TEST_F(DraftRowsTest, NewRowsAreFiledAndMarkedByTheirTarget) {
  // No Drafts folder yet: a local one is made, and the second draft lands in the same one.
  const auto first = insert_ok(SyncStatusTarget{"draft"}, request());
  const auto second = insert_ok(SyncStatusTarget{"draft"}, request());
  const auto local = q("SELECT id FROM folders WHERE account_id = 'acc' AND folder_type = 'drafts'");
  EXPECT_EQ(q("SELECT name || '|' || is_local FROM folders WHERE id = '" + local + "'"), "임시 보관함|1");
  EXPECT_EQ(folders_of(first), local + ":NULL");
  EXPECT_EQ(folders_of(second), local + ":NULL");
  // Several columns are joined into one string: "draft", then 1 for is_draft, then the flags. A
  // NULL column reads as "NULL" in these joins.
  EXPECT_EQ(col(first, "sync_status") + col(first, "is_draft") + col(first, "flags"), R"(draft1["Draft","Seen"])");
  EXPECT_NE(col(first, "message_id"), "NULL");
  EXPECT_TRUE(col(first, "message_id").ends_with("@example.org"));
  EXPECT_EQ(col(first, "thread_id"), first);  // a new conversation

  // A queued row goes to the local Outbox whatever Drafts folder exists.
  add_folder("drafts", "acc", "Drafts", "drafts");
  // The account now has a second folder of type drafts, yet the queued row must not land in
  // either. It is no draft, carries only the Seen flag and has no Message-ID.
  const auto queued = insert_ok(SyncStatusTarget{"queued"}, request());
  const auto outbox = q("SELECT id FROM folders WHERE account_id = 'acc' AND folder_type = 'outbox'");
  EXPECT_EQ(q("SELECT name FROM folders WHERE id = '" + outbox + "'"), "보낼 편지함");
  EXPECT_EQ(folders_of(queued), outbox + ":NULL");
  EXPECT_EQ(col(queued, "is_draft") + col(queued, "flags") + col(queued, "message_id"), R"(0["Seen"]NULL)");

  // A copy placed in a named folder: synced, a draft, no Message-ID, that folder only.
  add_folder("trash", "acc", "Trash", "trash");
  const auto copy = insert_ok(FolderTarget{"trash"}, request());
  EXPECT_EQ(folders_of(copy), "trash:NULL");
  EXPECT_EQ(col(copy, "sync_status") + col(copy, "is_draft") + col(copy, "message_id"), "synced1NULL");
  // In SQL, || joins text, so 1 for is_read, 1 for is_draft and the flags read as 11 followed by
  // the list. The bridge row carries these marks as well as the message row.
  EXPECT_EQ(q("SELECT is_read || is_draft || flags FROM message_bridge WHERE message_id = '" + copy + "'"),
            R"(11["Draft","Seen"])");
}

TEST_F(DraftRowsTest, SenderComesFromTheRequestOrTheAccount) {
  auto plain = request();
  const auto own = insert_ok(SyncStatusTarget{"draft"}, plain);
  EXPECT_EQ(col(own, "from_addr"), R"([{"email":"a@example.org","name":"A"}])");
  EXPECT_EQ(col(own, "from_name"), "A");

  auto chosen = request();
  // An address chosen without a name stays without one. The account's name "A" is not filled in,
  // since it belongs to the account's own address.
  chosen.from = mail::compose::AddrEntry{"alias@example.org", std::nullopt};
  const auto alias = insert_ok(SyncStatusTarget{"draft"}, chosen);
  EXPECT_EQ(col(alias, "from_addr"), R"([{"email":"alias@example.org","name":null}])");
  EXPECT_EQ(col(alias, "from_name"), "NULL");

  const auto before = count("SELECT COUNT(*) FROM messages");
  auto blank = request();
  // Two spaces count as an empty address. The message count taken before shows that the refusal
  // leaves no half-written row.
  blank.from = mail::compose::AddrEntry{"  ", std::string("X")};
  auto refused = insert(SyncStatusTarget{"draft"}, blank);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "error.mail.compose_failed: from 이메일이 비어 있음");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), before);

  auto missing = insert(SyncStatusTarget{"draft"}, request(), "nobody");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("error.mail.outbox_failed: account ")) << missing.error();
}

TEST_F(DraftRowsTest, ContentColumnsPartsAndReferences) {
  auto r = request("제목", std::string(250, 'a'));
  r.cc_addr = std::vector<mail::compose::AddrEntry>{{"c@example.org", std::nullopt}};
  r.references = "<a@x> <b@x>";
  r.priority = mail::compose::MailPriority::low;
  // The first file has no type and gets application/octet-stream, with its 12 bytes measured on
  // disk. The second does not exist, and the row is still made, with size 0.
  r.attachments = std::vector<mail::compose::AttachmentEntry>{
      {"one.txt", file("one.txt", 12), std::nullopt}, {"gone.pdf", (dir.path() / "gone.pdf").string(), "application/pdf"}};
  // Eight base64 characters with one padding sign decode to 8 / 4 * 3 - 1 = 5 bytes, the size
  // expected below.
  r.inline_images = std::vector<mail::compose::InlineImageEntry>{{"cid1", "i.png", "image/png", "aGVsbG8="}};
  const auto id = insert_ok(SyncStatusTarget{"draft"}, r);
  EXPECT_EQ(col(id, "length(preview)"), "200");
  EXPECT_EQ(col(id, "cc_addr"), R"([{"email":"c@example.org","name":null}])");
  EXPECT_EQ(col(id, "bcc_addr"), "NULL");
  EXPECT_EQ(col(id, "priority") + col(id, "has_attachments") + col(id, "body_fetched"), "low11");
  // Part ids run on across both lists, files first, so the inline image is number 3 after two
  // files. The ordered subquery settles the order in which the rows are joined.
  EXPECT_EQ(q("SELECT group_concat(part_id || ':' || filename || ':' || mime_type || ':' || size || ':' || is_inline, "
              "'|') FROM (SELECT * FROM attachments WHERE message_id = '" + id + "' ORDER BY part_id)"),
            "1:one.txt:application/octet-stream:12:0|2:gone.pdf:application/pdf:0:0|3:i.png:image/png:5:1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_references WHERE message_pk = '" + id + "'"), 2);

  // Korean preview counts characters, not bytes; an empty text gives an empty preview.
  const auto korean = insert_ok(SyncStatusTarget{"draft"}, request("s", std::string(199, 'x') + "가나다"));
  // The text has 202 characters but 208 bytes, because each Korean letter takes three. Cutting at
  // 200 characters keeps the first letter whole, while a cut at 200 bytes would split it.
  EXPECT_EQ(col(korean, "preview"), std::string(199, 'x') + "가");
  const auto empty = insert_ok(SyncStatusTarget{"draft"}, request("s", ""));
  EXPECT_EQ(col(empty, "preview"), "");

  // Only an inline image: no attachments mark.
  auto only_image = request();
  only_image.inline_images = r.inline_images;
  EXPECT_EQ(col(insert_ok(SyncStatusTarget{"draft"}, only_image), "has_attachments"), "0");

  // Bad base64 fails before anything is written.
  const auto before = count("SELECT COUNT(*) FROM messages");
  auto bad = request();
  bad.inline_images = std::vector<mail::compose::InlineImageEntry>{{"c", "i.png", "image/png", "!!"}};
  auto refused = insert(SyncStatusTarget{"draft"}, bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("error.mail.attachment_failed: inline base64 ")) << refused.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), before);
}

TEST_F(DraftRowsTest, RewriteReplacesContentAndGivesTheBodyANewId) {
  auto r = request();
  r.from = mail::compose::AddrEntry{"alias@example.org", std::string("Al")};
  const auto path = file("keep.bin", 40);
  r.attachments = std::vector<mail::compose::AttachmentEntry>{{"keep.bin", path, std::nullopt}};
  const auto id = insert_ok(SyncStatusTarget{"draft"}, r);
  const auto first_body = body_id(id);

  // The file vanished: the rewrite keeps the size recorded for its path. No `from`: the sender stays.
  std::filesystem::remove(path);
  auto edited = request("Edited", "new text");
  // The same path as before, although its file is gone. The stored 40 bytes are found by that
  // path, where a path with no earlier row would get size 0.
  edited.attachments = r.attachments;
  ASSERT_TRUE(rewrite(id, edited).has_value());
  // The body is replaced under a new id, not edited in place, so an id remembered from before the
  // rewrite no longer names this message's body.
  EXPECT_NE(body_id(id), first_body);
  EXPECT_EQ(q("SELECT text FROM message_bodies WHERE message_id = '" + id + "'"), "new text");
  EXPECT_EQ(col(id, "subject") + col(id, "updated_at"), "Edited2026-12-17T10:00:00+00:00");
  EXPECT_EQ(col(id, "from_name"), "Al");
  EXPECT_EQ(q("SELECT size FROM attachments WHERE message_id = '" + id + "'"), "40");
  // A rewrite changes the content only. The status the row was filed with stays.
  EXPECT_EQ(col(id, "sync_status"), "draft");

  // A row without a body gets one; a blank `from` fails.
  exec(pool, "DELETE FROM message_bodies WHERE message_id = '" + id + "'");
  // The body row was just deleted, so the rewrite can't count on finding one to replace. It has to
  // end with exactly one.
  ASSERT_TRUE(rewrite(id, request()).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_bodies WHERE message_id = '" + id + "'"), 1);
  auto blank = request();
  // A blank address is refused with the same error as on insert, while leaving out the sender, as
  // in the edits above, is allowed and keeps the stored one.
  blank.from = mail::compose::AddrEntry{"", std::nullopt};
  auto refused = rewrite(id, blank);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "error.mail.compose_failed: from 이메일이 비어 있음");
}

TEST_F(DraftRowsTest, ServerDraftIsAnyOfTheThreeMarks) {
  add_folder("drafts", "acc", "Drafts", "drafts");
  add_folder("plain", "acc", "Plain");
  // Each of the first three rows carries one mark and lacks the other two: the draft flag, a Gmail
  // draft id, or a place in a folder of type drafts. This shows that each mark is enough alone.
  // The fourth row has none.
  exec(pool,
       "INSERT INTO messages (id, account_id, thread_id, is_draft, gmail_draft_id, created_at, updated_at) VALUES "
       "('flag', 'acc', 't', 1, NULL, 'x', 'x'), ('gmail', 'acc', 't', 0, 'r1', 'x', 'x'), "
       "('filed', 'acc', 't', 0, NULL, 'x', 'x'), ('plain', 'acc', 't', 0, NULL, 'x', 'x');"
       "INSERT INTO message_bridge (message_id, folder_id) VALUES ('filed', 'drafts'), ('plain', 'plain')");
  // The id "none" has no row at all, and the answer for it is false, not an error.
  for (auto [id, expected] : std::vector<std::pair<std::string, bool>>{
           {"flag", true}, {"gmail", true}, {"filed", true}, {"plain", false}, {"none", false}}) {
    auto answer = in_tx([&](db::Connection& c) { return mail::outbox::is_server_draft(c, id); });
    ASSERT_TRUE(answer.has_value()) << id;
    EXPECT_EQ(*answer, expected) << id;
  }
}

}  // namespace
}  // namespace brimlet::test
