// The pickers' in-memory search against the plain reading it replaces (every search row read, lowered and
// matched per call): the same hits with the same ranks in the same order, for short and long, Latin and Hangul
// texts, and after every kind of committed change made through another connection; and no second read of the
// rows while the table is unchanged.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "contacts/picker_index.h"
#include "contacts/search.h"
#include "contacts_fixture.h"
#include "db/sqlite.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts {
namespace {

using test::exec;
using HitList = std::vector<std::pair<std::string, int>>;

// One search row prepared for matching, with its two texts already lowered, so that many queries
// can run over a single reading of the table.
struct SearchRow {
  std::string id, n, e;
};

// The rows as the reading the index stands in for sees them: " " + lowered name and address, empty when absent.
std::vector<SearchRow> literal_rows(const db::pool::PoolHandle& pool) {
  auto conn = test::run(pool->acquire());
  auto stmt = conn->get().prepare("SELECT raw_contact_id, name, email FROM contacts_fts");
  std::vector<SearchRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto id = stmt->column_optional_text(0);
    // A row without a contact id can match by its text but has nothing to report as a hit, so it
    // is left out; insert_rows produces such rows on purpose.
    if (!id) continue;
    auto name = stmt->column_optional_text(1);
    auto email = stmt->column_optional_text(2);
    rows.push_back({*id, name ? " " + mime_parser::mail::unicode_lower(*name) : std::string(),
                    email ? " " + mime_parser::mail::unicode_lower(*email) : std::string()});
  }
  return rows;
}

// Its matching, step by step.
HitList literal_hits(const std::vector<SearchRow>& rows, const std::string& q) {
  HitList out;
  // The blank put before each text makes its first word start like any other, so a search for " "
  // + q finds word starts. For "min", " mina park" contains " min" and ranks 0, while " jasmin"
  // contains only "min" and ranks 1.
  const std::string w = " " + q;
  for (const auto& r : rows) {
    // The query must arrive trimmed and not empty: an empty one is found in every text, and a
    // leading blank would match the blank that was added. Hits keep the order of the rows and are
    // not sorted by rank.
    if (r.n.find(q) == std::string::npos && r.e.find(q) == std::string::npos) continue;
    out.emplace_back(r.id, r.n.find(w) != std::string::npos || r.e.find(w) != std::string::npos ? 0 : 1);
  }
  return out;
}

// Asks the index the same question and brings its answer into the same form as literal_hits. A
// failure is reported and yields an empty list, so the comparison that follows does not touch a
// missing value.
HitList indexed_hits(const db::pool::PoolHandle& pool, const std::string& q) {
  auto conn = test::run(pool->acquire());
  auto found = picker_index::find(pool, conn->get(), q);
  EXPECT_TRUE(found) << found.error();
  HitList out;
  if (found) {
    for (auto& h : *found) out.emplace_back(h.raw_contact_id, h.rank);
  }
  return out;
}

class PickerIndex : public test::ContactsStoreTest {
 protected:
  // Names and addresses built from parts that stress the matching: word starts, inner matches, case that lowers
  // to other lengths (İ, ẞ), Hangul, the LIKE characters, blanks inside a field.
  std::string random_text(std::mt19937& rng, bool address) {
    static const char* parts[] = {"Sora", "kim", "소라", "김", "Zales", "APzales", "İlker", "STRAẞE", "Émile",
                                  "o'neil", "100%", "a_b", "bo", "ob", "x", "ZZ", " ", "박지민", "Lee"};
    std::string out;
    const int count = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < count; ++i) {
      // Names are joined by blanks and addresses by dots. As one of the parts is itself a blank,
      // runs of several blanks occur too.
      if (i > 0) out += address ? "." : " ";
      out += parts[rng() % std::size(parts)];
    }
    // One of the two domains has capitals, so address matching depends on lowering as well.
    if (address) out += "@" + std::string(rng() % 2 ? "x.test" : "Partner.KR");
    return out;
  }
  void insert_rows(std::mt19937& rng, int count, const std::string& prefix) {
    std::string sql = "INSERT INTO contacts_fts (raw_contact_id, name, email) VALUES ";
    for (int i = 0; i < count; ++i) {
      // One row in ten, on average, has no id, one no name, one no address and one an empty
      // address. The number of draws depends on the shape, so adding or removing a call to rng
      // changes all the rows after it for the same seed.
      const unsigned shape = rng() % 10;
      // Doubles single quotes, so o'neil is written as 'o''neil' and the statement stays valid.
      auto quoted = [](const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
        return q + "'";
      };
      const std::string id = shape == 0 ? "NULL" : quoted(prefix + std::to_string(i));
      const std::string name = shape == 1 ? "NULL" : quoted(random_text(rng, false));
      const std::string email = shape == 2 ? "NULL" : shape == 3 ? "''" : quoted(random_text(rng, true));
      sql += (i ? "," : "") + std::string("(") + id + ", " + name + ", " + email + ")";
    }
    exec(pool, sql);
  }
  // The table is read afresh once per call, and each query is then put to both sides. The ASSERT
  // ends only this helper at the first difference; the test that called it goes on to its next
  // change.
  void compare_all(const std::vector<std::string>& queries, const char* after) {
    const auto rows = literal_rows(pool);
    for (const auto& query : queries) {
      // Both sides get the same trimmed and lowered text, so a difference can only come from the
      // matching, not from preparing the query.
      const std::string q = mime_parser::mail::unicode_lower(mime_parser::mail::trim_unicode_ws(query));
      if (q.empty()) continue;
      ASSERT_EQ(indexed_hits(pool, q), literal_hits(rows, q)) << "query \"" << query << "\" after " << after;
    }
  }
};

// The fixed seed makes every run build the same rows, so a reported query and step can be
// reproduced.
TEST_F(PickerIndex, AnswersAsTheFullReadingThroughEveryKindOfChange) {
  std::mt19937 rng(51);
  insert_rows(rng, 1500, "c");
  const std::vector<std::string> queries = {"s",    "so",   "sor",  "sora k", "zales", "ales",  "소",    "소라",
                                            "김소", "i̇l",  "straße", "ss",   "é",     "%",     "_",     "a_b",
                                            "o'n",  "bo",   "ob",   "b.o",   "@x",    ".kr",   "x.test", "lee@",
                                            "ZZ",   "z z",  "박지", "지민",  "민.",   "e ",    "kim sora"};
  compare_all(queries, "the first load");

  // The counter is taken after the first load and must stand still through a whole round of
  // queries; equal answers alone would not show that the rows were kept in memory.
  const auto loads = picker_index::testing::loads();
  compare_all(queries, "no change");
  EXPECT_EQ(picker_index::testing::loads(), loads) << "an unchanged table is not read again";

  insert_rows(rng, 200, "n");
  compare_all(queries, "an insert");
  exec(pool, "UPDATE contacts_fts SET name = 'Sora Zales' WHERE rowid % 7 = 0");
  compare_all(queries, "a rename");
  // Names and addresses stay as they were, so an index that watched only the searched texts would
  // go on reporting the old ids. Rows that had no id gain one here and must start to appear as
  // hits.
  exec(pool, "UPDATE contacts_fts SET raw_contact_id = 'moved' || rowid WHERE rowid % 11 = 0");
  compare_all(queries, "a change of only the contact column");
  exec(pool, "DELETE FROM contacts_fts WHERE rowid % 5 = 1");
  compare_all(queries, "a delete");
  exec(pool, "DELETE FROM contacts_fts");
  compare_all(queries, "emptying the table");
  // States the empty result outright, without leaning on the plain reading, which is empty here as
  // well.
  EXPECT_TRUE(indexed_hits(pool, "s").empty());
}

TEST_F(PickerIndex, AChangeNotYetCommittedIsNotSeenAndIsOnceCommitted) {
  exec(pool, "INSERT INTO contacts_fts (raw_contact_id, name, email) VALUES ('a', 'Mina Park', 'mina@x.test')");
  ASSERT_EQ(indexed_hits(pool, "min"), (HitList{{"a", 0}}));
  auto writer = test::run(pool->acquire());
  // BEGIN IMMEDIATE takes the write lock at once, and the transaction stays open across the next
  // lookup, which must still see only the first row.
  ASSERT_TRUE(writer->get().exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(writer->get().exec("INSERT INTO contacts_fts (raw_contact_id, name, email) VALUES ('b', 'Jasmin', NULL)"));
  // The reader takes another connection of the pool while the writer holds its own.
  EXPECT_EQ(indexed_hits(pool, "min"), (HitList{{"a", 0}}));
  ASSERT_TRUE(writer->get().exec("COMMIT"));
  // After the commit the new row must appear without any call that tells the index about it.
  EXPECT_EQ(indexed_hits(pool, "min"), (HitList{{"a", 0}, {"b", 1}}));
}

TEST_F(PickerIndex, EachDatabaseHasItsOwnRows) {
  exec(pool, "INSERT INTO contacts_fts (raw_contact_id, name, email) VALUES ('here', 'Quill', NULL)");
  // Declared before the pool that uses its path, so that it is destroyed after that pool.
  test::TempDir other_dir;
  auto other = test::migrated_pool(other_dir.path());
  exec(other, "INSERT INTO contacts_fts (raw_contact_id, name, email) VALUES ('there', 'Quill', NULL)");
  EXPECT_EQ(indexed_hits(pool, "quill"), (HitList{{"here", 0}}));
  EXPECT_EQ(indexed_hits(other, "quill"), (HitList{{"there", 0}}));
  // The first database is asked again after the second: loading one must neither replace the rows
  // of the other nor mix with them. Only the ids tell the two apart, since the name is the same.
  EXPECT_EQ(indexed_hits(pool, "quill"), (HitList{{"here", 0}}));
}

// The pickers' answer against the final join as written, fed with the plain reading's hits; ties of rank and sort
// key are ordered by id on both sides.
std::vector<std::string> literal_listing(const db::pool::PoolHandle& pool, const std::string& q, std::int64_t limit) {
  // The hits travel as one JSON text of [id, rank] pairs, which json_each unfolds into rows, so a
  // single parameter carries any number of them. The join then drops contacts that are deleted,
  // have no address, lie in a switched-off book or do not exist.
  auto hits = nlohmann::json::array();
  for (const auto& [id, rank] : literal_hits(literal_rows(pool), q)) hits.push_back(nlohmann::json::array({id, rank}));
  auto conn = test::run(pool->acquire());
  auto stmt = conn->get().prepare(
      "WITH hits AS (SELECT json_extract(value, '$[0]') AS raw_contact_id, json_extract(value, '$[1]') AS rank "
      "FROM json_each(?1)) SELECT rc.id FROM hits CROSS JOIN raw_contacts rc ON rc.id = hits.raw_contact_id "
      "JOIN address_books ab ON ab.id = rc.address_book_id AND ab.is_sync = 1 WHERE rc.deleted = 0 AND rc.has_email = 1 "
      "ORDER BY hits.rank, COALESCE(rc.sort_key, rc.display_name) COLLATE NOCASE ASC, rc.id LIMIT ?2");
  // Kept in a local that lives through the whole step loop below.
  const std::string text = hits.dump();
  stmt->bind(1, text);
  stmt->bind(2, limit);
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    out.push_back(stmt->column_text(0));
  }
  return out;
}

std::vector<std::string> picker_listing(const db::pool::PoolHandle& pool, const std::string& query,
                                        std::optional<std::uint32_t> limit) {
  // The query goes in as typed, with its blanks and capitals, while the plain side gets it already
  // trimmed and lowered. The search must therefore do that preparation itself for the two to
  // agree.
  auto found = test::run(search::search_contacts_all_accounts(pool, query, limit));
  EXPECT_TRUE(found) << found.error();
  std::vector<std::string> out;
  if (found) {
    for (const auto& item : *found) out.push_back(item.id);
  }
  return out;
}

// Adds contacts behind the search rows and compares final listings rather than raw hits; the
// random texts come from the base fixture.
class PickerListing : public PickerIndex {
 protected:
  // Contacts whose sort keys tie, differ only in case, or are missing (the display name stands in, or nothing);
  // some deleted, some without an address, in two books of which one is switched off; a few with two search
  // rows, and search rows whose contact does not exist.
  void insert_contacts(std::mt19937& rng, int count, const std::string& prefix) {
    static const char* keys[] = {"sora", "Sora", "SORA", "kim", "Kim a", "박지민", "Émile", "zales", "", "a_b"};
    std::string contacts = "INSERT INTO raw_contacts (id, address_book_id, account_id, uid, display_name, sort_key, "
                           "has_email, deleted, created_at, updated_at) VALUES ";
    std::string search = "INSERT INTO contacts_fts (raw_contact_id, name, email) VALUES ";
    auto quoted = [](const std::string& t) {
      std::string out = "'";
      for (char c : t) out += c == '\'' ? std::string("''") : std::string(1, c);
      return out + "'";
    };
    for (int i = 0; i < count; ++i) {
      const std::string id = prefix + std::to_string(i);
      // One number picks at most one oddity per contact, so they do not mask each other: 0 has
      // neither sort key nor display name, 1 and 2 lack only the sort key, 4 lies in the
      // switched-off book, 5 has no address, 6 is deleted, 7 has a search row naming no contact
      // and 8 has two search rows.
      const unsigned shape = rng() % 12;
      const std::string name = random_text(rng, false);
      const std::string key = shape < 3 ? "NULL" : quoted(keys[rng() % std::size(keys)]);
      const std::string display = shape == 0 ? "NULL" : quoted(name);
      const bool off_book = shape == 4;
      contacts += (i ? "," : "") + std::string("(") + quoted(id) + ", " + (off_book ? "'off'" : "'book'") + ", 'acc', " +
                  quoted(id) + ", " + display + ", " + key + ", " + (shape == 5 ? "0" : "1") + ", " +
                  (shape == 6 ? "1" : "0") + ", 't', 't')";
      const std::string row = "(" + quoted(shape == 7 ? "ghost" + id : id) + ", " + quoted(name) + ", " +
                              quoted(random_text(rng, true)) + ")";
      search += (i ? "," : "") + row;
      // When both rows match, the plain join lists the contact twice, possibly at different ranks,
      // and the pickers must answer alike, also where a limit cuts the list.
      if (shape == 8) search += ",(" + quoted(id) + ", " + quoted(random_text(rng, false)) + ", NULL)";
    }
    exec(pool, contacts);
    exec(pool, search);
  }
  void compare_listings(const std::vector<std::string>& queries, const char* after) {
    for (const auto& query : queries) {
      const std::string q = mime_parser::mail::unicode_lower(mime_parser::mail::trim_unicode_ws(query));
      for (const std::optional<std::uint32_t> limit : {std::optional<std::uint32_t>(20), std::optional<std::uint32_t>()}) {
        // SQLite takes a negative LIMIT as no limit, so -1 stands for the missing one. The limit
        // of 20 matters because it shows whether ties at the cut are broken the same way.
        ASSERT_EQ(picker_listing(pool, query, limit), literal_listing(pool, q, limit ? *limit : -1))
            << "query \"" << query << "\" limit " << (limit ? std::to_string(*limit) : "none") << " after " << after;
      }
    }
  }
};

TEST_F(PickerListing, AnswersAsTheFinalJoinThroughEveryChangeOfTheContacts) {
  // The second book must exist and be switched off before the contacts are made, as some of them
  // are placed in it.
  exec(pool, "INSERT INTO address_books (id, account_id, name, url, created_at, updated_at) VALUES "
             "('off', 'acc', 'Off', '/dav/a/off', 't', 't')");
  exec(pool, "UPDATE address_books SET is_sync = 0 WHERE id = 'off'");
  std::mt19937 rng(5151);
  insert_contacts(rng, 1200, "c");
  const std::vector<std::string> queries = {"s", "so", "sora", "zales", "소라", "지민", "i̇l", "ss", "a_b", "@x", "ZZ", "e "};
  compare_listings(queries, "the first load");

  // Each change reaches only the contacts' table, never the search rows: only its own counter shows it.
  exec(pool, "UPDATE raw_contacts SET sort_key = upper(sort_key) WHERE rowid % 3 = 0");
  compare_listings(queries, "sort keys re-cased");
  // Without a sort key the order falls back to the display name, so all these contacts tie on
  // 'Aaron' and only the id separates those of equal rank.
  exec(pool, "UPDATE raw_contacts SET sort_key = NULL, display_name = 'Aaron' WHERE rowid % 7 = 0");
  compare_listings(queries, "names changed");
  // The subtraction flips the flag, so one statement makes some contacts vanish and others come
  // back.
  exec(pool, "UPDATE raw_contacts SET deleted = 1 - deleted WHERE rowid % 5 = 0");
  compare_listings(queries, "deletes and undeletes");
  exec(pool, "UPDATE raw_contacts SET has_email = 1 - has_email WHERE rowid % 4 = 0");
  compare_listings(queries, "addresses gained and lost");
  exec(pool, "UPDATE raw_contacts SET address_book_id = 'off' WHERE rowid % 6 = 1");
  compare_listings(queries, "a move to the switched-off book");
  // Only the book's own row changes here, neither contacts nor search rows, yet every contact in
  // that book must now be listed.
  exec(pool, "UPDATE address_books SET is_sync = 1 WHERE id = 'off'");
  compare_listings(queries, "the book switched on");
  // The remaining search rows still match, so hits without a contact have to drop out when the
  // listing is put together.
  exec(pool, "DELETE FROM raw_contacts WHERE rowid % 9 = 2");
  compare_listings(queries, "contacts removed, their search rows kept");
  // The new prefix keeps these ids apart from the ones of the first batch.
  insert_contacts(rng, 100, "n");
  compare_listings(queries, "contacts added");
}

}  // namespace
}  // namespace brimlet::contacts
