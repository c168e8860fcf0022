// The IMAP synchronisation against the loopback Dovecot, each test as a mail user of its own: the folder
// catalogue with its roles, renames and removals; the first INBOX synchronisation with its recent-mail probe;
// flags, expunges and moves made by a second session; a UIDVALIDITY reset; a role folder reconciled whole; the
// recent-body window in several time zones.
#include <gtest/gtest.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "account/credential.h"
#include "mail/idle/loop.h"
#include "mail/idle/manager.h"
#include "mail/smtp_client/session.h"
#include "platform/app_handle.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/session.h"
#include "mail/imap_pool/connector.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/peers_test.h"
#include "support/zone_for_scope.h"
#include "sync/imap_provider/background.h"
#include "sync/imap_provider/foreground.h"
#include "sync/imap_provider/install.h"
#include "sync/imap_provider/older.h"
#include "sync/imap_provider/provider.h"
#include "sync/imap_provider/sweeps.h"
#include "sync/backfill_work.h"
#include "sync/imap_seam.h"
#include "sync/worker_pool.h"
#include "sync/locks.h"
#include "unit/db/db_test_support.h"

namespace brimlet::sync::imap_provider {
namespace {

using mail::imap_client::CommandLine;
using mail::imap_client::ImapSession;

class ImapSyncDovecotTest : public testing::MailPeersTest<> {
 protected:
  void SetUp() override {
    testing::MailPeersTest<>::SetUp();
    if (this->IsSkipped()) return;
    account::credential::testing::reset_key_for_tests(std::string("imap-sync-dovecot"));
    // Parked sessions and background closes run on the process runtime.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    pool = test::migrated_pool(dir.path());
    install_imap_sync();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    user = fmt::format("sync-{}-{}-{}", info->name(), ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
    std::replace(user.begin(), user.end(), '_', '-');
    // The server folds login names to lower case; the mail folder delivered to by SMTP is named that way too.
    std::transform(user.begin(), user.end(), user.begin(), [](unsigned char c) { return std::tolower(c); });
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, created_at, updated_at) VALUES ('" + user +
                         "', '" + user + "@localhost', 'U', 'now', 'now')");
    test::exec(pool,
               "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
               "updated_at) VALUES ('s-" + user + "', '" + user + "', 'imap', '" + peers.imap_host + "', " +
                   std::to_string(peers.imaps_port) + ", 'tls', '" + user + "', 'now', 'now')");
    auto stored = test::run(account::credential::store_password_db(pool, user, "imap", "mailpw"));
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
    auto opened = block(mail::imap_pool::connect_imap_with_retry_cancellable(pool, user));
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    admin.emplace(std::move(*opened));
  }

  template <typename T>
  T block(asio::awaitable<T> task) {
    return rt::block_on(rt::process_runtime().executor(), std::move(task));
  }

  // A command of the second session; fails the test unless the server says OK.
  void command(CommandLine line) {
    auto reply = block(admin->run(std::move(line)));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    ASSERT_TRUE(reply->ok()) << reply->server_text();
  }
  void command(std::string_view verb, std::string_view rest) {
    CommandLine line(verb);
    line.raw(rest);
    command(std::move(line));
  }
  void create(const std::string& mailbox) {
    CommandLine line("CREATE");
    line.mailbox(mailbox);
    command(std::move(line));
  }
  void append(const std::string& mailbox, int n, std::optional<std::chrono::system_clock::time_point> at = {}) {
    const std::string message = fmt::format(
        "From: Sender {0} <sender{0}@example.test>\r\nTo: {1}@localhost\r\nSubject: Message {0}\r\nMessage-ID: "
        "<m{0}-{1}@example.test>\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\n\r\nBody of message {0}\r\n",
        n, user);
    CommandLine line("APPEND");
    line.mailbox(mailbox);
    // The internal date in UTC, as its "+0000" says, whatever zone the test runs in.
    if (at)
      line.raw(fmt::format("\"{:%d-%b-%Y %H:%M:%S} +0000\"", fmt::gmtime(std::chrono::system_clock::to_time_t(*at))));
    line.literal(message);
    command(std::move(line));
  }
  // A message with a file attached, `kib` KiB of base64 lines.
  void append_with_attachment(const std::string& mailbox, int n, int kib) {
    std::string file;
    const std::string row(76, 'Q');
    for (int i = 0; i < kib * 1024 / 78; ++i) file += row + "\r\n";
    const std::string message = fmt::format(
        "From: Sender <s@example.test>\r\nTo: {1}@localhost\r\nSubject: Attached {0}\r\nMessage-ID: <a{0}-{1}@example.test>"
        "\r\nDate: Tue, 1 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b"
        "\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nSee the file {0}.\r\n--b\r\nContent-Type: application/pdf; "
        "name=f{0}.pdf\r\nContent-Disposition: attachment; filename=f{0}.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n{2}"
        "--b--\r\n",
        n, user, file);
    CommandLine line("APPEND");
    line.mailbox(mailbox);
    line.literal(message);
    command(std::move(line));
  }
  void select(const std::string& mailbox) {
    CommandLine line("SELECT");
    line.mailbox(mailbox);
    command(std::move(line));
  }

  std::vector<Folder> sync_folders() {
    ImapSyncProvider provider(pool, rt::CancellationToken{});
    auto folders = block(provider.sync_folders(user));
    EXPECT_TRUE(folders.has_value()) << folders.error().text();
    return folders ? *folders : std::vector<Folder>{};
  }
  std::string folder_id(const std::string& path) {
    return test::scalar(pool, "SELECT id FROM folders WHERE account_id = '" + user + "' AND full_path = '" + path + "'");
  }
  std::string sync_messages(const std::string& path) {
    ImapSyncProvider provider(pool, rt::CancellationToken{});
    auto done = block(provider.sync_messages(user, folder_id(path)));
    EXPECT_TRUE(done.has_value()) << done.error().text();
    return done ? *done : std::string();
  }
  std::set<std::int64_t> stored_uids(const std::string& path) {
    std::set<std::int64_t> uids;
    auto conn = test::run(pool->acquire());
    auto stmt = conn->get().prepare("SELECT uid FROM message_bridge WHERE folder_id = ? AND uid IS NOT NULL");
    stmt->bind_all(folder_id(path));
    while (*stmt->step()) uids.insert(stmt->column_int(0));
    return uids;
  }
  std::string column(const std::string& path, const std::string& name) {
    return test::scalar(pool, "SELECT " + name + " FROM folders WHERE id = '" + folder_id(path) + "'");
  }
  // One backfill run of the account whose pauses and stall clock run on a manual clock that moves one second per
  // armed pause; the time it took on that clock.
  rt::Clock::duration backfill_on_manual_clock(std::optional<platform::AppHandle> app = std::nullopt) {
    rt::ManualClock manual;
    const auto start = manual.now();
    auto* const saved = metadata_backfill::clock();
    metadata_backfill::clock() = &manual;
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done)
        if (manual.wait_for_timers(1, std::chrono::milliseconds(50))) manual.advance(std::chrono::seconds(1));
    });
    block(metadata_backfill::run_backfill_work(std::move(app), user, pool, rt::CancellationToken{},
                                               rt::CancellationToken{}, metadata_backfill::ProviderKind::Imap, true));
    done = true;
    ticker.join();
    metadata_backfill::clock() = saved;
    return manual.now() - start;
  }

  test::TempDir dir;
  db::pool::PoolHandle pool;
  std::string user;
  std::optional<ImapSession> admin;
};

TEST_F(ImapSyncDovecotTest, CatalogueRolesRenamesAndRemovals) {
  create("Work");
  create("Old Archive");
  create("Old Junk");
  auto folders = sync_folders();
  std::map<std::string, std::string> roles;
  for (const auto& f : folders) roles[f.full_path] = f.folder_type.value_or("");
  EXPECT_EQ(roles["INBOX"], "inbox");
  EXPECT_EQ(roles["Sent"], "sent");
  EXPECT_EQ(roles["Drafts"], "drafts");
  EXPECT_EQ(roles["Trash"], "trash");
  EXPECT_EQ(roles["Junk"], "junk");
  EXPECT_EQ(roles["Archive"], "archive");
  EXPECT_EQ(roles["Work"], "");
  EXPECT_EQ(test::scalar(pool, "SELECT name FROM folders WHERE account_id = '" + user + "' AND folder_type = 'outbox' "
                               "AND is_local = 1"),
            "보낼 편지함");

  // The user makes Work the Sent folder: the server's Sent loses the role, Work keeps it through every pass.
  test::exec(pool, "UPDATE folders SET folder_type = 'sent', folder_type_source = 'user' WHERE id = '" +
                       folder_id("Work") + "'");
  const std::string work_id = folder_id("Work");
  command("RENAME", "\"Work\" \"Work Renamed\"");
  command("DELETE", "\"Old Archive\"");
  command("DELETE", "\"Old Junk\"");
  // Roles the server once derived for the two deleted folders.
  test::exec(pool, "UPDATE folders SET folder_type = 'archive' WHERE id = '" + folder_id("Old Archive") + "'");
  test::exec(pool, "UPDATE folders SET folder_type = 'junk' WHERE id = '" + folder_id("Old Junk") + "'");
  sync_folders();
  EXPECT_EQ(column("Sent", "COALESCE(folder_type, 'none')"), "none");
  EXPECT_EQ(column("Work Renamed", "COALESCE(folder_type, 'none')"), "none");
  EXPECT_NE(folder_id("Work Renamed"), work_id);
  // The renamed-away row is user-typed, so it stays; an untyped renamed folder would go.
  EXPECT_EQ(folder_id("Work"), work_id);
  EXPECT_EQ(folder_id("Old Archive"), "<none>");
  EXPECT_NE(folder_id("Old Junk"), "<none>");

  create("Plain");
  sync_folders();
  const std::string plain_id = folder_id("Plain");
  command("RENAME", "\"Plain\" \"Plain2\"");
  sync_folders();
  EXPECT_EQ(folder_id("Plain"), "<none>");
  EXPECT_NE(folder_id("Plain2"), plain_id);
}

TEST_F(ImapSyncDovecotTest, HeldCatalogueLockAnswersStoredFoldersWithoutList) {
  sync_folders();
  create("Arrived Later");
  auto lock = locks::domain_sync_lock(user, locks::kImapFolders);
  auto held = block(lock->lock());
  ImapSyncProvider provider(pool, rt::CancellationToken{});
  auto folders = block(provider.sync_folders_within(user, std::chrono::milliseconds(300)));
  ASSERT_TRUE(folders.has_value()) << folders.error().text();
  EXPECT_FALSE(folders->empty());
  for (const auto& f : *folders) {
    EXPECT_FALSE(f.is_local);
    EXPECT_NE(f.full_path, "Arrived Later");
  }
  EXPECT_EQ(folder_id("Arrived Later"), "<none>");
}

TEST_F(ImapSyncDovecotTest, FirstInboxSyncTakesTwentyHighestAndHundredNewest) {
  const auto now = std::chrono::system_clock::now();
  std::vector<std::pair<std::int64_t, std::int64_t>> recent;  // (hours ago, uid)
  for (int i = 1; i <= 150; ++i) {
    if (i <= 30) {
      append("INBOX", i, now - std::chrono::hours(24 * 60));
      continue;
    }
    const std::int64_t hours = ((i * 37) % 120) * 5 + 1;  // unique, not in UID order, under 31 days
    recent.emplace_back(hours, i);
    append("INBOX", i, now - std::chrono::hours(hours));
  }
  std::sort(recent.begin(), recent.end());
  std::set<std::int64_t> expected;
  for (std::size_t k = 0; k < 100; ++k) expected.insert(recent[k].second);
  for (int uid = 131; uid <= 150; ++uid) expected.insert(uid);

  sync_folders();
  sync_messages("INBOX");
  EXPECT_EQ(stored_uids("INBOX"), expected);
  EXPECT_EQ(column("INBOX", "sync_last_uid"), "150");
  EXPECT_EQ(column("INBOX", "sync_oldest_uid"), "131");
  EXPECT_EQ(column("INBOX", "total"), "150");
  // A second pass with nothing new keeps everything as it is (the window starts at the oldest synced UID).
  EXPECT_EQ(sync_messages("INBOX"), "sync complete: 0 messages");
  EXPECT_EQ(stored_uids("INBOX"), expected);
}

TEST_F(ImapSyncDovecotTest, ChangesOfASecondSessionReachAnIncrementalFolder) {
  create("Projects");
  for (int i = 1; i <= 10; ++i) append("Projects", i);
  sync_folders();
  sync_messages("Projects");
  ASSERT_EQ(stored_uids("Projects").size(), 10u);
  const std::string old_validity = column("Projects", "uid_validity");

  select("Projects");
  command("UID STORE", "3 +FLAGS (\\Flagged \\Seen)");
  command("UID STORE", "5 +FLAGS (\\Deleted)");
  command("UID EXPUNGE", "5");
  command("UID MOVE", "6 INBOX");
  append("Projects", 11);
  sync_messages("Projects");
  const auto uids = stored_uids("Projects");
  EXPECT_EQ(uids, (std::set<std::int64_t>{1, 2, 3, 4, 7, 8, 9, 10, 11}));
  EXPECT_EQ(test::scalar(pool, "SELECT is_flagged || is_read FROM message_bridge WHERE folder_id = '" +
                                   folder_id("Projects") + "' AND uid = 3"),
            "11");
  EXPECT_EQ(column("Projects", "unread"), "8");
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM messages WHERE subject = 'Message 5'"), "0");

  // A UIDVALIDITY reset: the folder is recreated with other mail; the old rows go, the new ones come.
  select("INBOX");
  command("DELETE", "Projects");
  create("Projects");
  append("Projects", 21);
  append("Projects", 22);
  sync_folders();
  sync_messages("Projects");
  EXPECT_NE(column("Projects", "uid_validity"), old_validity);
  EXPECT_EQ(stored_uids("Projects"), (std::set<std::int64_t>{1, 2}));
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM messages m JOIN message_bridge b ON b.message_id = m.id WHERE "
                               "b.folder_id = '" + folder_id("Projects") + "' AND m.subject = 'Message 3'"),
            "0");
}

TEST_F(ImapSyncDovecotTest, PreviewSweepFillsStoredMessagesFromTheirHeadersAndTextStart) {
  for (int i = 1; i <= 2; ++i) append("INBOX", i);
  append_with_attachment("INBOX", 3, 1);
  sync_folders();
  sync_messages("INBOX");
  const std::string inbox = folder_id("INBOX");
  // As stored by a pass that left the bodies to nobody: no preview, nothing probed, no attachment mark.
  test::exec(pool, "UPDATE messages SET preview = NULL, invite_probed = 0, body_prefetch_eligible = 0, "
                   "body_fetched = 0, has_attachments = 0 WHERE account_id = '" + user + "'");
  mail::storage::SweepTargets targets;
  {
    auto conn = test::run(pool->acquire());
    auto stmt = conn->get().prepare("SELECT message_id, uid FROM message_bridge WHERE folder_id = ? ORDER BY uid");
    stmt->bind_all(inbox);
    while (*stmt->step()) targets.emplace_back(stmt->column_text(0), stmt->column_int(1));
  }
  ASSERT_EQ(targets.size(), 3u);
  targets.emplace_back("moved-away", 999);  // its bridge row is gone: dropped before the FETCH

  auto swept = block(preview::sweep_previews(user, pool, inbox, targets, rt::CancellationToken{}));
  ASSERT_TRUE(swept.has_value()) << swept.error().text();
  EXPECT_FALSE(swept->busy);
  EXPECT_FALSE(swept->zero_updates);
  EXPECT_GE(swept->fetched, 3);
  const auto by_subject = [&](const std::string& subject, const std::string& column) {
    return test::scalar(pool, "SELECT " + column + " FROM messages WHERE account_id = '" + user + "' AND subject = '" +
                                  subject + "'");
  };
  EXPECT_NE(by_subject("Message 1", "preview").find("Body of message 1"), std::string::npos);
  EXPECT_EQ(by_subject("Attached 3", "has_attachments"), "1");
  EXPECT_EQ(by_subject("Message 2", "has_attachments"), "0");
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM messages WHERE account_id = '" + user + "' AND invite_probed = 1"),
            "3");

  // Probed rows are no candidates any more: the same batch changes nothing and says so.
  auto again = block(preview::sweep_previews(user, pool, inbox, targets, rt::CancellationToken{}));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_TRUE(again->zero_updates);
  EXPECT_EQ(again->fetched, 0);
}

TEST_F(ImapSyncDovecotTest, FlagsOfStoredMailConvergeOnAServerWithoutCondstore) {
  // The account's own sessions go to the listener whose capabilities lack CONDSTORE; the second session stays.
  ASSERT_FALSE(peers.imap_plain_host.empty()) << "the mail peers have no listener without CONDSTORE";
  test::exec(pool, "UPDATE server_configs SET host = '" + peers.imap_plain_host + "', port = " +
                       std::to_string(peers.imaps_plain_port) + " WHERE account_id = '" + user + "'");
  mail::imap_caps::forget(user);
  create("Plain");
  for (int i = 1; i <= 4; ++i) append("Plain", i);
  select("Plain");
  command("UID STORE", "1 +FLAGS (\\Flagged)");
  sync_folders();
  sync_messages("Plain");
  ASSERT_EQ(stored_uids("Plain").size(), 4u);
  EXPECT_EQ(column("Plain", "COALESCE(highest_modseq, 'none')"), "none") << "CONDSTORE was not used";

  command("UID STORE", "1 -FLAGS (\\Flagged)");
  command("UID STORE", "2 +FLAGS (\\Seen)");
  command("UID STORE", "3 +FLAGS (\\Flagged \\Seen)");
  EXPECT_EQ(sync_messages("Plain"), "sync complete: 0 messages");
  EXPECT_EQ(test::scalar(pool, "SELECT group_concat(uid || '=' || is_flagged || is_read, ' ') FROM (SELECT * FROM "
                               "message_bridge WHERE folder_id = '" + folder_id("Plain") + "' ORDER BY uid)"),
            "1=00 2=01 3=11 4=00");
  EXPECT_EQ(column("Plain", "unread"), "2");
}

TEST_F(ImapSyncDovecotTest, BackfillWalksOlderMailToTheFirstUidAndProbesEveryPriority) {
  // Every third message unread: 134 of the 400, spread over the first pass's window and the older mail.
  const std::string seed =
      fmt::format("python3 tests/peers/seed-append.py {} {} {} mailpw Deep 400 --unseen-every 3 >/dev/null",
                  peers.imap_host, peers.imap_port, user);
  ASSERT_EQ(std::system(seed.c_str()), 0);
  // A round's passes over every folder: a folder never passed has no server state and is left to a later run.
  for (const auto& folder : sync_folders())
    if (!folder.is_local) sync_messages(folder.full_path);
  ASSERT_LT(stored_uids("Deep").size(), 400u) << "the first pass leaves older mail to the backfill";
  ASSERT_LT(std::stoi(column("Deep", "unread")), 134);
  // One run of the account's backfill, through the batches installed at start.
  block(metadata_backfill::run_backfill_work(std::nullopt, user, pool, rt::CancellationToken{},
                                             rt::CancellationToken{}, metadata_backfill::ProviderKind::Imap, true));
  EXPECT_EQ(stored_uids("Deep").size(), 400u);
  // The folder's count follows the stored rows at once, not at the next round.
  EXPECT_EQ(column("Deep", "unread"), "134");
  EXPECT_EQ(column("Deep", "fully_fetched"), "1");
  EXPECT_EQ(column("Deep", "sync_oldest_uid"), "1");
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM messages WHERE account_id = '" + user + "' AND priority_probed = 0"),
            "0");
}

// A folder the catalogue listed but no pass reached yet has no bound to walk down from. The run must set it
// aside at once rather than take it for a folder held by the synchronisation and wait out the 30 s stall window.
TEST_F(ImapSyncDovecotTest, BackfillSetsAsideAFolderNoPassReachedWithoutWaitingOnIt) {
  const std::string seed = fmt::format("python3 tests/peers/seed-append.py {} {} {} mailpw Deep 150 >/dev/null",
                                       peers.imap_host, peers.imap_port, user);
  ASSERT_EQ(std::system(seed.c_str()), 0);
  create("Fresh");
  for (int i = 1; i <= 3; ++i) append("Fresh", i);
  sync_folders();
  sync_messages("INBOX");
  sync_messages("Deep");
  ASSERT_EQ(column("Fresh", "uid_next IS NULL"), "1");

  EXPECT_LT(backfill_on_manual_clock(), std::chrono::seconds(30)) << "the run waited on the folder no pass reached";
  EXPECT_EQ(stored_uids("Deep").size(), 150u) << "the other folders are still walked";
  EXPECT_EQ(column("Deep", "fully_fetched"), "1");
  EXPECT_EQ(column("Fresh", "fully_fetched"), "0") << "nothing is decided about the folder until a pass reaches it";
  EXPECT_TRUE(stored_uids("Fresh").empty());
}

// A large INBOX after its first pass: the run walks it window by window to the first UID and tells the web UI as
// it goes, throttled, and once more when the folder is complete.
TEST_F(ImapSyncDovecotTest, BackfillWalksAFiveThousandMessageInboxWithProgressEvents) {
  const std::string seed = fmt::format("python3 tests/peers/seed-append.py {} {} {} mailpw INBOX 5000 >/dev/null",
                                       peers.imap_host, peers.imap_port, user);
  ASSERT_EQ(std::system(seed.c_str()), 0);
  for (const auto& folder : sync_folders())
    if (!folder.is_local) sync_messages(folder.full_path);
  ASSERT_LT(stored_uids("INBOX").size(), 200u);
  auto app = platform::AppHandle::create();
  std::mutex mutex;
  std::vector<nlohmann::json> changes;
  app.listen("db:mail_changed", [&](const nlohmann::json& payload) {
    std::lock_guard lock(mutex);
    changes.push_back(payload);
  });
  const auto took = backfill_on_manual_clock(app);
  EXPECT_EQ(stored_uids("INBOX").size(), 5000u);
  EXPECT_EQ(column("INBOX", "fully_fetched"), "1");
  EXPECT_EQ(column("INBOX", "sync_oldest_uid"), "1");

  std::lock_guard lock(mutex);
  std::vector<std::int64_t> progress;
  for (const auto& c : changes)
    if (c.value("phase", "") == "metadata_backfill") progress.push_back(c.value("fetched", std::int64_t{-1}));
  ASSERT_GE(progress.size(), 3u) << "progress while the walk goes on";
  EXPECT_LE(progress.size(), static_cast<std::size_t>(took / std::chrono::seconds(10)) + 2) << "one event per 10 s";
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_GE(progress.back(), 4800) << "the folder's completion is reported with what was fetched";
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().value("phase", ""), "metadata_backfill_complete") << changes.back().dump();
  EXPECT_EQ(changes.back().value("account_id", ""), user);
}

// Forty real folders through the account's worker pool: every folder is synchronised and no more than four
// folder passes (each on a session of its own) run at once.
TEST_F(ImapSyncDovecotTest, FortyFoldersNeverHoldMoreThanFourSessions) {
  for (int i = 1; i < 40; ++i) {
    create(fmt::format("Many{:02}", i));
    append(fmt::format("Many{:02}", i), i);
  }
  std::vector<Folder> folders;
  for (auto& f : sync_folders())
    if (f.name == "INBOX" || f.full_path.starts_with("Many")) folders.push_back(std::move(f));
  ASSERT_EQ(folders.size(), 40u);

  auto& seams = imap::seams();
  const auto real = seams.sync_folder_once;
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  seams.sync_folder_once = [&](db::pool::PoolHandle p, std::string id, Folder folder, rt::CancellationToken token)
      -> asio::awaitable<std::expected<std::uint64_t, SyncError>> {
    struct Pass {
      std::atomic<int>& n;
      ~Pass() { --n; }
    } pass{in_flight};
    const int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    auto done = co_await real(std::move(p), std::move(id), std::move(folder), std::move(token));
    co_return done;
  };
  auto workers = worker_pool::SyncWorkerPool::for_account(pool, user);
  auto results = block(workers.sync_folders_parallel(user, folders, rt::CancellationToken{}));
  seams.sync_folder_once = real;

  ASSERT_TRUE(results.has_value()) << results.error().text();
  ASSERT_EQ(results->size(), 40u);
  for (const auto& r : *results) EXPECT_FALSE(r.error.has_value()) << r.folder_name << ": " << *r.error;
  EXPECT_LE(most, 4);
  EXPECT_GE(most, 2) << "the passes ran side by side at all";
  EXPECT_EQ(stored_uids("Many39").size(), 1u);
}

TEST_F(ImapSyncDovecotTest, RoleFolderIsReconciledWholeInChunks) {
  const std::string seed = fmt::format("python3 tests/peers/seed-append.py {} {} {} mailpw Archive 1234 >/dev/null",
                                       peers.imap_host, peers.imap_port, user);
  ASSERT_EQ(std::system(seed.c_str()), 0);
  sync_folders();
  EXPECT_EQ(sync_messages("Archive"), "sync complete: 1234 messages");
  EXPECT_EQ(stored_uids("Archive").size(), 1234u);
  EXPECT_EQ(column("Archive", "fully_fetched"), "1");
  EXPECT_EQ(column("Archive", "sync_oldest_uid"), "1");

  select("Archive");
  command("UID STORE", "1:10 +FLAGS (\\Deleted)");
  command("UID EXPUNGE", "1:10");
  EXPECT_EQ(sync_messages("Archive"), "sync complete: 0 messages");
  EXPECT_EQ(stored_uids("Archive").size(), 1224u);
}

TEST_F(ImapSyncDovecotTest, BacklogAboveTheCursorIsSavedInChunks) {
  create("Backlog");
  for (int i = 1; i <= 3; ++i) append("Backlog", i);
  sync_folders();
  sync_messages("Backlog");
  ASSERT_EQ(column("Backlog", "sync_last_uid"), "3");
  const std::string seed = fmt::format("python3 tests/peers/seed-append.py {} {} {} mailpw Backlog 1234 >/dev/null",
                                       peers.imap_host, peers.imap_port, user);
  ASSERT_EQ(std::system(seed.c_str()), 0);
  EXPECT_EQ(sync_messages("Backlog"), "sync complete: 1234 messages");
  EXPECT_EQ(stored_uids("Backlog").size(), 1237u);
  EXPECT_EQ(column("Backlog", "sync_last_uid"), "1237");
  EXPECT_EQ(column("Backlog", "sync_oldest_uid"), "1");
}

TEST_F(ImapSyncDovecotTest, OlderWindowsWalkDownToTheFirstUid) {
  const std::string seed = fmt::format("python3 tests/peers/seed-append.py {} {} {} mailpw Older 260 >/dev/null",
                                       peers.imap_host, peers.imap_port, user);
  ASSERT_EQ(std::system(seed.c_str()), 0);
  sync_folders();
  sync_messages("Older");
  ASSERT_EQ(column("Older", "sync_oldest_uid"), "241");
  const std::string id = folder_id("Older");
  std::vector<std::pair<std::int64_t, bool>> steps;
  for (int i = 0; i < 4; ++i) {
    auto batch = block(older::fetch_older_batch(pool, user, id, rt::CancellationToken{}, false));
    ASSERT_TRUE(batch.has_value()) << batch.error().text();
    steps.emplace_back(batch->watermark.value_or(-1), batch->has_more);
    if (!batch->has_more) break;
  }
  EXPECT_EQ(steps, (std::vector<std::pair<std::int64_t, bool>>{{141, true}, {41, true}, {1, false}}));
  EXPECT_EQ(stored_uids("Older").size(), 260u);
  EXPECT_EQ(column("Older", "fully_fetched"), "1");
  auto again = block(older::fetch_older_batch(pool, user, id, rt::CancellationToken{}, false));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->fetched, 0u);
  EXPECT_FALSE(again->has_more);

  // The folder gets a new generation on the server: older mail and bodies of the old one are refused.
  test::exec(pool, "UPDATE folders SET fully_fetched = 0, sync_oldest_uid = 100 WHERE id = '" + id + "'");
  command("DELETE", "Older");
  create("Older");
  append("Older", 1);
  auto refused = block(older::fetch_older_batch(pool, user, id, rt::CancellationToken{}, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "error.sync.uidvalidity_changed: Older");
  auto body = block(fetch_body_with_attachments(pool, user, id, 5, std::nullopt));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().message, "error.sync.uidvalidity_changed: Older");
}

TEST_F(ImapSyncDovecotTest, BodiesArriveByPrefetchAndBackgroundRun) {
  create("Files");
  append_with_attachment("Files", 1, 4);
  append_with_attachment("Files", 2, 300);
  for (int i = 3; i <= 6; ++i) append("Files", i, std::chrono::system_clock::now() - std::chrono::hours(24 * 40));
  sync_folders();
  sync_messages("Files");
  // The two recent ones were prefetched after the pass, with the rows of their files.
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM messages WHERE body_fetched = 1"), "2");
  EXPECT_EQ(test::scalar(pool, "SELECT group_concat(filename, ',') FROM (SELECT a.filename FROM attachments a JOIN "
                               "messages m ON m.id = a.message_id ORDER BY a.filename)"),
            "f1.pdf,f2.pdf");
  // The large file stayed on the server: the stored body holds its text, not the file's bytes.
  EXPECT_EQ(test::scalar(pool, "SELECT length(b.text) < 1000 FROM message_bodies b JOIN messages m ON m.id = "
                               "b.message_id WHERE m.subject = 'Attached 2'"),
            "1");

  block(body::background_fetch_all_bodies(std::nullopt, pool, user, rt::CancellationToken{}, false));
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM messages WHERE body_fetched = 0"), "0");
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM message_bodies"), "6");

  auto raw = block(fetch_message_raw_full_with_generation(pool, user, folder_id("Files"), 1));
  ASSERT_TRUE(raw.has_value()) << raw.error().text();
  EXPECT_NE(raw->first.find("filename=f1.pdf"), std::string::npos);
  EXPECT_EQ(std::to_string(*raw->second), column("Files", "uid_validity"));
}

// The prefetch takes the bodies of the last three days, measured in UTC whatever zone the computer is in: a zone
// east of UTC must not narrow the window, nor one west of it widen it.
TEST_F(ImapSyncDovecotTest, RecentBodiesAreThoseOfTheLastThreeDaysInEveryZone) {
  int n = 0;
  for (const char* zone : testing::kZonesAroundUtc) {
    testing::ZoneForScope in_zone(zone);
    const std::string mailbox = fmt::format("Window {}", n);
    create(mailbox);
    const auto now = std::chrono::system_clock::now();
    const int inside = ++n, outside = ++n;
    append(mailbox, inside, now - std::chrono::hours(70));
    append(mailbox, outside, now - std::chrono::hours(73));
    sync_folders();
    sync_messages(mailbox);
    auto fetched = [&](int which) {
      return test::scalar(pool, fmt::format("SELECT m.body_fetched FROM messages m JOIN message_bridge mb ON "
                                            "mb.message_id = m.id WHERE mb.folder_id = '{}' AND m.subject = "
                                            "'Message {}'",
                                            folder_id(mailbox), which));
    };
    EXPECT_EQ(fetched(inside), "1") << zone << ": dated 70 hours ago";
    EXPECT_EQ(fetched(outside), "0") << zone << ": dated 73 hours ago";
  }
}

// The installed neighbours carry IDLE's news into the store: mail delivered by SMTP lands in the INBOX rows.
TEST_F(ImapSyncDovecotTest, IdleStoresMailDeliveredBySmtp) {
  append("INBOX", 1);
  sync_folders();
  sync_messages("INBOX");
  mail::idle::IdleManager manager(
      [](mail::idle::IdleTaskContext ctx) {
        return mail::idle::idle_loop(ctx.app, ctx.account_id, ctx.pool, ctx.cancel, ctx.signal,
                                     mail::idle::IdleLoopDeps{mail::idle::installed_neighbours(), nullptr});
      },
      rt::process_runtime().executor());
  auto app = platform::AppHandle::create();
  ASSERT_EQ(block(manager.start(pool, app, user)), mail::idle::IdleStartOutcome::Started);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the task selects the INBOX and enters IDLE

  const std::string subject = "delivered-" + user;
  mail::smtp_client::SmtpAuth auth{mail::smtp_client::SmtpAuth::Kind::Password, "bobpw"};
  mail::smtp_client::SmtpMessage envelope{
      "bob@example.org", {user + "@example.org"},
      "From: bob@example.org\r\nTo: " + user + "@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
          "@example.org>\r\n\r\nhello\r\n"};
  auto sent = block(mail::smtp_client::send_email_classified(peers.smtp_host,
                                                             static_cast<std::uint16_t>(peers.smtp_port), "starttls",
                                                             "bob", std::move(auth), std::move(envelope)));
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  // The message's row is written before the folder's mark moves past it, so the wait is for both.
  bool stored = false;
  for (int i = 0; i < 150 && !stored; ++i) {
    stored = test::scalar(pool, "SELECT COUNT(*) FROM messages WHERE subject = '" + subject + "'") == "1" &&
             column("INBOX", "sync_last_uid") == "2";
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(stored) << "IDLE did not store the delivered message within 15 s";
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM messages WHERE subject = '" + subject + "'"), "1");
  EXPECT_EQ(column("INBOX", "sync_last_uid"), "2");
  block(manager.stop(user));
  // The task ends on the process runtime: wait for it, so it never runs into the process's exit.
  for (int i = 0; i < 100 && block(manager.has_task(user)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace brimlet::sync::imap_provider
