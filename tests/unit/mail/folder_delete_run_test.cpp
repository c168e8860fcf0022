// The run of a folder subtree deletion over a scripted transport and a real encrypted store: the order of the
// server deletions, folders only the store knows, a failed DELETE the next LIST shows gone, errors that stop the
// run part-way (poisoned session, lingering folder, refused row delete), the catalogue guard and its checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>

#include "mail/folder_delete/catalog_guard.h"
#include "mail/folder_delete/planner.h"
#include "mail/folder_delete/run.h"
#include "mail/storage/folders.h"
#include "mail_fixture.h"
#include "sync/locks.h"

namespace brimlet::mail::folder_delete {
namespace {

using imap_client::ImapFolder;

// The path fills both leading fields, so the raw and the readable form are the same in these
// tests.
ImapFolder listed(std::string path, std::optional<std::string> delimiter = "/",
                  std::vector<std::string> flags = {}) {
  return ImapFolder{path, path, std::move(delimiter), std::move(flags)};
}

// Plays LIST answers in order (the last one repeats) and DELETE answers by path (success when not scripted);
// records every call as "LIST" or "DELETE <path>".
class ScriptedTransport final : public FolderDeleteTransport {
 public:
  // Needs at least one entry before a run, because list() reads the front without checking.
  std::deque<std::expected<std::vector<ImapFolder>, std::string>> lists;
  // Entries are not used up: a path listed here fails on every attempt.
  std::map<std::string, std::string> delete_errors;
  std::vector<std::string> calls;

  asio::awaitable<std::expected<std::vector<ImapFolder>, std::string>> list() override {
    calls.push_back("LIST");
    // Copied before the pop, which would otherwise destroy the answer being returned.
    auto answer = lists.front();
    if (lists.size() > 1) lists.pop_front();
    co_return answer;
  }

  asio::awaitable<std::expected<void, std::string>> delete_folder(std::string full_path) override {
    // Recorded before the error lookup, so a refused DELETE appears in calls as well.
    calls.push_back("DELETE " + full_path);
    auto error = delete_errors.find(full_path);
    if (error != delete_errors.end()) co_return std::unexpected(error->second);
    co_return std::expected<void, std::string>();
  }
};

// A guard is not default-constructible, which a coroutine's result run from the test thread must be.
asio::awaitable<std::optional<FolderCatalogGuard>> take_catalog(std::string account) {
  co_return co_await lock_catalog(std::move(account));
}

// Adds the Projects subtree to the account's INBOX and Archive from the base fixture. ProjectsOld
// shares the prefix but is not a child, so it survives only if the delimiter is part of the match.
class FolderDeleteRun : public test::MailStoreTest {
 protected:
  void SetUp() override {
    // Has to come first, since the inserts below use the pool.
    MailStoreTest::SetUp();
    for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
             {"p", "Projects"}, {"p24", "Projects/2024"}, {"q1", "Projects/2024/Q1"}, {"notes", "Projects/Notes"},
             {"old", "ProjectsOld"}}) {
      test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, delimiter, created_at, updated_at) "
                       "VALUES ('" + id + "', 'acc', '" + path + "', '" + path +
                       "', '/', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
    }
    // What the server lists: Projects/Notes exists only in the store.
    transport.lists.push_back(std::vector<ImapFolder>{listed("INBOX"), listed("Archive", "/", {"\\Archive"}),
                                                      listed("Projects"), listed("Projects/2024"),
                                                      listed("Projects/2024/Q1"), listed("ProjectsOld")});
  }

  // Runs the deletion to its end from the test thread. Passing another guard_account takes the
  // lock for an account that does not own the folder.
  std::expected<void, error::IpcError> run_delete(const std::string& folder_id,
                                                  const std::string& guard_account = "acc") {
    return test::run(locked_delete(folder_id, guard_account));
  }

  // Follows the order a caller has to keep: take the catalogue lock, read the folder row under it,
  // then delete while the guard is still alive. The strings are taken by value so that the
  // coroutine frame owns them across its suspensions.
  asio::awaitable<std::expected<void, error::IpcError>> locked_delete(std::string folder_id, std::string account) {
    auto guard = co_await lock_catalog(account);
    auto folder = co_await storage::get_folder(pool, folder_id);
    // An ASSERT macro contains a plain return, which a coroutine does not allow, so this is an
    // EXPECT.
    EXPECT_TRUE(folder && *folder);
    // The sink writes to the fixture, which outlives the run because run_delete waits for the
    // result.
    MailChangedSink sink = [this](const std::string& changed) { events.push_back(changed); };
    co_return co_await delete_subtree(pool, guard, **folder, transport, sink);
  }

  // Sorted by bytes, so the expectations do not depend on the display order of list_folders.
  std::vector<std::string> remaining() {
    auto rows = test::run(storage::list_folders(pool, "acc"));
    std::vector<std::string> paths;
    for (const auto& row : *rows) paths.push_back(row.full_path);
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  ScriptedTransport transport;
  std::vector<std::string> events;
};

TEST_F(FolderDeleteRun, DeletesChildrenFirstAndStoreOnlyFoldersWithoutAServerCommand) {
  // A message living only in the deleted subtree goes with it.
  test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, created_at, updated_at) "
                   "VALUES ('m1', 'acc', 't', 'synced', 'c', 'u')");
  // The one bridge of m1 is in Q1, the deepest folder, so the message has to disappear with that
  // first row.
  test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('m1', 'q1', 7)");

  auto done = run_delete("p");
  ASSERT_TRUE(done) << done.error();
  // The deepest path goes first, because a parent may not be deletable while it has children.
  // Projects/Notes is missing from the LIST answer, so its row is deleted without a DELETE being
  // sent.
  EXPECT_EQ(transport.calls, (std::vector<std::string>{"LIST", "DELETE Projects/2024/Q1", "DELETE Projects/2024",
                                                       "DELETE Projects"}));
  EXPECT_EQ(remaining(), (std::vector<std::string>{"Archive", "INBOX", "ProjectsOld"}));
  EXPECT_EQ(events.size(), 4u) << "one change event per deleted path, Projects/Notes included";
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = 'm1'"), 0);
  // Every folder lock taken on the way was given back.
  for (const char* id : {"p", "p24", "q1", "notes"}) EXPECT_FALSE(sync::locks::folder_sync_lock("acc", id)->is_locked());
}

TEST_F(FolderDeleteRun, FailedDeleteOfAFolderTheNextListNoLongerShowsCountsAsDone) {
  // The first LIST still shows Projects/2024, so a DELETE is sent and fails. The run then asks for
  // a second LIST, finds the path absent, deletes the row and carries on with the parent.
  transport.delete_errors["Projects/2024"] = "error.mail.folder_delete_failed: NO [NONEXISTENT] gone already";
  transport.lists.push_back(std::vector<ImapFolder>{listed("INBOX"), listed("Projects"), listed("ProjectsOld")});
  auto done = run_delete("p");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(transport.calls, (std::vector<std::string>{"LIST", "DELETE Projects/2024/Q1", "DELETE Projects/2024",
                                                       "LIST", "DELETE Projects"}));
  EXPECT_EQ(remaining(), (std::vector<std::string>{"Archive", "INBOX", "ProjectsOld"}));
}

// One way for the DELETE of Projects/2024 to fail for good. The name becomes the suffix of the
// test name, so it may hold only letters, digits and underscores.
struct FailureCase {
  const char* name;
  std::string delete_error;                                 // the answer to DELETE Projects/2024
  std::optional<std::vector<ImapFolder>> next_list;         // what a second LIST answers
  std::vector<std::string> calls;
};

class FolderDeleteFailure : public FolderDeleteRun, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FolderDeleteFailure, StopsAtThePathAndKeepsWhatWasDone) {
  const auto& c = GetParam();
  // Replaces the fixture's first answer instead of adding one, so an answer pushed next is the
  // second LIST.
  transport.lists.front() = std::vector<ImapFolder>{listed("INBOX"), listed("Projects"), listed("Projects/2024"),
                                                    listed("Projects/2024/Q1")};
  // With no second answer scripted, an unwanted LIST would get the first one again and show up in
  // calls.
  if (c.next_list) transport.lists.push_back(*c.next_list);
  transport.delete_errors["Projects/2024"] = c.delete_error;
  auto done = run_delete("p");
  ASSERT_FALSE(done);
  // The caller sees the error of the DELETE in every case, even when the second LIST is itself the
  // malformed one.
  EXPECT_EQ(done.error(), error::IpcError::from_keyed(c.delete_error));
  EXPECT_EQ(transport.calls, c.calls);
  // Q1 stays deleted; its parent, its sibling and the root stay for a later attempt.
  EXPECT_EQ(remaining(), (std::vector<std::string>{"Archive", "INBOX", "Projects", "Projects/2024", "Projects/Notes",
                                                   "ProjectsOld"}));
  // The single event belongs to Q1. The path that failed announces no change.
  EXPECT_EQ(events.size(), 1u);
}

// In the first case the second LIST still shows the path, and in the second it contains an empty
// path. The third gives the run nothing but the error text, so that text alone has to keep it from
// sending another command.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderDeleteFailure,
    ::testing::Values(
        FailureCase{"LingeringFolder", "error.mail.folder_delete_failed: NO [INUSE] busy",
                    std::vector<ImapFolder>{listed("INBOX"), listed("Projects"), listed("Projects/2024")},
                    {"LIST", "DELETE Projects/2024/Q1", "DELETE Projects/2024", "LIST"}},
        // A second LIST that fails the check proves nothing.
        FailureCase{"MalformedSecondList", "error.mail.folder_delete_failed: NO busy",
                    std::vector<ImapFolder>{listed("INBOX"), listed("Projects"), listed("")},
                    {"LIST", "DELETE Projects/2024/Q1", "DELETE Projects/2024", "LIST"}},
        // A session in an unknown state carries no second LIST.
        FailureCase{"PoisonedSession", "error.network.imap_timeout: delete_folder (120s)", std::nullopt,
                    {"LIST", "DELETE Projects/2024/Q1", "DELETE Projects/2024"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(FolderDeleteRun, RefusedRowDeleteFailsAsDatabaseErrorAfterTheServerDelete) {
  // Blocks the row of Projects alone, so the rows beneath it are deleted normally before the run
  // reaches the trigger.
  test::exec(pool, "CREATE TRIGGER keep_projects BEFORE DELETE ON folders WHEN old.full_path = 'Projects' "
                   "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto done = run_delete("p");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, error::ErrorCode::database);
  EXPECT_EQ(done.error().message, "error.database.query_failed");
  // The database's own message travels in the detail, while the message field holds the
  // translatable key.
  EXPECT_NE(done.error().detail.value_or("").find("refused by test"), std::string::npos);
  // The server's DELETE comes before the row delete, so at this point the folder is gone on the
  // server and its row remains.
  EXPECT_EQ(transport.calls.back(), "DELETE Projects");
  EXPECT_EQ(remaining(), (std::vector<std::string>{"Archive", "INBOX", "Projects", "ProjectsOld"}));
  // Q1, 2024 and Notes each sent an event. Projects did not, because an event follows a successful
  // row delete.
  EXPECT_EQ(events.size(), 3u);
}

// Three refusals share one store and one transport, so the checks at the end cover them together:
// none may have deleted a row or sent an event.
TEST_F(FolderDeleteRun, RefusalsComeBeforeAnyDeletion) {
  // The guard of another account.
  auto mismatch = run_delete("p", "other");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), refusal("Folder catalog account mismatch"));
  // The accounts are compared before the server is asked for anything.
  EXPECT_TRUE(transport.calls.empty());
  // A LIST without INBOX.
  transport.lists.front() = std::vector<ImapFolder>{listed("Projects"), listed("Projects/2024")};
  auto no_inbox = run_delete("p");
  ASSERT_FALSE(no_inbox);
  EXPECT_EQ(no_inbox.error(), refusal("LIST missing INBOX"));
  // A failed LIST keeps its key and detail.
  transport.lists.front() = std::unexpected(std::string("error.mail.folder_list_failed: NO not now"));
  auto list_failed = run_delete("p");
  ASSERT_FALSE(list_failed);
  EXPECT_EQ(list_failed.error(), error::IpcError::from_keyed("error.mail.folder_list_failed: NO not now"));
  // One LIST for the missing INBOX and one for the failed listing; the account mismatch added
  // none.
  EXPECT_EQ(transport.calls, (std::vector<std::string>{"LIST", "LIST"}));
  // INBOX, Archive and the five folders of the fixture.
  EXPECT_EQ(remaining().size(), 7u);
  EXPECT_TRUE(events.empty());
}

TEST_F(FolderDeleteRun, CatalogGuardHoldsTheAccountLockAndChecksTheRow) {
  // Looks up the same lock the guard takes, so its state can be watched from outside.
  auto catalog = sync::locks::domain_sync_lock("acc", sync::locks::kImapFolders);
  {
    // The inner block ends the guard's life before the last check, and that destruction is what
    // releases the lock.
    auto taken = test::run(take_catalog("acc"));
    auto& guard = *taken;
    EXPECT_EQ(guard.account_id(), "acc");
    EXPECT_TRUE(catalog->is_locked());
    // The lock belongs to one account, so work on another account's folders is not held up.
    EXPECT_FALSE(sync::locks::domain_sync_lock("other", sync::locks::kImapFolders)->is_locked());

    auto own = test::run(guard.folder(pool, "p24"));
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->full_path, "Projects/2024");
    auto missing = test::run(guard.folder(pool, "no-such-folder"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), error::IpcError::not_found("error.mail.not_found"));
    // The row does exist, so the refusal below comes from its account and not from a failed
    // lookup.
    add_folder("foreign", "other", "Elsewhere");
    auto foreign = test::run(guard.folder(pool, "foreign"));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), refusal("Folder belongs to another account"));
  }
  EXPECT_FALSE(catalog->is_locked());
}

}  // namespace
}  // namespace brimlet::mail::folder_delete
