// Whole Gmail account passes against a scripted mailbox: the first window from its snapshot, history passes
// that add, delete and relabel, an expired cursor's reconcile, refused tokens, failing servers, missing history
// ids, a pass stopped mid-window, and the older re-check's walk.
#include <gtest/gtest.h>

#include "settings/repo.h"
#include "sync/gmail_provider/backfill.h"
#include "sync/gmail_provider/maintenance.h"
#include "sync/locks.h"
#include "sync/gmail_provider/pass.h"
#include "sync/gmail_provider/sync_state.h"
#include "support/zone_for_scope.h"
#include "unit/mail/mail_fixture.h"
#include "unit/sync_gmail/scripted_gmail.h"

#include <nlohmann/json.hpp>

namespace brimlet::sync::gmail_provider {
namespace {

using test::gmail_script::days_ago_ms;
using test::gmail_script::ScriptedGmail;

// Wires a scripted Gmail server and a scripted token source to a real store. Each pass builds its
// own provider, so what one pass leaves for the next is what it wrote to the database: messages,
// folders and the account's settings.
class AccountPass : public brimlet::test::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // The fixture's bare Gmail folder would stand in for the label sync's own rows.
    brimlet::test::exec(pool, "DELETE FROM folders WHERE account_id = 'gacc'");
    tokens.connection = server.connection();
    tokens.valid_token = [this](std::string) -> asio::awaitable<auth::oauth2::Result<std::string>> {
      co_return current_token;
    };
    // Records the token that was refused and moves on to the next renewed one. With none left the
    // current token stays, so the renewal reports success while the server goes on refusing.
    tokens.force_expire = [this](std::string, std::string refused) -> asio::awaitable<auth::oauth2::Result<void>> {
      expired.push_back(refused);
      if (!renewed_tokens.empty()) {
        current_token = renewed_tokens.front();
        renewed_tokens.pop_front();
      }
      co_return auth::oauth2::Result<void>{};
    };
  }

  // The cancel token is taken from the fixture at each call, so a test can stop one pass and give
  // the next a fresh token.
  std::expected<GmailSyncStatus, provider::SyncError> pass() {
    GmailApiSyncProvider provider =
        GmailApiSyncProvider(pool, std::nullopt, tokens).with_cancel_token(token);
    return brimlet::test::run(sync_account(provider, "gacc"));
  }

  // Returns the setting as JSON text: a string comes back with its quotes, and a stored null as
  // "null". That is different from nullopt, which means that there is no such setting or that it
  // couldn't be read.
  std::optional<std::string> setting(const std::string& key) {
    settings::SettingsRepo repo(pool);
    auto value = brimlet::test::run(repo.get("account:gacc", key));
    if (!value || !*value) return std::nullopt;
    return (*value)->dump();
  }
  long long stored(const std::string& where = "1") {
    return count("SELECT COUNT(*) FROM messages WHERE account_id = 'gacc' AND " + where);
  }
  // Each message is one second older than the one before, so index 0 is the newest. Tests that
  // depend on the walking order, such as the older re-check, rely on this.
  void fill(int n, int days_old, const std::string& prefix, std::vector<std::string> labels = {"INBOX", "UNREAD"}) {
    for (int i = 0; i < n; ++i) server.put(prefix + std::to_string(i), labels, days_ago_ms(days_old) - i * 1000);
  }

  ScriptedGmail server;
  gmail::auth_retry::TokenAccess tokens;
  std::string current_token = "tok";
  std::deque<std::string> renewed_tokens;
  std::vector<std::string> expired;
  rt::CancellationToken token;
};

TEST_F(AccountPass, FirstPassStoresTheWindowAndCommitsTheSnapshotReadBeforeListing) {
  // Only these thirty lie inside the first window; the five at 120 days are on the server but must
  // not be fetched.
  fill(30, 5, "n");
  fill(5, 120, "old");  // outside the window: left to the older-mail fetch
  server.labels.push_back({{"id", "Label_7"}, {"name", "Work"}, {"type", "user"}});
  auto status = pass();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->message, "gmail sync: 12 folders, 30 messages");
  EXPECT_EQ(stored(), 30);
  EXPECT_EQ(setting("gmailHistoryId"), "\"1000\"");
  // The snapshot is kept only while the first window is unfinished; once it is committed as the
  // history cursor it is gone.
  EXPECT_FALSE(setting("gmailInitialSnapshot"));
  EXPECT_LE(server.max_in_flight, 3u);
  // The profile must be read before the listing. Its history id then predates the list, so a
  // change made while the window is being read is found by the next history pass and not lost.
  EXPECT_EQ(server.asked.front(), "labels");
  EXPECT_EQ(server.asked[1], "profile");
  EXPECT_EQ(server.asked[2], "list");
  EXPECT_EQ(q("SELECT total || '/' || unread FROM folders WHERE account_id = 'gacc' AND full_path = 'INBOX'"), "30/30");
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE account_id = 'gacc' AND full_path IN ('UNREAD', 'STARRED', "
                  "'CHAT', 'CATEGORY_PERSONAL')"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE account_id = 'gacc' AND folder_type = 'outbox'"), 1);
}

TEST_F(AccountPass, HistoryPassCountsAddsDeletesAndRelabelsAndConverges) {
  fill(40, 3, "m");
  ASSERT_TRUE(pass());
  // Twenty adds, ten deletes, fifteen relabels and the two records of "brief" make 47 records: six
  // full pages of 7 and one of 5.
  server.history_page = 7;  // several pages per pass
  for (int i = 0; i < 20; ++i) server.add("new" + std::to_string(i), {"INBOX", "UNREAD"}, days_ago_ms(0));
  for (int i = 0; i < 10; ++i) server.remove("m" + std::to_string(i));
  for (int i = 10; i < 25; ++i) server.relabel("m" + std::to_string(i), {"INBOX"});
  server.add("brief", {"INBOX"}, days_ago_ms(0));
  server.remove("brief");  // added and deleted within the span
  server.asked.clear();

  auto status = pass();
  ASSERT_TRUE(status) << status.error().text();
  // Counts distinct messages, not records: "brief" has two records and counts once.
  EXPECT_EQ(status->messages_synced, 46);  // 20 + 15 + 10 and the brief one, deleted only
  // 40 stored before, 20 added and 10 deleted.
  EXPECT_EQ(stored(), 50);
  EXPECT_EQ(stored("remote_id = 'brief'"), 0);
  // The records are folded per message before anything is read, so one that ends in a delete costs
  // no metadata request.
  EXPECT_EQ(server.count_asked("meta:brief"), 0u);
  EXPECT_EQ(stored("remote_id LIKE 'm%' AND is_read = 1"), 15);
  EXPECT_EQ(setting("gmailHistoryId"), "\"" + std::to_string(server.history_id) + "\"");
  EXPECT_EQ(server.count_asked("history"), 7u);  // 47 records, 7 a page
  // Of the 30 remaining old messages 15 were relabelled as read, which leaves 15 unread, plus the
  // 20 new ones.
  EXPECT_EQ(q("SELECT unread FROM folders WHERE account_id = 'gacc' AND full_path = 'INBOX'"), "35");
}

TEST_F(AccountPass, ExpiredCursorReconcilesWithOne404AndKeepsMailTheListingMissed) {
  // The 80-day boundary is compared with stored dates as text: the local zone must not move it.
  brimlet::testing::ZoneForScope in_zone("Asia/Seoul");
  fill(10, 2, "m");
  server.put("aged", {"INBOX"}, days_ago_ms(85));  // in the window, below the reconcile's 80 days
  ASSERT_TRUE(pass());
  // One above the server's current id, so any cursor stored so far counts as expired.
  server.history_floor = server.history_id + 1;  // the stored cursor is below what the server keeps
  // Erased from the map directly, so no history record tells of it. Absence from the listing is
  // then the only hint.
  server.messages.erase("m0");
  server.messages.erase("aged");
  // Absence from the listing alone must not delete mail: m1 is missing there just like m0, and
  // only reading each of them tells the two apart.
  server.hidden_from_list = {"m1"};  // a short listing: m1 is still there
  server.asked.clear();
  auto status = pass();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(server.count_asked("history"), 1u);
  // The listing still returns eight messages, m2 to m9.
  EXPECT_EQ(status->messages_synced, 8);
  EXPECT_EQ(stored("remote_id = 'm0'"), 0);  // its read answered 404
  EXPECT_EQ(stored("remote_id = 'm1'"), 1);  // its read answered: kept and saved
  // Eleven were stored; m0 and the aged one are gone.
  EXPECT_EQ(stored(), 9);
  EXPECT_EQ(setting("gmailHistoryId"), "\"" + std::to_string(server.history_id) + "\"");
  // The reconcile leaves the aged one to the re-check it starts at its boundary, whose first batch runs in the
  // same pass and finds it gone.
  EXPECT_EQ(server.count_asked("meta:aged"), 1u);
  EXPECT_EQ(stored("remote_id = 'aged'"), 0);
  // A stored null marks a walk that has come to its end, as opposed to one that was never started.
  EXPECT_EQ(setting("gmailOlderRecheckCursor"), "null");
}

TEST_F(AccountPass, ARefusedTokenIsRenewedOnceAndASecondRefusalIsAnAuthFailure) {
  struct Case {
    const char* name;
    std::set<std::string> accepted;
    bool succeeds;
  };
  // The failing case runs first on purpose: a successful pass stores gmailHistoryId, and the check
  // that a failed pass leaves none would then find the earlier one.
  for (const Case& c : {Case{"twice", {"tok3"}, false}, Case{"once", {"tok2"}, true}}) {
    SCOPED_TRACE(c.name);
    // "tok" is refused in both cases and "tok2" replaces it. If only "tok3" is accepted the second
    // refusal ends the pass.
    server.tokens = c.accepted;
    current_token = "tok";
    renewed_tokens = {"tok2"};
    expired.clear();
    auto status = pass();
    // Just the first refusal asks for a renewal. The refused "tok2" isn't reported, so a pass
    // can't go round in renewals.
    EXPECT_EQ(expired, (std::vector<std::string>{"tok"}));
    EXPECT_EQ(status.has_value(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(status.error().kind, provider::SyncErrorKind::Auth);
      EXPECT_FALSE(setting("gmailHistoryId"));
    }
  }
}

TEST_F(AccountPass, ServerFailuresThroughTheRetriesFailThePassAndKeepTheCursor) {
  fill(3, 1, "m");
  ASSERT_TRUE(pass());
  const auto cursor = setting("gmailHistoryId");
  server.add("later", {"INBOX"}, days_ago_ms(0));
  // Three answers for three attempts: a fourth attempt would find the script empty.
  server.scripted["history"] = {503, 503, 503};
  auto status = pass();
  ASSERT_FALSE(status);
  // The log wasn't cleared after the first pass, but that pass had no cursor and so asked for no
  // history; all three requests belong to the failing one.
  EXPECT_EQ(server.count_asked("history"), 3u);
  // The cursor moves only when its span has been applied. Had it moved here, "later" would never
  // be asked for again.
  EXPECT_EQ(setting("gmailHistoryId"), cursor);
  EXPECT_EQ(stored("remote_id = 'later'"), 0);
  // The server back: the next pass reads the same span.
  auto again = pass();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(stored("remote_id = 'later'"), 1);
}

TEST_F(AccountPass, PagesWithoutAHistoryIdKeepTheCursorAndStillLedgerTheFailures) {
  fill(3, 1, "m");
  ASSERT_TRUE(pass());
  const auto cursor = setting("gmailHistoryId");
  server.add("bad", {"INBOX"}, days_ago_ms(0));
  server.add("good", {"INBOX"}, days_ago_ms(0));
  // The repeated "id" member makes the record invalid even though both values agree.
  server.raw_meta["bad"] = R"({"id":"bad","id":"bad","threadId":"t","labelIds":["INBOX"]})";  // a member twice
  server.omit_history_id = true;
  auto status = pass();
  ASSERT_TRUE(status) << status.error().text();
  // The bad record is counted too: the number covers the messages handled, not the rows stored.
  EXPECT_EQ(status->messages_synced, 2);
  // Without an id from the server there is nothing to move the cursor to. The next pass can read
  // the same span again.
  EXPECT_EQ(setting("gmailHistoryId"), cursor);
  EXPECT_EQ(stored("remote_id = 'bad'"), 0);  // a bad record stores nothing
  EXPECT_EQ(stored("remote_id = 'good'"), 1);
  // The ledger maps a message id to a number, here 1 after its first failure.
  EXPECT_EQ(setting("gmailSyncFailures"), R"({"bad":1})");
}

TEST_F(AccountPass, APassStoppedMidWindowResumesFromItsSnapshotAndReadsOnlyTheRest) {
  fill(60, 4, "m");
  // The server's hook cancels the account's token once twenty metadata reads are spent, which
  // stops the pass in the middle of its window of 60.
  server.meta_budget = 20;
  server.on_budget_spent = [this] { token.cancel(); };
  auto stopped = pass();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, provider::SyncErrorKind::Cancelled);
  // The snapshot is written before the window is complete, while the history cursor isn't. This
  // pair is how the next pass knows that it has to resume.
  EXPECT_EQ(setting("gmailInitialSnapshot"), "\"1000\"");
  EXPECT_FALSE(setting("gmailHistoryId"));
  const long long saved_before = stored();
  EXPECT_GT(saved_before, 0);
  // A range and not 20 exactly: messages that were read but not yet saved when the cancel came may
  // be dropped.
  EXPECT_LE(saved_before, 20);

  // A cancelled token stays cancelled, so the resumed pass needs a new one.
  token = rt::CancellationToken{};
  server.meta_budget.reset();
  server.add("after_snapshot", {"INBOX"}, days_ago_ms(0));  // a change made while the program was down
  server.asked.clear();
  auto resumed = pass();
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(server.count_asked("profile"), 0u);  // the snapshot is not renewed
  // Messages already stored aren't read again. The prefix "meta:m" leaves out "after_snapshot",
  // whose read would not belong to this number.
  EXPECT_EQ(server.count_asked("meta:m"), static_cast<std::size_t>(60 - saved_before));
  EXPECT_EQ(stored("remote_id LIKE 'm%'"), 60);
  // Finds remote ids stored more than once, which a resumed window could cause if it saved a
  // message again as a new row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT remote_id FROM messages WHERE account_id = 'gacc' GROUP BY remote_id "
                  "HAVING COUNT(*) > 1)"),
            0);
  // The cursor is the old snapshot and not the server's present id; otherwise the change made
  // during the stop would be skipped.
  EXPECT_EQ(setting("gmailHistoryId"), "\"1000\"");
  EXPECT_FALSE(setting("gmailInitialSnapshot"));
  // The change after the snapshot comes by history at the next pass.
  ASSERT_TRUE(pass());
  EXPECT_EQ(stored("remote_id = 'after_snapshot'"), 1);
}

class OlderRecheck : public AccountPass {
 protected:
  // Dates are compared as text, so "9999" sorts after every real date and the walk begins at the
  // newest message.
  void start_walk() {
    ASSERT_TRUE(brimlet::test::run(save_older_recheck(pool, "gacc", OlderRecheckCursor{"9999", ""})));
  }
};

TEST_F(OlderRecheck, WalksTwoHundredAPassNewestFirstAndEndsWithNull) {
  // m0 is the newest and m249 the oldest. The first batch covers m0 to m199, the second m200 to
  // m249, which includes both of the messages changed below.
  fill(250, 3, "m");
  ASSERT_TRUE(pass());
  start_walk();
  server.messages.erase("m249");  // the oldest: gone on the server
  server.relabel("m248", {"INBOX"});
  // With the records gone a history pass has nothing to report, so the delete and the relabel can
  // only be found by the walk.
  server.records.clear();  // no history record names them
  server.asked.clear();
  ASSERT_TRUE(pass());
  EXPECT_EQ(server.count_asked("meta:"), 200u);
  EXPECT_EQ(server.count_asked("meta:m0"), 1u);
  EXPECT_EQ(server.count_asked("meta:m249"), 0u);
  auto cursor = setting("gmailOlderRecheckCursor");
  ASSERT_TRUE(cursor);
  // Only the id is compared, since the date beside it depends on when the test runs. Both belong
  // to the position, as dates alone could be equal.
  EXPECT_NE(cursor->find("\"before_id\":\"m199\""), std::string::npos) << *cursor;
  server.asked.clear();
  ASSERT_TRUE(pass());
  EXPECT_EQ(server.count_asked("meta:"), 50u);
  EXPECT_EQ(server.count_asked("meta:m199"), 0u);  // strictly below the stored position
  EXPECT_EQ(setting("gmailOlderRecheckCursor"), "null");
  EXPECT_EQ(stored("remote_id = 'm249'"), 0);
  EXPECT_EQ(stored("remote_id = 'm248' AND is_read = 1"), 1);
}

TEST_F(OlderRecheck, PendingOperationsHoldTheBatch) {
  fill(5, 3, "m");
  ASSERT_TRUE(pass());
  start_walk();
  // One queued operation on the account is enough: the pass itself still succeeds, but the walk
  // reads nothing and its cursor keeps the exact starting value.
  brimlet::test::exec(pool, "INSERT INTO mail_pending_ops (account_id, folder_id, op_kind, payload) SELECT 'gacc', id, "
                            "'gmail_modify', '{}' FROM folders WHERE account_id = 'gacc' AND full_path = 'INBOX'");
  server.asked.clear();
  ASSERT_TRUE(pass());
  EXPECT_EQ(server.count_asked("meta:"), 0u);
  EXPECT_EQ(setting("gmailOlderRecheckCursor"), R"({"before":"9999","before_id":""})");
}

TEST_F(OlderRecheck, AnIdFailingTransientlyInThreePassesGoesToTheLedgerAndTheWalkMovesOn) {
  fill(5, 3, "m");
  ASSERT_TRUE(pass());
  start_walk();
  // This status is given at every read of m2, so retries within a pass don't help and the batch
  // can't be completed.
  server.always["m2"] = 503;
  // In the first two passes the cursor stays put, as moving it would leave m2 unchecked. The third
  // puts m2 into the ledger instead, and the walk can end.
  for (int stalled = 0; stalled < 2; ++stalled) {
    SCOPED_TRACE(stalled);
    ASSERT_TRUE(pass());
    EXPECT_EQ(setting("gmailOlderRecheckCursor"), R"({"before":"9999","before_id":""})");
  }
  ASSERT_TRUE(pass());
  EXPECT_EQ(setting("gmailOlderRecheckCursor"), "null");
  EXPECT_EQ(setting("gmailSyncFailures"), R"({"m2":1})");
}

class OlderMail : public AccountPass {
 protected:
  // The folder row is made by the label sync, since the fixture deletes the one it was given. A
  // pass has to run before this is called.
  std::expected<FetchOlderResult, provider::SyncError> older() {
    GmailApiSyncProvider provider = GmailApiSyncProvider(pool, std::nullopt, tokens).with_cancel_token(token);
    const std::string folder = q("SELECT id FROM folders WHERE account_id = 'gacc' AND full_path = '____ALL_MAIL____'");
    return brimlet::test::run(fetch_older_messages_with_cancel(provider, "gacc", folder));
  }
};

TEST_F(OlderMail, AHundredPerCallBelowTheWindowUntilNothingOlderRemains) {
  brimlet::testing::ZoneForScope in_zone("America/Los_Angeles");
  fill(10, 2, "recent");
  fill(300, 120, "old");
  ASSERT_TRUE(pass());
  const auto started = std::chrono::system_clock::now();
  // 300 old messages at 100 a call: the first two calls report more, the third doesn't.
  for (int call = 1; call <= 3; ++call) {
    SCOPED_TRACE(call);
    auto got = older();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->fetched, 100u);
    EXPECT_EQ(got->has_more, call < 3);
    EXPECT_EQ(stored("remote_id LIKE 'old%'"), 100 * call);
    if (call == 1) {
      // The search text starts with a seven-character prefix and the rest is a time in seconds.
      // The bound must lie 7'776'000 seconds, 90 days of 86'400, before now whatever the local
      // zone is; five seconds are allowed for the running time.
      const auto before = std::stoll(server.last_query.substr(7));
      const auto expected = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count() -
                            7'776'000;
      EXPECT_NEAR(static_cast<double>(before), static_cast<double>(expected), 5.0);
      auto cursor = setting("gmailOlderBackfill");
      ASSERT_TRUE(cursor);
      // The next page's token is stored with the cursor, so the second call continues at the
      // hundredth message.
      EXPECT_NE(cursor->find("\"page_token\":\"100\""), std::string::npos) << *cursor;
      EXPECT_NE(cursor->find("\"done\":false"), std::string::npos) << *cursor;
    }
  }
  EXPECT_EQ(q("SELECT fully_fetched FROM folders WHERE account_id = 'gacc' AND full_path = '____ALL_MAIL____'"), "1");
  server.asked.clear();
  auto after = older();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_more);
  EXPECT_EQ(server.count_asked("list"), 0u);  // done: only the ledger is looked at
}

TEST_F(OlderMail, ARunningPassMeansNoRequestAndSyncInProgress) {
  fill(3, 120, "old");
  ASSERT_TRUE(pass());
  auto lock = locks::domain_sync_lock("gacc", "mail");
  // Stands for a running pass, which holds the account's mail lock. The older fetch doesn't wait
  // for it: it answers at once and leaves has_more true, so the caller knows to ask again.
  auto held = lock->try_lock();
  ASSERT_TRUE(held);
  server.asked.clear();
  auto got = older();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->sync_in_progress);
  EXPECT_TRUE(got->has_more);
  EXPECT_EQ(got->fetched, 0u);
  EXPECT_TRUE(server.asked.empty());
}

TEST_F(OlderMail, AFailedReadIsLedgeredAndTheCursorMovesOn) {
  fill(5, 120, "old");
  ASSERT_TRUE(pass());
  // A refusal of one message doesn't fail the call. The other four are stored, and old2 is kept in
  // the ledger for a later try.
  server.always["old2"] = 400;
  auto got = older();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->fetched, 4u);
  EXPECT_TRUE(got->has_more);  // the ledger holds old2
  EXPECT_EQ(setting("gmailSyncFailures"), R"({"old2":1})");
  auto cursor = setting("gmailOlderBackfill");
  ASSERT_TRUE(cursor);
  // The listing is finished although has_more is true: the two are separate, since a ledgered
  // message can still be fetched without listing again.
  EXPECT_NE(cursor->find("\"done\":true"), std::string::npos) << *cursor;
}

TEST_F(OlderMail, ARefusedPageTokenRelistsOnceFromTheOldestLocalMessage) {
  fill(3, 2, "recent");
  fill(250, 120, "old");
  ASSERT_TRUE(pass());
  ASSERT_TRUE(older());
  // The stored cursor from the first call holds a page token. The refused request is followed by
  // one new listing that no longer depends on it.
  server.scripted["list"] = {400};
  server.asked.clear();
  auto got = older();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(server.count_asked("list"), 2u);
  EXPECT_EQ(got->fetched, 100u);
  // Below the oldest stored one: the next hundred, none read twice.
  EXPECT_EQ(stored("remote_id LIKE 'old%'"), 200);
  // Without a page token a refusal is an error.
  server.scripted["list"] = {400};
  settings::SettingsRepo repo(pool);
  // Removing the cursor takes its page token away, so the next listing starts without one and
  // there is nothing to fall back from.
  ASSERT_TRUE(brimlet::test::run(repo.remove("account:gacc", "gmailOlderBackfill")));
  EXPECT_FALSE(older());
}

}  // namespace
}  // namespace brimlet::sync::gmail_provider
