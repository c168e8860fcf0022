// redownload_message against the loopback Dovecot: a synced message is downloaded again and replaced in place;
// a message the server expunged, or a folder the server recreated, is reported without touching the stored copy.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unistd.h>

#include "account/credential.h"
#include "commands/mail/redownload.h"
#include "mail/imap_client/session.h"
#include "mail/imap_pool/connector.h"
#include "platform/app_handle.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/peers_test.h"
#include "sync/imap_provider/install.h"
#include "sync/imap_provider/provider.h"
#include "unit/db/db_test_support.h"

namespace brimlet::commands::mail {
namespace {

using brimlet::mail::imap_client::CommandLine;
using brimlet::mail::imap_client::ImapSession;

// Each test works on one mailbox from two sides: `admin` changes it directly on the server, while
// `sync_inbox` and `redownload` go through the program's code and the local database. A test can
// therefore make the two disagree before it downloads again.
class RedownloadDovecotTest : public testing::MailPeersTest<> {
 protected:
  void SetUp() override {
    testing::MailPeersTest<>::SetUp();
    if (this->IsSkipped()) return;
    // Set before `store_password_db` below, so the password is stored and later read back under
    // the same key.
    account::credential::testing::reset_key_for_tests(std::string("redownload-dovecot"));
    // The runtime belongs to the process, not the fixture, so a later test in the same process
    // finds it installed and keeps it.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    pool = test::migrated_pool(dir.path());
    sync::imap_provider::install_imap_sync();
    // A new name for each test gives it an empty mailbox. The expunge test depends on that,
    // because it addresses its first appended message as UID 1.
    user = fmt::format("redl-{}-{}", ::getpid(),
                       std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
    // The user name doubles as the account id, which is why the later queries and the event check
    // compare `account_id` with `user`.
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, created_at, updated_at) VALUES ('" + user +
                         "', '" + user + "@localhost', 'U', 'now', 'now')");
    test::exec(pool,
               "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
               "updated_at) VALUES ('s-" + user + "', '" + user + "', 'imap', '" + peers.imap_host + "', " +
                   std::to_string(peers.imaps_port) + ", 'tls', '" + user + "', 'now', 'now')");
    // The connect call below receives only the pool and the account id, so the server row and this
    // password must both be in the database first.
    auto stored = test::run(account::credential::store_password_db(pool, user, "imap", "mailpw"));
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
    auto opened = block(brimlet::mail::imap_pool::connect_imap_with_retry_cancellable(pool, user));
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    admin.emplace(std::move(*opened));
    app.listen("db:mail_changed", [this](const nlohmann::json& payload) { events.push_back(payload); });
  }

  // Runs the coroutine to its end on the process runtime while the test thread waits, so locals
  // passed by reference outlive the task.
  template <typename T>
  T block(asio::awaitable<T> task) {
    return rt::block_on(rt::process_runtime().executor(), std::move(task));
  }
  // `rest` goes out as written, so the caller supplies any IMAP quoting. A failed ASSERT leaves
  // only this helper, and the test carries on after it.
  void command(std::string_view verb, std::string_view rest) {
    CommandLine line(verb);
    line.raw(rest);
    auto reply = block(admin->run(std::move(line)));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_TRUE(reply->ok()) << reply->server_text();
  }
  // The message travels as a literal, so its line breaks need no escaping.
  void append(const std::string& mailbox, const std::string& message) {
    CommandLine line("APPEND");
    line.mailbox(mailbox);
    line.literal(message);
    auto reply = block(admin->run(std::move(line)));
    ASSERT_TRUE(reply && reply->ok());
  }
  // Folders come first because `inbox()` reads the row that this step stores.
  void sync_inbox() {
    sync::imap_provider::ImapSyncProvider provider(pool, rt::CancellationToken{});
    auto folders = block(provider.sync_folders(user));
    ASSERT_TRUE(folders.has_value()) << folders.error().text();
    auto done = block(provider.sync_messages(user, inbox()));
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }
  std::string inbox() {
    return test::scalar(pool, "SELECT id FROM folders WHERE account_id = '" + user + "' AND full_path = 'INBOX'");
  }
  // Finds the message by its current subject, so call it before a test overwrites that subject.
  std::string message_of(const std::string& subject) {
    return test::scalar(pool, "SELECT id FROM messages WHERE subject = '" + subject + "'");
  }
  std::expected<void, error::IpcError> redownload(const std::string& id) {
    DataRootLookup root = [this]() -> std::expected<std::filesystem::path, error::IpcError> { return dir.path(); };
    std::optional<platform::AppHandle> handle = app;
    return block(redownload_message_with_context(pool, handle, id, root, server_raw_fetch(pool, handle)));
  }

  // Declared before `pool` and so destroyed after it: the directory outlasts the fixture's handle
  // on the database inside it.
  test::TempDir dir;
  db::pool::PoolHandle pool;
  std::string user;
  std::optional<ImapSession> admin;
  platform::AppHandle app = platform::AppHandle::create();
  std::vector<nlohmann::json> events;
};

// Every checked value derives from `n`: 1 gives the subject "Report 1", the text "The numbers of
// week 1." and the file week1.pdf.
std::string mail_with_file(int n) {
  return fmt::format(
      "From: Ann <ann@example.test>\r\nTo: u@localhost\r\nSubject: Report {0}\r\nMessage-ID: <report-{0}@example.test>"
      "\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\nThe numbers of week {0}.\r\n--b\r\nContent-Type: application/pdf\r\n"
      "Content-Disposition: attachment; filename=week{0}.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n"
      "--b--\r\n",
      n);
}

TEST_F(RedownloadDovecotTest, AStoredMessageIsReplacedFromItsServerCopy) {
  append("INBOX", mail_with_file(1));
  append("INBOX", mail_with_file(2));
  sync_inbox();
  const auto id = message_of("Report 1");
  ASSERT_NE(id, "<none>");
  // The stored copy went wrong somehow: a wrong subject, a stale body, an attachment row the message never had.
  test::exec(pool, "UPDATE messages SET subject = 'garbled', preview = NULL WHERE id = '" + id + "'");
  test::exec(pool, "INSERT OR REPLACE INTO message_bodies (id, message_id, text, is_loaded, created_at) VALUES ('stale', '" + id +
                       "', 'stale text', 1, 'c')");
  test::exec(pool, "INSERT INTO attachments (id, message_id, filename, part_id, created_at) VALUES ('ghost', '" + id +
                       "', 'ghost.bin', '7', 'c')");
  // Read before the download, to show that the replaced message stays in its thread.
  const auto thread = test::scalar(pool, "SELECT thread_id FROM messages WHERE id = '" + id + "'");

  auto done = redownload(id);
  ASSERT_TRUE(done) << done.error();
  // In SQL, joining with NULL yields NULL, so a preview left unset would fail the whole
  // comparison.
  EXPECT_EQ(test::scalar(pool, "SELECT subject || '|' || preview || '|' || thread_id FROM messages WHERE id = '" + id +
                                   "'"),
            "Report 1|The numbers of week 1.|" + thread);
  EXPECT_EQ(test::scalar(pool, "SELECT text FROM message_bodies WHERE message_id = '" + id + "'"),
            "The numbers of week 1.");
  // A surviving ghost row or a second copy of the real one would add another name to the joined
  // list.
  EXPECT_EQ(test::scalar(pool, "SELECT group_concat(filename) FROM attachments WHERE message_id = '" + id + "'"),
            "week1.pdf");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value("message_id", ""), id);
  EXPECT_EQ(events[0].value("account_id", ""), user);
}

TEST_F(RedownloadDovecotTest, GoneFromTheServerOrANewGenerationChangesNothing) {
  append("INBOX", mail_with_file(1));
  append("INBOX", mail_with_file(2));
  sync_inbox();
  const auto first = message_of("Report 1"), second = message_of("Report 2");
  // UID STORE and EXPUNGE act on the selected mailbox, so SELECT has to come first. EXPUNGE
  // removes only what is marked \Deleted, so the second message stays on the server.
  command("SELECT", "INBOX");
  command("UID STORE", "1 +FLAGS.SILENT (\\Deleted)");
  command("EXPUNGE", "");
  auto gone = redownload(first);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, error::ErrorCode::not_found) << gone.error();
  EXPECT_EQ(gone.error().message, "error.mail.not_found");

  // The folder's generation on the server no longer matches the stored one.
  test::exec(pool, "UPDATE folders SET uid_validity = uid_validity + 1 WHERE id = '" + inbox() + "'");
  // This message still exists on the server, so only the changed `uid_validity` can stop the
  // download. That explains the different error: a UID identifies a message only within one
  // generation of its folder.
  auto stale = redownload(second);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, error::ErrorCode::network) << stale.error();
  EXPECT_EQ(stale.error().message, "error.mail.fetch_failed");
  EXPECT_EQ(test::scalar(pool, "SELECT subject FROM messages WHERE id = '" + second + "'"), "Report 2");
  // Checked once at the end, this covers both failed downloads.
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace brimlet::commands::mail
