// What an open of a stored message mends: previews, links of the retired inline scheme, inline images never
// stored and lost attachment rows. Downloads come from a scripted Gmail neighbour that counts its calls.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "commands/mail/reading.h"
#include "db/sqlite.h"
#include "mail/inline/file_names.h"
#include "mail/reading/body_fetch_slot.h"
#include "mail/reading/fetch_handle.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/db/db_test_support.h"

namespace brimlet::commands::mail {
namespace {

using brimlet::mail::reading::FetchBodyResult;
using brimlet::mail::reading::SyncError;

// A PNG signature is enough for the raster sniff of the disk fallback.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Stands in for the Gmail download: a test sets `answer`, and optionally `during_sql`, then opens
// a message and reads `calls`.
class ScriptedGmail final : public brimlet::mail::reading::GmailBodySource {
 public:
  // Starts as a failure, so a download that a test did not plan for cannot pass as a successful
  // empty one.
  std::expected<FetchBodyResult, SyncError> answer = std::unexpected(SyncError::connection("unscripted"));
  // Atomic because the coroutine may run on a runtime thread while the test thread resets and
  // reads it.
  std::atomic<int> calls{0};
  std::string during_sql;  // run while the download is "on the wire"
  asio::awaitable<std::expected<FetchBodyResult, SyncError>> fetch_message_body(db::pool::PoolHandle pool,
                                                                               std::optional<platform::AppHandle>,
                                                                               std::string, std::string) override {
    ++calls;
    // Uses a connection of its own and gives it back at the end of the block, before the answer is
    // returned. The change is therefore in the database by the time the caller goes on to save.
    if (!during_sql.empty()) {
      auto conn = co_await pool->acquire();
      EXPECT_TRUE(conn && db::execute(conn->get(), during_sql));
    }
    // Returns a copy, so the same answer serves any number of calls.
    co_return answer;
  }
  asio::awaitable<std::expected<std::vector<std::pair<std::string, std::string>>, std::string>> message_headers(
      db::pool::PoolHandle, std::string, std::string) override {
    co_return std::unexpected(std::string("unscripted"));
  }
};

// Messages are seeded straight into the database in a state that needs mending, then opened
// through the real read path. A repair shows in up to four places: the returned detail, the stored
// row, the event count and the number of downloads.
class StoredRepairsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('acc', 'a@example.org', 'A', 'gmail', 'c', 'u')");
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, uid_validity, created_at, updated_at) "
                     "VALUES ('inbox', 'acc', 'INBOX', 'INBOX', 7, 'c', 'u')");
    app.listen("db:mail_changed", [this](const nlohmann::json&) { ++events; });
    brimlet::mail::reading::install_gmail_bodies(gmail);
  }
  // The source is installed outside the fixture and would stay in place after it. Clearing it
  // keeps a later test from reaching this one's script.
  void TearDown() override { brimlet::mail::reading::install_gmail_bodies(nullptr); }

  // A synced Gmail message with a loaded body.
  void message(const std::string& id, const std::string& html, const std::string& extra_columns = "",
               const std::string& extra_values = "") {
    // The extra columns and values are appended to the lists as they are, so both must start with
    // a comma and match in number, such as ", preview" with ", 'theirs'". The remote_id 'g-' plus
    // id is what makes this a Gmail message. Leaving out the preview leaves a repair to be done,
    // which would add an event.
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, remote_id, body_fetched, "
                     "created_at, updated_at" + extra_columns + ") VALUES ('" + id + "', 'acc', 't', 'synced', 'g-" +
                         id + "', 1, 'c', 'u'" + extra_values + ")");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', 'inbox', " +
                         std::to_string(++uid) + ")");
    body(id, html);
  }
  // Separate from message() so that a draft can have a body without a remote id or folder
  // membership. The HTML is spliced in and must not contain single quotes.
  void body(const std::string& id, const std::string& html) {
    test::exec(pool, "INSERT INTO message_bodies (id, message_id, html, is_loaded, created_at) VALUES ('b-" + id +
                         "', '" + id + "', '" + html + "', 1, 'c')");
  }
  // Reads the database and not the answer, since some repairs change only what is shown.
  std::string stored_html(const std::string& id) {
    return test::scalar(pool, "SELECT html FROM message_bodies WHERE message_id = '" + id + "'");
  }
  std::expected<brimlet::mail::storage::MessageDetail, error::IpcError> open(const std::string& id) {
    DataRootLookup root = [this]() -> std::expected<std::filesystem::path, error::IpcError> { return dir.path(); };
    std::optional<platform::AppHandle> handle = app;
    return rt::block_on(runtime.executor(), get_message_with_context(pool, handle, id, root));
  }
  // Writes to attachments/<id>/inline without adding a row, so a test can have the file with or
  // without its attachment record. Binary mode keeps the signature bytes intact.
  std::filesystem::path inline_file(const std::string& id, const std::string& name, const std::string& bytes) {
    auto folder = dir.path() / "attachments" / id / "inline";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return folder / name;
  }

  test::TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
  std::shared_ptr<ScriptedGmail> gmail = std::make_shared<ScriptedGmail>();
  rt::Runtime runtime{2};
  int events = 0;
  int uid = 0;
};

TEST_F(StoredRepairsTest, EmptyPreviewIsFilledOnceAndAnotherWritersPreviewIsKept) {
  // No preview column is given, so the first open derives one from the HTML with its tags removed.
  message("m", "<p>Hello there</p>");
  auto first = open("m");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->message.preview, "Hello there");
  EXPECT_EQ(test::scalar(pool, "SELECT preview FROM messages WHERE id = 'm'"), "Hello there");
  // One event for the one write. The second open must leave the count at 1.
  EXPECT_EQ(events, 1);
  ASSERT_TRUE(open("m"));
  EXPECT_EQ(events, 1) << "a set preview is not written again";

  // A preview written by someone else is never overwritten; an empty one is.
  message("n", "<p>body text</p>", ", preview", ", 'theirs'");
  EXPECT_EQ(open("n")->message.preview, "theirs");
  EXPECT_EQ(test::scalar(pool, "SELECT preview FROM messages WHERE id = 'n'"), "theirs");
  // The bodies are already loaded, so previews are made from stored text without a download.
  EXPECT_EQ(gmail->calls, 0);
}

TEST_F(StoredRepairsTest, LegacyLinksBecomeCidReferencesOrInMemoryDataUrls) {
  // Row present: the stored body is rewritten to cid: once.
  const auto kept = inline_file("rowed", "a.png", kPng);
  // Builds the link from the real path of the file, so the repair can trace it back to the row
  // whose local_path is the same.
  const std::string kept_link = brimlet::mail::inline_images::legacy_inline_asset_url(kept.string());
  message("rowed", "<img src=\"" + kept_link + "\">");
  // The content id is stored here with angle brackets, and the expected reference is cid:img1@x
  // without them. The draft further down stores 'd@x' bare and gives the same form.
  test::exec(pool, "INSERT INTO attachments (id, message_id, content_id, is_inline, local_path) VALUES "
                   "('a1', 'rowed', '<img1@x>', 1, '" + kept.string() + "')");
  // With the mark already set, the rewritten cid: reference does not count as an unresolved image,
  // and rewriting the link is the only repair left to do.
  test::exec(pool, "UPDATE message_bodies SET cid_resolved = 1 WHERE message_id = 'rowed'");
  auto opened = open("rowed");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->body->html, "<img src=\"cid:img1@x\">");
  EXPECT_EQ(stored_html("rowed"), "<img src=\"cid:img1@x\">");

  // Row lost, file on disk: a data URL in the answer only. A link to another message's folder is never read.
  const auto lost = inline_file("lost", "b.png", kPng);
  const auto foreign = inline_file("other", "c.png", kPng);
  const std::string lost_html =
      "<img src=\"" + brimlet::mail::inline_images::legacy_inline_asset_url(lost.string()) + "\"><img src=\"" +
      brimlet::mail::inline_images::legacy_inline_asset_url(foreign.string()) + "\">";
  // One body with two links: the first file lies in this message's own folder, the second in the
  // folder of 'other'. No attachment row exists for either, so there is no content id to refer to.
  message("lost", lost_html);
  auto shown = open("lost");
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_NE(shown->body->html->find("src=\"data:image/png;base64,"), std::string::npos);
  EXPECT_NE(shown->body->html->find(foreign.filename().string()), std::string::npos)
      << "the other message's file stays a broken link";
  // The data URL is not written back, so the stored HTML still holds both old links and the next
  // open has to build it again.
  EXPECT_EQ(stored_html("lost"), lost_html);

  // A draft is shown repaired and stays as stored.
  test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, is_draft, created_at, updated_at) "
                   "VALUES ('draft', 'acc', 't', 'draft', 1, 'c', 'u')");
  // The row and the file both exist, as in the first case, where the body was rewritten in the
  // database. The draft mark is what keeps the repair out of the store here.
  const auto drafted = inline_file("draft", "d.png", kPng);
  const std::string draft_html =
      "<img src=\"" + brimlet::mail::inline_images::legacy_inline_asset_url(drafted.string()) + "\">";
  body("draft", draft_html);
  test::exec(pool, "INSERT INTO attachments (id, message_id, content_id, is_inline, local_path) VALUES "
                   "('d1', 'draft', 'd@x', 1, '" + drafted.string() + "')");
  EXPECT_EQ(open("draft")->body->html, "<img src=\"cid:d@x\">");
  EXPECT_EQ(stored_html("draft"), draft_html);
  EXPECT_EQ(gmail->calls, 0);
}

TEST_F(StoredRepairsTest, UnresolvedCidImagesAreStoredOnceThenMarked) {
  // The preview is set and the attachment mark has its row, so the missing image is the only thing
  // to repair, and the single event below belongs to it.
  message("m", "<img src=\"cid:logo@x\">", ", preview, has_attachments", ", 'p', 1");
  test::exec(pool, "INSERT INTO attachments (id, message_id, content_id, is_inline, filename) VALUES "
                   "('a1', 'm', 'logo@x', 1, 'logo.png')");
  FetchBodyResult fetched;
  fetched.html = "<img src=\"cid:logo@x\">";
  // The content id matches both the reference in the HTML and the existing row a1, which has no
  // local path yet.
  fetched.inline_images.push_back({"logo@x", "logo.png", "image/png", kPng});
  gmail->answer = fetched;

  auto opened = open("m");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(gmail->calls, 1);
  EXPECT_EQ(test::scalar(pool, "SELECT cid_resolved FROM message_bodies WHERE message_id = 'm'"), "1");
  // The existing row a1 receives the path, found by its old id.
  const auto path = test::scalar(pool, "SELECT local_path FROM attachments WHERE id = 'a1'");
  EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.path() / "attachments" / "m" / "inline");
  EXPECT_EQ(events, 1);
  ASSERT_TRUE(open("m"));
  // The second open is stopped by cid_resolved, which the first one set.
  EXPECT_EQ(gmail->calls, 1) << "a marked body is not downloaded again";
  EXPECT_EQ(brimlet::mail::reading::body_fetch_slot_entries(), 0u);
}

TEST_F(StoredRepairsTest, CidRepairThatCannotCompleteAnswersTheStoredBody) {
  struct Case {
    const char* name;
    // The content is one byte in the local case and NULL otherwise. Stored content means that
    // there is nothing to fetch, so this is the only case with zero calls.
    bool local_row;  // an inline row with its content stored: locally authored
    bool fetch_fails;
    bool moved;  // the Gmail id changes under the download
    int calls;
  };
  const Case cases[] = {
      {"locally authored", true, false, false, 0},
      {"download fails", false, true, false, 1},
      {"moved while downloading", false, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the array gives each case its own message, m-0 to m-2, so no reset of rows
    // is needed between them.
    const std::string id = std::string("m-") + std::to_string(&c - cases);
    message(id, "<img src=\"cid:i@x\">", ", preview", ", 'p'");
    test::exec(pool, "INSERT INTO attachments (id, message_id, content_id, is_inline, content) VALUES ('a-" + id +
                         "', '" + id + "', 'i@x', 1, " + (c.local_row ? "x'00'" : "NULL") + ")");
    // The counter and the event count are set back for each case, because the expected numbers are
    // per case and not running totals.
    gmail->calls = 0;
    if (c.fetch_fails) {
      gmail->answer = std::unexpected(SyncError::connection("refused"));
    } else {
      FetchBodyResult fetched;
      fetched.inline_images.push_back({"i@x", "i.png", "image/png", kPng});
      gmail->answer = fetched;
    }
    // Assigned in each round, also when empty, so a statement cannot carry over. In the moved case
    // the message was asked for as 'g-m-2' and is 'g-elsewhere' when the bytes arrive, so they may
    // no longer belong to it.
    gmail->during_sql = c.moved ? "UPDATE messages SET remote_id = 'g-elsewhere' WHERE id = '" + id + "'" : "";
    events = 0;
    auto opened = open(id);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->body->html, "<img src=\"cid:i@x\">");
    EXPECT_EQ(gmail->calls, c.calls);
    // The mark stays 0, so a later open can try again. Setting it here would leave the image
    // missing for good.
    EXPECT_EQ(test::scalar(pool, "SELECT cid_resolved FROM message_bodies WHERE message_id = '" + id + "'"), "0");
    EXPECT_EQ(events, 0);
  }
}

TEST_F(StoredRepairsTest, LostAttachmentRowsAreRestoredOrTheMarkCleared) {
  // The mark says there are attachments but no row exists, which is the state that leads to a
  // download.
  message("rows", "<p>x</p>", ", preview, has_attachments", ", 'p', 1");
  FetchBodyResult with_files;
  with_files.attachments.push_back({"report.pdf", "application/pdf", std::nullopt, std::nullopt, std::nullopt, 42});
  gmail->answer = with_files;
  ASSERT_TRUE(open("rows"));
  EXPECT_EQ(gmail->calls, 1);
  EXPECT_EQ(test::scalar(pool, "SELECT filename FROM attachments WHERE message_id = 'rows'"), "report.pdf");
  // One event for the restored row. The counts in this test run on from message to message, so the
  // next one expects 2.
  EXPECT_EQ(events, 1);
  ASSERT_TRUE(open("rows"));
  EXPECT_EQ(gmail->calls, 1) << "rows present: no download";

  message("none", "<p>x</p>", ", preview, has_attachments", ", 'p', 1");
  // A successful download that lists no files is proof that the mark was wrong, so it is cleared
  // and not tried again.
  gmail->answer = FetchBodyResult{};
  ASSERT_TRUE(open("none"));
  EXPECT_EQ(gmail->calls, 2);
  EXPECT_EQ(test::scalar(pool, "SELECT has_attachments FROM messages WHERE id = 'none'"), "0");
  EXPECT_EQ(events, 2);

  // A failed download leaves the mark for the next open.
  message("fail", "<p>x</p>", ", preview, has_attachments", ", 'p', 1");
  gmail->answer = std::unexpected(SyncError::connection("refused"));
  ASSERT_TRUE(open("fail"));
  // Unlike the empty result above, a failure says nothing about the files, so the mark has to stay
  // at 1.
  EXPECT_EQ(test::scalar(pool, "SELECT has_attachments FROM messages WHERE id = 'fail'"), "1");
  EXPECT_EQ(brimlet::mail::reading::body_fetch_slot_entries(), 0u);
}

}  // namespace
}  // namespace brimlet::commands::mail
