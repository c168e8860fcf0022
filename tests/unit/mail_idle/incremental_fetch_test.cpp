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
#include "unit/mail_idle/recording_neighbours.h"
#include "rt/runtime.h"
#include "unit/db/db_test_support.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::mail::idle {
namespace {

using namespace std::chrono_literals;
using rt::testing::run_on;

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
