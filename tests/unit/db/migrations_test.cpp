// The schema as the migrations build it, the runner's bookkeeping, and the statement splitter over every text.
#include <gtest/gtest.h>

#include "db/migrations.h"
#include "db_test_support.h"

namespace brimlet::db::migrations {
namespace {

using test::exec;
using test::scalar;

// Counts are written out by hand so that a splitter change which cuts a statement in two, or joins
// two, shows up against the real migration texts. A migration added to the catalogue needs its
// pair here, and the totals of 57 in the tests below move with it.
TEST(SplitSqlStatements, EveryMigrationSplitsIntoItsCatalogueCount) {
  const std::vector<std::pair<std::int64_t, std::size_t>> expected = {
      {1, 101}, {2, 3},  {3, 1},  {4, 2},  {5, 1},  {6, 1},  {7, 4},  {8, 1},  {9, 1},  {10, 4}, {11, 5},
      {12, 3},  {13, 2}, {14, 2}, {15, 1}, {16, 10}, {17, 6}, {18, 2}, {19, 8}, {20, 1}, {21, 1}, {22, 1},
      {23, 14}, {24, 1}, {25, 9}, {26, 1}, {27, 4}, {28, 1}, {29, 2}, {30, 2}, {31, 4}, {32, 7}, {33, 1},
      {34, 5},  {35, 3}, {36, 6}, {37, 7}, {38, 1}, {39, 4}, {40, 1}, {41, 4}, {42, 2}, {43, 1}, {44, 3}, {45, 3}, {46, 8},
      {47, 3}, {48, 1}, {49, 1}, {50, 2}, {51, 2}, {52, 1}, {53, 6}, {54, 1}, {55, 1}, {56, 1}, {57, 3}};
  // Stops the test on a size mismatch, because the loop uses one index for both lists.
  ASSERT_EQ(catalogue().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& m = catalogue()[i];
    // Versions run from 1 without gaps in catalogue order, so version v sits at index v - 1. The
    // tests below rely on this when they pick a migration by index.
    EXPECT_EQ(m.version, expected[i].first);
    auto statements = split_sql_statements(m.sql);
    EXPECT_EQ(statements.size(), expected[i].second) << "migration " << m.version << " " << m.name;
    for (auto s : statements) {
      // A trigger is always one statement that ends with its END.
      auto head = statement_head(s);
      // A cut at a ';' inside the body would leave a first piece that has the CREATE TRIGGER head
      // but no END.
      if (head.starts_with("CREATE TRIGGER")) {
        EXPECT_TRUE(s.ends_with("END")) << s;
      }
    }
  }
}

// Pieces come back trimmed and without their closing ';', and empty ones are dropped: "SELECT 1;;
// ;SELECT 2" gives two statements, not four. Comments before or inside a statement stay part of
// its text.
TEST(SplitSqlStatements, BlocksWordsAndEdges) {
  struct Case {
    std::string text;
    std::vector<std::string> statements;
  };
  const std::vector<Case> cases = {
      {"CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE b SET x = 1; DELETE FROM c; END; SELECT 1",
       {"CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE b SET x = 1; DELETE FROM c; END", "SELECT 1"}},
      // A CASE ... END inside a trigger body does not close the body.
      {"CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE b SET x = CASE WHEN NEW.y THEN 1 ELSE 0 END; "
       "DELETE FROM c; END;\nSELECT 2;",
       {"CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE b SET x = CASE WHEN NEW.y THEN 1 ELSE 0 END; DELETE FROM c; END",
        "SELECT 2"}},
      {"SELECT begin_time FROM x; SELECT 'APPEND'; SELECT ended", {"SELECT begin_time FROM x", "SELECT 'APPEND'", "SELECT ended"}},
      {"SELECT CASE WHEN a THEN 1 END FROM t; SELECT 3;", {"SELECT CASE WHEN a THEN 1 END FROM t", "SELECT 3"}},
      {"  \n\t ", {}},
      {"SELECT 1;;  ;SELECT 2", {"SELECT 1", "SELECT 2"}},
      // A ';' or END in a comment or in quoted text neither ends a statement nor closes a trigger body; a piece of
      // comments alone is dropped.
      {"-- first; the table\nCREATE TABLE a (x); /* b; END */ SELECT ';', \"a;b\", [c;d] FROM a; -- done; really\n",
       {"-- first; the table\nCREATE TABLE a (x)", "/* b; END */ SELECT ';', \"a;b\", [c;d] FROM a"}},
      {"CREATE TRIGGER t AFTER INSERT ON a BEGIN SELECT 'END;'; -- END;\nDELETE FROM c; END; SELECT 'it''s;'",
       {"CREATE TRIGGER t AFTER INSERT ON a BEGIN SELECT 'END;'; -- END;\nDELETE FROM c; END", "SELECT 'it''s;'"}},
      {"SELECT 1; /* never closed; END", {"SELECT 1"}},
      // The words are found in any case, and only as whole words.
      {"create trigger t after insert on a Begin select 1; case_end(); eNd; select 2",
       {"create trigger t after insert on a Begin select 1; case_end(); eNd", "select 2"}},
  };
  for (const auto& c : cases) {
    auto got = split_sql_statements(c.text);
    // Copied into strings so the whole list compares in one step and a failure prints both lists.
    std::vector<std::string> texts(got.begin(), got.end());
    EXPECT_EQ(texts, c.statements) << c.text;
  }
}

// The head is the first line that is neither blank nor a "--" comment, trimmed and cut to 120
// characters, so "FROM x" on the next line is left out. Text made only of such comments gives an
// empty head.
TEST(StatementHead, SkipsCommentsAndCuts) {
  EXPECT_EQ(statement_head("-- one\n  -- two\n  SELECT 1\nFROM x"), "SELECT 1");
  EXPECT_EQ(statement_head("-- only\n-- comments\n"), "");
  EXPECT_EQ(statement_head("\r\n  ALTER TABLE x ADD y\r\n"), "ALTER TABLE x ADD y");
  EXPECT_EQ(statement_head(std::string(200, 'x')).size(), 120u);
  // Runs of spaces, tabs and line breaks become one space, and the ends are trimmed.
  EXPECT_EQ(normalize_whitespace("  CREATE\n   VIEW\tv AS  SELECT 1 \n"), "CREATE VIEW v AS SELECT 1");
}

// Gives each test its own empty folder. Nothing is migrated here: a test chooses between a ready
// store and a bare pool.
class MigratedDb : public ::testing::Test {
 protected:
  test::TempDir dir;
};

TEST_F(MigratedDb, FreshDatabaseReachesLatestAndSecondRunAppliesNothing) {
  auto pool = test::migrated_pool(dir.path());
  EXPECT_EQ(scalar(pool, "SELECT COUNT(*) FROM _migrations"), "57");
  EXPECT_EQ(scalar(pool, "SELECT MAX(version) FROM _migrations"), "57");
  EXPECT_EQ(scalar(pool, "SELECT name FROM _migrations WHERE version = 14"), "conversation_flag_representative");
  // Marks the 57 rows before the second run. A row that the runner deleted, inserted again or
  // stamped anew would lose the mark and lower the count below.
  exec(pool, "UPDATE _migrations SET applied_at = 'kept'");
  ASSERT_TRUE(test::run(run_migrations(pool)));
  EXPECT_EQ(scalar(pool, "SELECT COUNT(*) FROM _migrations WHERE applied_at = 'kept'"), "57");
  auto drift = test::run(schema_drift_findings(pool));
  ASSERT_TRUE(drift) << drift.error().text();
  EXPECT_TRUE(drift->empty());
}

// The comparison goes one way, from the expected schema to the live one, so a table found only in
// the live database is not a finding.
TEST_F(MigratedDb, DriftNamesMissingIndexAndColumnButNotExtraTables) {
  auto pool = test::migrated_pool(dir.path());
  exec(pool, "DROP INDEX idx_bridge_unread");
  exec(pool, "CREATE TABLE only_live (x)");
  exec(pool, "ALTER TABLE attachments DROP COLUMN saved_path");
  auto drift = test::run(schema_drift_findings(pool));
  ASSERT_TRUE(drift);
  // The whole list is compared, so order counts too: the missing column (컬럼 없음) is named before
  // the missing index (인덱스 없음).
  EXPECT_EQ(*drift, (std::vector<std::string>{"컬럼 없음: attachments.saved_path", "인덱스 없음: idx_bridge_unread"}));
}

TEST_F(MigratedDb, ProbeSkipsAlterWhenColumnAlreadyPresentAndDevelopmentNameIsReconciled) {
  // Opens the pool directly, because migrated_pool would bring a complete schema and leave no old
  // state to build.
  auto pool = db::pool::create_pool(dir.path(), test::fixed_key());
  ASSERT_TRUE(pool);
  // A database of an early build: version 1 only, invite_probed already there, version 11 under an old name.
  exec(*pool, "CREATE TABLE _migrations (version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL DEFAULT (datetime('now')))");
  {
    // The inner scope gives the connection back before the next exec acquires one of its own.
    auto conn = test::run((*pool)->acquire());
    for (auto s : split_sql_statements(catalogue()[0].sql)) ASSERT_TRUE(execute(conn->get(), s));
  }
  exec(*pool, "INSERT INTO _migrations (version, name) VALUES (1, 'initial_schema')");
  // Version 2 has no row in _migrations, while this column is already there. Adding a column twice
  // is an error in SQLite, so the runner has to notice it and go on with the rest.
  exec(*pool, "ALTER TABLE messages ADD COLUMN invite_probed INTEGER NOT NULL DEFAULT 0");
  // Applies and records versions 3 to 10. This leaves a gap at 2, so a runner that only looked at
  // the highest recorded version would miss it.
  for (int v = 3; v <= 10; ++v) {
    auto conn = test::run((*pool)->acquire());
    for (auto s : split_sql_statements(catalogue()[v - 1].sql)) ASSERT_TRUE(execute(conn->get(), s)) << v;
    ASSERT_TRUE(execute(conn->get(), "INSERT INTO _migrations (version, name) VALUES (?, ?)", v, catalogue()[v - 1].name));
  }
  // Only the row is written; the statements of version 11 have not run. The runner must therefore
  // correct the name and also bring in the schema, which the checks on the name and on
  // conference_json cover.
  exec(*pool, "INSERT INTO _migrations (version, name) VALUES (11, 'imap_draft_push_attempt')");
  ASSERT_TRUE(test::run(run_migrations(*pool)));
  EXPECT_EQ(scalar(*pool, "SELECT name FROM _migrations WHERE version = 11"), "google_meet_conference");
  EXPECT_EQ(scalar(*pool, "SELECT COUNT(*) FROM pragma_table_info('events') WHERE name = 'conference_json'"), "1");
  EXPECT_EQ(scalar(*pool, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_messages_derived_sweep'"), "1");
  // Ten rows were there before the run: version 1, versions 3 to 10, and 11. The other 47 come
  // from the runner.
  EXPECT_EQ(scalar(*pool, "SELECT COUNT(*) FROM _migrations"), "57");
  auto drift = test::run(schema_drift_findings(*pool));
  ASSERT_TRUE(drift);
  EXPECT_TRUE(drift->empty());
}

// Adds a migrated store with two accounts to the folder of the base fixture. The pool is a member
// of the derived class, so it is destroyed before the base removes the folder under it.
class SchemaRules : public MigratedDb {
 protected:
  void SetUp() override {
    pool = test::migrated_pool(dir.path());
    // Account a is IMAP and b is Gmail, because the star rule differs between them. The 't' values
    // only fill columns that may not be empty; no test reads them as times.
    exec(pool,
         "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
         "('a', 'a@x.test', 'A', 'imap', 't', 't'), ('b', 'b@x.test', 'B', 'gmail', 't', 't');"
         "INSERT INTO folders (id, account_id, name, full_path, folder_type, created_at, updated_at) VALUES "
         "('inbox', 'a', 'INBOX', 'INBOX', 'inbox', 't', 't'), ('trash', 'a', 'Trash', 'Trash', 'Trash', 't', 't'),"
         "('ginbox', 'b', 'INBOX', 'INBOX', 'inbox', 't', 't')");
  }
  // The values are pasted into the SQL as they are, so an argument must not contain a single
  // quote.
  void message(const std::string& id, const std::string& account, const std::string& thread, const std::string& date) {
    exec(pool, "INSERT INTO messages (id, account_id, thread_id, date, created_at, updated_at) VALUES ('" + id + "', '" +
                   account + "', '" + thread + "', '" + date + "', 't', 't')");
  }
  // Names neither a date nor an account: the triggers fill in the date from the message and check
  // that the folder belongs to the message's account.
  void bridge(const std::string& message, const std::string& folder, int flagged = 0) {
    exec(pool, "INSERT INTO message_bridge (message_id, folder_id, is_flagged) VALUES ('" + message + "', '" + folder +
                   "', " + std::to_string(flagged) + ")");
  }
  db::pool::PoolHandle pool;
};

TEST_F(SchemaRules, BridgeTriggersKeepAccountAndDate) {
  message("m1", "a", "t1", "2024-01-01T00:00:00Z");
  bridge("m1", "inbox");
  EXPECT_EQ(scalar(pool, "SELECT date FROM message_bridge WHERE message_id = 'm1'"), "2024-01-01T00:00:00Z");
  // The bridge holds its own copy of the date, so a later change to the message has to reach it.
  exec(pool, "UPDATE messages SET date = '2024-02-02T00:00:00Z' WHERE id = 'm1'");
  EXPECT_EQ(scalar(pool, "SELECT date FROM message_bridge WHERE message_id = 'm1'"), "2024-02-02T00:00:00Z");
  // m1 belongs to account a and ginbox to b. The trigger aborts the insert, and the exec helper
  // turns the failed statement into a runtime_error.
  EXPECT_THROW(bridge("m1", "ginbox"), std::runtime_error);
  // The same rule from the other side: m1 already lies in a folder of account a, so it cannot move
  // to b.
  EXPECT_THROW(exec(pool, "UPDATE messages SET account_id = 'b' WHERE id = 'm1'"), std::runtime_error);
}

TEST_F(SchemaRules, ConversationCountsScopeAndStarRule) {
  message("old", "a", "t", "2024-01-01T00:00:00Z");
  message("new", "a", "t", "2024-01-02T00:00:00Z");
  // The star is on the older message only, which is what tells the two star rules apart further
  // down.
  bridge("old", "inbox", 1);
  bridge("new", "trash");
  // Only the old message is in INBOX; the new one lives only in Trash and does not count there.
  EXPECT_EQ(scalar(pool, "SELECT message_count || '/' || has_flagged FROM conversation WHERE folder_id = 'inbox'"), "1/1");
  // Seen from Trash nothing is left out: old, which lies in INBOX, counts together with new.
  EXPECT_EQ(scalar(pool, "SELECT message_count FROM conversation WHERE folder_id = 'trash'"), "2");
  // Now new lies in both folders and becomes the newest message of the INBOX conversation.
  // has_flagged drops from 1 to 0, although old keeps its star.
  bridge("new", "inbox");
  // The representative is the newest message; outside Gmail its own star is the conversation's.
  EXPECT_EQ(scalar(pool, "SELECT latest_message_id || '/' || has_flagged || '/' || unread_count FROM conversation WHERE folder_id = 'inbox'"),
            "new/0/2");
  message("g1", "b", "gt", "2024-01-01T00:00:00Z");
  message("g2", "b", "gt", "2024-01-02T00:00:00Z");
  bridge("g1", "ginbox", 1);
  bridge("g2", "ginbox");
  // Same shape as above, an older starred message and a newer plain one, but under Gmail a star on
  // any message of the conversation is enough.
  EXPECT_EQ(scalar(pool, "SELECT has_flagged FROM conversation WHERE folder_id = 'ginbox'"), "1");
}

TEST_F(SchemaRules, CalendarUrlsBecomePathsAndDuplicatesMerge) {
  // c1 and c2 differ by host and closing slash and count as one collection. c3 loses its host,
  // query and fragment, and c4, which has no path, becomes "/". c5 is made a subscription below
  // and keeps its full address.
  exec(pool,
       "INSERT INTO calendars (id, account_id, name, url, ctag, created_at, updated_at) VALUES "
       "('c1', 'a', 'A', 'https://dav.x.test:8443/cal/a/', 'tag', '2024-01-01', 't'),"
       "('c2', 'a', 'B', '/cal/a', NULL, '2023-01-01', 't'),"
       "('c3', 'a', 'C', 'https://dav.x.test:8443/dav/x?y=1#z', NULL, 't', 't'),"
       "('c4', 'a', 'D', 'https://host.only', NULL, 't', 't'),"
       "('c5', 'a', 'E', 'https://feed.test/f.ics', NULL, 't', 't')");
  exec(pool, "UPDATE calendars SET calendar_type = 'subscription' WHERE id = 'c5'");
  // One unsent edit makes c1 the keeper, although c2 was created a year earlier.
  exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, dirty, created_at, updated_at) VALUES "
             "('e1', 'c1', 'a', 'u1', 'x', 1, 't', 't')");
  // Index 15 is version 16. The fixture applied it while the calendar tables were empty, so its
  // statements are run again here by hand over the rows just inserted.
  const auto& m16 = catalogue()[15];
  // The second pass meets paths that are already converted and must leave them alone.
  for (int pass = 0; pass < 2; ++pass) {
    auto conn = test::run(pool->acquire());
    for (auto s : split_sql_statements(m16.sql)) ASSERT_TRUE(execute(conn->get(), s)) << s;
  }
  // The subquery fixes the order of the ids. COALESCE is needed because joining a NULL ctag would
  // make the whole entry NULL, and group_concat would skip it. The '-' after c1 also shows that
  // its 'tag' was cleared.
  EXPECT_EQ(scalar(pool, "SELECT group_concat(id || '=' || url || '=' || COALESCE(ctag, '-'), ' ') FROM (SELECT * FROM calendars ORDER BY id)"),
            "c1=/cal/a/=- c3=/dav/x=- c4=/=- c5=https://feed.test/f.ics=-");
}

TEST_F(SchemaRules, CalendarDuplicatesHandTheirUnsentEditsToTheKeeper) {
  // c1 keeps (six dirty rows); c2 (five) and c3 (two) name the same collection and go.
  exec(pool,
       "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES "
       "('c1', 'a', 'A', 'https://dav.x.test/cal/a/', '2024-01-01', 't'),"
       "('c2', 'a', 'B', '/cal/a', '2023-01-01', 't'),"
       "('c3', 'a', 'C', 'https://dav.x.test/cal/a', '2025-01-01', 't')");
  // The uid and recurrence_id decide which rows are the same event. l-both meets a dirty keeper
  // row and is dropped, while l-edit meets the clean k-clean and replaces it. l-new and l3-new are
  // the same event in two losing calendars, so only one may move. l-clean has nothing unsent and
  // goes with its calendar.
  exec(pool,
       "INSERT INTO events (id, calendar_id, account_id, uid, recurrence_id, dtstart, dirty, created_at, updated_at) VALUES "
       "('k-dirty', 'c1', 'a', 'both', NULL, 'x', 1, 't', 'keeper edit'),"
       "('k-dirty2', 'c1', 'a', 'other', NULL, 'x', 1, 't', 't'),"
       "('k-a', 'c1', 'a', 'ka', NULL, 'x', 1, 't', 't'), ('k-b', 'c1', 'a', 'kb', NULL, 'x', 1, 't', 't'),"
       "('k-c', 'c1', 'a', 'kc', NULL, 'x', 1, 't', 't'),"
       "('k-clean', 'c1', 'a', 'edited-elsewhere', NULL, 'x', 0, 't', 't'),"
       "('l-both', 'c2', 'a', 'both', NULL, 'x', 1, 't', 'lost edit'),"
       "('l-edit', 'c2', 'a', 'edited-elsewhere', NULL, 'x', 1, 't', 'local edit'),"
       "('l-new', 'c2', 'a', 'new', '2024-01-01', 'x', 1, 't', 't'),"
       "('l-clean', 'c2', 'a', 'clean', NULL, 'x', 0, 't', 't'),"
       "('l3-new', 'c3', 'a', 'new', '2024-01-01', 'x', 1, 't', 't'),"
       "('l3-tomb', 'c3', 'a', 'gone', NULL, 'x', 1, 't', 't')");
  // A deletion not yet sent is an unsent edit too, so this row must move to c1 and not vanish with
  // c3.
  exec(pool, "UPDATE events SET deleted = 1 WHERE id = 'l3-tomb'");
  exec(pool,
       "INSERT INTO todos (id, calendar_id, account_id, uid, dirty, created_at, updated_at) VALUES "
       "('tk', 'c1', 'a', 'same', 1, 't', 't'), ('tl', 'c2', 'a', 'same', 1, 't', 't'),"
       "('tl2', 'c2', 'a', 'mine', 1, 't', 't'), ('tc', 'c3', 'a', 'plain', 0, 't', 't')");
  const auto& m16 = catalogue()[15];
  std::string after_first;
  for (int pass = 0; pass < 2; ++pass) {
    auto conn = test::run(pool->acquire());
    ASSERT_TRUE(conn->get().exec("BEGIN"));
    for (auto s : split_sql_statements(m16.sql)) ASSERT_TRUE(execute(conn->get(), s)) << s;
    // The commit has to come before the state is read, because scalar acquires another connection
    // while this one is still held, and that one sees only committed rows.
    ASSERT_TRUE(conn->get().exec("COMMIT"));
    const auto state = scalar(pool, "SELECT group_concat(id || '@' || calendar_id, ' ') FROM (SELECT id, calendar_id FROM events "
                                    "UNION ALL SELECT id, calendar_id FROM todos ORDER BY id)") +
                       " | " + scalar(pool, "SELECT group_concat(id, ' ') FROM calendars");
    // The first pass only records the state, so the comparison below has its effect on the second
    // pass.
    if (pass == 0) after_first = state;
    // A second run changes nothing.
    EXPECT_EQ(state, after_first);
  }
  // Ten of the sixteen rows are left, all under c1. Gone are k-clean, l-both, l-clean, l3-new, tl
  // and tc, along with calendars c2 and c3.
  EXPECT_EQ(after_first,
            "k-a@c1 k-b@c1 k-c@c1 k-dirty@c1 k-dirty2@c1 l-edit@c1 l-new@c1 l3-tomb@c1 tk@c1 tl2@c1 | c1");
}

}  // namespace
}  // namespace brimlet::db::migrations
