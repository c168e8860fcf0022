// The search index writers: one content row per message, tokens always those of the row, addresses rendered,
// and the retry of busy and locked conditions only.
#include <gtest/gtest.h>

#include <algorithm>

#include <sqlite3.h>

#include <chrono>

#include "../mail/mail_fixture.h"
#include "db/migrations.h"
#include "mail/search/index.h"

namespace brimlet::test {
namespace {

namespace search = mail::search;

// Runs the index writers against a real store and judges them from the outside, by FTS matches,
// content row values and FTS5's own integrity check. The fixture's helpers keep the steps apart:
// message() makes the mail row, the writers under test make the index entry, and hits() shows
// which tokens a search would find. Address rendering and the retry rule need no store, so they
// are tested as plain functions with tables of cases. The last test feeds old-style rows to a
// migration and expects them to read as the writers would have rendered them.
class SearchIndex : public MailStoreTest {
 protected:
  // Adds the mail row alone, with its id doubling as the thread id. No index entry comes with it,
  // so each test decides when the content row appears.
  void message(const std::string& id) {
    exec(pool, "INSERT INTO messages (id, account_id, thread_id, created_at, updated_at) VALUES ('" + id +
                   "', 'acc', '" + id + "', 'c', 'u')");
  }
  // Counts matching rows, not occurrences. The text lands inside a single-quoted SQL literal, so
  // it must hold no single quote; callers add double quotes to search a phrase or a text with '.'
  // or '@', which FTS5 does not accept in a bare word.
  long long hits(const std::string& match) {
    return count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '" + match + "'");
  }
  // Every content row's tokens are exactly its values: FTS5's own consistency check.
  void expect_consistent() {
    auto conn = run(pool->acquire());
    // The rank value 1 makes FTS5 compare the index with the content table as well; without it
    // only the index's internal structure would be checked. A mismatch comes back as an error of
    // this statement.
    auto checked = conn->get().exec("INSERT INTO messages_fts (messages_fts, rank) VALUES ('integrity-check', 1)");
    EXPECT_TRUE(checked) << (checked ? "" : checked.error().text());
  }
};

TEST_F(SearchIndex, InsertReplacesTheRowAndBodyUpdatesSwapTokens) {
  message("m");
  auto insert = [&](search::Content content) {
    auto done = in_tx([&](db::Connection& c) { return search::insert_fts_content_in_conn(c, "m", content); });
    ASSERT_TRUE(done) << done.error().text();
  };
  insert({.subject = "first subject", .from_addr = std::nullopt, .to_addr = std::nullopt, .cc_addr = std::nullopt,
          .bcc_addr = std::nullopt, .body_text = std::nullopt});
  // Covers each shape of address at once: in to_addr the empty name leaves the bare address, while
  // the string "junk" and the entry without an email are dropped. The plain cc text passes through
  // and the empty bcc list becomes NULL, hence the COALESCE below, since one NULL would blank the
  // whole joined string.
  insert({.subject = "second", .from_addr = R"([{"name":"Alice Kim","email":"alice@corp.test"}])",
          .to_addr = R"([{"name":"","email":"bob@corp.test"},{"email":"c@x.test","name":"Carol"},"junk",{"name":"n"}])",
          .cc_addr = "plain@addr.test", .bcc_addr = R"([])", .body_text = std::nullopt});
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts_content"), 1);
  EXPECT_EQ(hits("first"), 0);
  EXPECT_EQ(hits("second"), 1);
  EXPECT_EQ(q("SELECT from_addr || ' | ' || to_addr || ' | ' || cc_addr || ' | ' || COALESCE(bcc_addr, 'NULL') FROM "
              "messages_fts_content"),
            "Alice Kim <alice@corp.test> | bob@corp.test, Carol <c@x.test> | plain@addr.test | NULL");
  // The JSON member names are not indexed any more.
  for (auto word : {"email", "name"}) EXPECT_EQ(hits(std::string("\"") + word + "\""), 0) << word;
  // The domain stands in both the sender and the recipients, yet one row gives one hit.
  EXPECT_EQ(hits("\"corp.test\""), 1);

  auto update = [&](const std::string& body) {
    auto done = in_tx([&](db::Connection& c) { return search::update_fts_body_in_conn(c, "m", body); });
    ASSERT_TRUE(done) << done.error().text();
  };
  // The first update fills an empty body, the second has to take the first one's tokens out before
  // adding its own. The subject must stay findable through both.
  update("old body words");
  update("new body text");
  EXPECT_EQ(hits("\"old body\""), 0);
  EXPECT_EQ(hits("\"new body\""), 1);
  EXPECT_EQ(hits("second"), 1);
  expect_consistent();

  // A rolled-back body update leaves row and tokens as they were.
  {
    // The transaction is never committed, so leaving this block rolls it back before the checks
    // below read the store.
    auto tx = run(db::pool::begin_immediate(pool));
    ASSERT_TRUE(search::update_fts_body_in_conn(tx->conn(), "m", "rolled back"));
  }
  EXPECT_EQ(hits("\"rolled back\""), 0);
  EXPECT_EQ(hits("\"new body\""), 1);

  // Without a content row a body update writes nothing; deleting the message takes row and tokens along.
  message("bare");
  EXPECT_TRUE(in_tx([&](db::Connection& c) { return search::update_fts_body_in_conn(c, "bare", "zzz text"); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts_content WHERE message_id = 'bare'"), 0);
  // Plain SQL on the mail row, without any search function: the index entry has to follow by the
  // schema alone. The explicit delete afterwards finds nothing left and must still succeed.
  exec(pool, "DELETE FROM messages WHERE id = 'm'");
  EXPECT_EQ(hits("second"), 0);
  EXPECT_TRUE(run(search::delete_fts_content(pool, "m")));
  expect_consistent();
}

// A page of the encrypted store keeps 80 of its 4096 bytes for IV and HMAC, which leaves 3981 bytes of payload for
// one b-tree row (4 of them the record header of an index leaf). A leaf that outgrows that spills into an
// overflow page, and every body saved pays for the extra pages.
TEST_F(SearchIndex, LeavesOfALongBodyEachFitOneEncryptedPage) {
  message("long");
  ASSERT_TRUE(in_tx([&](db::Connection& c) { return search::insert_fts_content_in_conn(c, "long", {.subject = "s"}); }));
  std::string body;
  // The multiplier scatters the numbers without repeating one in this range, so the index gets
  // many distinct terms in no sorted order: i = 0, 1, 2 give word0, word7919, word15838. Some
  // 30,000 rounds keep the product well inside an int.
  for (int i = 0; body.size() < 300'000; ++i) body += "word" + std::to_string(i * 7919 % 100'003) + " ";
  body += "closing phrase";
  ASSERT_TRUE(in_tx([&](db::Connection& c) { return search::update_fts_body_in_conn(c, "long", body); }));
  // Shows that the text really spread over many blocks, without which the size limit below would
  // prove little. That limit is 3981 - 4 = 3977.
  EXPECT_GT(count("SELECT COUNT(*) FROM messages_fts_data"), 20);
  EXPECT_LE(count("SELECT MAX(length(block)) FROM messages_fts_data"), 3977);
  EXPECT_EQ(hits("\"closing phrase\""), 1);
  // The second and third words of the body, where the closing phrase is its end: splitting into
  // leaves must lose neither words nor their neighbourhood.
  EXPECT_EQ(hits("\"word7919 word15838 \""), 1);
  expect_consistent();
}

TEST_F(SearchIndex, PoolLevelInsertAndDelete) {
  message("p");
  ASSERT_TRUE(run(search::insert_fts_content(pool, "p", {.subject = "pooled"})));
  EXPECT_EQ(hits("pooled"), 1);
  ASSERT_TRUE(run(search::delete_fts_content(pool, "p")));
  EXPECT_EQ(hits("pooled"), 0);
  // An entry needs an existing message. The check after it pins only the start of the error text,
  // because rfind from position 0 can match nowhere else.
  auto orphan = run(search::insert_fts_content(pool, "no-such-message", {.subject = "x"}));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().rfind("error.database.insert_failed: fts ", 0), 0u) << orphan.error();
}

// Only a JSON array is rendered. A broken "[", a number and a lone object stay as stored, and an
// array that yields no address becomes null rather than an empty string.
TEST(SearchRender, AddressListsAndOtherText) {
  struct Case {
    std::optional<std::string> stored, rendered;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"alice@x.test", "alice@x.test"},
      {"Alice <alice@x.test>", "Alice <alice@x.test>"},
      {"[", "["},
      {"42", "42"},
      {R"({"name":"A","email":"a@x"})", R"({"name":"A","email":"a@x"})"},
      {"[]", std::nullopt},
      {R"([{"name":"A","email":"a@x"},{"name":"","email":"b@x"},{"name":null,"email":"c@x"},{"name":"D"}])",
       "A <a@x>, b@x, c@x"},
      {R"([{"name":"김민수","email":"minsu@kr.test"}])", "김민수 <minsu@kr.test>"},
  };
  for (const auto& c : cases) EXPECT_EQ(search::render_addresses(c.stored), c.rendered) << c.stored.value_or("null");
}

db::DbError sqlite_error(int extended) {
  auto e = db::DbError::from_sqlite(extended, "x");
  e.extended_code = extended;
  return e;
}

TEST(SearchRetry, BusyAndLockedOnlyAreRetried) {
  for (int code : {SQLITE_BUSY, SQLITE_LOCKED, SQLITE_BUSY_RECOVERY, SQLITE_LOCKED_SHAREDCACHE, SQLITE_BUSY_SNAPSHOT})
    EXPECT_TRUE(search::is_sqlite_busy(sqlite_error(code))) << code;
  // The first two share their low byte with SQLITE_LOCKED and SQLITE_BUSY, so a test on the
  // primary code alone would wrongly retry them.
  for (int code : {SQLITE_LOCKED_VTAB, SQLITE_BUSY_TIMEOUT, SQLITE_CONSTRAINT, SQLITE_IOERR})
    EXPECT_FALSE(search::is_sqlite_busy(sqlite_error(code))) << code;
  EXPECT_FALSE(search::is_sqlite_busy(db::DbError::timed_out()));
  EXPECT_FALSE(search::is_sqlite_busy(db::DbError::closed()));
  EXPECT_FALSE(search::is_sqlite_busy(db::DbError::io(EIO)));
}

// Five waits starting at 20 ms add up to 20 + 40 + 80 + 160 + 320 = 620 ms. Five failures
// therefore end in success on the sixth call, and a sixth failure is returned as it is. Other
// errors come back after one call.
TEST(SearchRetry, WaitsDoubleAndGiveUpAfterFiveRetries) {
  using Result = std::expected<int, db::DbError>;
  struct Case {
    int failures;
    db::DbError error;
    int calls;
    bool ok;
    std::chrono::milliseconds min_wait;
  } cases[] = {
      {5, sqlite_error(SQLITE_BUSY), 6, true, std::chrono::milliseconds(620)},
      {6, sqlite_error(SQLITE_BUSY_SNAPSHOT), 6, false, std::chrono::milliseconds(620)},
      {3, sqlite_error(SQLITE_CONSTRAINT), 1, false, std::chrono::milliseconds(0)},
      {3, db::DbError::timed_out(), 1, false, std::chrono::milliseconds(0)},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto attempt = [&]() -> asio::awaitable<Result> {
      ++calls;
      if (calls <= c.failures) co_return std::unexpected(c.error);
      co_return Result{7};
    };
    auto start = std::chrono::steady_clock::now();
    auto result = run(search::retry_with(attempt, search::is_sqlite_busy));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(result.has_value(), c.ok);
    EXPECT_GE(waited, c.min_wait);
    // The slack also rules out a wait after the last failure: a further 640 ms would make 1260,
    // beyond the bound of 1020.
    EXPECT_LT(waited, c.min_wait + std::chrono::milliseconds(400));
  }
}

TEST_F(SearchIndex, MigrationRendersStoredAddressRowsAndTheirTokens) {
  message("old");
  message("plain");
  // Rows as earlier versions wrote them: raw JSON, indexed as such.
  exec(pool,
       "INSERT INTO messages_fts_content (message_id, subject, from_addr, to_addr) VALUES ('old', 's', "
       "'[{\"name\":\"Ann\",\"email\":\"ann@x.test\"}]', '[{\"name\":\"\",\"email\":\"bo@x.test\"}]'), "
       "('plain', 'p', 'raw@x.test', NULL)");
  // The tokens are written by hand under the content rows' own row ids, which tie each index entry
  // to its values.
  exec(pool, "INSERT INTO messages_fts (rowid, subject, from_addr, to_addr, cc_addr, bcc_addr, body_text) SELECT rowid, "
             "subject, from_addr, to_addr, cc_addr, bcc_addr, body_text FROM messages_fts_content");
  EXPECT_EQ(hits("\"email\""), 1);
  const auto& catalogue = db::migrations::catalogue();
  auto found = std::find_if(catalogue.begin(), catalogue.end(),
                            [](const auto& m) { return m.name == "search_address_render"; });
  ASSERT_NE(found, catalogue.end());
  const auto& migration = *found;
  // The second pass must change nothing: an address already rendered is no JSON array any more and
  // has to be left alone.
  for (int pass = 0; pass < 2; ++pass) {
    auto conn = run(pool->acquire());
    auto done = conn->get().exec(migration.sql);
    ASSERT_TRUE(done) << done.error().text();
  }
  EXPECT_EQ(q("SELECT from_addr || ' | ' || to_addr FROM messages_fts_content WHERE message_id = 'old'"),
            "Ann <ann@x.test> | bo@x.test");
  EXPECT_EQ(q("SELECT from_addr FROM messages_fts_content WHERE message_id = 'plain'"), "raw@x.test");
  EXPECT_EQ(hits("\"email\""), 0);
  EXPECT_EQ(hits("\"ann@x\""), 1);
  expect_consistent();
}

}  // namespace
}  // namespace brimlet::test
