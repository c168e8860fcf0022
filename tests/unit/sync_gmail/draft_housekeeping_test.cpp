// What a Gmail pass finishes after its messages are in step: drafts waiting for their push, server drafts of sent
// messages, and drafts deleted here whose Gmail draft must go first. Every failure is retried by the next pass;
// only a cancelled account stops one.
#include <gtest/gtest.h>

#include "mail/storage/gmail.h"
#include "sync/gmail_provider/housekeeping.h"
#include "sync/gmail_provider/pass.h"
#include "sync/neighbours.h"
#include "unit/mail/mail_fixture.h"
#include "unit/sync_gmail/scripted_gmail.h"

namespace brimlet::sync::gmail_provider {
namespace {

using test::gmail_script::days_ago_ms;
using test::gmail_script::ScriptedGmail;

// Sorts a copy, so the tests compare which ids came up and leave their order open.
std::vector<std::string> sorted_ids(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Runs whole account passes with Gmail scripted and the push and cleanup calls replaced by
// recorders. The recorders never touch the store, so a row is as due after its push or cleanup as
// it was before, and a second pass finds it again.
class DraftHousekeeping : public brimlet::test::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // Clears the account's folder rows so that the pass starts with none.
    brimlet::test::exec(pool, "DELETE FROM folders WHERE account_id = 'gacc'");
    tokens.connection = server.connection();
    tokens.valid_token = [](std::string) -> asio::awaitable<auth::oauth2::Result<std::string>> { co_return "tok"; };
    tokens.force_expire = [](std::string, std::string) -> asio::awaitable<auth::oauth2::Result<void>> {
      co_return auth::oauth2::Result<void>{};
    };
    // Both sets of hooks live in shared objects, so they are copied before the first override.
    // TearDown puts the copies back; otherwise later tests in the same process would run on these
    // lambdas, whose captured fixture is gone by then.
    saved_neighbours = neighbours::get();
    saved_calls = draft_housekeeping_calls();
    // The store's own list of drafts waiting for their push; every one of them due.
    neighbours::get().list_pending_push_drafts = [](db::pool::PoolHandle p, std::string account)
        -> neighbours::Outcome<std::vector<std::string>> {
      auto ids = co_await mail::storage::gmail::list_pending_push_drafts(std::move(p), std::move(account));
      co_return ids;
    };
    // Lets every listed draft through, so what gets pushed depends on the store's list alone.
    neighbours::get().filter_auto_pushable_drafts =
        [](db::pool::PoolHandle, std::vector<std::string> ids) -> neighbours::Outcome<std::vector<std::string>> {
      co_return ids;
    };
    draft_housekeeping_calls().push_gmail_draft = [this](db::pool::PoolHandle, std::string,
                                                         std::string id) -> asio::awaitable<std::expected<void, std::string>> {
      // Recorded before the outcome is decided, so a push that fails is in the list too.
      pushes.push_back(id);
      if (on_push) on_push(id);
      // The erase both tests and uses up the entry: an id set to fail does so on its next push
      // only, and the push after that succeeds.
      if (failing_pushes.erase(id) > 0) co_return std::unexpected("error.mail.draft_push_failed: scripted");
      co_return std::expected<void, std::string>{};
    };
    draft_housekeeping_calls().cleanup_sent_gmail_draft =
        [this](db::pool::PoolHandle, std::string, std::string id) -> asio::awaitable<std::expected<void, std::string>> {
      // Only notes the id. The row keeps its gmail_draft_id, which is why the same rows come up
      // again in the next pass.
      cleanups.push_back(id);
      co_return std::expected<void, std::string>{};
    };
    server.put("m1", {"INBOX"}, days_ago_ms(1));
  }
  void TearDown() override {
    neighbours::get() = saved_neighbours;
    draft_housekeeping_calls() = saved_calls;
  }

  // An empty draft_id is stored as NULL, a row with no Gmail draft mapped to it. A tombstone is
  // is_deleted 1 with is_draft 0.
  void row(const std::string& id, const std::string& status, int is_draft, int is_deleted,
           const std::string& draft_id) {
    brimlet::test::exec(pool,
                        "INSERT INTO messages (id, account_id, thread_id, is_draft, is_deleted, sync_status, "
                        "gmail_draft_id, created_at, updated_at) VALUES ('" + id + "', 'gacc', 't-" + id + "', " +
                            std::to_string(is_draft) + ", " + std::to_string(is_deleted) + ", '" + status + "', " +
                            (draft_id.empty() ? "NULL" : "'" + draft_id + "'") +
                            ", '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  }
  // Builds a new provider on each call, so two passes in one test share the store, the scripted
  // server and the token but no provider object.
  std::expected<GmailSyncStatus, provider::SyncError> pass() {
    GmailApiSyncProvider provider = GmailApiSyncProvider(pool, std::nullopt, tokens).with_cancel_token(token);
    return brimlet::test::run(sync_account(provider, "gacc"));
  }
  bool exists(const std::string& id) { return count("SELECT COUNT(*) FROM messages WHERE id = '" + id + "'") == 1; }

  ScriptedGmail server;
  gmail::auth_retry::TokenAccess tokens;
  rt::CancellationToken token;
  neighbours::Neighbours saved_neighbours;
  DraftHousekeepingCalls saved_calls;
  std::vector<std::string> pushes, cleanups;
  std::set<std::string> failing_pushes;
  std::function<void(const std::string&)> on_push;
};

TEST_F(DraftHousekeeping, EachStepRetriesWhatFailedOnTheNextPass) {
  row("p1", "draft", 1, 0, "");
  row("p2", "draft", 1, 0, "");
  row("sent", "sent", 0, 0, "d-sent");
  row("failed", "send_failed", 0, 0, "d-failed");
  // Has no Gmail draft id, so there is nothing to clean up and it must be missing from cleanups.
  row("plain-sent", "sent", 0, 0, "");
  // Tombstones (as a local deletion leaves them): a Gmail draft still there, one already gone, one whose deletion is refused once.
  row("tomb-live", "draft", 0, 1, "d-live");
  // d-gone is not among the server's drafts set below. The row must go all the same, since a draft
  // that no longer exists has nothing left to delete.
  row("tomb-gone", "draft", 0, 1, "d-gone");
  row("tomb-refused", "draft", 0, 1, "d-refused");
  // A live draft that already has a Gmail draft: it is pushed like the others, and its server
  // draft must survive the tombstone step.
  row("kept-draft", "draft", 1, 0, "d-kept");
  // The search text has to go together with its message, or the deleted draft would leave a row
  // behind here.
  brimlet::test::exec(pool, "INSERT INTO messages_fts_content (message_id, subject, from_addr, to_addr, cc_addr, "
                            "bcc_addr, body_text) VALUES ('tomb-live', 'old plan', '', '', '', '', '')");
  server.drafts = {"d-live", "d-refused", "d-kept", "d-sent"};
  // A single scripted answer: the first deletion of d-refused gets the 400, and the next pass's
  // deletion goes through.
  server.scripted["draft:d-refused"] = {400};
  failing_pushes = {"p1"};

  auto first = pass();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(sorted_ids(pushes), (std::vector<std::string>{"kept-draft", "p1", "p2"}));
  EXPECT_EQ(sorted_ids(cleanups), (std::vector<std::string>{"failed", "sent"}));
  EXPECT_FALSE(exists("tomb-live"));
  EXPECT_FALSE(exists("tomb-gone"));
  EXPECT_TRUE(exists("tomb-refused"));
  EXPECT_TRUE(exists("kept-draft"));
  EXPECT_EQ(server.drafts, (std::set<std::string>{"d-refused", "d-kept", "d-sent"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts_content WHERE message_id = 'tomb-live'"), 0);

  // Emptied so that the checks below see the second pass alone.
  pushes.clear();
  cleanups.clear();
  auto second = pass();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(sorted_ids(pushes), (std::vector<std::string>{"kept-draft", "p1", "p2"}));  // p1 failed: pushed again
  EXPECT_EQ(sorted_ids(cleanups), (std::vector<std::string>{"failed", "sent"}));  // unmapping is the cleanup's own work
  EXPECT_FALSE(exists("tomb-refused"));
  EXPECT_EQ(server.drafts, (std::set<std::string>{"d-kept", "d-sent"}));
  EXPECT_EQ(server.count_asked("draft-delete:d-refused"), 2u);
  EXPECT_EQ(server.count_asked("draft-delete:d-kept"), 0u);
}

TEST_F(DraftHousekeeping, CancellingBetweenTwoPushesStopsThePassAndKeepsThePushDone) {
  row("p1", "draft", 1, 0, "");
  row("p2", "draft", 1, 0, "");
  row("tomb", "draft", 0, 1, "d-tomb");
  server.drafts = {"d-tomb"};
  // Cancels from inside the first push, which still returns success. The pass must notice before
  // it starts the next one. Either p1 or p2 may come first, so only the number of pushes is
  // checked.
  on_push = [this](const std::string&) { token.cancel(); };
  auto stopped = pass();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), provider::SyncError::account_stopped().text());
  EXPECT_EQ(pushes.size(), 1u);
  // Tombstones are handled after the pushes, so a pass stopped between pushes must leave this row
  // for a later one.
  EXPECT_TRUE(exists("tomb"));
  EXPECT_EQ(server.count_asked("draft-delete:"), 0u);
}

TEST_F(DraftHousekeeping, UntilTheOutboxIsInstalledThePassGoesOnAndNothingCountsAsPushed) {
  // Puts back the calls that were in place before SetUp replaced them, so this pass runs without
  // the recorders.
  draft_housekeeping_calls() = saved_calls;
  row("p1", "draft", 1, 0, "");
  row("sent", "sent", 0, 0, "d-sent");
  server.drafts = {"d-sent"};
  auto done = pass();
  ASSERT_TRUE(done) << done.error().text();
  // The mapping and the server draft must both stay, so that a later pass can still find the draft
  // to clean up.
  EXPECT_EQ(q("SELECT gmail_draft_id FROM messages WHERE id = 'sent'"), "d-sent");
  EXPECT_EQ(server.drafts, (std::set<std::string>{"d-sent"}));
}

}  // namespace
}  // namespace brimlet::sync::gmail_provider
