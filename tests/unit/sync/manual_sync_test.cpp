// The manual sync commands over fake folder operations on a real database: the progressive sync's stages and its
// answer while another holder has the "mail" lock, a sync in which every folder failed (answered as a failure
// with one re-authentication request), and the folder sync's refusals (missing, another account's, local).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "sync_fixture.h"
#include "mail/storage/folders.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "sync/imap_seam.h"
#include "sync/locks.h"
#include "sync/manual_sync.h"
#include "sync/neighbours.h"
#include "support/eventually.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::sync::manual {
namespace {

using error::ErrorCode;
using provider::SyncError;

TEST(ClassifyFolderSyncError, Table) {
  struct Case {
    SyncError error;
    std::string context;
    ErrorCode code;
    std::string message;
    std::string detail;
  };
  // The detail is the context, a colon and the error's full text. The code follows the error's
  // kind, and a connection failure gets the same message under "folders" and "gmail". A text
  // starting with gmail.service_disabled gets a message of its own, though its code stays internal
  // like the storage case.
  const std::vector<Case> cases = {
      {SyncError::connection("error.platform.network.connect_failed: refused"), "folders", ErrorCode::network,
       "error.network.connection_failed", "folders: sync.connection: error.platform.network.connect_failed: refused"},
      {SyncError::auth("bad"), "folders", ErrorCode::auth, "error.sync.imap_sync_failed", "folders: sync.auth: bad"},
      {SyncError::protocol("gmail.service_disabled: off"), "gmail", ErrorCode::internal, "error.gmail.service_disabled",
       "gmail: sync.protocol: gmail.service_disabled: off"},
      {SyncError::storage("disk"), "folders", ErrorCode::internal, "error.sync.imap_sync_failed",
       "folders: sync.storage: disk"},
      {SyncError::connection("connect: x"), "gmail", ErrorCode::network, "error.network.connection_failed",
       "gmail: sync.connection: connect: x"},
  };
  for (const auto& c : cases) {
    auto e = classify_folder_sync_error(std::nullopt, "acc", c.context, c.error);
    EXPECT_EQ(e.code, c.code) << c.error.text();
    EXPECT_EQ(e.message, c.message) << c.error.text();
    EXPECT_EQ(e.detail, c.detail) << c.error.text();
  }
  // Only the leading kind is split off, so the rest keeps its own colon: "sync.auth: x: y" gives
  // an auth error with the text "x: y".
  EXPECT_EQ(parse_sync_error_text("sync.auth: x: y"), SyncError::auth("x: y"));
  // A text that does not start with one of the sync kinds is kept whole as a protocol error.
  EXPECT_EQ(parse_sync_error_text("error.sync.worker_failed: task panic: z"),
            SyncError::protocol("error.sync.worker_failed: task panic: z"));
}

// Replaces the process-wide sync seams with fakes and records the events sent through the app. The
// member initialisers save the neighbours and seams before SetUp changes them, and TearDown puts
// them back, which matters because the fakes capture this fixture.
class ManualSync : public testing::SyncDbTest {
 protected:
  platform::AppHandle app = platform::AppHandle::create();
  neighbours::Neighbours saved_neighbours = neighbours::get();
  imap::ImapSyncSeams saved_seams = imap::seams();
  // Maps a folder id to the error text its sync answers with. A folder without an entry succeeds
  // with 4 messages.
  std::map<std::string, std::string> failures;
  // Guards events, which the listeners append to while a test may be reading.
  std::mutex mutex;
  std::vector<std::string> events;

  void SetUp() override {
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('m-acc', 'm@example.org', 'M', 'imap', 'c', 'u'), ('m-other', 'o@example.org', 'O', 'imap', "
                     "'c', 'u')");
    // The account m-acc gets two remote folders, "in" and "a", and one local folder, "loc". The
    // folder "oth" belongs to m-other, so a full sync of m-acc counts 2 mailboxes.
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, is_local, created_at, "
                     "updated_at) VALUES ('in', 'm-acc', 'INBOX', 'INBOX', 'inbox', 0, 'c', 'u'), ('a', 'm-acc', "
                     "'A', 'A', NULL, 0, 'c', 'u'), ('loc', 'm-acc', 'L', 'L', NULL, 1, 'c', 'u'), ('oth', "
                     "'m-other', 'INBOX', 'INBOX', 'inbox', 0, 'c', 'u')");
    for (const char* name : {"db:mail_changed", "oauth_reauth_required", "oauth_reauth_resolved"}) {
      app.listen(name, [this, n = std::string(name)](const nlohmann::json& payload) {
        std::lock_guard lock(mutex);
        // Mail changes are stored with their phase, such as "mail:complete", or "mail:-" when the
        // payload has none. The other events are stored under their plain name.
        events.push_back(n == "db:mail_changed" ? "mail:" + payload.value("phase", std::string("-")) : n);
      });
    }
    // The remote listing is read back from the database without the local folders, so neither
    // "loc" nor a local Drafts folder is synced.
    imap::seams().sync_folders = [this](db::pool::PoolHandle, std::string,
                                        rt::CancellationToken) -> asio::awaitable<std::expected<std::vector<imap::Folder>, SyncError>> {
      auto folders = co_await mail::storage::list_folders(pool, "m-acc");
      std::vector<imap::Folder> remote;
      for (auto& f : *folders)
        if (!f.is_local) remote.push_back(f);
      co_return remote;
    };
    imap::seams().sync_folder_once = [this](db::pool::PoolHandle, std::string, imap::Folder folder,
                                            rt::CancellationToken) -> asio::awaitable<std::expected<std::uint64_t, SyncError>> {
      // The map is consulted on every call, so a test can make a folder fail between two syncs.
      auto it = failures.find(folder.id);
      if (it == failures.end()) co_return 4u;
      co_return std::unexpected(parse_sync_error_text(it->second));
    };
  }
  void TearDown() override {
    neighbours::get() = saved_neighbours;
    imap::seams() = saved_seams;
  }
  Services services() { return {pool, app, nullptr, nullptr}; }
  // Returns a copy made under the lock, so tests can inspect it while listeners go on recording.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
};

TEST_F(ManualSync, ProgressiveStagesAndConcurrentCall) {
  auto answer = run(sync_account_progressive(services(), "m-acc"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // Two remote folders at 4 messages each give 8.
  EXPECT_EQ(sync_status_json(*answer).dump(),
            R"({"success":true,"mailboxes_synced":2,"messages_synced":8,"message":"sync complete: 2 folders, 8 messages"})");
  const auto e = seen();
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e[0], "mail:mailboxes");
  EXPECT_EQ(e[1], "mail:mailbox_synced");
  EXPECT_EQ(e.back(), "mail:complete");
  // The outer value is the query's result and the inner one says whether a folder of that type was
  // found.
  EXPECT_EQ(run(mail::storage::get_folder_id_by_type(pool, "m-acc", "drafts")).value().has_value(), true)
      << "a local Drafts folder was ensured";

  auto held = locks::domain_sync_lock("m-acc", locks::kMail)->try_lock();
  ASSERT_TRUE(held);
  // With the lock held elsewhere the call neither waits nor fails: it answers at once with an
  // ordinary value whose message says so.
  auto busy = run(sync_account_progressive(services(), "m-acc"));
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->message, "mail sync already in progress");
}

TEST_F(ManualSync, EveryFolderFailingAnswersTheAuthFailureOnce) {
  // INBOX goes first (one attempt) and fails plainly; the other folder fails authentication without retry: the
  // answer is the authentication failure, not the first one.
  failures["in"] = "sync.protocol: NO boom";
  failures["a"] = "sync.auth: invalid credentials";
  auto task = rt::spawn(ex(), sync_account_progressive(services(), "m-acc"));
  auto joined = join(task);
  // The outer result is the task's own, and the inner one is the sync's answer, which has to be an
  // error here.
  ASSERT_TRUE(joined.has_value());
  ASSERT_FALSE(joined->has_value());
  EXPECT_EQ((*joined).error().code, ErrorCode::auth);
  // The detail carries the chosen failure, followed by the names of all failed folders in sync
  // order.
  EXPECT_EQ((*joined).error().detail, R"(folders: sync.auth: invalid credentials (failed folders: ["INBOX", "A"]))");
  const auto e = seen();
  EXPECT_EQ(std::count(e.begin(), e.end(), "oauth_reauth_required"), 1);
}

// INBOX goes first with a single attempt; its failure leaves the other folder's messages counted, and the answer
// says the sync did not succeed and which folder it left behind.
TEST_F(ManualSync, AFailedFolderMakesTheAnswerAFailure) {
  failures["in"] = "sync.protocol: NO boom";
  auto answer = run(sync_account_progressive(services(), "m-acc"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // A partial failure is still a value, with success set to false, unlike the error returned when
  // every folder fails. The mailbox count includes the failed folder, while the messages are only
  // the 4 from "A".
  EXPECT_EQ(sync_status_json(*answer).dump(),
            R"({"success":false,"mailboxes_synced":2,"messages_synced":4,"message":"sync complete: 2 folders, 4 messages; failed folders: [\"INBOX\"]"})");
}

// A folder that never ends holds its folder, not the caller: the answer comes at the limit with the state the
// folders have reached, and the phase keeps the account's "mail" lock until it ends.
TEST_F(ManualSync, AFolderThatNeverEndsIsAnsweredAtTheLimit) {
  // The limit is shared by the whole process, so it is put back right after the run, before an
  // assertion can leave the test early.
  const auto saved_limit = progressive_limit();
  set_progressive_limit(std::chrono::milliseconds(300));
  // A coroutine lambda reads its captures from the lambda object and not from the coroutine frame.
  // The shared pointer lets the test and the fake use the same notifier.
  auto release = std::make_shared<rt::Notify>();
  imap::seams().sync_folder_once = [release](db::pool::PoolHandle, std::string, imap::Folder folder,
                                             rt::CancellationToken) -> asio::awaitable<std::expected<std::uint64_t, SyncError>> {
    if (folder.id == "a") co_await release->notified();
    co_return 4u;
  };
  const auto started = std::chrono::steady_clock::now();
  auto answer = run(sync_account_progressive(services(), "m-acc"));
  const auto took = std::chrono::steady_clock::now() - started;
  set_progressive_limit(saved_limit);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // The bound is loose for slow machines: it only has to tell an answer at 300 ms from a wait for
  // the stuck folder.
  EXPECT_LT(took, std::chrono::seconds(5));
  // The limit is shown in whole seconds, so 300 ms reads as 0s. INBOX is done with its 4 messages
  // and "A" is pending, yet the mailbox count covers both.
  EXPECT_EQ(sync_status_json(*answer).dump(),
            R"({"success":false,"mailboxes_synced":2,"messages_synced":4,"message":"sync still running after 0s: 1 of 2 folders done (0 failed), 4 messages"})");
  auto busy = run(sync_account_progressive(services(), "m-acc"));
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->message, "mail sync already in progress");
  // Once the folder ends, the phase finishes the round and lets the lock go.
  release->notify_one();
  // The phase ends on its own after the notification, so the lock is polled. A guard won by the
  // probe is a temporary and is dropped when the lambda returns.
  EXPECT_TRUE(testing_support::poll_until(
      [] { return static_cast<bool>(locks::domain_sync_lock("m-acc", locks::kMail)->try_lock()); }));
  // Reading the last event as soon as the lock is free also requires the completion event to go
  // out before the lock is released.
  EXPECT_EQ(seen().back(), "mail:complete");
}

TEST_F(ManualSync, FolderSyncRefusals) {
  auto missing = run(sync_folder(services(), "m-acc", "nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::not_found);
  EXPECT_EQ(missing.error().message, "error.mail.not_found");
  // A folder of another account gets the same code as a missing one, so the answer does not tell
  // that it exists.
  auto other = run(sync_folder(services(), "m-acc", "oth"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code, ErrorCode::not_found);
  // A local folder is answered with a value and not an error, since there is simply nothing to
  // fetch.
  auto local = run(sync_folder(services(), "m-acc", "loc"));
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->message, "local-only folder: nothing to sync");
  auto real = run(sync_folder(services(), "m-acc", "a"));
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(real->message, "folder sync complete: 4 messages");
  EXPECT_EQ(real->mailboxes_synced, 1u);

  // The same folder synced a moment ago, so the new entry alone causes the failure below.
  failures["a"] = "sync.auth: nope";
  auto auth = run(sync_folder(services(), "m-acc", "a"));
  ASSERT_FALSE(auth.has_value());
  EXPECT_EQ(auth.error().code, ErrorCode::auth);
  // For a single folder the context is the folder's name, where the full sync uses "folders".
  EXPECT_EQ(auth.error().detail, "folder A: sync.auth: nope");
}

}  // namespace
}  // namespace brimlet::sync::manual
