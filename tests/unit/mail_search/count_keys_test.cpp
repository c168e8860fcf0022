// The search count reads a match's account and conversation from the index's key rows instead of the content rows
// and the messages. Every write that changes what those rows copy must change them in the same transaction, or a
// count drifts from the literal statement: each such write below is followed by a comparison of the key rows with
// what they copy and of the counts with the reference statement.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/migrations.h"
#include "db/sqlite.h"
#include "mail/search/counts.h"
#include "mail/search/index.h"
#include "mail/search/rebuild.h"
#include "mail/storage/threading.h"
#include "search_db_fixture.h"
#include "support/search_reference.h"

namespace brimlet::test {
namespace {

namespace search = mail::search;
namespace ref = testing::reference;
using search::SearchThreadRequest;

class SearchCountKeys : public SearchDb {
 protected:
  void SetUp() override {
    SearchDb::SetUp();
    // Two conversations of one account, one in the other, copies in the trash, a message in two folders.
    message("a1", "ta", {"inbox"}, "budget plan", "2025-01-01T00:00:00+00:00");
    message("a2", "ta", {"archive", "sent"}, "budget reply", "2025-01-02T00:00:00+00:00");
    message("b1", "tb", {"inbox"}, "budget other", "2025-01-03T00:00:00+00:00");
    message("b2", "tb", {"trash"}, "budget trashed", "2025-01-04T00:00:00+00:00");
    message("g1", "ta", {"ginbox"}, "budget gmail", "2025-01-05T00:00:00+00:00", "gacc");
    message("g2", "tg", {"gtrash"}, "budget gone", "2025-01-06T00:00:00+00:00", "gacc");
  }

  // The key rows hold exactly what they copy: one per content row whose message exists, with that message's
  // current account and conversation and whether one of its folders is searched without a folder.
  void expect_keys_match_their_sources(const std::string& step) {
    auto diff = [&](const char* left, const char* right) {
      return count(fmt::format("SELECT COUNT(*) FROM ({} EXCEPT {})", left, right));
    };
    const char* keys =
        "SELECT content_rowid, message_id, account_id, thread_id, in_searched_folder FROM search_thread_keys";
    const char* sources =
        "SELECT c.rowid, m.id, m.account_id, m.thread_id, EXISTS (SELECT 1 FROM message_bridge b JOIN folders f ON "
        "f.id = b.folder_id WHERE b.message_id = m.id AND LOWER(COALESCE(f.folder_type, '')) NOT IN ('trash', "
        "'junk', 'drafts')) FROM messages_fts_content c JOIN messages m ON m.id = c.message_id";
    EXPECT_EQ(diff(keys, sources), 0) << step << ": key rows nothing copies";
    EXPECT_EQ(diff(sources, keys), 0) << step << ": copies missing";
  }

  std::int64_t reference_count(const SearchThreadRequest& r) {
    auto stmt = ref::search_count_sql(r);
    if (!stmt) return 0;
    auto conn = run(pool->acquire());
    auto rows = ref::fetch(conn->get(), *stmt, -1);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error());
    return rows && !rows->rows.empty() ? std::get<std::int64_t>(rows->rows[0][0]) : 0;
  }

  // Every scope form and a short and a long term: the count and the reference agree. Returns the store-wide count
  // of the long term over both accounts.
  std::int64_t expect_counts_like_reference(const std::string& step) {
    std::vector<SearchThreadRequest> requests;
    for (const char* query : {"budget", "bu", "reply"}) {
      auto both = request(query);
      both.account_ids = std::vector<std::string>{"acc", "gacc"};
      requests.push_back(both);
      requests.push_back(request(query));
      auto folder = request(query);
      folder.folder_id = "inbox";
      requests.push_back(folder);
      auto role = both;
      role.folder_id = "trash";
      requests.push_back(role);
      auto listed = both;
      listed.filters = search::SearchFilters{};
      listed.filters->folder_ids = std::vector<std::string>{"archive", "gtrash"};
      requests.push_back(listed);
    }
    for (const auto& r : requests) {
      auto ours = run(search::count_search_threads(pool, r));
      EXPECT_TRUE(ours) << step;
      if (ours) {
        EXPECT_EQ(*ours, reference_count(r))
            << step << ": '" << r.query << "' folder " << r.folder_id.value_or("-") << " merged "
            << r.account_ids.has_value() << " filtered " << r.filters.has_value();
      }
    }
    return *run(search::count_search_threads(pool, requests.front()));
  }

  void check(const std::string& step, std::int64_t expected_total) {
    expect_keys_match_their_sources(step);
    EXPECT_EQ(expect_counts_like_reference(step), expected_total) << step;
  }
};

TEST_F(SearchCountKeys, EveryWriteKeepsKeyRowsAndCountsLikeTheReference) {
  // Not searched without a folder axis: tg (trash only). Counted: acc/ta, acc/tb, gacc/ta.
  check("seeded", 3);

  message("c1", "tc", {"inbox"}, "budget new", "2025-01-07T00:00:00+00:00");
  check("message saved with its index entry", 4);

  ASSERT_TRUE(in_tx([&](db::Connection& c) {
    return db::execute(c, mail::storage::merge_threads_update_sql(2), "ta", "acc", "tb", "tc");
  }));
  check("conversations merged", 2);

  exec(pool, "UPDATE messages SET thread_id = 'tz' WHERE id = 'a2'");
  check("one message moved to a conversation of its own", 3);

  ASSERT_TRUE(in_tx([&](db::Connection& c) { return search::update_fts_body_in_conn(c, "b1", "a reply in the body"); }));
  check("body added to an index entry", 3);

  // Saved again: the entry's row goes and a new one (another row id) comes.
  ASSERT_TRUE(in_tx([&](db::Connection& c) {
    return search::insert_fts_content_in_conn(c, "c1", {.subject = "budget saved again", .from_addr = std::nullopt,
                                                        .to_addr = std::nullopt, .cc_addr = std::nullopt,
                                                        .bcc_addr = std::nullopt, .body_text = std::nullopt});
  }));
  check("index entry written again", 3);

  ASSERT_TRUE(in_tx([&](db::Connection& c) { return search::delete_fts_content_tx(c, "a1"); }));
  check("index entry dropped, message kept", 3);

  exec(pool, "DELETE FROM messages WHERE id = 'a2'");
  check("message deleted", 2);

  // A message the bridge does not hold may change account: its key row follows.
  message("d1", "td", {}, "budget orphan", "2025-01-08T00:00:00+00:00");
  exec(pool, "UPDATE messages SET account_id = 'gacc' WHERE id = 'd1'");
  exec(pool, "INSERT INTO message_bridge (message_id, folder_id) VALUES ('d1', 'ginbox')");
  check("message moved to another account", 3);

  // Folder rows: a copy into the trash changes nothing, the last searched folder row leaving hides the message, a
  // row moved out of the trash shows it again, a folder that becomes a trash hides what it alone holds.
  exec(pool, "INSERT INTO message_bridge (message_id, folder_id) VALUES ('c1', 'trash')");
  check("copied into the trash", 3);
  exec(pool, "DELETE FROM message_bridge WHERE message_id = 'c1' AND folder_id = 'inbox'");
  check("left its last searched folder", 3);  // acc/ta still has b1
  exec(pool, "DELETE FROM message_bridge WHERE message_id = 'b1'");
  check("conversation's last searched message left", 2);
  exec(pool, "UPDATE message_bridge SET folder_id = 'archive' WHERE message_id = 'c1' AND folder_id = 'trash'");
  check("moved out of the trash", 3);
  exec(pool, "UPDATE message_bridge SET message_id = 'b1' WHERE message_id = 'c1'");
  check("folder row handed to another message", 3);
  exec(pool, "UPDATE folders SET folder_type = 'Junk' WHERE id = 'archive'");
  check("folder became a junk folder", 2);
  exec(pool, "UPDATE folders SET folder_type = 'junk' WHERE id = 'archive'");
  check("type spelt otherwise, still hidden", 2);
  exec(pool, "UPDATE folders SET folder_type = NULL WHERE id = 'archive'");
  check("folder a plain folder again", 3);
  exec(pool, "DELETE FROM folders WHERE id = 'ginbox'");
  check("folder deleted", 1);
  exec(pool, "INSERT INTO message_bridge (message_id, folder_id) VALUES ('g1', 'gtrash')");
  add_folder("ginbox", "gacc", "INBOX", "inbox");
  exec(pool, "INSERT INTO message_bridge (message_id, folder_id) VALUES ('g1', 'ginbox'), ('d1', 'ginbox')");
  check("folder back", 3);

  // A content row pointed at another message (no writer does this; the copy must still follow).
  exec(pool, "UPDATE messages_fts_content SET message_id = 'b1' WHERE message_id = 'g1'");
  check("content row re-pointed", 2);

  auto rebuilt = run(search::rebuild_fts_index_with_batch(pool, std::nullopt, std::nullopt, 2));
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  check("index rebuilt", 3);
}

// An upgrade finds content rows written before the key rows existed: the migration copies them all.
TEST_F(SearchCountKeys, MigrationCopiesRowsWrittenBeforeIt) {
  for (const char* trigger : {"search_thread_keys_ai", "search_thread_keys_ad", "search_thread_keys_au",
                              "messages_search_thread_keys_au", "bridge_search_thread_keys_ai",
                              "bridge_search_thread_keys_ad", "bridge_search_thread_keys_au",
                              "folders_search_thread_keys_au"})
    exec(pool, std::string("DROP TRIGGER ") + trigger);
  exec(pool, "DROP TABLE search_thread_keys");
  exec(pool, "DROP VIEW searched_folder_rows");
  exec(pool, "DELETE FROM _migrations WHERE version = 23");
  message("old1", "to", {"inbox"}, "budget before the upgrade", "2025-02-01T00:00:00+00:00");
  exec(pool, "DELETE FROM messages WHERE id = 'b2'");
  exec(pool, "DELETE FROM message_bridge WHERE message_id = 'g1'");
  ASSERT_TRUE(run(db::migrations::run_migrations(pool)));
  EXPECT_EQ(q("SELECT MAX(version) FROM _migrations"), std::to_string(db::migrations::catalogue().back().version));
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_thread_keys"), count("SELECT COUNT(*) FROM messages_fts_content"));
  check("after the upgrade", 3);
}

}  // namespace
}  // namespace brimlet::test
