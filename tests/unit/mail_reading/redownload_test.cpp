// redownload_message against a scripted server copy: what is refused before any download, what a successful
// replacement rewrites and keeps, what happens when the message changes while the bytes are on their way, and the
// cache clean-up that follows, including links planted in the cache folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "commands/mail/redownload.h"
#include "mail/reading/body_fetch_slot.h"
#include "mail/reading/cache_cleanup.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/db/db_test_support.h"

namespace brimlet::commands::mail {
namespace {

using brimlet::mail::reading::ImapHandle;
using brimlet::mail::reading::MessageFetchHandle;
using brimlet::mail::reading::RawFetched;
using sync::provider::SyncError;
namespace fs = std::filesystem;

const std::string kMixed =
    "Message-ID: <ORIG@Example.org>\r\n"
    "Subject: Fresh subject\r\n"
    "From: Ann <ann@example.org>\r\n"
    "To: bob@example.org\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
    "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nfresh words\r\n"
    "--b1\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"keep.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n"
    "--b1\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=\"new.txt\"\r\n\r\nnew\r\n"
    "--b1--\r\n";

// The image is tied to the HTML by its Content-ID: the source writes it as <pic@x>, the HTML asks
// for cid:pic@x, and the row is later looked up as 'pic@x', without the angle brackets. All three
// spellings must stay in step.
const std::string kInline =
    "Message-ID: <orig@example.org>\r\n"
    "Subject: Picture\r\n"
    "From: ann@example.org\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/related; boundary=\"r1\"\r\n\r\n"
    "--r1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>see <img src=\"cid:pic@x\"></p>\r\n"
    "--r1\r\nContent-Type: image/png\r\nContent-ID: <pic@x>\r\nContent-Disposition: inline; filename=\"p.png\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgpwaXhlbHM=\r\n"
    "--r1--\r\n";

// Each test starts from one stored message, m1, in one server folder, and drives the real
// coroutine against a lambda in place of the server. What happened is read back in three ways:
// from the database through q(), from the change events collected in `events`, and from `fetches`
// and `seen`, which the scripted download fills.
class RedownloadTest : public ::testing::Test {
 protected:
  // The starting values differ from what the scripted sources would write, so a kept value and a
  // rewritten one can be told apart: subject 'Old', preview 'old preview', body id 'b-old', and
  // both the read and flagged marks set.
  void SetUp() override {
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('acc', 'a@example.org', 'A', 'imap', 'c', 'u')");
    // folder() stores uid_validity 7, which is also the default generation of server(). A plain
    // server(kMixed) therefore agrees with the stored folder, and a test that wants a conflict has
    // to change one of the two.
    folder("inbox", "inbox", 0);
    test::exec(pool, "INSERT INTO messages (id, account_id, message_id, thread_id, subject, is_read, is_flagged, "
                     "sync_status, preview, created_at, updated_at) VALUES ('m1', 'acc', '<orig@example.org>', "
                     "'t1', 'Old', 1, 1, 'synced', 'old preview', 'c', 'u')");
    // Folder 'inbox' and UID 5 together form the handle the download is expected to receive. The
    // tests that damage this row set it back to these two values.
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('m1', 'inbox', 5)");
    test::exec(pool, "INSERT INTO message_bodies (id, message_id, html, is_loaded, cid_resolved, created_at) "
                     "VALUES ('b-old', 'm1', '<p>old</p>', 1, 1, 'c')");
    app.listen("db:mail_changed", [this](const nlohmann::json& payload) { events.push_back(payload); });
  }
  // The id doubles as name and full path, so ids must be unique and free of single quotes, because
  // they are spliced into the SQL. An empty type with local = 1 gives a folder that is
  // recognisable by its local flag alone.
  void folder(const std::string& id, const std::string& type, int local) {
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, is_local, uid_validity, "
                     "created_at, updated_at) VALUES ('" + id + "', 'acc', '" + id + "', '" + id + "', '" + type +
                         "', " + std::to_string(local) + ", 7, 'c', 'u')");
  }

  // The server copy: the bytes and generation given, after `meanwhile` ran as if during the transfer.
  RawFetch server(std::string bytes, std::optional<std::uint32_t> generation = 7u,
                  std::function<void()> meanwhile = {}) {
    // Bytes, generation and `meanwhile` are captured by value because the returned function
    // outlives this call. A coroutine lambda reads its captures through the closure object and
    // does not copy them into its frame, so the closure must stay alive until the download
    // coroutine has finished.
    return [this, bytes, generation, meanwhile](std::string account, MessageFetchHandle handle)
               -> asio::awaitable<std::expected<RawFetched, SyncError>> {
      // Counted before anything else, so zero at the end of a test proves that the refusal came
      // before the download began.
      ++fetches;
      EXPECT_EQ(account, "acc");
      seen = handle;
      // Runs after the handle was chosen and before the bytes are handed back, which is the window
      // in which another writer could change the message. An empty function is skipped.
      if (meanwhile) meanwhile();
      co_return RawFetched{bytes, generation};
    };
  }
  // Blocks the test thread until the coroutine has finished, so callers may hand in lambdas that
  // refer to their own locals. The app handle is passed along so that change events reach the
  // listener from SetUp, and the temporary directory serves as data root.
  std::expected<void, error::IpcError> redownload(RawFetch fetch, const std::string& id = "m1") {
    DataRootLookup root = [this]() -> std::expected<fs::path, error::IpcError> { return dir.path(); };
    std::optional<platform::AppHandle> handle = app;
    return rt::block_on(runtime.executor(), redownload_message_with_context(pool, handle, id, root, std::move(fetch)));
  }
  std::string q(const std::string& sql) { return test::scalar(pool, sql); }

  // Members are destroyed in reverse order: the runtime goes before the app handle and the pool
  // its coroutines use, and the directory goes last, after the pool that was opened on its path.
  // Keep that order when adding members.
  test::TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
  rt::Runtime runtime{2};
  std::vector<nlohmann::json> events;
  int fetches = 0;
  // Stays empty until a download has started. An empty optional never equals a handle, so
  // comparing it directly also fails when no download took place.
  std::optional<MessageFetchHandle> seen;
};

// Nine single changes, each of which is enough to refuse the message. The expected detail is a
// fixed prefix plus the reason, for example "redownload_unsupported: draft" for the first case.
TEST_F(RedownloadTest, MessagesWithoutAServerCopyAreRefusedBeforeAnyDownload) {
  // The first two folders are not local and are refused for their type; the third has no type and
  // is refused for its local flag.
  folder("drafts", "drafts", 0);
  folder("outbox", "outbox", 0);
  folder("mine", "", 1);
  struct Case {
    const char* setup;
    const char* reason;
  } cases[] = {
      {"UPDATE messages SET is_draft = 1", "draft"},
      {"UPDATE messages SET sync_status = 'queued'", "not_synced"},
      {"UPDATE messages SET sync_status = 'sending'", "not_synced"},
      {"UPDATE messages SET sync_status = 'sent'", "not_synced"},
      {"UPDATE messages SET sync_status = 'send_failed'", "not_synced"},
      {"INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('m1', 'drafts', 9)",
       "drafts_outbox_or_local_folder"},
      {"INSERT INTO message_bridge (message_id, folder_id) VALUES ('m1', 'outbox')", "drafts_outbox_or_local_folder"},
      {"INSERT INTO message_bridge (message_id, folder_id) VALUES ('m1', 'mine')", "drafts_outbox_or_local_folder"},
      {"UPDATE message_bridge SET uid = NULL", "no_server_handle"},
  };
  // In the three folder cases the message keeps its inbox row with UID 5 and gains a second
  // membership. One unsuitable folder is therefore enough to refuse, even though a usable server
  // handle exists beside it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setup);
    test::exec(pool, c.setup);
    auto done = redownload(server(kMixed));
    // The row is put back before the result is checked, and all three resets run whichever case it
    // was. Without them a draft mark from the first case would hide the reasons of the later ones.
    test::exec(pool, "UPDATE messages SET is_draft = 0, sync_status = 'synced'");
    test::exec(pool, "DELETE FROM message_bridge WHERE folder_id != 'inbox'");
    test::exec(pool, "UPDATE message_bridge SET uid = 5");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), error::IpcError::validation_with_detail(
                                "error.mail.fetch_failed", std::string("redownload_unsupported: ") + c.reason));
  }
  // Checked once after the loop, so it covers all the cases together: no download, no event and no
  // fetch slot left behind by a refusal.
  EXPECT_EQ(fetches, 0);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(brimlet::mail::reading::body_fetch_slot_entries(), 0u);
}

TEST_F(RedownloadTest, ReplacesWhatTheSourceDerivesAndKeepsTheMessagesPlace) {
  // Against kMixed, att-keep matches in both part and name (1, keep.pdf). att-moved has the right
  // name but sits at part 3, while the source has new.txt at part 2. att-gone sits at part 2 under
  // another name. Only the first may survive, which shows that neither the name nor the position
  // is enough alone.
  test::exec(pool, "INSERT INTO attachments (id, message_id, filename, part_id, local_path, saved_path, created_at) "
                   "VALUES ('att-keep', 'm1', 'keep.pdf', '1', '/x/attachments/m1/keep.pdf', '/home/u/keep.pdf', 'c'), "
                   "('att-moved', 'm1', 'new.txt', '3', NULL, '/home/u/new.txt', 'c'), "
                   "('att-gone', 'm1', 'old.txt', '2', NULL, NULL, 'c')");
  auto done = redownload(server(kMixed));
  ASSERT_TRUE(done) << done.error();
  // The handle is built from the stored membership row: folder 'inbox' and UID 5.
  EXPECT_EQ(seen, MessageFetchHandle(ImapHandle{"inbox", 5}));

  // The sender is stored as a JSON list with address and name. The two closing ones are
  // has_attachments, which SetUp does not set and the two files in the source account for, and
  // body_fetched.
  EXPECT_EQ(q("SELECT subject || '|' || from_addr || '|' || has_attachments || '|' || body_fetched FROM messages"),
            R"(Fresh subject|[{"email":"ann@example.org","name":"Ann"}]|1|1)");
  EXPECT_EQ(q("SELECT preview FROM messages"), "fresh words");
  // Identity, thread, state and membership are the stored ones.
  EXPECT_EQ(q("SELECT message_id || thread_id || is_read || is_flagged || sync_status FROM messages"),
            "<orig@example.org>t111synced");
  // The download must not move the message: "inbox5" is the folder id followed by the UID, both as
  // seeded.
  EXPECT_EQ(q("SELECT folder_id || uid FROM message_bridge"), "inbox5");
  // One body row, a new one, loaded; nothing inline so its references count as resolved.
  EXPECT_EQ(q("SELECT count(*) FROM message_bodies"), "1");
  // The body row is replaced and not updated in place, so its id changes with every stored body.
  // The guard depends on this: a different body id is how it notices that someone else stored a
  // body during the download.
  EXPECT_NE(q("SELECT id FROM message_bodies"), "b-old");
  // The text is followed by is_loaded and cid_resolved, both 1.
  EXPECT_EQ(q("SELECT text || is_loaded || cid_resolved FROM message_bodies"), "fresh words11");
  // A kept position and name keeps the id and the saved copy; a moved one is new; every cached path is gone.
  EXPECT_EQ(q("SELECT group_concat(part_id || ':' || filename || ':' || (id = 'att-keep') || ':' || "
              "ifnull(saved_path, '-') || ':' || ifnull(local_path, '-'), ' ') FROM (SELECT * FROM attachments "
              "ORDER BY part_id)"),
            "1:keep.pdf:1:/home/u/keep.pdf:- 2:new.txt:0:-:-");
  // The search index has to follow the new subject and text. The total count below catches an
  // entry left over beside the new one.
  EXPECT_EQ(q("SELECT subject || '|' || body_text FROM messages_fts_content WHERE message_id = 'm1'"),
            "Fresh subject|fresh words");
  EXPECT_EQ(q("SELECT count(*) FROM messages_fts_content"), "1");

  // An assertion and not an expectation, because the next lines index into the vector. The lookups
  // fall back to an empty string, so a missing key shows up as a failed comparison.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value("account_id", ""), "acc");
  EXPECT_EQ(events[0].value("message_id", ""), "m1");
  EXPECT_EQ(brimlet::mail::reading::body_fetch_slot_entries(), 0u);
}

// The source is headers only. That is still a message and replaces the stored one, whereas a
// source of zero bytes is refused as unparseable in a later test.
TEST_F(RedownloadTest, AnEmptyPreviewIsStoredAsEmptyTextAndAMissingBodyIsCreated) {
  // With no body row to replace, the save has to insert one.
  test::exec(pool, "DELETE FROM message_bodies");
  test::exec(pool, "UPDATE messages SET message_id = NULL");  // nothing to compare against
  auto done = redownload(server("Message-ID: <other@example.org>\r\nSubject: Bare\r\n\r\n"));
  ASSERT_TRUE(done) << done.error();
  // quote() tells the two empty states apart: it gives '' for empty text and NULL for a null
  // value, which a plain select might not show.
  EXPECT_EQ(q("SELECT quote(preview) FROM messages"), "''");
  EXPECT_EQ(q("SELECT count(*) FROM message_bodies WHERE is_loaded = 1"), "1");
}

// The download itself succeeds in each case, and the conflict is found only when the result is
// about to be saved. An unknown generation has its own reason; a changed folder, UID, generation
// or body id share another.
TEST_F(RedownloadTest, AChangeDuringTheDownloadLeavesEverythingAsItWas) {
  // Gets the same uid_validity as the inbox, and the move keeps UID 5, so the folder id is the
  // only thing that differs in that case.
  folder("archive", "archive", 0);
  struct Case {
    const char* name;
    // Empty means that nothing changes during the download and the conflict comes from the
    // generation alone: absent in the first case, and 9 against the stored 7 in the last.
    std::string meanwhile;
    std::optional<std::uint32_t> generation;
    const char* reason;
  } cases[] = {
      {"generation unknown", "", std::nullopt, "server_gen_unknown"},
      {"folder generation changed", "UPDATE folders SET uid_validity = 8 WHERE id = 'inbox'", 7u,
       "state_handle_or_token"},
      {"moved to another folder", "UPDATE message_bridge SET folder_id = 'archive'", 7u, "state_handle_or_token"},
      {"another UID", "UPDATE message_bridge SET uid = 6", 7u, "state_handle_or_token"},
      {"body stored meanwhile", "UPDATE message_bodies SET id = 'b-other'", 7u, "state_handle_or_token"},
      {"generation differs from the stored one", "", 9u, "state_handle_or_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sql = c.meanwhile;
    // Capturing by reference is fine here because redownload() does not return before the
    // coroutine has finished, so `sql` and `c` are still in scope when the lambda runs.
    auto done = redownload(server(kMixed, c.generation, [&] {
      if (!sql.empty()) test::exec(pool, sql);
    }));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), error::IpcError::not_found_with_detail("error.mail.not_found",
                                                                   std::string("redownload guard: ") + c.reason));
    // The subject and the attachment count stand for the whole save: kMixed would have brought a
    // new subject and two attachment rows.
    EXPECT_EQ(q("SELECT subject FROM messages"), "Old");
    EXPECT_EQ(q("SELECT count(*) FROM attachments"), "0");
    // Put the message back where it was for the next case.
    test::exec(pool, "UPDATE folders SET uid_validity = 7 WHERE id = 'inbox'");
    // The folder and UID are restored together, since one case changes the first and another the
    // second. Left as they were, they would make the next case fail the guard for the wrong
    // reason.
    test::exec(pool, "UPDATE message_bridge SET folder_id = 'inbox', uid = 5");
    test::exec(pool, "UPDATE message_bodies SET id = 'b-old'");
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(brimlet::mail::reading::body_fetch_slot_entries(), 0u);
}

// The state guard would let both sources through, since the generation is 7 and nothing changes
// meanwhile. They are turned down for their content, each with its own error.
TEST_F(RedownloadTest, ASourceThatIsNotTheStoredMessageIsNotSaved) {
  // Well-formed, but its Message-ID is neither equal to the stored one nor a different spelling of
  // it.
  auto other = redownload(server("Message-ID: <someone-else@example.org>\r\nSubject: X\r\n\r\nbody\r\n"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), error::IpcError::not_found_with_detail("error.mail.not_found",
                                                                  "redownload: Message-ID mismatch"));
  // Zero bytes give an internal error with the fetch_failed message, and not the not_found that a
  // wrong Message-ID gives.
  auto nothing = redownload(server(""));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), error::IpcError::internal_with_detail("error.mail.fetch_failed",
                                                                   "redownload: unparseable raw"));
  // The subject 'Old' followed directly by the body id 'b-old', so one comparison covers both
  // tables.
  EXPECT_EQ(q("SELECT subject || (SELECT id FROM message_bodies) FROM messages"), "Oldb-old");
  EXPECT_TRUE(events.empty());
}

TEST_F(RedownloadTest, DownloadFailuresAndAMissingDataRoot) {
  struct Case {
    SyncError error;
    error::ErrorCode code;
    const char* message;
  } cases[] = {
      {SyncError::protocol("error.sync.stale_uid: INBOX"), error::ErrorCode::not_found, "error.mail.not_found"},
      {SyncError::protocol("error.mail.not_found: uid 5"), error::ErrorCode::not_found, "error.mail.not_found"},
      {SyncError::protocol("gmail.not_found: 404"), error::ErrorCode::not_found, "error.mail.not_found"},
      {SyncError::protocol("error.sync.uidvalidity_changed: INBOX"), error::ErrorCode::network,
       "error.mail.fetch_failed"},
      {SyncError::auth("AUTHENTICATIONFAILED"), error::ErrorCode::network, "error.mail.fetch_failed"},
  };
  // The mapping goes by the text of the error: a stale UID, a missing UID and a Gmail 404 mean
  // that the message is gone and become not_found. A changed UIDVALIDITY and a refused login
  // become network errors. The original text is kept as the detail in all five.
  for (const auto& c : cases) {
    auto e = redownload_fetch_error(c.error);
    EXPECT_EQ(e.code, c.code) << c.error.text();
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.detail, c.error.text());
  }

  // A Gmail message goes to the Gmail source, which names itself while none is installed.
  test::exec(pool, "UPDATE messages SET remote_id = 'g-1'");
  // This uses the real download selection in place of the scripted one. The account's provider is
  // still 'imap', so it is the remote_id on the message that sends it to Gmail.
  auto gmail = redownload(server_raw_fetch(pool, app));
  ASSERT_FALSE(gmail);
  EXPECT_EQ(gmail.error(), error::IpcError::network_with_detail("error.mail.fetch_failed",
                                                                "sync.connection: gmail synchroniser not available"));

  // The lookup fails with a text of its own, "unset", which does not appear in the expected error:
  // the caller reports a fixed detail instead.
  DataRootLookup none = []() -> std::expected<fs::path, error::IpcError> {
    return std::unexpected(error::IpcError::internal("unset"));
  };
  auto unrooted = rt::block_on(runtime.executor(),
                               redownload_message_with_context(pool, std::nullopt, "m1", none, server(kMixed)));
  ASSERT_FALSE(unrooted);
  EXPECT_EQ(unrooted.error(), error::IpcError::internal_with_detail("error.mail.fetch_failed",
                                                                    "error.internal: data root not initialized"));
  // The unrooted call was given a working scripted server, so zero shows that the data root is
  // looked up before the download starts.
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(q("SELECT subject FROM messages"), "Old");
}

TEST_F(RedownloadTest, InlineImagesLandInTheMessagesOwnFolderAgain) {
  // The cache layout is attachments/<message id>, with inline images one level below in `inline`.
  const fs::path cache = dir.path() / "attachments" / "m1";
  fs::create_directories(cache / "inline");
  // No attachment row names this file, so it counts as left over. The temporary stream is closed
  // at the end of the statement, so the file is complete before the download begins.
  std::ofstream(cache / "inline" / "stale.png") << "old";
  auto done = redownload(server(kInline));
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(fs::exists(cache / "inline" / "stale.png"));
  // Set because the one cid: reference in the HTML found its image and the image was stored.
  EXPECT_EQ(q("SELECT cid_resolved FROM message_bodies"), "1");
  // The clean-up that removed stale.png works in the same folder as the new image, so this path
  // must both be recorded and still exist afterwards.
  const auto path = q("SELECT local_path FROM attachments WHERE content_id = 'pic@x'");
  ASSERT_NE(path, "<none>");
  EXPECT_EQ(fs::path(path).parent_path(), cache / "inline");
  EXPECT_TRUE(fs::exists(path));
}

// Calls the clean-up directly, without a download, on the database of the base fixture. The
// clean-up returns nothing that is checked, so the tests judge it by the files that remain.
class CacheCleanupTest : public RedownloadTest {
 protected:
  void clean(const std::string& id = "m1") {
    rt::block_on(runtime.executor(), brimlet::mail::reading::clear_attachment_cache(pool, dir.path(), id));
  }
  // Each call adds a new message with one attachment row, copy1 with ref1, then copy2 with ref2.
  // The first statement advances the counter and the second reuses it, so their order matters. The
  // path goes into the SQL as it is and must not contain a single quote.
  void reference(const std::string& path) {
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, created_at, updated_at) VALUES ('copy" +
                         std::to_string(++copies) + "', 'acc', 't', 'c', 'u')");
    test::exec(pool, "INSERT INTO attachments (id, message_id, local_path, created_at) VALUES ('ref" +
                         std::to_string(copies) + "', 'copy" + std::to_string(copies) + "', '" + path + "', 'c')");
  }
  int copies = 0;
};

// Of the five files, original.eml stays without any reference, kept.pdf and shared/b.png stay
// because other messages' rows name them, and orphan.bin and inline/a.png go.
TEST_F(CacheCleanupTest, KeepsWhatOthersUseAndNeverFollowsALink) {
  const fs::path cache = dir.path() / "attachments" / "m1";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(cache / "inline");
  fs::create_directories(cache / "shared");
  fs::create_directories(outside);
  for (const char* name : {"original.eml", "orphan.bin", "kept.pdf", "inline/a.png", "shared/b.png"})
    std::ofstream(cache / name) << "x";
  std::ofstream(outside / "secret.txt") << "secret";
  // One link to a directory and one to a file, both unreferenced. The links themselves have to go,
  // while what they point to must survive.
  fs::create_directory_symlink(outside, cache / "dirlink");
  fs::create_symlink(outside / "secret.txt", cache / "filelink");
  // Other messages' rows: one spelled another way that names the same file, one for a file in a folder below.
  reference((cache / ".." / "m1" / "kept.pdf").string());
  // Keeps a file one level down, and with it the folder that holds it.
  reference((cache / "shared" / "b.png").string());
  // A row of another message pointing outside through this folder's name protects nothing here.
  reference((outside / "attachments" / "m1" / "missing").string());

  clean();
  EXPECT_TRUE(fs::exists(cache / "original.eml"));
  EXPECT_TRUE(fs::exists(cache / "kept.pdf"));
  EXPECT_TRUE(fs::exists(cache / "shared" / "b.png"));
  EXPECT_FALSE(fs::exists(cache / "orphan.bin"));
  // The folder goes as well once its only file has been removed.
  EXPECT_FALSE(fs::exists(cache / "inline"));
  // is_symlink looks at the link itself. exists() follows it and would also be false for a link
  // that is still there but whose target is gone.
  EXPECT_FALSE(fs::is_symlink(cache / "dirlink"));
  EXPECT_FALSE(fs::is_symlink(cache / "filelink"));
  EXPECT_TRUE(fs::exists(outside / "secret.txt")) << "a link's target is never touched";
  EXPECT_TRUE(fs::exists(cache)) << "the folder itself stays";
}

// Two ways in which a path can mislead: two names for one file, and a cache folder that is itself
// a link.
TEST_F(CacheCleanupTest, AHardLinkedFileIsKeptByItsIdentityAndALinkedFolderIsNotListed) {
  const fs::path cache = dir.path() / "attachments" / "m1";
  fs::create_directories(cache);
  std::ofstream(cache / "same.pdf") << "x";
  const fs::path twin = dir.path() / "attachments" / "m1" / "twin.pdf";
  // Only twin.pdf is named by a row. same.pdf has no reference under its own name, so comparing
  // paths alone would delete it.
  fs::create_hard_link(cache / "same.pdf", twin);
  reference(twin.string());
  // An unreferenced file beside the two, whose removal shows that the clean-up did run in this
  // folder.
  std::ofstream(cache / "other.bin") << "x";
  clean();
  EXPECT_TRUE(fs::exists(cache / "same.pdf")) << "same device and inode as a referenced file";
  EXPECT_FALSE(fs::exists(cache / "other.bin"));

  // The cache folder of another message is a link to somewhere else: nothing there is removed.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "precious") << "x";
  // Here the cache folder itself is the link, unlike dirlink in the test above, which lies inside
  // a real folder. Listing it would show `precious` as an unreferenced file.
  fs::create_directory_symlink(elsewhere, dir.path() / "attachments" / "m2");
  clean("m2");
  EXPECT_TRUE(fs::exists(elsewhere / "precious"));
  // Neither a missing folder nor an id that is not a plain name touches anything.
  clean("m3");
  // Joined to the attachments folder, this id would lead out of it, to a sibling named `outside`.
  clean("../outside");
  EXPECT_TRUE(fs::exists(elsewhere / "precious"));
}

}  // namespace
}  // namespace brimlet::commands::mail
