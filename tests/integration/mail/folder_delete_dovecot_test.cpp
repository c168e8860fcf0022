// A folder subtree deleted through an IMAP session against Dovecot: the server's LIST no longer shows the subtree,
// its neighbour stays, and the store keeps no rows of it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "mail/folder_delete/catalog_guard.h"
#include "mail/folder_delete/run.h"
#include "mail/folder_delete/session_transport.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/list_folders.h"
#include "mail/imap_client/login.h"
#include "mail/imap_client/mutations.h"
#include "mail/storage/folders.h"
#include "rt/runtime.h"
#include "support/peers_test.h"
#include "unit/db/db_test_support.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::mail::folder_delete {
namespace {

using rt::testing::run_on;

// Rows go into a migrated store and folders onto the server, then the delete runs over the
// logged-in session that created them, and both sides are listed and compared. SetUp prepares the
// store with one account; the test adds the folder rows that suit its server folders. Each
// coroutine is driven to its end by run on the fixture's runtime, and delete_locked counts change
// notices in a member the test reads afterwards.
class FolderDeleteDovecot : public brimlet::testing::MailPeersTest<> {
 protected:
  void SetUp() override {
    brimlet::testing::MailPeersTest<>::SetUp();
    // A skip inside the base SetUp only returns from that function, so without this check a
    // skipped test would still open a store.
    if (this->IsSkipped()) return;
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('acc', 'alice@example.test', 'Alice', 'imap', 'c', 'u')");
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return run_on(runtime.executor(), std::move(task));
  }

  void add_row(const std::string& id, const std::string& path, const char* type = nullptr) {
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, delimiter, created_at, "
                     "updated_at) VALUES ('" + id + "', 'acc', '" + path + "', '" + path + "', " +
                         (type ? "'" + std::string(type) + "'" : std::string("NULL")) + ", '/', 'c', 'u')");
  }

  // Compares whole paths, so a listed "Projects-42Old" does not count as "Projects-42".
  static bool has(const std::vector<imap_client::ImapFolder>& listed, const std::string& path) {
    return std::any_of(listed.begin(), listed.end(), [&](const auto& f) { return f.full_path == path; });
  }

  // The run as the delete command drives it: catalogue lock, the row re-read through the guard, then the run.
  asio::awaitable<std::expected<void, error::IpcError>> delete_locked(std::string folder_id,
                                                                      FolderDeleteTransport& transport) {
    // The guard is a local of this coroutine and stays alive until the awaited delete_subtree has
    // finished with it.
    auto guard = co_await lock_catalog("acc");
    auto folder = co_await guard.folder(pool, folder_id);
    // A folder that cannot be read ends the run here, before the transport is used.
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    MailChangedSink sink = [this](const std::string&) { ++events; };
    co_return co_await delete_subtree(pool, guard, std::move(*folder), transport, sink);
  }

  // Members are destroyed in reverse, so the runtime and the pool go before the directory the pool
  // was opened in.
  test::TempDir dir;
  db::pool::PoolHandle pool;
  rt::Runtime runtime{2};
  int events = 0;
};

TEST_F(FolderDeleteDovecot, DeletesASubtreeThroughTheSession) {
  auto session = run(imap_client::connect_with_auth(peers.imap_host, static_cast<std::uint16_t>(peers.imaps_port),
                                                    imap_client::Security::tls, "alice",
                                                    imap_client::PasswordAuth{"alicepw"}));
  ASSERT_TRUE(session) << session.error();
  const std::string root = "Projects-" + std::to_string(::getpid());
  // The parent is created before its child. The third name shares the root's text but not its "/"
  // delimiter: with pid 42, a bare prefix match on "Projects-42" would wrongly take
  // "Projects-42Old" along.
  for (const auto& path : {root, root + "/2024", root + "Old"}) {
    auto created = run(imap_client::create_folder(*session, path));
    ASSERT_TRUE(created) << created.error();
  }
  add_row("inbox", "INBOX", "inbox");
  add_row("root", root);
  add_row("y2024", root + "/2024");
  add_row("notes", root + "/Notes");  // known only to the store
  add_row("old", root + "Old");

  SessionTransport transport(*session);
  auto done = run(delete_locked("root", transport));
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(transport.poisoned());
  // Equals the number of stored rows in the subtree: the root, 2024 and Notes, which the server
  // never had.
  EXPECT_EQ(events, 3);

  auto listed = run(imap_client::list_folders(*session));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_FALSE(has(*listed, root));
  EXPECT_FALSE(has(*listed, root + "/2024"));
  EXPECT_TRUE(has(*listed, root + "Old"));
  auto rows = run(storage::list_folders(pool, "acc"));
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::string> paths;
  for (const auto& row : *rows) paths.push_back(row.full_path);
  // Sorting makes the comparison independent of the order the store returns; "INBOX" sorts before
  // "Projects-...".
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"INBOX", root + "Old"}));

  // The neighbour had to survive the checks, so it is removed from the server only now.
  auto cleaned = run(transport.delete_folder(root + "Old"));
  EXPECT_TRUE(cleaned) << cleaned.error();
  (void)run(imap_client::logout(std::move(*session)));
}

}  // namespace
}  // namespace brimlet::mail::folder_delete
