// A book the server no longer lists goes with exactly its own contacts' search rows, all or nothing; a book holding
// an unpushed change stays whole; a Google update answer renames only its own contact's search row, and only when
// the row is still the one the push read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "contacts/google_sync/pass.h"
#include "contacts/provider.h"
#include "contacts/sync/pass.h"
#include "contacts_fixture.h"

namespace brimlet::contacts {
namespace {

using test::exec;
using test::run;

class BookRemoval : public test::ContactsStoreTest {
 protected:
  void SetUp() override {
    ContactsStoreTest::SetUp();
    exec(pool,
         "INSERT INTO address_books (id, account_id, name, url, created_at, updated_at) VALUES "
         "('other', 'acc', 'Other', '/dav/a/other', 't', 't'), ('pending', 'acc', 'Pending', '/dav/a/pending', 't', 't')");
    for (const auto& [id, book] : std::vector<std::pair<std::string, std::string>>{
             {"b1", "book"}, {"b2", "book"}, {"b3", "book"}, {"o1", "other"}, {"o2", "other"}, {"p1", "pending"},
             {"p2", "pending"}, {"g1", "gbook"}, {"g2", "gbook"}})
      add(id, book == "gbook" ? "gacc" : "acc", book);
    exec(pool, "UPDATE raw_contacts SET dirty = 1 WHERE id = 'p2'");
  }
  void add(const std::string& id, const std::string& account, const std::string& book) {
    auto done = run(provider::insert_contact(
        pool, provider::NewContact{id, book, account, "uid-" + id, "Name " + id, {}, {}, {},
                                   {fields::Email{"work", {}, id + "@example.org"}}, false}));
    ASSERT_TRUE(done) << done.error();
  }
  // The contacts whose search rows exist, in id order; and whether every key names its contact's own row.
  std::string searched() {
    return q("SELECT group_concat(raw_contact_id, ',') FROM (SELECT raw_contact_id FROM contacts_fts ORDER BY 1)");
  }
  std::string keys_consistent() {
    return q("SELECT COUNT(*) = (SELECT COUNT(*) FROM contacts_fts) FROM contacts_fts_keys k JOIN contacts_fts f "
             "ON f.rowid = k.fts_rowid AND f.raw_contact_id = k.raw_contact_id");
  }
  sync::Text<void> reconcile(std::vector<std::string> listed) {
    return run(sync::reconcile_absent_address_books(pool, "acc", std::move(listed), rt::CancellationToken{}));
  }
};

TEST_F(BookRemoval, AVanishedBookTakesItsOwnSearchRowsAndAnUnpushedOneStays) {
  ASSERT_EQ(searched(), "b1,b2,b3,g1,g2,o1,o2,p1,p2");
  auto done = reconcile({"/dav/a/other"});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(q("SELECT group_concat(id, ',') FROM (SELECT id FROM address_books ORDER BY 1)"), "gbook,other,pending");
  EXPECT_EQ(searched(), "g1,g2,o1,o2,p1,p2");
  EXPECT_EQ(q("SELECT COUNT(*) FROM contacts_fts_keys"), "6");
  EXPECT_EQ(keys_consistent(), "1");
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts_data WHERE raw_contact_id LIKE 'b%'"), "0");
}

TEST_F(BookRemoval, ARemovalThatFailsPartWayLeavesBookAndSearchRowsWhole) {
  // A fault no server can cause: the book's own delete refused after its search rows went.
  exec(pool,
       "CREATE TRIGGER refuse_book_delete BEFORE DELETE ON address_books WHEN old.id = 'book' BEGIN "
       "SELECT RAISE(ABORT, 'refused'); END");
  (void)reconcile({"/dav/a/other", "/dav/a/pending"});
  EXPECT_EQ(q("SELECT COUNT(*) FROM address_books WHERE id = 'book'"), "1");
  EXPECT_EQ(searched(), "b1,b2,b3,g1,g2,o1,o2,p1,p2") << "the search rows come back with the book";
  EXPECT_EQ(keys_consistent(), "1");
  exec(pool, "DROP TRIGGER refuse_book_delete");
  auto again = reconcile({"/dav/a/other", "/dav/a/pending"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(searched(), "g1,g2,o1,o2,p1,p2");
}

TEST_F(BookRemoval, AnUpdateAnswerRenamesOnlyItsOwnSearchRowUnderItsToken) {
  const std::string token = q("SELECT updated_at FROM raw_contacts WHERE id = 'g1'");
  const nlohmann::json answer = {{"resourceName", "people/g1"},
                                 {"etag", "e2"},
                                 {"names", {{{"displayName", "Renamed Person"}, {"givenName", "Renamed"}}}}};
  auto stale = run(google_sync::reflect_response(pool, "g1", answer, std::optional<std::string>("not-the-token")));
  ASSERT_TRUE(stale);
  EXPECT_EQ(q("SELECT name FROM contacts_fts WHERE raw_contact_id = 'g1'"), "Name g1") << "a later edit stays";
  auto done = run(google_sync::reflect_response(pool, "g1", answer, std::optional<std::string>(token)));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(q("SELECT display_name || '|' || etag FROM raw_contacts WHERE id = 'g1'"), "Renamed Person|e2");
  EXPECT_EQ(q("SELECT group_concat(raw_contact_id || '=' || name, ',') FROM (SELECT raw_contact_id, name FROM "
              "contacts_fts WHERE raw_contact_id IN ('g1', 'g2') ORDER BY 1)"),
            "g1=Renamed Person,g2=Name g2");
  EXPECT_EQ(q("SELECT COUNT(*) FROM contacts_fts"), "9");
  EXPECT_EQ(keys_consistent(), "1");
}

// An update run renames its answers' search rows together. Until then the rows hold the answers and the search
// rows the names indexed before; afterwards each search row has the name its row holds then: the answer's, or a
// local edit made after the answer. Rows answered against the search table's order and a contact removed
// meanwhile change nothing else, and the index finds every name it was given.
TEST_F(BookRemoval, SearchNamesRenamedTogetherTakeTheNameTheirRowHoldsThen) {
  add("g3", "gacc", "gbook");
  google_sync::PendingSearchNames names;
  for (const std::string id : {"g3", "g2", "g1"}) {
    const nlohmann::json answer = {{"resourceName", "people/" + id},
                                   {"etag", "e2"},
                                   {"names", {{{"displayName", "Answered " + id}, {"givenName", "Answered"}}}}};
    auto done = run(google_sync::reflect_response(
        pool, id, answer, std::optional<std::string>(q("SELECT updated_at FROM raw_contacts WHERE id = '" + id + "'")),
        &names));
    ASSERT_TRUE(done) << done.error().message();
  }
  const std::string names_of = "SELECT group_concat(raw_contact_id || '=' || name, ',') FROM (SELECT raw_contact_id, "
                               "name FROM contacts_fts WHERE raw_contact_id LIKE 'g%' ORDER BY 1)";
  EXPECT_EQ(q("SELECT group_concat(display_name, ',') FROM (SELECT display_name FROM raw_contacts WHERE id LIKE "
              "'g%' ORDER BY id)"),
            "Answered g1,Answered g2,Answered g3");
  EXPECT_EQ(q(names_of), "g1=Name g1,g2=Name g2,g3=Name g3") << "not before the run renames them";

  provider::ContactUpdate edit;
  edit.id = "g2";
  edit.display_name = "Edited g2";
  edit.fields = {fields::Email{"work", {}, "g2@example.org"}};
  ASSERT_TRUE(run(provider::update_contact(pool, edit)));
  ASSERT_TRUE(run(provider::hard_delete_contact(pool, "g3")));
  run(names.flush(pool));

  EXPECT_EQ(q(names_of), "g1=Answered g1,g2=Edited g2") << "the later edit is not undone";
  EXPECT_EQ(q("SELECT group_concat(raw_contact_id, ',') FROM (SELECT raw_contact_id FROM contacts_fts WHERE "
              "contacts_fts MATCH 'name:Answered' ORDER BY 1)"),
            "g1");
  EXPECT_EQ(q("SELECT COUNT(*) FROM contacts_fts WHERE contacts_fts MATCH 'name:Edited'"), "1");
  EXPECT_EQ(searched(), "b1,b2,b3,g1,g2,o1,o2,p1,p2");
  EXPECT_EQ(keys_consistent(), "1");
  EXPECT_FALSE(names.due()) << "nothing waits after a flush";
}

}  // namespace
}  // namespace brimlet::contacts
