// A card that left a book's listing may have been moved over a card of its UID in another book, where the version
// stored can stand unchanged: those books are listed at their next pull, no other.
#include <gtest/gtest.h>

#include "contacts/departed_uids.h"
#include "contacts_fixture.h"

namespace brimlet::test {
namespace {

namespace storage = contacts::storage;

class DepartedUids : public ContactsStoreTest {
 protected:
  void SetUp() override {
    ContactsStoreTest::SetUp();
    exec(pool, "INSERT INTO address_books (id, account_id, name, url, is_sync, created_at, updated_at) VALUES "
               "('work', 'acc', 'Work', '/dav/a/work', 1, 't', 't'), ('off', 'acc', 'Off', '/dav/a/off', 0, 't', 't'),"
               "('other', 'acc', 'Other', '/dav/a/other', 1, 't', 't'),"
               "('binned', 'acc', 'Binned', '/dav/a/binned', 1, 't', 't'),"
               "('dirty', 'acc', 'Dirty', '/dav/a/dirty', 1, 't', 't')");
    exec(pool, "INSERT INTO raw_contacts (id, address_book_id, account_id, uid, dirty, deleted, created_at, updated_at) "
               "VALUES ('left', 'book', 'acc', 'u1', 0, 0, 't', 't'), ('w', 'work', 'acc', 'u1', 0, 0, 't', 't'),"
               "('o', 'off', 'acc', 'u1', 0, 0, 't', 't'), ('x', 'other', 'acc', 'u9', 0, 0, 't', 't'),"
               "('b', 'binned', 'acc', 'u2', 1, 1, 't', 't'), ('d', 'dirty', 'acc', 'u2', 1, 0, 't', 't'),"
               "('g', 'gbook', 'gacc', 'u1', 0, 0, 't', 't')");
  }
};

TEST_F(DepartedUids, OnlyTheAccountsOtherSyncedBooksHoldingTheUidAreListedAgain) {
  {
    auto conn = run(pool->acquire());
    ASSERT_TRUE(storage::relist_holders_of_departed_uids_on(conn->get(), "book", {"u1", "u2"}));
    ASSERT_TRUE(storage::relist_holders_of_departed_uids_on(conn->get(), "book", {}));
  }
  struct Case {
    const char* book;
    const char* writes;
  };
  const Case cases[] = {
      {"work", "1"},    // a card of the UID
      {"dirty", "1"},   // the user's edit of a card of the UID, still to be sent
      {"book", "0"},    // the book the card left
      {"off", "0"},     // not synced: never pulled
      {"other", "0"},   // another UID only
      {"binned", "0"},  // the user's delete of it, still to be sent
      {"gbook", "0"},   // another account's
  };
  for (const auto& c : cases)
    EXPECT_EQ(q(std::string("SELECT unlisted_writes FROM address_books WHERE id = '") + c.book + "'"), c.writes)
        << c.book;
}

// Many UIDs at once go in as one bound value: none of them is read as SQL, and a large pull stays under SQLite's
// limit of bound variables.
TEST_F(DepartedUids, UidsAreBoundAsOneValueHoweverManyOrOddTheyAre) {
  std::set<std::string> uids = {"u1') OR 1=1 --", "\"u2\"", "u9"};
  for (int n = 0; n < 40000; ++n) uids.insert("many-" + std::to_string(n));
  {
    auto conn = run(pool->acquire());
    ASSERT_TRUE(storage::relist_holders_of_departed_uids_on(conn->get(), "book", uids));
  }
  EXPECT_EQ(q("SELECT group_concat(id || '=' || unlisted_writes, ',') FROM (SELECT id, unlisted_writes FROM "
              "address_books ORDER BY id)"),
            "binned=0,book=0,dirty=0,gbook=0,off=0,other=1,work=0");
}

}  // namespace
}  // namespace brimlet::test
