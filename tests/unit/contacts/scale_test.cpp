// A store of 100,000 contacts: rewriting one contact finds its search row by key (no pass over the search table),
// the lookup by address uses the index on the lowered address, and both answer in milliseconds.
#include <gtest/gtest.h>

#include <chrono>

#include "contacts/provider.h"
#include "contacts/storage.h"
#include "contacts_fixture.h"
#include "db/sqlite.h"

namespace brimlet::contacts {
namespace {

using test::run;
using Clock = std::chrono::steady_clock;

#if defined(BRIMLET_SANITIZED_PROGRAM)
constexpr bool kTimed = false;
#else
constexpr bool kTimed = true;
#endif

constexpr std::size_t kContacts = 100'000;

std::vector<fields::ContactFieldInput> fields_of(std::size_t i) {
  const std::string n = std::to_string(i);
  return {fields::Name{"G" + n, "F" + n, {}, {}, {}, {}, {}, {}, {}}, fields::Phone{"mobile", {}, "+1 555 " + n},
          fields::Email{"work", {}, "Person" + n + "@Example.org"}, fields::Organization{"Co " + n, {}, {}, {}, {}}};
}

class ContactsAtScale : public test::ContactsStoreTest {
 protected:
  void SetUp() override {
    ContactsStoreTest::SetUp();
    auto conn = run(pool->acquire());
    ASSERT_TRUE(conn->get().exec("BEGIN"));
    for (std::size_t i = 0; i < kContacts; ++i) {
      const std::string id = "c" + std::to_string(i);
      ASSERT_TRUE(db::execute(conn->get(),
                              db::Cached{"INSERT INTO raw_contacts (id, address_book_id, account_id, uid, display_name, "
                                         "has_phone, has_email, created_at, updated_at) VALUES (?, 'book', 'acc', ?, "
                                         "'N', 1, 1, 't', 't')"},
                              id, id));
      ASSERT_TRUE(provider::insert_data_rows(conn->get(), id, fields_of(i)));
      ASSERT_TRUE(provider::upsert_fts(conn->get(), id, std::string("N"), fields_of(i)));
    }
    ASSERT_TRUE(conn->get().exec("COMMIT; ANALYZE"));
  }
};

TEST_F(ContactsAtScale, AWriteAndALookupTouchOnlyTheirOwnRows) {
  const auto write_start = Clock::now();
  for (int i = 0; i < 20; ++i) {
    provider::ContactUpdate u{"c" + std::to_string(i * 4999), std::string("Edited"), false, {}, {}, {}, {},
                              fields_of(i), true};
    auto done = run(provider::update_contact(pool, u));
    ASSERT_TRUE(done) << done.error();
  }
  const auto write_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - write_start).count();
  EXPECT_EQ(q("SELECT COUNT(*) FROM contacts_fts"), std::to_string(kContacts)) << "one search row per contact";
  EXPECT_EQ(q("SELECT name FROM contacts_fts WHERE rowid = (SELECT fts_rowid FROM contacts_fts_keys "
              "WHERE raw_contact_id = 'c4999')"),
            "Edited");

  const auto find_start = Clock::now();
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(50'000 + i);
    auto found = run(storage::find_by_email_case_insensitive(pool, " person" + n + "@EXAMPLE.org", std::nullopt));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, "c" + n);
  }
  const auto find_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - find_start).count();
  if (kTimed) {
    // Scanning the search table or every e-mail row costs tens of milliseconds per call at this size.
    EXPECT_LT(write_ms, 20 * 15) << "20 writes";
    EXPECT_LT(find_ms, 50 * 5) << "50 lookups";
  }
}

}  // namespace
}  // namespace brimlet::contacts
