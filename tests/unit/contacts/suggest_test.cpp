// The recipient suggestion store: which addresses are remembered, how a recording changes a row, the recent and
// typed lists (a typed "%" or "_" is a plain character), and the clean-up that keeps an account near 1,000 rows
// on every tenth sent recording.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include "contacts/suggest.h"
#include "contacts_fixture.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::suggest {
namespace {

using test::exec;

// Exercises the store against a real SQLite database: rows go in through the store's own recording
// calls or plain SQL, and mostly come back as one string that is compared whole. The read tests
// hold a page from the store's statement against the same page from a plainer statement, over rows
// made by arithmetic or a seeded generator so that a failure repeats. Query plans and statement
// counters then show that the intended route was taken. The clean-up test depends on call order,
// because it counts recordings from a reset counter.
TEST(RecipientSuggestions, WhichAddressesAreRemembered) {
  struct Case {
    const char* address;
    std::optional<std::string> want;
  } cases[] = {
      {"Mina@Partner.Test", "mina@partner.test"}, {"noreply@x.test", std::nullopt},
      {"NoReply@x.test", std::nullopt},           {"no-reply+abc@x.test", std::nullopt},
      {"noreply+1@x.test", std::nullopt},          {"MAILER-DAEMON@x.test", std::nullopt},
      {"postmaster@x.test", std::nullopt},         {"undisclosed-recipients@x.test", std::nullopt},
      {"noreplyx@x.test", "noreplyx@x.test"},      {"no_reply@x.test", "no_reply@x.test"},
      {"noreply-team@x.test", "noreply-team@x.test"}, {"@x.test", std::nullopt},
      {"nobody", std::nullopt},
  };
  // Comparing optionals tells a refused address from one kept in lower case. A refused local part
  // matches whole or up to a plus sign: noreply+1 is refused, while noreplyx and noreply-team are
  // kept.
  for (const auto& c : cases) EXPECT_EQ(suggestable_address(c.address), c.want) << c.address;
  EXPECT_EQ(like_pattern("John_D%\\"), "%john\\_d\\%\\\\%");
}

// Fixes the account to acc and turns results into strings; the pool and q come from the base
// fixture.
class SuggestStore : public test::ContactsStoreTest {
 protected:
  // Records one recipient as a batch of one. A failed ASSERT returns from this helper alone, so
  // the calling test carries on after it.
  void record(const std::string& email, std::optional<std::string> name, const std::string& at, const std::string& source) {
    auto done = test::run(upsert_recipients_batch(pool, "acc", {{email, std::move(name), at}}, source));
    ASSERT_TRUE(done) << done.error();
  }
  // Joins the addresses in the order the store returned them and drops the names. A failed read
  // yields text starting with "error: ", so it can't pass for an empty list.
  std::string emails(const std::string& query, std::uint32_t limit = 50) {
    auto found = test::run(search_recent_recipients(pool, "acc", query, limit));
    if (!found) return "error: " + found.error();
    std::string out;
    for (const auto& [email, name] : *found) out += (out.empty() ? "" : ",") + email;
    return out;
  }
};

TEST_F(SuggestStore, ARecordingUpdatesTheRowOfTheAddress) {
  record("Mina@X.test", std::string("Mina"), "2026-01-10T00:00:00+00:00", "received");
  record("mina@x.test", std::nullopt, "2026-01-05T00:00:00+00:00", "received");
  // In SQLite a NULL operand makes the whole || chain NULL, so the unset last_sent_at needs the
  // COALESCE. The expected text reads as count 2, received, Mina, last use on 10 January, creation
  // on 10 January, never sent.
  EXPECT_EQ(q("SELECT send_count || source || display_name || last_used_at || created_at || COALESCE(last_sent_at, '-') FROM suggest_contacts"),
            "2receivedMina2026-01-10T00:00:00+00:002026-01-10T00:00:00+00:00-")
      << "an older message counts but moves no time; no name keeps the name";
  record("MINA@x.test", std::string("Mina Park"), "2026-02-01T00:00:00+00:00", "sent");
  // One sent recording on a received row turns its source into both, raises the count from 2 to 3,
  // replaces the name and sets the send time.
  EXPECT_EQ(q("SELECT send_count || source || display_name || last_sent_at FROM suggest_contacts"),
            "3bothMina Park2026-02-01T00:00:00+00:00");
  // A refused address is no error: the batch succeeds, which record asserts, and adds no row.
  record("noreply@x.test", std::nullopt, "2026-02-01T00:00:00+00:00", "received");
  EXPECT_EQ(q("SELECT COUNT(*) FROM suggest_contacts"), "1");
}

TEST_F(SuggestStore, RecentAndTypedLists) {
  record("sent@x.test", std::string("Sent One"), "2026-01-01T00:00:00+00:00", "sent");
  record("later@x.test", std::nullopt, "2026-01-02T00:00:00+00:00", "sent");
  record("heard@x.test", std::string("Mina Kim"), "2026-01-03T00:00:00+00:00", "received");
  record("johnxd@x.test", std::nullopt, "2026-01-04T00:00:00+00:00", "received");
  // A blank text selects the sent list. heard and johnxd were used more recently, but were only
  // received from, so they stay out.
  EXPECT_EQ(emails("  "), "later@x.test,sent@x.test") << "only addresses the user wrote to, by last send";
  // The match is in the display name, Mina Kim; the address holds no such text.
  EXPECT_EQ(emails("mina"), "heard@x.test");
  EXPECT_EQ(emails(" m "), "") << "one character: nothing";
  // Four rows match x.test; the limit keeps the two with the latest use, 4 and 3 January.
  EXPECT_EQ(emails("x.test", 2), "johnxd@x.test,heard@x.test");
  EXPECT_EQ(emails("x.test", 0), "");
  EXPECT_EQ(emails("john_d"), "") << "an underscore is a plain character";
  // Left unescaped, the percent signs would match all four rows.
  EXPECT_EQ(emails("%%"), "") << "so is a percent sign";
  EXPECT_EQ(emails("김"), "") << "one character of several bytes searches";
}

// A few thousand learned rows in two accounts, every time distinct: the page read through the recency indexes is
// the page the same statement gives reading the whole table, and neither read sorts the account's rows.
TEST_F(SuggestStore, RecentListsWalkTheirIndexesAndAnswerAsAFullRead) {
  exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) "
             "VALUES ('other', 'o@x.test', 'O', 'imap', 't', 't')");
  // 4001 and 4003 are prime and divide neither multiplier, so i from 1 to 4000 gives each row its
  // own use time and each sent row its own send time. With no ties the expected order is
  // unambiguous. One row in seven belongs to the other account, one in five has a name, and
  // received rows have no send time.
  exec(pool, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
             "INSERT INTO suggest_contacts (id, account_id, email, display_name, source, last_used_at, last_sent_at, created_at) "
             "SELECT 'r' || i, CASE WHEN i % 7 = 0 THEN 'other' ELSE 'acc' END, 'r' || i || '@x' || (i % 13) || '.test', "
             "CASE WHEN i % 5 = 0 THEN 'Mina ' || i END, CASE i % 9 WHEN 0 THEN 'sent' WHEN 1 THEN 'both' ELSE 'received' END, "
             "strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', '+' || ((i * 7919) % 4001) || ' minutes'), "
             "CASE WHEN i % 9 IN (0, 1) THEN strftime('%Y-%m-%dT%H:%M:%S+00:00', '2025-06-01', '+' || ((i * 104729) % 4003) || ' hours') END, "
             "'t' FROM n");
  // Builds the expected page from the statement under test. NOT INDEXED forbids SQLite to use an
  // index on the table, and the parameters become literals because q is given finished SQL text.
  // The query must hold no single quote, which would end the literal, and no ?3, which the loop
  // would replace without end. group_concat over no rows is NULL, hence the COALESCE to the empty
  // string that emails returns.
  auto reference = [&](std::string sql, const std::string& query, std::uint32_t limit) {
    sql.replace(sql.find("FROM suggest_contacts"), 21, "FROM suggest_contacts NOT INDEXED");
    std::string lit = "'" + like_pattern(query) + "'";
    for (auto at = sql.find("?3"); at != std::string::npos; at = sql.find("?3")) sql.replace(at, 2, lit);
    sql.replace(sql.find("?1"), 2, "'acc'");
    sql.replace(sql.find("?2"), 2, std::to_string(limit));
    return q("SELECT COALESCE(group_concat(email, ','), '') FROM (" + sql + ")");
  };
  // Returns the steps SQLite plans for a statement, joined into one string; column 3 of EXPLAIN
  // QUERY PLAN holds the description.
  auto plan = [&](const char* sql) {
    std::string text(sql);
    // Each turn replaces one occurrence, so ?3 is listed twice for the pattern's two uses. The
    // limit needs a number, the others take a string. A parameter not listed stays unbound, which
    // a plan allows.
    for (const char* p : {"?1", "?2", "?3", "?3"}) {
      if (auto at = text.find(p); at != std::string::npos) text.replace(at, 2, std::string(p) == "?2" ? "10" : "'x'");
    }
    auto conn = test::run(pool->acquire());
    auto stmt = conn->get().prepare("EXPLAIN QUERY PLAN " + text);
    std::string details;
    for (auto row = stmt->step(); row && *row; row = stmt->step()) details += stmt->column_text(3) + " | ";
    return details;
  };
  EXPECT_EQ(emails("", 20), reference(kRecentSentSql, "", 20));
  // Texts that fill the page from the newest rows, texts that need the address index (rare ones, or a page larger
  // than the newest rows hold), and the two-character texts that read the table as before.
  auto compare_typed = [&](const char* after) {
    // MINA 35 checks that case is ignored, r1% that a percent sign is taken literally, and
    // nobody-has-this that an empty page agrees too.
    for (const char* query : {"mina", "x1", "@x12.test", "r39", "nobody-has-this", "r3999@", "MINA 35", "r1%", "a 1"}) {
      for (std::uint32_t limit : {1u, 20u, 500u}) {
        EXPECT_EQ(emails(query, limit), reference(kRecentTypedSql, query, limit)) << query << " " << limit << " " << after;
      }
    }
  };
  compare_typed("the first rows");
  // The row exists and its use time is later than 2020, so this recording changes the name and
  // leaves the row's place in the order. r3999 had no name before, as 3999 is not a multiple of 5.
  record("r3999@x8.test", "Quokka Renamed", "2020-01-01T00:00:00+00:00", "received");
  // These two statements bypass the store, so the address index must follow plain SQL changes to
  // the table as well.
  exec(pool, "DELETE FROM suggest_contacts WHERE id IN ('r3998', 'r1000')");
  exec(pool, "UPDATE suggest_contacts SET email = 'moved-' || email WHERE id = 'r3996'");
  compare_typed("a rename, a delete and a changed address");
  // One check for each change: the new name is found, the deleted address is gone, and the changed
  // address is found under its new text.
  EXPECT_EQ(emails("quokka ren", 5), "r3999@x8.test");
  EXPECT_EQ(emails("r3998@", 5), "");
  EXPECT_EQ(emails("moved-r3996", 5), "moved-r3996@x5.test");
  const std::string sent_plan = plan(kRecentSentSql);
  EXPECT_NE(sent_plan.find("idx_suggest_contacts_sent_recency"), std::string::npos) << sent_plan;
  // TEMP B-TREE is how SQLite's plan reports a separate sort. Without one, rows arrive in index
  // order and the read can stop at the limit instead of visiting the account's remaining rows.
  EXPECT_EQ(sent_plan.find("TEMP B-TREE"), std::string::npos) << sent_plan;
  const std::string indexed_plan = plan(kRecentTypedIndexedSql);
  EXPECT_NE(indexed_plan.find("VIRTUAL TABLE"), std::string::npos) << indexed_plan;
  // SCAN s would mean the contacts table, under its alias s, is read from end to end instead of
  // being looked up for each candidate.
  EXPECT_EQ(indexed_plan.find("SCAN s"), std::string::npos) << "the candidates drive the read: " << indexed_plan;
  const std::string newest_plan = plan(kRecentTypedNewestSql);
  EXPECT_NE(newest_plan.find("idx_suggest_contacts_used_recency"), std::string::npos) << newest_plan;
  EXPECT_EQ(newest_plan.find("TEMP B-TREE"), std::string::npos) << newest_plan;
  const std::string typed_plan = plan(kRecentTypedSql);
  EXPECT_NE(typed_plan.find("idx_suggest_contacts_used_recency"), std::string::npos) << typed_plan;
  EXPECT_EQ(typed_plan.find("TEMP B-TREE"), std::string::npos) << typed_plan;
}

// The composer asks on every keystroke; a kept read that SQLite compiles again at each use costs what preparing it
// afresh does. Each read is asked several times, with the limit changing too, and none was compiled again.
TEST_F(SuggestStore, KeptReadsAreReusedWithoutBeingCompiledAgain) {
  record("sent@x.test", std::string("Sent One"), "2026-01-01T00:00:00+00:00", "sent");
  record("later@x.test", std::nullopt, "2026-01-02T00:00:00+00:00", "sent");
  struct Case {
    const char* query;
    const char* sql;
  } cases[] = {{"", kRecentSentSql}};
  for (const auto& c : cases) {
    // SQLite may recompile a kept statement when a bound value that shaped its plan changes, so
    // the limit goes from 20 to 1 and back.
    for (std::uint32_t limit : {20u, 20u, 1u, 20u}) ASSERT_NE(emails(c.query, limit).substr(0, 6), "error:");
    auto conn = test::run(pool->acquire());
    ASSERT_TRUE(conn);
    int kept = 0;
    // Walks the statements still prepared on this connection, starting from nullptr. Prepared
    // statements belong to one connection, so this must be the one the reads ran on.
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(conn->get().raw(), nullptr); stmt;
         stmt = sqlite3_next_stmt(conn->get().raw(), stmt)) {
      if (std::string_view(sqlite3_sql(stmt)) != c.sql) continue;
      ++kept;
      // The counter holds automatic recompilations; the final 0 reads it without resetting it.
      EXPECT_EQ(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0), 0) << c.sql;
    }
    // Zero would mean the statement was dropped after use and the check above never ran; more than
    // one would mean the reads prepared it anew.
    EXPECT_EQ(kept, 1) << "the read is kept by its connection: " << c.sql;
  }
}

// The empty field's read answers as the same read with its limit a bare parameter: random rows in two accounts,
// with many equal times (so the order among equals counts), every source, missing names, and several limits.
TEST_F(SuggestStore, RecentSentAnswersAsTheReadWithABareLimit) {
  // The ORDER BY names no tie-breaker, so equal times come out in whatever order SQLite reads
  // them, and the store's statement has to reproduce that order.
  constexpr const char* kBareLimit =
      "SELECT email, display_name FROM suggest_contacts WHERE account_id = ?1 AND source IN ('sent', 'both') "
      "ORDER BY COALESCE(last_sent_at, last_used_at) DESC LIMIT ?2";
  exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) "
             "VALUES ('other', 'o@x.test', 'O', 'imap', 't', 't')");
  std::mt19937 random(51);
  const char* sources[] = {"sent", "both", "received"};
  {
    auto conn = test::run(pool->acquire());
    ASSERT_TRUE(conn);
    for (int i = 0; i < 800; ++i) {
      auto insert = conn->get().prepare(
          "INSERT INTO suggest_contacts (id, account_id, email, display_name, source, last_used_at, last_sent_at, "
          "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 't')");
      ASSERT_TRUE(insert);
      // Five possible times for 800 rows make ties common.
      auto at = [&] { return "2026-01-0" + std::to_string(1 + random() % 5) + "T00:00:00+00:00"; };
      std::optional<std::string> name, sent_at;
      if (random() % 3) name = "N" + std::to_string(random() % 50);
      // The send time is drawn independently of the source, so some sent rows lack one and sort by
      // last_used_at, which exercises both sides of the COALESCE.
      if (random() % 2) sent_at = at();
      insert->bind(1, "r" + std::to_string(i)).bind(2, i % 4 == 0 ? "other" : "acc");
      insert->bind(3, "a" + std::to_string(i) + "@x.test").bind(4, name).bind(5, sources[random() % 3]);
      insert->bind(6, at()).bind(7, sent_at);
      ASSERT_TRUE(insert->run());
    }
  }
  // 0 must give an empty page, and 5000 exceeds the 800 rows, so it returns the whole list.
  for (std::uint32_t limit : {0u, 1u, 7u, 20u, 20u, 5000u}) {
    auto ours = test::run(search_recent_recipients(pool, "acc", "", limit));
    ASSERT_TRUE(ours) << ours.error();
    Recipients bare;
    auto conn = test::run(pool->acquire());
    auto stmt = conn->get().prepare(kBareLimit);
    ASSERT_TRUE(stmt);
    stmt->bind(1, "acc").bind(2, static_cast<std::int64_t>(limit));
    for (auto row = stmt->step(); row && *row; row = stmt->step())
      bare.emplace_back(stmt->column_text(0), stmt->column_optional_text(1));
    EXPECT_EQ(*ours, bare) << "limit " << limit;
    // Of the 600 rows in acc about two thirds are sent or both, so limits up to 20 are filled and
    // 5000 yields roughly 400.
    if (limit < 300) EXPECT_EQ(bare.size(), limit) << "the page is full";
    else EXPECT_GT(bare.size(), 300u) << "about 400 rows were sent to";
  }
}

// The two reads of a longer typed text match the columns as stored; the same reads matching lowered copies (the
// plain read, and the address index's read as the plain read tests) must give the same page for any rows and text:
// mixed case, non-ASCII letters LOWER leaves alone (and ICU lowers in the typed text), wildcards and the escape
// character, missing and empty names.
TEST_F(SuggestStore, TypedReadsAnswerAsReadsOfLoweredCopies) {
  // In SQLite a CROSS JOIN keeps the written table order, so the full-text matches are found first
  // and each is then looked up by rowid.
  constexpr const char* kIndexedLowering =
      "SELECT s.email, s.display_name FROM suggest_contacts_fts f CROSS JOIN suggest_contacts s ON s.rowid = f.rowid "
      "WHERE suggest_contacts_fts MATCH ?4 AND s.account_id = ?1 AND "
      "(LOWER(s.email) LIKE ?3 ESCAPE '\\' OR LOWER(COALESCE(s.display_name, '')) LIKE ?3 ESCAPE '\\') "
      "ORDER BY s.last_used_at DESC, s.rowid DESC LIMIT ?2";
  exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) "
             "VALUES ('other', 'o@x.test', 'O', 'imap', 't', 't')");
  const std::vector<std::string> pieces{"a", "B", "k", "K", "i", "I", "m", "Z", "0", "7", "@", ".", "-", "_", "%",
                                        "\\", " ", "\"", "ä", "Ä", "ß", "İ", "ı", "김", "É", "é", "Ω", "ω"};
  std::mt19937 random(20261229);
  // The bounds count pieces, not bytes or characters; several pieces take more than one byte.
  auto text = [&](std::size_t min, std::size_t max) {
    std::string out;
    const std::size_t n = std::uniform_int_distribution<std::size_t>(min, max)(random);
    for (std::size_t k = 0; k < n; ++k) out += pieces[random() % pieces.size()];
    return out;
  };
  std::vector<std::string> stored;
  {
    auto conn = test::run(pool->acquire());
    ASSERT_TRUE(conn);
    for (int i = 0; i < 1500; ++i) {
      auto insert = conn->get().prepare(
          "INSERT INTO suggest_contacts (id, account_id, email, display_name, source, last_used_at, created_at) "
          "VALUES (?1, ?2, ?3, ?4, 'received', strftime('%Y-%m-%dT%H:%M:%S+00:00', '2026-01-01', ?5), 't')");
      ASSERT_TRUE(insert);
      const std::string email = text(2, 8) + "@" + text(1, 5);
      std::optional<std::string> name;
      // One row in four has a NULL name, one an empty name, and two a made-up one.
      if (const auto kind = random() % 4; kind == 1) name = "";
      else if (kind >= 2) name = text(1, 12);
      insert->bind(1, "r" + std::to_string(i)).bind(2, i % 5 == 0 ? "other" : "acc").bind(3, email).bind(4, name);
      // 7919 and 1501 share no factor, so the 1500 rows get distinct times and a page has one
      // right order.
      insert->bind(5, "+" + std::to_string(i * 7919 % 1501) + " minutes");
      ASSERT_TRUE(insert->run());
      stored.push_back(email);
      if (name && !name->empty()) stored.push_back(*name);
    }
  }
  // Runs a statement with the typed text bound and returns its page as text. A NULL name prints as
  // <null>, so it differs from an empty one.
  auto page = [&](const char* sql, const std::string& query, std::int64_t limit) {
    const std::string lowered = mime_parser::mail::unicode_lower(query);
    std::string phrase = "\"";
    // Inside a quoted full-text phrase a double quote is written twice; the quotes keep the other
    // characters from being read as query syntax.
    for (char c : lowered) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
    phrase += '"';
    auto conn = test::run(pool->acquire());
    auto stmt = conn->get().prepare(sql);
    if (!stmt) return "error: " + stmt.error().text();
    stmt->bind(1, "acc").bind(2, limit).bind(3, like_pattern(query));
    // Binding a parameter the statement lacks is an error in SQLite, so ?4 is bound where it
    // occurs.
    if (std::string_view(sql).find("?4") != std::string_view::npos) stmt->bind(4, phrase);
    std::string out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return out + "error: " + row.error().text();
      if (!*row) return out;
      out += stmt->column_text(0) + "|" + stmt->column_optional_text(1).value_or("<null>") + "\n";
    }
  };
  std::size_t pages_with_rows = 0;
  for (int round = 0; round < 300; ++round) {
    // Most texts are pieces of stored ones with their ASCII letters' case changed; the rest are made up.
    std::string query;
    if (round % 4 != 0) {
      const std::string& from = stored[random() % stored.size()];
      // Offset and length count bytes, so a cut can split a multi-byte letter, and near the end of
      // the text it can be shorter than three bytes.
      const std::size_t at = random() % from.size(), length = 3 + random() % 6;
      query = from.substr(at, length);
      for (char& c : query) {
        if (random() % 2 == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
    } else {
      query = text(2, 4);
    }
    for (std::int64_t limit : {1, 20, 5000}) {
      const auto newest = page(kRecentTypedNewestSql, query, limit);
      EXPECT_EQ(newest, page(kRecentTypedSql, query, limit)) << query << " " << limit;
      EXPECT_EQ(page(kRecentTypedIndexedSql, query, limit), page(kIndexedLowering, query, limit)) << query << " " << limit;
      // Counted once per limit, so 300 rounds give at most 900.
      if (!newest.empty()) ++pages_with_rows;
    }
  }
  EXPECT_GT(pages_with_rows, 300u) << "most texts must find rows, or the comparison proves little";
}

TEST_F(SuggestStore, CleanupKeepsTheBestScoredThousandOnEveryTenthSentRecording) {
  // Starts with 1004 equal rows, count 6 and used now; the next three updates lower six of them.
  exec(pool, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1004) "
             "INSERT INTO suggest_contacts (id, account_id, email, send_count, source, last_used_at, created_at) "
             "SELECT 'r' || i, 'acc', 'r' || i || '@x.test', 6, 'sent', strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now'), 't' FROM n");
  exec(pool, "UPDATE suggest_contacts SET send_count = 1, last_used_at = '2020-01-01T00:00:00+00:00' WHERE id IN ('r1', 'r2', 'r3', 'r4')");
  exec(pool, "UPDATE suggest_contacts SET send_count = 5, last_used_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-40 days') WHERE id = 'r5'");
  exec(pool, "UPDATE suggest_contacts SET send_count = 1, last_used_at = strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-3 days') WHERE id = 'r6'");
  // Makes the next recording the first one counted, whatever ran earlier in this process.
  testing::reset_cleanup_counter();
  // The new address makes 1005 rows, so the clean-up on this first call must remove exactly five,
  // r1 to r5.
  ASSERT_TRUE(test::run(collect_sent_recipients_and_maybe_cleanup(pool, "acc", {{"new@x.test", std::nullopt}})));
  EXPECT_EQ(q("SELECT COUNT(*) FROM suggest_contacts"), "1000");
  EXPECT_EQ(q("SELECT COUNT(*) FROM suggest_contacts WHERE id IN ('r1', 'r2', 'r3', 'r4', 'r5')"), "0")
      << "score 5 (count 5, 40 days old) goes before score 6 (count 1, 3 days old)";
  EXPECT_EQ(q("SELECT COUNT(*) FROM suggest_contacts WHERE id = 'r6'"), "1");
  exec(pool, "INSERT INTO suggest_contacts (id, account_id, email, source, last_used_at, created_at) VALUES "
             "('x1', 'acc', 'x1@x.test', 'sent', 't', 't'), ('x2', 'acc', 'x2@x.test', 'sent', 't', 't')");
  for (int call = 2; call <= 10; ++call) {
    ASSERT_TRUE(test::run(collect_sent_recipients_and_maybe_cleanup(pool, "acc", {{"new@x.test", std::nullopt}})));
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM suggest_contacts"), "1002") << "the second to tenth calls clean nothing";
  // The eleventh call, ten after the first, cleans again.
  ASSERT_TRUE(test::run(collect_sent_recipients_and_maybe_cleanup(pool, "acc", {{"new@x.test", std::nullopt}})));
  EXPECT_EQ(q("SELECT COUNT(*) FROM suggest_contacts"), "1000");
  EXPECT_EQ(q("SELECT COUNT(*) FROM suggest_contacts WHERE id IN ('x1', 'x2')"), "0") << "an unreadable time scores 0";
}

}  // namespace
}  // namespace brimlet::contacts::suggest
