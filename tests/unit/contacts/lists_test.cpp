// The contacts screen's reads: the search expression (no input reaches the full-text syntax), the phone digits,
// the search and its ranking, filters and limit against a real store, the category counts, the book switch, and
// a picked image file (granted regular files only, labelled by name, 20 MiB at most).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "commands/contacts/image_file.h"
#include "commands/mail/compose_grants.h"
#include "contacts/provider.h"
#include "contacts/search.h"
#include "contacts/storage.h"
#include "contacts_fixture.h"
#include "rt/runtime.h"

namespace brimlet::contacts {
namespace {

using test::exec;
using fields::Opt;

// Each word is quoted and given a star, so OR becomes a word to look for instead of an operator.
// Punctuation is removed without splitting the word: a:b^c{d}(e)* ends as the single term
// "abcde"*. Input with no usable characters gives an empty expression.
TEST(ContactSearchExpression, EveryWordAPrefixTermAndNoSyntaxLeft) {
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"sor", "\"sor\"*"},
      {"  kim \t sor ", "\"kim\"* \"sor\"*"},
      {"*:", ""},
      {"\"\"  ()", ""},
      {"jo\"hn", "\"john\"*"},
      {"a:b^c{d}(e)*", "\"abcde\"*"},
      {"sora\" OR \"bob", "\"sora\"* \"OR\"* \"bob\"*"},
      {"김소라", "\"김소라\"*"},
  };
  for (const auto& c : cases) EXPECT_EQ(search::match_expression(c.query), c.want) << c.query;
}

// Spaces, plus, brackets, hyphens and dots are skipped; another character, such as a letter or #,
// means the query is not a phone number. One digit is too few, while 1.2 passes with its two.
TEST(ContactSearchExpression, PhoneDigits) {
  struct Case {
    const char* query;
    Opt want;
  } cases[] = {
      {"1234 5678", "12345678"}, {"+82 (10) 1234-5678", "821012345678"}, {"1.2", "12"},
      {"1", std::nullopt},       {"a12", std::nullopt},                  {"12#3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(search::phone_digits(c.query), c.want) << c.query;
}

class ContactListing : public test::ContactsStoreTest {
 protected:
  void SetUp() override {
    ContactsStoreTest::SetUp();
    // The book "off" has is_sync 0 and "book2" has 1, so the same account has contacts on both
    // sides of the switch.
    exec(pool, "INSERT INTO address_books (id, account_id, name, url, is_sync, created_at, updated_at) VALUES "
               "('off', 'acc', 'Off', '/dav/a/off', 0, 't', 't'), ('book2', 'acc', 'Two', '/dav/a/two', 1, 't', 't')");
    add("sora", "book", "Sora Kim", {fields::Phone{"mobile", {}, "+82 10-1234-5678"}, fields::Email{"home", {}, "sora@x.test"}});
    add("soran", "book2", "Soran Lee", {fields::Email{"work", {}, "lee@x.test"}});
    // Written differently from Sora's number, yet both contain 12345678 once reduced to digits:
    // 0212345678 and 821012345678.
    add("num", "book", "Zed", {fields::Phone{"mobile", {}, "(02) 1234.5678"}});
    add("hidden", "off", "Sora Hidden", {});
    add("gone", "book", "Sora Gone", {});
    add("other", "gbook", "Sora Other", {}, "gacc");
    exec(pool, "UPDATE raw_contacts SET deleted = 1 WHERE id = 'gone'");
    // Work and work differ only in case, which the category filter and the counts must keep apart.
    exec(pool, "UPDATE raw_contacts SET categories = 'Work' WHERE id IN ('sora', 'num')");
    exec(pool, "UPDATE raw_contacts SET categories = 'work' WHERE id = 'soran'");
  }
  // The uid is derived from the id, so each id must be new. A failed ASSERT leaves only this
  // helper: the test is marked failed but its caller carries on.
  void add(const std::string& id, const std::string& book, const std::string& name,
           std::vector<fields::ContactFieldInput> f, const std::string& account = "acc") {
    auto done = test::run(provider::insert_contact(pool, provider::NewContact{id, book, account, "u-" + id, name, {}, {}, {}, f, false}));
    ASSERT_TRUE(done) << done.error();
  }
  // Joins the ids in result order, so comparisons check ranking as well as content. A failed
  // search comes back as text and shows up in the mismatch.
  std::string ids(const std::string& query, provider::ListFilter filter = {}, std::optional<std::uint32_t> limit = {}) {
    auto found = test::run(search::search_contacts(pool, "acc", query, filter, limit));
    if (!found) return "error: " + found.error();
    std::string out;
    for (const auto& i : *found) out += (out.empty() ? "" : ",") + i.id;
    return out;
  }
};

TEST_F(ContactListing, SearchFindsByPrefixAndDigitsWithinSyncedLiveContactsOfTheAccount) {
  EXPECT_EQ(ids("sor"), "sora,soran");
  EXPECT_EQ(ids("kim sor"), "sora") << "every word must match";
  EXPECT_EQ(ids("ora"), "") << "prefix terms, not substrings";
  // The spaced query is both two prefix terms and the digits 12345678, so either order is accepted
  // here; the unspaced query below fixes the order.
  const std::string by_number = ids("1234 5678");
  EXPECT_TRUE(by_number == "sora,num" || by_number == "num,sora") << by_number;
  EXPECT_EQ(ids("12345678"), "sora,num") << "found by digits alone (no text token), ordered by name";
  // The three words sora, OR and zed must all match, and no contact has them all. Were OR an
  // operator, Sora and Zed would both be found.
  EXPECT_EQ(ids("sora\" OR \"zed"), "") << "quotes and operators are plain words";
  // The filter's first member is the category, its second the book.
  EXPECT_EQ(ids("sor", {std::nullopt, std::string("book2")}), "soran");
  EXPECT_EQ(ids("sor", {std::string("Work"), std::nullopt}), "sora") << "category compared exactly";
  EXPECT_EQ(ids("sor", {}, 1), "sora");
  // A limit of zero means no rows; leaving the limit out is what lifts it.
  EXPECT_EQ(ids("sor", {}, 0), "");
}

TEST_F(ContactListing, ATextHitRanksBeforeANumberOnlyHit) {
  add("digits", "book", "Aaron 5678", {});
  EXPECT_EQ(ids("5678"), "digits,num,sora") << "the text hit first, then number-only hits by name";
}

// Contacts without an email address are left out, so "noaddress" does not appear although its name
// starts with the query. Matching ignores case and surrounding spaces.
TEST_F(ContactListing, PickerSearchOfEveryAccountRanksWordStartsFirst) {
  add("sales", "book", "Zales Team", {fields::Email{"work", {}, "team@x.test"}});
  add("presales", "book", "Apzales", {fields::Email{"work", {}, "a@x.test"}});
  add("mail", "book", "Nobody", {fields::Email{"work", {}, "bob.zales@x.test"}});
  add("noaddress", "book", "Zales Phone", {fields::Phone{"mobile", {}, "1"}});
  add("other2", "gbook", "ZALES Other", {fields::Email{"work", {}, "o@x.test"}}, "gacc");
  auto names = [&](const std::string& query, std::optional<std::uint32_t> limit = {}) {
    auto found = test::run(search::search_contacts_all_accounts(pool, query, limit));
    if (!found) return "error: " + found.error();
    std::string out;
    for (const auto& i : *found) out += (out.empty() ? "" : ",") + i.id;
    return out;
  };
  EXPECT_EQ(names("  zales "), "other2,sales,presales,mail") << "every account; word starts before inner matches";
  EXPECT_EQ(names("ZALES", 1), "other2");
  EXPECT_EQ(names("zales", 0), "");
  EXPECT_EQ(names("ales@"), "mail") << "the address text too, inside a word";
  // "other" has no address, "hidden" is in the switched-off book and "gone" is deleted, which
  // leaves two of the five Soras.
  EXPECT_EQ(names("sora"), "sora,soran") << "no address, switched-off book, deleted: never";
  EXPECT_EQ(names("   "), "");
  EXPECT_EQ(names("100%"), "");
}

TEST_F(ContactListing, CategoryCountsAndLabels) {
  // The repeated Work must count this contact once: with Sora that makes Work=2, not 3.
  exec(pool, "UPDATE raw_contacts SET categories = 'Work,Work,Family' WHERE id = 'num'");
  exec(pool, "UPDATE raw_contacts SET categories = 'Family' WHERE id = 'hidden'");
  // A label without contacts is still listed, with zero, provided its book is synced: Empty
  // appears, Unsynced does not. The Work label merges with the category of that name and adds
  // nothing to its count.
  exec(pool, "INSERT INTO contact_groups (id, address_book_id, account_id, resource_name, name, created_at, updated_at) VALUES "
             "('g1', 'book', 'acc', 'contactGroups/1', 'Empty', 't', 't'), ('g2', 'off', 'acc', 'contactGroups/2', 'Unsynced', 't', 't'),"
             "('g3', 'book', 'acc', 'contactGroups/3', 'Work', 't', 't')");
  auto counts = test::run(search::list_contact_categories(pool, "acc", std::nullopt));
  ASSERT_TRUE(counts) << counts.error();
  std::string text;
  for (const auto& c : *counts) text += c.name + "=" + std::to_string(c.count) + " ";
  // Family=1 comes from "num" alone, since "hidden" sits in the switched-off book. Capitals sort
  // before small letters, so work is last.
  EXPECT_EQ(text, "Empty=0 Family=1 Work=2 work=1 ");
  auto none = test::run(search::list_contact_categories(pool, "acc", std::string()));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ContactListing, SwitchingABookOffHidesItsContacts) {
  auto unknown = test::run(storage::set_address_book_sync(pool, "nope", false));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "error.contacts.address_book_not_found: nope");
  // Success returns the id of the account owning the book.
  auto account = test::run(storage::set_address_book_sync(pool, "book", false));
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(*account, "acc");
  EXPECT_EQ(ids("sor"), "soran");
  auto listed = test::run(provider::list_contacts(pool, "acc", {}));
  ASSERT_TRUE(listed);
  // Only Soran is left: "book" has just joined "off" among the switched-off books, and her book2
  // is still synced.
  EXPECT_EQ(listed->size(), 1u);
  auto lookup = test::run(storage::find_by_email_case_insensitive(pool, "sora@x.test", std::string("acc")));
  ASSERT_TRUE(lookup);
  // The lookup itself succeeds but holds no contact, so the inner value is what is tested.
  EXPECT_FALSE(*lookup);
}

class ImageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime belongs to the process and is installed once, then shared by later tests.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    // Grants are also process-wide; clearing them before and after keeps one test's paths from
    // being readable in another.
    commands::mail::reset_compose_grants_for_tests();
  }
  void TearDown() override { commands::mail::reset_compose_grants_for_tests(); }
  std::string file(const std::string& name, std::size_t size, bool grant = true) {
    const auto path = (dir.path() / name).string();
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // anyone reads the path.
    std::ofstream(path, std::ios::binary) << std::string(size, 'j');
    if (grant) commands::mail::grant_compose_paths(path);
    return path;
  }
  std::string read(const std::string& path) {
    auto r = test::run(commands::contacts::read_image_file(path));
    // Reports the base64 length instead of the data, which keeps failure output short for the 20
    // MiB case.
    if (r) return r->mime + " " + std::to_string(r->base64.size());
    return r.error().message + " " + r.error().detail.value_or("");
  }
  test::TempDir dir;
};

TEST_F(ImageFile, NamesAndLimits) {
  using commands::contacts::image_extension;
  // The extension is lowercased and taken from the last path component only, so the dot in a.d
  // does not count; a name that merely begins with a dot has none.
  EXPECT_EQ(image_extension("/a/b.JPG"), "jpg");
  EXPECT_EQ(image_extension("/a.d/b"), "");
  EXPECT_EQ(image_extension("/a/.png"), "");
  // Three bytes encode to four base64 characters, although three j's are no PNG.
  EXPECT_EQ(read(file("p.PNG", 3)), "image/png 4") << "labelled by name, content never looked at";
  const std::string tiff = file("x.tiff", 3);
  EXPECT_EQ(read(tiff), "error.contacts.photo_unsupported_format ext=tiff");
  // 20 × 1024 × 1024 = 20,971,520 bytes is still accepted, and one byte more is refused. Only the
  // type prefix is compared.
  EXPECT_EQ(read(file("exact.jpeg", 20'971'520)).substr(0, 11), "image/jpeg ");
  EXPECT_EQ(read(file("big.jpg", 20'971'521)), "error.shared_contacts.editor.photo_too_large size=20971521; limit=20971520");
}

TEST_F(ImageFile, OnlyGrantedRegularFiles) {
  // The file exists with a supported extension, so the absent grant is what refuses it.
  const std::string secret = file("secret.png", 10, false);
  const std::string refused = read(secret);
  EXPECT_TRUE(refused.starts_with("error.contacts.photo_read_failed")) << refused;
  // The file is filled with j, so finding jjj would mean its content had leaked into the error.
  EXPECT_EQ(refused.find("jjj"), std::string::npos);
  const std::string fifo = (dir.path() / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The pipe is granted so that its file type decides the refusal. Opening a FIFO for reading
  // normally waits for a writer, and none exists here, so a plain blocking open would hang the
  // test.
  commands::mail::grant_compose_paths(fifo);
  EXPECT_TRUE(read(fifo).starts_with("error.contacts.photo_read_failed")) << "a FIFO never holds the reader";
  EXPECT_TRUE(read((dir.path() / "missing.png").string()).starts_with("error.contacts.photo_read_failed"));
}

}  // namespace
}  // namespace brimlet::contacts
