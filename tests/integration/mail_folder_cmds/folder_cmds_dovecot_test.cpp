// The folder commands against Dovecot, through the account's stored settings and the mail sync's connect: names
// that need modified UTF-7, a child, a rename and a move with their subtree rows and favourites following, and a
// subtree deleted deepest first.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "account/credential.h"
#include "commands/mail/folder_commands.h"
#include "commands/mail/reading.h"
#include "mail/reading/headers.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/flags_search.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/mutations.h"
#include "mail/folder_delete/session_transport.h"
#include "mail/op_queue/schedule.h"
#include "mail/imap_client/list_folders.h"
#include "mail/imap_client/login.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "settings/repo.h"
#include "support/peers_test.h"
#include "sync/imap_provider/connect.h"
#include "unit/db/db_test_support.h"

namespace brimlet::commands::mail {
namespace {

// Everything runs on the process runtime, whose io_context outlives the pooled sessions made on it. Its threads
// are ended before the leak check, so that the TLS library's per-thread state goes with them.
class ProcessRuntime : public ::testing::Environment {
 public:
  // Installs a runtime only when the process has none, so one put in place earlier in the same
  // test binary is kept.
  void SetUp() override {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  }
  void TearDown() override { rt::process_runtime().shutdown(); }
};
// The registration has to happen before RUN_ALL_TESTS, which this static initialiser ensures.
// GoogleTest takes ownership of the environment and deletes it, so the pointer is kept for its
// side effect alone.
[[maybe_unused]] auto* const kProcessRuntime = ::testing::AddGlobalTestEnvironment(new ProcessRuntime);

class FolderCmdsDovecot : public brimlet::testing::MailPeersTest<> {
 protected:
  // A skip in the base SetUp does not stop this function, hence the IsSkipped check before
  // anything reads the peers. The base runs first because the rows below need its host and port.
  void SetUp() override {
    brimlet::testing::MailPeersTest<>::SetUp();
    if (this->IsSkipped()) return;
    account::credential::testing::reset_key_for_tests(std::string("folder-cmds-dovecot"));
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) "
                     "VALUES ('acc', 'alice@localhost', 'Alice', 'imap', 1, 'now', 'now')");
    // The commands get just the account id, so the host, port and user they connect with have to
    // be in this row. The port is a number and goes into the SQL without quotes.
    test::exec(pool, "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, "
                     "created_at, updated_at) VALUES ('s-acc', 'acc', 'imap', '" + peers.imap_host + "', " +
                         std::to_string(peers.imaps_port) + ", 'tls', 'alice', 'now', 'now')");
    auto stored = test::run(account::credential::store_password_db(pool, "acc", "imap", "alicepw"));
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
    // The one folder row that no test deletes. The subtree test counts on it when it expects a
    // single row at the end.
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, delimiter, created_at, "
                     "updated_at) VALUES ('inbox', 'acc', 'INBOX', 'INBOX', 'inbox', '/', 'c', 'u')");
    app.listen("db:mail_changed", [this](const nlohmann::json&) { ++events; });
    sync::imap_provider::install_as_pool_connector();
  }

  brimlet::mail::imap_client::ImapSession login() {
    auto session = run(brimlet::mail::imap_client::connect_with_auth(
        peers.imap_host, static_cast<std::uint16_t>(peers.imaps_port), brimlet::mail::imap_client::Security::tls,
        "alice", brimlet::mail::imap_client::PasswordAuth{"alicepw"}));
    if (!session) ADD_FAILURE() << session.error();
    return std::move(*session);
  }

  // A server mailbox holding `count` messages and its stored row, messages and memberships (UIDs 1..count).
  void seeded_mailbox(const std::string& id, const std::string& path, const char* role, int count,
                      std::vector<std::string> raw = {}) {
    auto session = login();
    ASSERT_TRUE(run(brimlet::mail::imap_client::create_folder(session, path)));
    for (int i = 1; i <= count; ++i) {
      // An empty or absent entry in raw selects the default text. With count 2 and raw holding an
      // empty string and a picture message, i = 1 takes the default and i = 2 sends raw[1].
      const std::string message =
          i <= static_cast<int>(raw.size()) && !raw[i - 1].empty()
              ? raw[i - 1]
              : "From: c@example.test\r\nTo: alice@example.test\r\nSubject: " + path + " " + std::to_string(i) +
                    "\r\nMessage-ID: <" + id + std::to_string(i) + "@x>\r\n\r\nHello.\r\n";
      // The order of the appends matters: the mailbox is new, so the server numbers the messages
      // 1, 2, 3 as they arrive, and the membership rows below store i as the UID without asking.
      ASSERT_TRUE(run(brimlet::mail::imap_client::append_message(session, path, {}, message)));
    }
    // Selecting the mailbox yields the UIDVALIDITY that goes into the folder row, so the row and
    // its UIDs belong to the same generation of the mailbox as the server's.
    auto status = run(brimlet::mail::imap_client::select_folder(session, path));
    ASSERT_TRUE(status) << status.error();
    // A null role becomes an unquoted SQL NULL, an ordinary folder; a role such as trash is
    // written as a quoted string.
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, delimiter, uid_validity, "
                     "created_at, updated_at) VALUES ('" + id + "', 'acc', '" + path + "', '" + path + "', " +
                         (role ? "'" + std::string(role) + "'" : std::string("NULL")) + ", '/', " +
                         std::to_string(*status->uid_validity) + ", 'c', 'u')");
    for (int i = 1; i <= count; ++i) {
      const std::string mid = id + std::to_string(i);
      test::exec(pool, "INSERT INTO messages (id, account_id, message_id, thread_id, created_at, updated_at) VALUES ('" +
                           mid + "', 'acc', '<" + mid + "@x>', 't" + mid + "', 'c', 'u')");
      // The flags start as an empty list, so the messages are unread and marking them as read has
      // something to change.
      test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid, flags) VALUES ('" + mid + "', '" + id +
                           "', " + std::to_string(i) + ", '[]')");
    }
    (void)run(brimlet::mail::imap_client::logout(std::move(session)));
  }

  // ASSERT_TRUE leaves drain() and not the test that called it, so after a failure the test goes
  // on to its own checks of the queue.
  void drain() {
    auto report = run(brimlet::mail::op_queue::drain_account(pool, "acc", rt::CancellationToken{}));
    ASSERT_TRUE(report) << report.error();
  }

  // Blocks the calling thread until the coroutine has finished on the process runtime. Call it
  // from the test thread or a std::async thread, not from a coroutine on that runtime, because it
  // would hold one of the threads the work needs.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::block_on(rt::process_runtime().executor(), std::move(task));
  }

  // The real services, except that the queue is drained by the test itself rather than by a background kick.
  FolderContext ctx() {
    auto services = folder_context(pool, app, nullptr);
    // Recording the account instead of draining leaves the queued rows in place, so a test can
    // count them before it calls drain(). The lambda holds this, so the context must not outlive
    // the fixture.
    services.kick = [this](db::pool::PoolHandle, std::string account, bool) { kicks.push_back(account); };
    return services;
  }
  std::vector<std::string> kicks;

  // Asks the server over a session of its own, so a check on the result does not depend on the
  // folders table. The paths come back in their encoded form: compare them with full_path values,
  // not with display names.
  std::vector<std::string> server_paths() {
    auto session = run(brimlet::mail::imap_client::connect_with_auth(
        peers.imap_host, static_cast<std::uint16_t>(peers.imaps_port), brimlet::mail::imap_client::Security::tls,
        "alice", brimlet::mail::imap_client::PasswordAuth{"alicepw"}));
    EXPECT_TRUE(session) << session.error();
    auto listed = run(brimlet::mail::imap_client::list_folders(*session));
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> out;
    for (const auto& f : *listed) out.push_back(f.full_path);
    (void)run(brimlet::mail::imap_client::logout(std::move(*session)));
    return out;
  }
  // Matches whole paths. A listing with Top/Child/Deep but no Top/Child does not count as having
  // Top/Child, so a parent and its child need separate checks.
  static bool has(const std::vector<std::string>& paths, const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
  }
  // The value comes back as text, which is why counts are compared with strings such as "1".
  std::string q(const std::string& sql) { return test::scalar(pool, sql); }

  // Members are destroyed in reverse order, so the pool handle goes before the directory that
  // holds its database.
  test::TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
  // Raised by the listener from SetUp. Tests compare it with a value taken just before the step
  // they look at, so events from earlier steps do not disturb the result.
  int events = 0;
};

TEST_F(FolderCmdsDovecot, CreateRenameMoveAndDeleteASubtree) {
  // The server's mailboxes outlive the temporary database, and the process id keeps the names of
  // one run apart from those of another running beside it.
  const std::string tag = std::to_string(::getpid());
  const std::string top_name = "Caf\xc3\xa9 & \xed\x95\x9c " + tag;  // "Café & 한 <pid>"
  auto top = run(create_folder(ctx(), "acc", top_name, std::nullopt));
  ASSERT_TRUE(top) << top.error();
  const std::string top_path = (*top)["full_path"];
  // Modified UTF-7 writes UTF-16 units as base64 between & and -. U+00E9 splits into 000000 001110
  // 100100, which is AOk, and U+D55C into 110101 010101 110000, which is 1Vw. A plain ampersand
  // becomes &-, while spaces and digits stay as they are.
  EXPECT_EQ(top_path, "Caf&AOk- &- &1Vw- " + tag);
  EXPECT_EQ((*top)["name"], top_name);
  const std::string top_id = (*top)["id"];
  auto child = run(create_folder(ctx(), "acc", "Child", top_id));
  ASSERT_TRUE(child) << child.error();
  // The parent is given by id and the new name alone; the path is the parent's encoded path, the
  // delimiter and the name.
  EXPECT_EQ((*child)["full_path"], top_path + "/Child");
  const std::string child_id = (*child)["id"];
  auto grandchild = run(create_folder(ctx(), "acc", "Deep", child_id));
  ASSERT_TRUE(grandchild) << grandchild.error();
  auto paths = server_paths();
  EXPECT_TRUE(has(paths, top_path));
  EXPECT_TRUE(has(paths, top_path + "/Child/Deep"));
  // The same name under the same parent is refused as a validation error, a different kind from
  // the network error that a server refusal gives in the next test.
  auto again = run(create_folder(ctx(), "acc", "Child", top_id));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), error::IpcError::validation("error.mail.folder_already_exists"));

  // A favourite below the renamed folder follows it.
  auto fav = run(settings::SettingsRepo(pool).set("email", "favoriteMailboxes",
                                                  nlohmann::json::array({top_name + "/Child/Deep"})));
  ASSERT_TRUE(fav);
  // The new name replaces the last path component and leaves the parent part alone. The favourite
  // was stored with top_name, the readable form, so following the rename means rewriting the
  // readable path and not just the encoded one.
  auto renamed = run(rename_folder(ctx(), child_id, "Kid"));
  ASSERT_TRUE(renamed) << renamed.error();
  paths = server_paths();
  EXPECT_TRUE(has(paths, top_path + "/Kid/Deep"));
  EXPECT_FALSE(has(paths, top_path + "/Child"));
  // Looks at the grandchild, which the command was not asked about. Its name column holds the
  // whole readable path, so the Child part in the middle has to become Kid there as well.
  EXPECT_EQ(q("SELECT name FROM folders WHERE id = '" + (*grandchild)["id"].get<std::string>() + "'"),
            top_name + "/Kid/Deep");
  auto favs = run(settings::SettingsRepo(pool).get("email", "favoriteMailboxes"));
  // The read can succeed and still find no value, so both layers are checked before the double
  // dereference.
  ASSERT_TRUE(favs && *favs);
  EXPECT_EQ(**favs, nlohmann::json::array({top_name + "/Kid/Deep"}));

  // To the top level and back under the first folder.
  auto moved = run(move_folder(ctx(), child_id, std::nullopt));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(has(server_paths(), "Kid/Deep"));
  // Moving Kid to the top level drops the whole parent prefix from its descendants: the encoded
  // top path followed by /Kid/Deep becomes Kid/Deep.
  EXPECT_EQ(q("SELECT full_path FROM folders WHERE id = '" + (*grandchild)["id"].get<std::string>() + "'"),
            "Kid/Deep");
  // Puts the subtree back, so that the deletion below has three levels to remove: the top, Kid and
  // Deep.
  auto back = run(move_folder(ctx(), child_id, top_id));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(has(server_paths(), top_path + "/Kid/Deep"));

  // Deleting the top removes the three mailboxes, deepest first, and their rows.
  const int before = events;
  auto deleted = run(delete_folder(ctx(), top_id));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(events, before + 3) << "one event per deleted path";
  paths = server_paths();
  EXPECT_FALSE(has(paths, top_path));
  EXPECT_FALSE(has(paths, top_path + "/Kid"));
  // What remains is the INBOX row from SetUp.
  EXPECT_EQ(q("SELECT COUNT(*) FROM folders"), "1");
}

TEST_F(FolderCmdsDovecot, RefusedRenameReachesTheCallerWhole) {
  const std::string tag = std::to_string(::getpid());
  auto a = run(create_folder(ctx(), "acc", "Left " + tag, std::nullopt));
  ASSERT_TRUE(a) << a.error();
  // The store does not know the target, the server has it: Dovecot refuses the RENAME.
  auto b = run(create_folder(ctx(), "acc", "Right " + tag, std::nullopt));
  ASSERT_TRUE(b) << b.error();
  // With the row gone, the refusal has to come from the server. That is why the expected code
  // below is network and not validation.
  test::exec(pool, "DELETE FROM folders WHERE id = '" + (*b)["id"].get<std::string>() + "'");
  auto renamed = run(rename_folder(ctx(), (*a)["id"], "Right " + tag));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().code, error::ErrorCode::network);
  EXPECT_EQ(renamed.error().message, "error.mail.folder_rename_failed");
  // The detail is checked for being present and not for its wording.
  EXPECT_TRUE(renamed.error().detail && !renamed.error().detail->empty()) << renamed.error();
  // A refused rename must leave the stored path as it was, or the row would point at a mailbox
  // that is not this folder.
  EXPECT_EQ(q("SELECT full_path FROM folders WHERE id = '" + (*a)["id"].get<std::string>() + "'"), "Left " + tag);
  // delete_folder takes a folder id, so the mailbox on the server needs a row again before the
  // loop below can remove it.
  test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, delimiter, created_at, updated_at) VALUES "
                   "('right', 'acc', 'Right', 'Right " + tag + "', '/', 'c', 'u')");
  for (const std::string& id : {(*a)["id"].get<std::string>(), std::string("right")}) {
    auto gone = run(delete_folder(ctx(), id));
    EXPECT_TRUE(gone) << gone.error();
  }
}

TEST_F(FolderCmdsDovecot, EmptiedTrashAndReadMarksReachTheServerThroughTheQueue) {
  const std::string tag = std::to_string(::getpid());
  seeded_mailbox("bin", "Bin-" + tag, "trash", 3);
  seeded_mailbox("unread", "Unread-" + tag, nullptr, 2);

  auto emptied = run(empty_folder(ctx(), "bin"));
  ASSERT_TRUE(emptied) << emptied.error();
  // Three messages give one queued operation for the folder, not one for each message.
  EXPECT_EQ(q("SELECT COUNT(*) FROM mail_pending_ops WHERE op_kind = 'expunge'"), "1");
  auto marked = run(mark_folder_all_as_read(ctx(), "unread"));
  ASSERT_TRUE(marked) << marked.error();
  // Both commands ask for a drain of the account once. The recorded kick does no work, so the
  // server sees the queued changes when drain() runs.
  EXPECT_EQ(kicks, (std::vector<std::string>{"acc", "acc"}));
  drain();
  // A finished operation leaves the queue, and the local flag changes are no longer marked as
  // waiting for the server.
  EXPECT_EQ(q("SELECT COUNT(*) FROM mail_pending_ops"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM message_bridge WHERE flags_dirty <> 0"), "0");

  // A fresh session reads the outcome from the server itself, since the local rows could look
  // right without anything having been sent.
  auto session = login();
  auto trash = run(brimlet::mail::imap_client::select_folder(session, "Bin-" + tag));
  ASSERT_TRUE(trash) << trash.error();
  EXPECT_EQ(trash->exists, 0u) << "the server's Trash is empty after the drain";
  auto box = run(brimlet::mail::imap_client::select_folder(session, "Unread-" + tag));
  ASSERT_TRUE(box) << box.error();
  auto flags = run(brimlet::mail::imap_client::fetch_flags(session, "1:2"));
  ASSERT_TRUE(flags) << flags.error();
  ASSERT_EQ(flags->size(), 2u);
  // The flag names are held without the leading backslash that IMAP puts before its system flags.
  for (const auto& record : *flags)
    EXPECT_NE(std::find(record.flags.begin(), record.flags.end(), "Seen"), record.flags.end());
  // The mailboxes would otherwise stay in the shared account after the temporary database is gone.
  for (const std::string& path : {"Bin-" + tag, "Unread-" + tag}) {
    auto gone = run(delete_folder(ctx(), path == "Bin-" + tag ? "bin" : "unread"));
    if (!gone) {
      // The Trash role refuses deletion; remove the test mailbox directly.
      (void)run(brimlet::mail::folder_delete::SessionTransport(session).delete_folder(path));
    }
  }
  (void)run(brimlet::mail::imap_client::logout(std::move(session)));
}

// A related message: HTML with an inline image by cid, and a PDF attachment.
std::string inline_image_message(const std::string& mark) {
  // The header order matters, as the test reads From at index 0 and Subject at index 2. The cid in
  // the HTML matches the Content-ID without its angle brackets. The image sits beside the HTML in
  // the inner related part, the PDF in the outer mixed part, which makes two attachments.
  return "From: c@example.test\r\nTo: alice@example.test\r\nSubject: picture " + mark +
         "\r\nMessage-ID: <pic-" + mark + "@x>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"
         "--outer\r\nContent-Type: multipart/related; boundary=\"rel\"\r\n\r\n"
         "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Look <img src=\"cid:dot@x\"></p>\r\n"
         "--rel\r\nContent-Type: image/png; name=\"dot.png\"\r\nContent-ID: <dot@x>\r\n"
         "Content-Disposition: inline; filename=\"dot.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==\r\n"
         "--rel--\r\n"
         "--outer\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\nContent-Disposition: attachment; "
         "filename=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--outer--\r\n";
}

TEST_F(FolderCmdsDovecot, FirstOpenDownloadsOnceAndLaterOpensReadTheStore) {
  const std::string tag = std::to_string(::getpid());
  seeded_mailbox("rd", "Read-" + tag, nullptr, 2, {std::string(), inline_image_message(tag)});
  // The first message is the plain default one.
  test::exec(pool, "UPDATE messages SET sync_status = 'synced'");
  const auto root = dir.path() / "data";
  // The lambda keeps its own copy of the path. It lies inside the temporary directory, so saved
  // attachments disappear with the fixture.
  DataRootLookup lookup = [root]() -> std::expected<std::filesystem::path, error::IpcError> { return root; };
  std::optional<platform::AppHandle> handle = app;

  const int before = events;
  // Two opens of the same message race for one download. The async policy forces real threads; the
  // default policy may defer the calls until get(), and they would then run one after the other.
  auto a = std::async(std::launch::async, [&] { return run(get_message_with_context(pool, handle, "rd1", lookup)); });
  auto b = std::async(std::launch::async, [&] { return run(get_message_with_context(pool, handle, "rd1", lookup)); });
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(first->body && second->body);
  EXPECT_EQ(first->body->id, second->body->id) << "one download, one stored body";
  EXPECT_NE(first->body->text.value_or("").find("Hello."), std::string::npos);
  // Two opens raise the count by one, so the second caller shared the first one's download.
  EXPECT_EQ(events, before + 1);
  auto third = run(get_message_with_context(pool, handle, "rd1", lookup));
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->body->id, first->body->id) << "the next open reads the store";
  // An unchanged count, together with the same body id, shows that the third open announced no new
  // download.
  EXPECT_EQ(events, before + 1);

  auto picture = run(get_message_with_context(pool, handle, "rd2", lookup));
  ASSERT_TRUE(picture) << picture.error();
  // The answer may come before its write: the attachment list, where the reader finds the inline file, waits for it.
  auto listed = run(list_attachments_with_context(pool, "rd2"));
  ASSERT_TRUE(listed) << listed.error();
  // The inline image and the PDF both count as attachments.
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(q("SELECT cid_resolved FROM message_bodies WHERE message_id = 'rd2'"), "1");
  EXPECT_EQ(q("SELECT COUNT(*) FROM attachments WHERE message_id = 'rd2'"), "2");
  const auto inline_dir = root / "attachments" / "rd2" / "inline";
  ASSERT_TRUE(std::filesystem::is_directory(inline_dir));
  EXPECT_FALSE(std::filesystem::is_empty(inline_dir));
  // Only the image part carries a Content-ID, so this condition picks its row and leaves out the
  // PDF.
  const std::string stored_path = q("SELECT local_path FROM attachments WHERE message_id = 'rd2' AND content_id IS NOT NULL");
  EXPECT_TRUE(stored_path.starts_with(inline_dir.string())) << stored_path;

  // The full headers come from the server copy, in order.
  auto raw = run(brimlet::mail::reading::fetch_message_headers_raw(pool, "acc", "rd", 2));
  ASSERT_TRUE(raw) << raw.error().text();
  auto headers = brimlet::mail::reading::parse_raw_headers(*raw);
  // Guards the fixed indexes below. The message was built with six header fields, From to
  // Content-Type.
  ASSERT_GE(headers.size(), 5u);
  EXPECT_EQ(headers[0], (brimlet::mail::reading::MailHeader{"From", "c@example.test"}));
  EXPECT_EQ(headers[2], (brimlet::mail::reading::MailHeader{"Subject", "picture " + tag}));
  // The mailbox was given two messages, so UID 99 does not exist there.
  auto none = run(brimlet::mail::reading::fetch_message_headers_raw(pool, "acc", "rd", 99));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "sync.protocol: error.mail.not_found");

  // A UID the server no longer has: a failed download, nothing stored, the next open tries again.
  test::exec(pool, "INSERT INTO messages (id, account_id, message_id, thread_id, created_at, updated_at) VALUES "
                   "('ghost', 'acc', '<ghost@x>', 'tg', 'c', 'u')");
  // Ties a valid local message to the missing UID 99, so the open gets as far as asking the
  // server.
  test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('ghost', 'rd', 99)");
  auto ghost = run(get_message_with_context(pool, handle, "ghost", lookup));
  ASSERT_FALSE(ghost);
  // The error text seen above for the missing UID arrives here as the detail of the command's own
  // error.
  EXPECT_EQ(ghost.error(), error::IpcError::network_with_detail("error.mail.body_fetch_failed",
                                                                "sync.protocol: error.mail.not_found"));
  // A stored empty body would make the next open read the store instead of trying the server
  // again.
  EXPECT_EQ(q("SELECT COUNT(*) FROM message_bodies WHERE message_id = 'ghost'"), "0");
  auto cleaned = run(delete_folder(ctx(), "rd"));
  EXPECT_TRUE(cleaned) << cleaned.error();
}

}  // namespace
}  // namespace brimlet::commands::mail
