// The IDLE loop's incremental fetch against a migrated database and recording neighbours: it fetches above the
// stored cursor only while the session's UIDVALIDITY is the one the INBOX row was synchronised under. Under any
// other (or an unknown one on either side) the stored UIDs name other messages, so nothing is fetched or written
// and the session is reported unusable, which makes the loop reconnect and resynchronise.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/imap/scripted_server.h"
#include "mail/connection/connect.h"
#include "mail/idle/incremental_fetch.h"
#include "rt/mutex.h"
#include "rt/runtime.h"
#include "unit/db/db_test_support.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::mail::idle {
namespace {

using namespace std::chrono_literals;
using rt::testing::run_on;

// Records every synchronisation step the fetch asks for and answers each with "nothing new".
class RecordingNeighbours final : public IdleNeighbours {
 public:
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  asio::awaitable<std::expected<imap_client::ImapSession, SyncError>> connect(db::pool::PoolHandle,
                                                                              std::string) override {
    note("connect");
    co_return std::unexpected(SyncError{SyncError::Kind::Connection, "not in this test"});
  }
  asio::awaitable<std::expected<void, SyncError>> sync_folder(db::pool::PoolHandle, std::string, std::string,
                                                              rt::CancellationToken) override {
    note("sync_folder");
    co_return std::expected<void, SyncError>{};
  }
  asio::awaitable<std::expected<std::vector<imap_client::ImapMessage>, std::string>> fetch_headers(
      imap_client::ImapSession&, db::pool::PoolHandle, std::string, std::string, std::string range, std::string,
      rt::CancellationToken) override {
    note("fetch_headers " + range);
    co_return std::vector<imap_client::ImapMessage>{};
  }
  asio::awaitable<SaveHeadersOutcome> save_fetched_headers(db::pool::PoolHandle, std::string, std::string,
                                                           const std::vector<imap_client::ImapMessage>&,
                                                           std::int64_t) override {
    note("save_fetched_headers");
    co_return SaveHeadersOutcome{};
  }
  asio::awaitable<std::expected<void, SyncError>> commit_cursor_after_save(db::pool::PoolHandle, std::string,
                                                                           const SaveHeadersOutcome&,
                                                                           rt::CancellationToken) override {
    note("commit_cursor_after_save");
    co_return std::expected<void, SyncError>{};
  }
  std::vector<ArrivalCandidate> arrival_candidates(const std::vector<SavedRow>&, const std::string&,
                                                   std::int64_t) override {
    return {};
  }
  asio::awaitable<std::pair<std::size_t, bool>> fetch_bodies_for(imap_client::ImapSession&, db::pool::PoolHandle,
                                                                 std::string, std::string,
                                                                 std::optional<std::uint32_t>, std::vector<SavedRow>,
                                                                 std::map<std::uint32_t, std::uint32_t>,
                                                                 rt::CancellationToken) override {
    note("fetch_bodies_for");
    co_return std::pair<std::size_t, bool>{0, false};
  }
  asio::awaitable<std::expected<std::size_t, std::string>> apply_flag_updates(
      db::pool::PoolHandle, std::string, std::vector<imap_client::FlagRecord>) override {
    note("apply_flag_updates");
    co_return std::size_t{0};
  }
  asio::awaitable<std::expected<std::pair<std::size_t, std::uint64_t>, std::string>> apply_flag_updates_condstore(
      db::pool::PoolHandle, std::string, std::vector<imap_client::ChangedFlagRecord>, std::uint64_t modseq) override {
    note("apply_flag_updates_condstore");
    co_return std::pair<std::size_t, std::uint64_t>{0, modseq};
  }
  asio::awaitable<std::expected<std::optional<ReconcileReport>, SyncError>> reconcile_inbox_window(
      imap_client::ImapSession&, db::pool::PoolHandle, std::string, storage::Folder, rt::CancellationToken) override {
    note("reconcile_inbox_window");
    co_return std::optional<ReconcileReport>{};
  }
  std::shared_ptr<rt::Mutex> folder_sync_lock(const std::string&, const std::string&) override { return lock_; }
  void kick_op_queue(db::pool::PoolHandle, const std::string&) override { note("kick_op_queue"); }
  void retry_unreachable_sends(db::pool::PoolHandle, const std::string&, const platform::AppHandle&) override {
    note("retry_unreachable_sends");
  }
  asio::awaitable<void> publish_arrivals(db::pool::PoolHandle, platform::AppHandle, std::string, std::string,
                                         std::vector<ArrivalCandidate>, rt::CancellationToken) override {
    note("publish_arrivals");
    co_return;
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::shared_ptr<rt::Mutex> lock_ = std::make_shared<rt::Mutex>();
};

class IncrementalFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = test::migrated_pool(dir.path());
    test::exec(pool,
               "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
               "('acc', 'a@example.org', 'A', 'imap', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
    // The neighbours never touch the session; it only has to be a real one for the references handed to them.
    auto stream = run_on(runtime.executor(),
                         connection::connect_tcp("imap", "127.0.0.1", server.port(), clock.now() + 30s,
                                                 std::make_shared<connection::StageCell>(), clock));
    ASSERT_TRUE(stream.has_value()) << stream.error();
    session.emplace(std::move(*stream), clock);
  }

  // An INBOX with an empty cursor: a fetch that goes ahead asks for "1:*" and has no flags to look at.
  void inbox_row(std::optional<std::int64_t> uid_validity) {
    test::exec(pool, "DELETE FROM folders");
    test::exec(pool,
               "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, created_at, "
               "updated_at) VALUES ('inbox-id', 'acc', 'INBOX', 'INBOX', 'inbox', " +
                   (uid_validity ? std::to_string(*uid_validity) : std::string("NULL")) +
                   ", '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  }

  std::expected<FetchOutcome, std::string> fetch(RecordingNeighbours& neighbours,
                                                 std::optional<std::uint32_t> session_validity) {
    FetchContext context;
    context.account_id = "acc";
    context.pool = pool;
    context.session = &*session;
    context.uid_validity = session_validity;
    context.last_full_flag_sweep = &last_sweep;
    context.neighbours = &neighbours;
    context.clock = &clock;
    return run_on(runtime.executor(), incremental_fetch_with_context(std::move(context)));
  }

  rt::Runtime runtime{2};
  rt::ManualClock clock;
  test::TempDir dir;
  db::pool::PoolHandle pool;
  testing::ScriptedImapServer server{{"HANG"}};
  std::optional<imap_client::ImapSession> session;
  std::optional<rt::Clock::time_point> last_sweep;
};

TEST_F(IncrementalFetchTest, FetchesAboveTheCursorOnlyUnderTheStoredUidValidity) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> stored;
    std::optional<std::uint32_t> session;
    bool fetches;
  };
  const Case cases[] = {
      {"same generation", 100, 100, true},
      {"the server renumbered the mailbox", 100, 200, false},
      {"the session did not learn it", 100, std::nullopt, false},
      {"never stored", std::nullopt, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    inbox_row(c.stored);
    RecordingNeighbours neighbours;
    auto outcome = fetch(neighbours, c.session);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->unusable, !c.fetches);
    EXPECT_TRUE(outcome->candidates.empty());
    const auto calls = neighbours.calls();
    if (c.fetches) {
      const std::vector<std::string> expected = {"fetch_headers 1:*", "save_fetched_headers",
                                                 "commit_cursor_after_save", "reconcile_inbox_window"};
      EXPECT_EQ(calls, expected);
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace brimlet::mail::idle
