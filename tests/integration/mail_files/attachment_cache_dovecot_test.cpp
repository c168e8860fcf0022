// The attachment cache against the loopback Dovecot: a message seeded with hostile and awkward attachment names,
// a 20 MiB file and an attached message; every attachment downloads to a private file under its message's folder
// with exactly the seeded bytes, the stored part id naming the parser's ordinal; a second download costs no fetch
// and a deleted file is fetched again.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <unistd.h>

#include "account/credential.h"
#include "commands/mail/attachment_cache.h"
#include "commands/mail/attachment_files.h"
#include "commands/mail/compose_grants.h"
#include "commands/mail/eml_export.h"
#include "commands/mail/eml_import.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/peers_test.h"
#include "sync/imap_provider/background.h"
#include "sync/imap_provider/install.h"
#include "sync/imap_provider/provider.h"
#include "unit/db/db_test_support.h"
#include "unit/mail_files/file_text.h"

namespace brimlet::commands::mail {
namespace {

namespace fs = std::filesystem;

// Each test works on a new user with its own database. The same string is the account id and the
// IMAP login, so what the seeding script or an import puts on the server is what the provider and
// the cache later find through the account's rows.
class AttachmentCacheDovecot : public testing::MailPeersTest<> {
 protected:
  void SetUp() override {
    testing::MailPeersTest<>::SetUp();
    if (this->IsSkipped()) return;
    // The key has to be set before the password is stored below, so that storing it and reading it
    // back for a login use the same one.
    account::credential::testing::reset_key_for_tests(std::string("attachment-cache-dovecot"));
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    pool = test::migrated_pool(dir.path() / "db");
    sync::imap_provider::install_imap_sync();
    // Process id plus the last digits of a clock count, for example files-4242-73105. A new user
    // starts with an empty INBOX, which lets the first test take the account's only message
    // without naming it.
    user = fmt::format("files-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, created_at, updated_at) VALUES ('" + user +
                         "', '" + user + "@localhost', 'U', 'now', 'now')");
    test::exec(pool,
               "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
               "updated_at) VALUES ('s-" + user + "', '" + user + "', 'imap', '" + peers.imap_host + "', " +
                   std::to_string(peers.imaps_port) + ", 'tls', '" + user + "', 'now', 'now')");
    // The provider's login needs this as well as the server_configs row: the row holds host, port
    // and user name, the password is kept apart.
    auto stored = test::run(account::credential::store_password_db(pool, user, "imap", "mailpw"));
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
  }

  // Holds the test thread until the coroutine has finished, so the steps of a test run strictly
  // one after another.
  template <typename T>
  T block(asio::awaitable<T> task) {
    return rt::block_on(rt::process_runtime().executor(), std::move(task));
  }

  test::TempDir dir;
  db::pool::PoolHandle pool;
  std::string user;
};

TEST_F(AttachmentCacheDovecot, EverySeededAttachmentDownloadsOnceWithItsExactBytes) {
  const fs::path seeded = dir.path() / "seeded";
  // The path is relative, so the test has to run from the top of the source tree. The script
  // delivers the message over the plain port and leaves the expected files and manifest.json in
  // the seeded folder; the account itself connects over TLS.
  const std::string script = std::string("tests/peers/seed-attachments.py");
  const std::string line = fmt::format("python3 '{}' {} {} {} mailpw INBOX '{}' >/dev/null", script, peers.imap_host,
                                       peers.imap_port, user, seeded.string());
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
  const auto manifest = nlohmann::json::parse(brimlet::testing::file_text(seeded / "manifest.json"));

  // The order matters: the folder pass creates the INBOX row, the message pass needs that row's
  // id, and the body pass needs the message rows.
  sync::imap_provider::ImapSyncProvider provider(pool, rt::CancellationToken{});
  ASSERT_TRUE(block(provider.sync_folders(user)).has_value());
  const std::string inbox =
      test::scalar(pool, "SELECT id FROM folders WHERE account_id = '" + user + "' AND full_path = 'INBOX'");
  ASSERT_TRUE(block(provider.sync_messages(user, inbox)).has_value());
  block(sync::imap_provider::body::background_fetch_all_bodies(std::nullopt, pool, user, rt::CancellationToken{},
                                                                false));
  const std::string message_id = test::scalar(pool, "SELECT id FROM messages WHERE account_id = '" + user + "'");

  std::vector<std::pair<std::string, std::string>> rows;  // (attachment id, part id) in part order
  {
    // The inner scope gives the connection and its statement back before the downloads below need
    // the database.
    auto conn = test::run(pool->acquire());
    // The cast sorts part ids as numbers: as text, 10 would come before 9. Download order decides
    // which of two equal names stays plain, so part 9 must be saved before part 10.
    auto stmt = conn->get().prepare(
        "SELECT id, part_id FROM attachments WHERE message_id = ? AND is_inline = 0 ORDER BY CAST(part_id AS INTEGER)");
    stmt->bind_all(message_id);
    while (*stmt->step()) rows.emplace_back(stmt->column_text(0), stmt->column_text(1));
  }
  ASSERT_EQ(rows.size(), manifest.size());

  int fetches = 0;
  CacheServices services{pool, std::nullopt, dir.path() / "data"};
  // Keeps the original source before replacing it; the wrapper counts a call and passes it on, so
  // downloads still go to the server. The body pass above ran before this and is not counted.
  auto imap = services.sources.imap;
  services.sources.imap = [&fetches, imap](db::pool::PoolHandle p, std::string account, std::string folder,
                                           std::uint32_t uid) {
    ++fetches;
    return imap(std::move(p), std::move(account), std::move(folder), uid);
  };
  const fs::path folder = dir.path() / "data" / "attachments" / message_id;
  std::map<std::string, std::string> paths;
  for (const auto& [id, part_id] : rows) {
    auto path = block(fetch_and_cache_attachment(services, id));
    ASSERT_TRUE(path) << part_id << ": " << path.error().display();
    // Part ids count from 1 and the manifest from 0, so part 10 is compared with entry 9.
    const auto& entry = manifest[std::stoul(part_id) - 1];
    EXPECT_EQ(fs::path(*path).parent_path(), folder) << *path;
    EXPECT_EQ(brimlet::testing::file_text(*path), brimlet::testing::file_text(entry["file"].get<std::string>())) << "part " << part_id << " " << entry["name"];
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link would fail the regular-file check below
    // instead of passing as its target.
    ASSERT_EQ(::lstat(path->c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string name = fs::path(*path).filename().string();
    // The explicit length 4 covers the whole set: bell, tab, newline and slash. None of them may
    // survive from a seeded name into the file name.
    EXPECT_EQ(name.find_first_of(std::string("\x07\t\n/", 4)), std::string::npos) << name;
    paths[part_id] = *path;
  }
  // One fetch for each attachment, although all of them belong to the same message.
  EXPECT_EQ(fetches, static_cast<int>(rows.size()));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing escaped the message folder: every file in the attachments tree lies directly in it.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path() / "data" / "attachments")) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(entry.path().parent_path(), folder) << entry.path();
    }
  }
  // The two report.pdf parts (9 and 10): the second is saved aside under its part id.
  EXPECT_EQ(fs::path(paths["9"]).filename(), "report.pdf");
  // Indexing adds an empty path for a part that was never saved, so a missing part fails the
  // comparison rather than crashing.
  EXPECT_EQ(fs::path(paths["10"]).filename(), "report (10).pdf");

  const auto& [first_id, first_part] = rows.front();
  EXPECT_EQ(block(fetch_and_cache_attachment(services, first_id)).value(), paths[first_part]);
  EXPECT_EQ(fetches, static_cast<int>(rows.size())) << "a cached file is served without a fetch";
  // Only the file goes; the attachment row stays. The next call must notice that the file is
  // missing, fetch once more and end at the same path.
  fs::remove(paths[first_part]);
  EXPECT_EQ(block(fetch_and_cache_attachment(services, first_id)).value(), paths[first_part]);
  EXPECT_EQ(fetches, static_cast<int>(rows.size()) + 1);
}

// .eml fixtures of every line-ending shape imported into the real INBOX: each lands under the UID the server gave
// it, dated by its delivery time (stored as the same instant in UTC); exporting the CRLF one gives back its exact bytes.
TEST_F(AttachmentCacheDovecot, ImportedFilesAreStoredWithTheirUidAndExportBackExactly) {
  sync::imap_provider::ImapSyncProvider provider(pool, rt::CancellationToken{});
  ASSERT_TRUE(block(provider.sync_folders(user)).has_value());
  const std::string inbox =
      test::scalar(pool, "SELECT id FROM folders WHERE account_id = '" + user + "' AND full_path = 'INBOX'");
  // Synchronises INBOX before the first import, because a folder's first synchronisation resets
  // its memberships and would drop the UID an import had just stored.
  ASSERT_TRUE(block(provider.sync_messages(user, inbox)).has_value());
  // internal_date is the date expected in the messages row, in UTC; an empty one means the date is
  // not checked.
  struct Fixture {
    std::string name, bytes, internal_date;
  };
  // In crlf.eml the first Received line has no readable date, so the second one counts: 10:00 at
  // +0900 is 01:00 UTC. In mixed.eml 08:00 at -0500 becomes 13:00 UTC. undated.eml has no date at
  // all, so its stored date cannot be foretold.
  const std::vector<Fixture> fixtures{
      {"crlf.eml",
       "Received: from a by b; garbage\r\nReceived: from c (x; y) by d; Tue, 1 Dec 2026 10:00:00 +0900\r\n"
       "Message-ID: <crlf-" + user + "@x>\r\nSubject: crlf\r\n\r\nbody\r\n",
       "2026-12-01T01:00:00+00:00"},
      {"bare.eml", "Date: Mon, 2 Nov 2026 08:00:00 +0000\nMessage-ID: <bare-" + user + "@x>\nSubject: lf\n\nbody\n",
       "2026-11-02T08:00:00+00:00"},
      {"mixed.eml", "Date: Mon, 2 Nov 2026 08:00:00 -0500\r\nMessage-ID: <mixed-" + user + "@x>\nSubject: m\r\n\nb\n",
       "2026-11-02T13:00:00+00:00"},
      {"undated.eml", "Message-ID: <undated-" + user + "@x>\r\nSubject: u\r\n\r\nb\r\n", ""},
  };
  for (const auto& f : fixtures) {
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before the import reads it.
    std::ofstream(dir.path() / f.name, std::ios::binary) << f.bytes;
    grant_compose_paths(dir.path() / f.name);  // as the file panel does
    auto imported = block(import_eml_file(pool, std::nullopt, user, inbox, (dir.path() / f.name).string()));
    ASSERT_TRUE(imported) << f.name << ": " << imported.error().display();
    // The part before the dot, such as crlf, also begins the fixture's Message-ID. Together with
    // the user name it finds the row, since the import is not asked for an id.
    const std::string stem = f.name.substr(0, f.name.find('.'));
    const std::string id = test::scalar(pool, "SELECT id FROM messages WHERE message_id LIKE '%" + stem + "-" + user +
                                                  "%' AND account_id = '" + user + "'");
    ASSERT_NE(id, "<none>") << f.name;
    EXPECT_NE(test::scalar(pool, "SELECT uid FROM message_bridge WHERE message_id = '" + id + "'"), "<none>") << f.name;
    if (!f.internal_date.empty()) {
      EXPECT_EQ(test::scalar(pool, "SELECT date FROM messages WHERE id = '" + id + "'"), f.internal_date) << f.name;
    }
  }
  const std::string crlf = test::scalar(pool, "SELECT id FROM messages WHERE message_id LIKE '%crlf-" + user +
                                                  "%' AND account_id = '" + user + "'");
  // Fresh services with the default sources. The first fixture has CRLF on every line, the line
  // ending IMAP messages use, so its bytes can be compared without any conversion.
  auto exported = block(export_message_eml(CacheServices{pool, std::nullopt, dir.path() / "data"}, crlf));
  ASSERT_TRUE(exported) << exported.error().display();
  EXPECT_EQ(brimlet::testing::file_text(exported->path), fixtures[0].bytes);
}

}  // namespace
}  // namespace brimlet::commands::mail
