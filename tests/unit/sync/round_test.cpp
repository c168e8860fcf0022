// The round over fake folder and domain operations on a real database: classification, the Gmail error keys, a
// partial folder failure that still succeeds and runs the PIM round, an authentication failure that skips it and
// the housekeeping, mail off that runs only the PIM round, and a stopped account.
#include <gtest/gtest.h>

#include <atomic>

#include "sync_fixture.h"
#include "rt/runtime.h"
#include "sync/imap_seam.h"
#include "sync/locks.h"
#include "sync/neighbours.h"
#include "sync/pim_round.h"
#include "sync/round.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::sync::scheduler {
namespace {

using provider::SyncError;

TEST(ClassifyMailRound, Table) {
  struct Case {
    RoundResult result;
    bool auth;
    bool cancelled;
    MailRoundClass expected;
  };
  const std::vector<Case> cases = {
      {RoundResult(3), false, false, MailRoundClass::Success},
      {RoundResult(3), false, true, MailRoundClass::Cancelled},
      {RoundResult(3), true, false, MailRoundClass::AuthFailure},
      {std::unexpected("error.sync.imap_sync_failed: folders: sync.connection: x"), false, false,
       MailRoundClass::Failure},
      {std::unexpected("error.sync.imap_sync_failed: messages: sync.auth: x"), false, false,
       MailRoundClass::AuthFailure},
      {std::unexpected("x sync.auth: a sync.cancelled: b"), false, false, MailRoundClass::Cancelled},
      {std::unexpected("sync.connection: x"), false, true, MailRoundClass::Cancelled},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_mail_round(c.result, c.auth, c.cancelled), c.expected);
  // A message that starts with gmail.service_disabled lends its own key to the front of the
  // string, while the 401 falls back to the general imap_sync_failed key. Either way the full
  // error text follows the key.
  EXPECT_EQ(gmail_sync_error_string(SyncError::protocol("gmail.service_disabled: off")),
            "error.gmail.service_disabled: gmail: sync.protocol: gmail.service_disabled: off");
  EXPECT_EQ(gmail_sync_error_string(SyncError::auth("401")), "error.sync.imap_sync_failed: gmail: sync.auth: 401");
}

TEST(PimSummary, JoinsFailures) {
  PimSyncOutcome o;
  // The second member of each pair comes out first: {"e1", "calendar"} becomes "calendar: e1".
  o.failed = {{"e1", "calendar"}, {"e2", "contacts"}};
  EXPECT_EQ(join_failures(o), "calendar: e1 · contacts: e2");
}

class Round : public testing::SyncDbTest {
 protected:
  std::atomic<int> pim_calls{0};
  std::atomic<int> drains{0};
  // Keyed by folder id. A text starting with "auth" makes that folder fail with an authentication
  // error, another text with a protocol error, and a folder without an entry stores 5 messages.
  // The fake reads the map without a lock, so fill it before the round starts.
  std::map<std::string, std::string> folder_failures;

  // Both copies are taken while the fixture is constructed, before SetUp overwrites the shared
  // tables through references; TearDown puts them back so that later tests don't call lambdas
  // holding a dead fixture.
  neighbours::Neighbours saved_neighbours = neighbours::get();
  imap::ImapSyncSeams saved_seams = imap::seams();

  void SetUp() override {
    test::exec(pool,
               "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
               "('r-acc', 'r@example.org', 'R', 'imap', 'c', 'u')");
    test::exec(pool, "INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES "
                     "('c1', 'r@example.org', 1, 1, '{\"AppCalDAVConfiguration\":{\"ServerAddress\":\"dav.example.org\"}}', 'f')");
    auto& n = neighbours::get();
    n.caldav = [this](db::pool::PoolHandle, std::string, neighbours::OptApp,
                      rt::CancellationToken) -> neighbours::Outcome<neighbours::DomainCounts> {
      ++pim_calls;
      co_return neighbours::DomainCounts{};
    };
    n.op_queue_drain = [this](db::pool::PoolHandle, std::string,
                              rt::CancellationToken) -> neighbours::Outcome<void> {
      ++drains;
      co_return std::expected<void, std::string>{};
    };
    imap::seams().sync_folders = [](db::pool::PoolHandle, std::string account,
                                    rt::CancellationToken) -> asio::awaitable<std::expected<std::vector<imap::Folder>, SyncError>> {
      std::vector<imap::Folder> folders(3);
      folders[0].id = "in";
      folders[0].name = "INBOX";
      folders[1].id = "a";
      folders[1].name = "A";
      folders[2].id = "b";
      folders[2].name = "B";
      for (auto& f : folders) f.account_id = account;
      co_return folders;
    };
    imap::seams().sync_folder_once = [this](db::pool::PoolHandle, std::string, imap::Folder folder,
                                            rt::CancellationToken) -> asio::awaitable<std::expected<std::uint64_t, SyncError>> {
      auto it = folder_failures.find(folder.id);
      if (it == folder_failures.end()) co_return 5u;
      if (it->second.starts_with("auth")) co_return std::unexpected(SyncError::auth(it->second));
      co_return std::unexpected(SyncError::protocol(it->second));
    };
  }
  void TearDown() override {
    neighbours::get() = saved_neighbours;
    imap::seams() = saved_seams;
  }
  // Passes no clock, so a folder that backs off would not wait on a manual one. A test with a
  // retried failure has to build its own context, as the next test does.
  RoundResult round() { return run(run_sync(RoundContext{pool, "r-acc", std::nullopt, nullptr, nullptr})); }
};

TEST_F(Round, PartialFolderFailureStillSucceedsAndRunsPim) {
  folder_failures["a"] = "NO [SERVERBUG] boom";
  rt::ManualClock clock;  // the failing folder's backoff runs on it
  auto task = rt::spawn(ex(), run_sync(RoundContext{pool, "r-acc", std::nullopt, nullptr, nullptr, &clock}));
  // The protocol error is retried after 1, 2 and 4 s, and then folder "a" is given up. Each
  // backoff must be armed before the clock moves, or the step is spent before the timer exists and
  // the round never ends.
  for (auto step : {std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)}) {
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(step);
  }
  auto joined = join(task);
  ASSERT_TRUE(joined.has_value());
  ASSERT_TRUE(joined->has_value()) << joined->error();
  // INBOX and B bring 5 each and A nothing, so the sum is 10.
  EXPECT_EQ(**joined, 10);
  EXPECT_EQ(pim_calls, 1);
  EXPECT_EQ(drains, 1);
}

TEST_F(Round, AuthFailureSkipsPim) {
  folder_failures["b"] = "auth: invalid credentials";
  auto result = round();
  ASSERT_FALSE(result.has_value());
  // The second "auth:" belongs to the scripted text, whose prefix selected the authentication
  // branch; the first comes from SyncError::auth. No backoff is awaited here, unlike for the
  // protocol error above.
  EXPECT_EQ(result.error(), "error.sync.imap_sync_failed: messages: sync.auth: auth: invalid credentials");
  EXPECT_EQ(pim_calls, 0);
}

TEST_F(Round, CatalogueFailureFailsTheMailPartButPimRuns) {
  imap::seams().sync_folders = [](db::pool::PoolHandle, std::string,
                                  rt::CancellationToken) -> asio::awaitable<std::expected<std::vector<imap::Folder>, SyncError>> {
    co_return std::unexpected(SyncError::connection("connect refused"));
  };
  auto result = round();
  ASSERT_FALSE(result.has_value());
  // The word after the key names the failed step: "folders" for the catalogue, "messages" for a
  // folder's pass.
  EXPECT_EQ(result.error(), "error.sync.imap_sync_failed: folders: sync.connection: connect refused");
  EXPECT_EQ(pim_calls, 1);
}

TEST_F(Round, MailOffRunsOnlyPimAndStoppedAccountNothing) {
  test::exec(pool, "UPDATE accounts SET mail_sync_enabled = 0 WHERE id = 'r-acc'");
  auto result = round();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 0);
  EXPECT_EQ(pim_calls, 1);
  EXPECT_EQ(drains, 0) << "no mail step, not even the queue drain";

  // Mail is switched on again so that the cancelled token alone accounts for the refusal.
  test::exec(pool, "UPDATE accounts SET mail_sync_enabled = 1 WHERE id = 'r-acc'");
  locks::account_cancel_token("r-acc").cancel();
  result = round();
  // The token is looked up by account id and outlives the round, so a cancelled one would stop
  // later rounds of "r-acc". Renewing before the assertions keeps a failure here from leaving it
  // behind.
  locks::renew_account_cancel_token("r-acc");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "sync.cancelled: account stopped");
  // Still the one call from the mail-off round: the stopped account did not even get its PIM part.
  EXPECT_EQ(pim_calls, 1);
}

}  // namespace
}  // namespace brimlet::sync::scheduler
