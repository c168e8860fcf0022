// A server draft's attachments against the loopback Dovecot: a draft appended by another client (Python imaplib)
// with two attachments of one name and a Korean name is synchronised, then one call writes each attachment to its
// own private file and records it on its row; with the server gone the call still answers, every missing
// attachment in "failed".
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <set>

#include "account/credential.h"
#include "commands/compose/draft_attachments.h"
#include "mail/imap_pool/imap_pool.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/peers_test.h"
#include "sync/imap_provider/background.h"
#include "sync/imap_provider/install.h"
#include "sync/imap_provider/provider.h"
#include "unit/db/db_test_support.h"
#include "unit/mail_files/file_text.h"

namespace brimlet::commands::compose {
namespace {

namespace fs = std::filesystem;

// A Python script puts a draft with three attachments into a new user's Drafts folder, and the
// program's own sync brings it into the store. The test then calls fetch_draft_attachments twice
// with the same services: first with the server reachable, checking files, permissions and rows,
// then with the stored paths cleared and the port changed. SetUp must have stored the account,
// server settings and password before the sync can log in. The listener registered there counts
// change events for this account across both calls.
constexpr std::string_view kAppendDraft = R"(import imaplib, sys
from email.message import EmailMessage
host, port, user = sys.argv[1], int(sys.argv[2]), sys.argv[3]
msg = EmailMessage()
msg['From'] = f'{user}@localhost'
msg['To'] = 'bob@example.test'
msg['Subject'] = 'Draft with files'
msg['X-Brimlet-Draft-Push'] = 'token-from-elsewhere'
msg.set_content('Draft body.')
msg.add_attachment(b'%PDF first', maintype='application', subtype='pdf', filename='report.pdf')
msg.add_attachment(b'%PDF second', maintype='application', subtype='pdf', filename='report.pdf')
msg.add_attachment('분기 보고'.encode(), maintype='text', subtype='plain', filename='분기 보고서.txt')
imap = imaplib.IMAP4(host, port)
imap.login(user, 'mailpw')
imap.create('Drafts')
typ, _ = imap.append('Drafts', '(\\Draft \\Seen)', None, msg.as_bytes().replace(b'\n', b'\r\n'))
assert typ == 'OK', typ
imap.logout()
)";

class DraftAttachmentsDovecot : public testing::MailPeersTest<> {
 protected:
  void SetUp() override {
    testing::MailPeersTest<>::SetUp();
    // The skip returns only from the base SetUp, so it has to be checked again here.
    if (this->IsSkipped()) return;
    account::credential::testing::reset_key_for_tests(std::string("draft-attachments-dovecot"));
    // The runtime belongs to the whole process, so it is installed once and reused by later tests;
    // block below depends on it.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    pool = test::migrated_pool(dir.path() / "db");
    sync::imap_provider::install_imap_sync();
    // The process id and a clock reading make the user new for each run, so the mailbox holds only
    // the appended draft. The lookup of the message by account alone relies on that.
    user = fmt::format("drafts-{}-{}", ::getpid(),
                       std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, created_at, updated_at) VALUES ('" + user +
                         "', '" + user + "@localhost', 'U', 'now', 'now')");
    test::exec(pool,
               "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
               "updated_at) VALUES ('s-" + user + "', '" + user + "', 'imap', '" + peers.imap_host + "', " +
                   std::to_string(peers.imaps_port) + ", 'tls', '" + user + "', 'now', 'now')");
    auto stored = test::run(account::credential::store_password_db(pool, user, "imap", "mailpw"));
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
    app.listen("db:mail_changed", [this](const nlohmann::json& payload) {
      // Events for another account, or without an account id, are not counted.
      if (payload.value("account_id", "") == user) ++changes;
    });
  }

  template <typename T>
  T block(asio::awaitable<T> task) {
    return rt::block_on(rt::process_runtime().executor(), std::move(task));
  }

  test::TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
  std::string user;
  int changes = 0;
};

TEST_F(DraftAttachmentsDovecot, ADraftFromAnotherClientGetsOneFilePerAttachmentAndSurvivesTheServerGoingAway) {
  const fs::path script = dir.path() / "append-draft.py";
  // The temporary stream closes the script at the end of this statement, before Python opens it.
  std::ofstream(script) << kAppendDraft;
  const std::string line =
      fmt::format("python3 '{}' {} {} {} >/dev/null", script.string(), peers.imap_host, peers.imap_port, user);
  // A failed login or the script's assert makes Python exit with a nonzero status, which stops the
  // test here. Only stdout is discarded, so the Python error stays visible.
  ASSERT_EQ(std::system(line.c_str()), 0) << line;

  sync::imap_provider::ImapSyncProvider provider(pool, rt::CancellationToken{});
  // Folders are synchronised first because the next query needs the Drafts row, whose id
  // sync_messages takes.
  ASSERT_TRUE(block(provider.sync_folders(user)).has_value());
  const std::string drafts =
      test::scalar(pool, "SELECT id FROM folders WHERE account_id = '" + user + "' AND full_path = 'Drafts'");
  ASSERT_TRUE(block(provider.sync_messages(user, drafts)).has_value());
  block(sync::imap_provider::body::background_fetch_all_bodies(std::nullopt, pool, user, rt::CancellationToken{},
                                                                false));
  const std::string message_id = test::scalar(pool, "SELECT id FROM messages WHERE account_id = '" + user + "'");
  // All three rows start without a local file, NULL and empty counting alike, so the paths found
  // later come from the call under test.
  ASSERT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM attachments WHERE message_id = '" + message_id +
                                   "' AND is_inline = 0 AND IFNULL(local_path, '') = ''"),
            "3");

  const fs::path root = dir.path() / "data";
  commands::mail::CacheServices services{pool, app, root};
  auto got = block(fetch_draft_attachments(services, message_id));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->failed.empty());
  ASSERT_EQ(got->attachments.size(), 3u);
  const fs::path folder = root / "attachments" / message_id;
  // Keyed by file name, so if both report.pdf attachments were given one name, the second would
  // replace the first and the set of bodies below would come up short.
  std::map<std::string, std::string> content;  // file name -> bytes
  for (const auto& row : got->attachments) {
    ASSERT_TRUE(row.local_path) << row.id;
    const fs::path path = *row.local_path;
    const bool in_place = path.parent_path() == folder;
    // Looks two levels up: for ".../compose-x/y/report.pdf" the name compared is "compose-x".
    const bool staged = path.parent_path().parent_path().filename().string().starts_with("compose-");
    EXPECT_TRUE(in_place || staged) << path;
    content[path.filename().string()] = brimlet::testing::file_text(path);
    struct stat st {};
    // lstat does not follow links, so a symbolic link would be judged by its own mode and not by
    // its target's.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The recorded size is in bytes, not characters: "%PDF first" gives "1|10", and the Korean
    // text, four 3-byte syllables and a space, gives "1|13".
    EXPECT_EQ(test::scalar(pool, "SELECT fetched || '|' || size FROM attachments WHERE id = '" + row.id + "'"),
              "1|" + std::to_string(content[path.filename().string()].size()));
  }
  std::set<std::string> bodies;
  for (const auto& [name, bytes] : content) bodies.insert(bytes);
  EXPECT_EQ(bodies, (std::set<std::string>{"%PDF first", "%PDF second", "분기 보고"}));
  EXPECT_TRUE(content.contains("분기 보고서.txt"));
  std::size_t stored_files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) stored_files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(stored_files, 3u) << "two files for the two report.pdf and one for the Korean name";
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // One event for the whole call, not one per attachment.
  EXPECT_EQ(changes, 1);

  // The server goes away: the stored paths are forgotten and the account points at a port nobody listens on.
  test::exec(pool, "UPDATE attachments SET local_path = NULL, fetched = 0 WHERE message_id = '" + message_id + "'");
  test::exec(pool, "UPDATE server_configs SET port = 1 WHERE account_id = '" + user + "'");
  // An idle pooled session is still connected to the real server and could serve the fetch despite
  // the changed port.
  brimlet::mail::imap_pool::drain_idle_sessions(user);
  auto down = block(fetch_draft_attachments(services, message_id));
  ASSERT_TRUE(down) << down.error().display();
  // The earlier files are still on disk, yet with their paths cleared all three attachments count
  // as missing. The call itself succeeds and still returns every row.
  EXPECT_EQ(down->failed.size(), 3u);
  EXPECT_EQ(down->attachments.size(), 3u);
  // Nothing new was recorded, so the count stays where the first call left it.
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace brimlet::commands::compose
