// The start-up upkeep: what a fresh and a second start do, the fatal stops, the cache sweep boundary, the
// re-threading repair, the attachment-mark and suggestion repairs, and the statistics helpers.
#include <gtest/gtest.h>

#include "db/bootstrap.h"
#include "db/fixups.h"
#include "db/stats.h"
#include "db_test_support.h"

namespace brimlet::db {
namespace {

using test::exec;
using test::scalar;

// Gives each test a pool on a database without tables. A test then either calls boot() for the
// whole upkeep or runs only the migrations. The second way is for calling a repair by hand on rows
// inserted first, since a boot runs the repairs itself and records them in _data_fixups.
class Bootstrap : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use the pool without
  // checking it.
  void SetUp() override {
    auto created = pool::create_pool(dir.path(), test::fixed_key());
    ASSERT_TRUE(created);
    pool = *created;
  }
  // Runs one start to its end and returns its result. Calling it again on the same pool plays the
  // next start of a program whose store already exists.
  std::expected<void, std::string> boot(bootstrap::Hooks hooks = {}) { return test::run(bootstrap::run(pool, std::move(hooks))); }
  // Values are joined into the SQL without escaping, so ids and providers must not contain a
  // quote.
  void account(const std::string& id, const std::string& provider = "imap") {
    exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('" + id +
                   "', '" + id + "@x.test', 'N', '" + provider + "', 't', 't')");
  }
  // An empty mid, irt or date is stored as NULL, not as an empty string, so that a message can
  // lack the header altogether. The values go in unescaped here as well.
  void message(const std::string& id, const std::string& account, const std::string& thread, const std::string& mid,
               const std::string& irt, const std::string& date) {
    exec(pool, "INSERT INTO messages (id, account_id, thread_id, message_id, in_reply_to, date, created_at, updated_at) "
               "VALUES ('" + id + "', '" + account + "', '" + thread + "', " + (mid.empty() ? "NULL" : "'" + mid + "'") +
               ", " + (irt.empty() ? "NULL" : "'" + irt + "'") + ", " + (date.empty() ? "NULL" : "'" + date + "'") +
               ", 't', 't')");
  }
  // Declared before the pool and therefore destroyed after it, so the fixture lets go of the pool
  // before the folder object ends.
  test::TempDir dir;
  pool::PoolHandle pool;
};

TEST_F(Bootstrap, FreshThenSecondStartAndCredentialsThroughTheHooks) {
  ASSERT_TRUE(boot());
  // The number of migrations, which has to be raised here whenever one is added.
  EXPECT_EQ(scalar(pool, "SELECT COUNT(*) FROM _migrations"), "57");
  EXPECT_EQ(scalar(pool, "SELECT group_concat(name, ',') FROM (SELECT name FROM _data_fixups ORDER BY name)"),
            "has_attachments_no_parts_v1,rethread_orphan_siblings_v1,suggest_contacts_bounded_normalize_v1");
  // SQLite creates sqlite_stat1 when ANALYZE runs, so its presence shows that the first start
  // gathered statistics.
  EXPECT_NE(scalar(pool, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"), "0");

  account("a");
  // One credential the hook below can decrypt and one it cannot, both for the same account.
  exec(pool, "INSERT INTO credentials (id, account_id, server_type, encrypted, created_at, updated_at) VALUES "
             "('c1', 'a', 'imap', 'good', 't', 't'), ('c2', 'a', 'smtp', 'other-machine', 't', 't')");
  std::vector<std::string> stored;
  bootstrap::Hooks hooks;
  hooks.decrypt_credential = [](const std::string& text) -> std::expected<std::string, std::string> {
    if (text == "good") return std::string("secret");
    return std::unexpected(std::string("authentication failed"));
  };
  hooks.store_credential = [&](const std::string& a, const std::string& s, std::string plain) {
    stored.push_back(a + ":" + s + "=" + plain);
  };
  // The credential that fails to decrypt does not stop the start; it is skipped, and only the good
  // one reaches the store hook.
  ASSERT_TRUE(boot(std::move(hooks)));
  EXPECT_EQ(stored, (std::vector<std::string>{"a:imap=secret"}));
}

TEST_F(Bootstrap, TheDriftCheckRunsForAStoreThatWasThereNotForOneThisStartBuilds) {
  // Nothing but this test runs the context, so work handed to its executor waits until poll or run
  // is called, and their counts show whether any was queued.
  asio::io_context drift;
  bootstrap::Hooks fresh;
  fresh.drift_executor = drift.get_executor();
  ASSERT_TRUE(boot(std::move(fresh)));
  EXPECT_EQ(drift.poll(), 0u) << "the check ran for the store this start built";
  bootstrap::Hooks second;
  second.drift_executor = drift.get_executor();
  ASSERT_TRUE(boot(std::move(second)));
  // The poll above found no work, which leaves the context stopped. Without restart, run would
  // return 0 at once even with work waiting.
  drift.restart();
  EXPECT_GT(drift.run(), 0u) << "the check never ran for the store that was there";
}

TEST_F(Bootstrap, UnreadableCredentialsAndFailedMigrationStopTheStart) {
  ASSERT_TRUE(boot());
  // The migrations are already recorded as applied, so the next start does not create the table
  // again and fails when it loads the credentials.
  exec(pool, "DROP TABLE credentials");
  auto stopped = boot();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().starts_with("failed to load credentials")) << stopped.error();

  // Needs a second database, because the first one has been migrated already.
  test::TempDir other;
  auto broken = pool::create_pool(other.path(), test::fixed_key());
  ASSERT_TRUE(broken);
  exec(*broken, "CREATE TABLE accounts (x)");  // migration 1 then fails on its first index
  auto failed = test::run(bootstrap::run(*broken, {}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("failed to run database migrations: ")) << failed.error();
  // The table of migrations exists but is empty: a migration that fails is not recorded as done.
  EXPECT_EQ(scalar(*broken, "SELECT COUNT(*) FROM _migrations"), "0");
}

TEST_F(Bootstrap, ReadReceiptSweepKeepsExactlyThirtyDays) {
  ASSERT_TRUE(boot());
  account("a");
  // Thirty days are 30 * 24 * 3600 * 1000 = 2'592'000'000 ms. The row to drop is one millisecond
  // past that already and only grows older, while the row to keep has a minute to spare.
  const auto now = bootstrap::now_ms();
  // A little slack for the time the boot itself takes.
  exec(pool, "INSERT INTO read_receipt_report_cache (receipt_id, cached_at) VALUES ('keep', " +
                 std::to_string(now - 2'592'000'000 + 60'000) + "), ('drop', " + std::to_string(now - 2'592'000'001) + ")");
  ASSERT_TRUE(boot());
  EXPECT_EQ(scalar(pool, "SELECT group_concat(receipt_id) FROM read_receipt_report_cache"), "keep");
}

TEST_F(Bootstrap, CalendarCleanupRunsAgainAtEveryStart) {
  ASSERT_TRUE(boot());
  account("a");
  exec(pool, "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES "
             "('c', 'a', 'C', 'https://dav.x.test/cal/a/', 't', 't')");
  // Called directly instead of through boot(), because only this way are the counts returned.
  auto counts = test::run(bootstrap::run_cleanup_sql(pool));
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->path_converted, 1);
  EXPECT_EQ(scalar(pool, "SELECT url FROM calendars"), "/cal/a/");
  // A second pass over its own result must change nothing, since the cleanup is repeated at each
  // start.
  auto again = test::run(bootstrap::run_cleanup_sql(pool));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path_converted + again->deleted + again->ctag_reset, 0);
}

TEST_F(Bootstrap, OrphanSiblingsJoinTheOldestThread) {
  ASSERT_TRUE(test::run(migrations::run_migrations(pool)));
  account("a");
  // r1 and r2 answer the same message, which is not stored, so only that shared reference ties
  // them together. 23:00 at -02:00 is 01:00 UTC on 2 January, an hour after r1, so r1 is the older
  // one, although r2's date comes first when compared as text.
  message("r1", "a", "t1", "<r1@x>", "<missing@x>", "2024-01-02T00:00:00Z");
  // Written in another offset form: the instant is the earlier one although the text sorts later.
  message("r2", "a", "t2", "<r2@x>", "<missing@x>", "2024-01-01T23:00:00-02:00");
  // Has neither an id nor a reference, so nothing links it to another message and it keeps its
  // thread.
  message("alone", "a", "t3", "", "", "2024-01-01T00:00:00Z");
  // The answer to this message is stored, but this one has no date. A dated message wins over an
  // undated one, so the parent moves to the reply's thread t5.
  message("undated", "a", "t4", "<u@x>", "", "");
  message("reply", "a", "t5", "<v@x>", "<u@x>", "2024-05-01T00:00:00Z");
  auto changed = test::run(fixups::rethread_account(pool, "a"));
  ASSERT_TRUE(changed) << changed.error();
  // The two changes are r2, from t2 to t1, and undated, from t4 to t5.
  EXPECT_EQ(*changed, 2);
  EXPECT_EQ(scalar(pool, "SELECT group_concat(id || '=' || thread_id, ' ') FROM (SELECT * FROM messages ORDER BY id)"),
            "alone=t3 r1=t1 r2=t1 reply=t5 undated=t5");
  // Running the repair again finds nothing left to move.
  EXPECT_EQ(*test::run(fixups::rethread_account(pool, "a")), 0);
}

TEST_F(Bootstrap, UpdatesGoInBatchesOfFiveHundredInOneTransaction) {
  ASSERT_TRUE(test::run(migrations::run_migrations(pool)));
  account("a");
  // Builds 1200 answers to one missing message, all with the same date. created_at is padded with
  // zeros so that its text order is the number order, which puts m1 first.
  exec(pool, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
             "INSERT INTO messages (id, account_id, thread_id, in_reply_to, date, created_at, updated_at) "
             "SELECT 'm' || i, 'a', 't' || i, '<root@x>', '2024-01-01T00:00:00Z', printf('%05d', i), 't' FROM n");
  auto changed = test::run(fixups::rethread_account(pool, "a"));
  ASSERT_TRUE(changed);
  // All but m1 move to t1, 1200 - 1 = 1199, which is enough to fill two batches of 500 and leave
  // 199 for a third.
  EXPECT_EQ(*changed, 1199);
  EXPECT_EQ(scalar(pool, "SELECT COUNT(DISTINCT thread_id) || ':' || MIN(thread_id) FROM messages"), "1:t1");
}

TEST_F(Bootstrap, AttachmentMarksAndSuggestionCountersFollowTheEvidence) {
  ASSERT_TRUE(test::run(migrations::run_migrations(pool)));
  account("a");
  // The ics message has only a calendar part and an inline image, the pdf message has a real
  // attachment, and notfetched has no stored parts because its body was never fetched. Bob is
  // found in two senders, once with a capital letter, and in one recipient, and one sender field
  // is not JSON at all.
  exec(pool,
       "INSERT INTO folders (id, account_id, name, full_path, folder_type, created_at, updated_at) VALUES "
       "('sent', 'a', 'Sent', 'Sent', 'sent', 't', 't');"
       "INSERT INTO messages (id, account_id, thread_id, has_attachments, body_fetched, from_addr, to_addr, date, created_at, updated_at) VALUES "
       "('ics', 'a', 't1', 1, 1, '[{\"email\":\"Bob@x.test\"}]', NULL, '2024-01-01T00:00:00Z', 't', 't'),"
       "('pdf', 'a', 't2', 1, 1, '[{\"email\":\"bob@x.test\"}]', NULL, '2024-01-02T00:00:00Z', 't', 't'),"
       "('notfetched', 'a', 't3', 1, 0, 'not json', NULL, '2024-01-03T00:00:00Z', 't', 't'),"
       "('out', 'a', 't4', 0, 1, NULL, '[{\"email\":\"bob@x.test\"}]', '2024-01-04T00:00:00Z', 't', 't');"
       "INSERT INTO message_bridge (message_id, folder_id) VALUES ('out', 'sent');"
       "INSERT INTO attachments (id, message_id, mime_type, is_inline) VALUES ('a1', 'ics', 'text/calendar', 0),"
       "('a2', 'ics', 'image/png', 1), ('a3', 'pdf', 'application/pdf', 0);"
       "INSERT INTO suggest_contacts (id, account_id, email, send_count, last_used_at, created_at) VALUES "
       "('s1', 'a', 'bob@x.test', 40, '2025-01-01T00:00:00+00:00', 't'),"
       "('s2', 'a', 'nobody@x.test', 7, '2025-01-01T00:00:00+00:00', 't')");
  auto cleared = test::run(fixups::clear_false_positives(pool));
  ASSERT_TRUE(cleared);
  // Only ics loses its mark. For notfetched the lack of parts proves nothing, so its mark stays.
  EXPECT_EQ(*cleared, 1);
  EXPECT_EQ(scalar(pool, "SELECT group_concat(id || '=' || has_attachments, ' ') FROM (SELECT * FROM messages ORDER BY id)"),
            "ics=0 notfetched=1 out=0 pdf=1");
  auto bounded = test::run(fixups::bound_suggestion_counters(pool));
  ASSERT_TRUE(bounded) << bounded.error();
  // Bob's 40 falls to 3, the messages ics, pdf and out, and his last use moves back to the newest
  // of them. The address without any mail keeps its 7 and its date, and the sender field that is
  // not JSON is passed over without an error.
  EXPECT_EQ(*bounded, 1);
  EXPECT_EQ(scalar(pool, "SELECT group_concat(id || '=' || send_count || '@' || last_used_at, ' ') FROM (SELECT * FROM suggest_contacts ORDER BY id)"),
            "s1=3@2024-01-04T00:00:00+00:00 s2=7@2025-01-01T00:00:00+00:00");
}

TEST(Stats, RowCountsFromStatTexts) {
  // The first number of each text is the row count. Several entries for one table give a single
  // answer, here 1500 out of 1200 and 1500.
  EXPECT_EQ(stats::stat1_row_counts({{"messages", "1200 3 1"}, {"messages", "1500 40"}, {"message_bridge", "x"}}, "messages"),
            "1500");
  // A table whose text cannot be read and a table without an entry both show as "?".
  EXPECT_EQ(stats::stat1_row_counts({{"message_bridge", "x"}}, "message_bridge"), "?");
  EXPECT_EQ(stats::stat1_row_counts({}, "folders"), "?");
  EXPECT_EQ(stats::stat_row_count("  42 1"), 42);
  EXPECT_EQ(stats::stat_row_count("+7"), 7);
  EXPECT_EQ(stats::stat_row_count("-3 x"), -3);
  // Digits must be followed by a blank or the end, so "12a" is refused. The last text is 2^63, one
  // more than a signed 64-bit number holds, and it is refused instead of wrapping around.
  for (const char* bad : {"-", "12a", "", "9223372036854775808"}) EXPECT_FALSE(stats::stat_row_count(bad)) << bad;
}

}  // namespace
}  // namespace brimlet::db
