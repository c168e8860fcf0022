// The contact commands' two checks: a field list changed in substance or not, and the owner of an address book.
#include <gtest/gtest.h>

#include "commands/contacts/checks.h"
#include "contacts_fixture.h"

namespace brimlet::commands::contacts {
namespace {

namespace f = brimlet::contacts::fields;
using List = std::vector<f::ContactFieldInput>;

TEST(ContactFieldsChanged, Table) {
  const f::Phone p1{"Mobile", {}, "1"}, p2{"home", {}, "2"};
  const f::Email e{"work", {}, "a@b"};
  // Order counts within one kind of field but not between kinds: swapping two phones is a change,
  // moving an email ahead of a phone is not. The label is compared without case, while the label
  // name and the value are compared exactly, and an absent label name differs from an empty one.
  struct Case {
    const char* name;
    List before, after;
    bool changed;
  } cases[] = {
      {"two empty lists", {}, {}, false},
      {"one field added", {}, {p1}, true},
      {"phones swapped", {p1, p2}, {p2, p1}, true},
      {"kinds interleaved differently", {p1, e}, {e, p1}, false},
      {"label case only", {p1}, {f::Phone{"mobile", {}, "1"}}, false},
      {"label name case", {f::Phone{"custom", "Boss", "1"}}, {f::Phone{"custom", "boss", "1"}}, true},
      {"trailing blank", {p1}, {f::Phone{"Mobile", {}, "1 "}}, true},
      {"absent against empty", {p1}, {f::Phone{"Mobile", "", "1"}}, true},
      {"a second name", {f::Name{}}, {f::Name{}, f::Name{}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(contact_fields_changed(c.before, c.after), c.changed) << c.name;
}

// Adds nothing to the store fixture; it only gives these tests a suite name of their own.
class OwnerCheck : public test::ContactsStoreTest {};

// Another account's book names its real owner; a book that does not exist is an unknown id.
TEST_F(OwnerCheck, MismatchNamesTheRealOwner) {
  EXPECT_TRUE(test::run(ensure_address_book_owned_by(pool, "book", "acc")));
  // The last row shows that account ids are compared with case: "ACC" does not own the book of
  // "acc". The detail carries the owner as found in the store, so a mismatch can be told from a
  // missing book.
  struct Case {
    const char* book;
    const char* account;
    const char* code;
    const char* message;
    const char* detail;
  } cases[] = {
      {"gbook", "acc", "VALIDATION", "error.contacts.address_book_account_mismatch",
       "book=gbook account=acc owner=Some(\"gacc\")"},
      {"nope", "acc", "NOT_FOUND", "error.contacts.address_book_not_found", "book=nope"},
      {"book", "ACC", "VALIDATION", "error.contacts.address_book_account_mismatch",
       "book=book account=ACC owner=Some(\"acc\")"},
  };
  for (const auto& c : cases) {
    auto refused = test::run(ensure_address_book_owned_by(pool, c.book, c.account));
    // Must end the test when the call succeeds, since the lines below read an error that exists
    // only after a refusal.
    ASSERT_FALSE(refused);
    EXPECT_EQ(error::code_text(refused.error().code), c.code);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().detail, c.detail);
  }
}

}  // namespace
}  // namespace brimlet::commands::contacts
