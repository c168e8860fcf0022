// Whole contacts: insert and update keep row, data rows and search row in step (all or nothing), the edit's
// entity-tag bookkeeping, soft and hard deletes, and the full read.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contacts/provider.h"
#include "contacts_fixture.h"

namespace brimlet::contacts::provider {
namespace {

using test::exec;
using test::run;

class ContactProvider : public test::ContactsStoreTest {
 protected:
  // Puts a contact into the fixture's own book with a uid made from its id, so several can be
  // inserted without clashing. The final true marks it as changed locally, which the tests see as
  // dirty = 1. The ASSERT leaves only this helper, not the test.
  void insert(const std::string& id, std::vector<ContactFieldInput> f, Opt name = std::string("N")) {
    auto done = run(insert_contact(pool, NewContact{id, "book", "acc", "u-" + id, name, {}, {}, {}, std::move(f), true}));
    ASSERT_TRUE(done) << done.error();
  }
};

TEST_F(ContactProvider, SearchTextsFollowTheFields) {
  // The empty address in the middle still takes its place in the join, which gives "A  B" with two
  // blanks. The second organization has only a title, and that title appears in neither the
  // organization text nor the overall content.
  auto t = build_fts_content(std::string("N"), {fields::Email{"", {}, "A"}, fields::Email{"", {}, ""},
                                                fields::Email{"", {}, "B"}, fields::Phone{"", {}, "1"},
                                                fields::Organization{"X", {}, {}, {}, {}},
                                                fields::Organization{{}, {}, "t", {}, {}}});
  EXPECT_EQ(t.email, "A  B");
  EXPECT_EQ(t.organization, "X");
  EXPECT_EQ(t.content, "N A  B 1 X");
  auto empty = build_fts_content(std::nullopt, {});
  EXPECT_EQ(empty.name + "|" + empty.content, "|");
}

TEST_F(ContactProvider, InsertWritesRowDataAndSearchRowAndReadsBack) {
  // The fields come in mixed order and include an empty number, to show what each stage keeps:
  // four data rows are stored and the search text is " 555" with the empty number's blank, but
  // reading back yields one phone.
  insert("c", {fields::Note{"n"}, fields::Phone{"Cell", {}, ""}, fields::Phone{"Cell", {}, "555"},
               fields::Name{"Ann", {}, {}, {}, {}, {}, {}, {}, {}}});
  // Reads as has_phone 1, has_email 0, dirty 1 and the sort key "N", taken from the name.
  EXPECT_EQ(q("SELECT has_phone || has_email || dirty || sort_key FROM raw_contacts WHERE id = 'c'"), "101N");
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts_data WHERE raw_contact_id = 'c'"), "4");
  EXPECT_EQ(q("SELECT phone FROM contacts_fts WHERE raw_contact_id = 'c'"), " 555");
  auto detail = run(get_contact_detail(pool, "c"));
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->fields.phones.size(), 1u);
  EXPECT_EQ(detail->fields.phones[0].label, labels::PhoneLabel::Mobile);
  EXPECT_TRUE(detail->dirty);
  const auto inputs = detail->to_field_inputs();
  // Name, note and the one real phone remain. The name comes first although it was inserted last,
  // so the order follows the kind of field and not the stored rows.
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<fields::Name>(inputs[0]));
  auto missing = run(get_contact_detail(pool, "nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "error.contacts.not_found") << "an id of no row is no failure of the store";
}

// Rows stored in a 4.0 card's own forms (before the reader took them into one) are shown in the form the window
// gets for every contact.
TEST_F(ContactProvider, StoredNumbersAndDatesAreShownInOneForm) {
  // The tel: prefix goes, and the compact dates gain their dashes: 19061209 becomes 1906-12-09 and
  // --0617, which has no year, becomes --06-17. Text that is no date, such as "circa 1800", is
  // shown unchanged.
  insert("c", {fields::Phone{"mobile", {}, "tel:+1-202-555-0104"}, fields::EventDate{"birthday", {}, "19061209"},
               fields::EventDate{"anniversary", {}, "--0617"}, fields::EventDate{"other", {}, "circa 1800"}});
  auto detail = run(get_contact_detail(pool, "c"));
  ASSERT_TRUE(detail) << detail.error();
  const auto shown = to_json(*detail);
  ASSERT_EQ(shown["phones"].size(), 1u);
  EXPECT_EQ(shown["phones"][0]["number"], "+1-202-555-0104");
  std::vector<std::string> dates;
  for (const auto& d : shown["event_dates"]) dates.push_back(d["date"]);
  EXPECT_EQ(dates, (std::vector<std::string>{"1906-12-09", "--06-17", "circa 1800"}));
}

TEST_F(ContactProvider, FailedInsertLeavesNothingBehind) {
  // The trigger refuses only notes. The phone stands before the note in the list, so the insert
  // fails partway and the zero counts show that the work already done is taken back.
  exec(pool,
       "CREATE TRIGGER refuse_note BEFORE INSERT ON raw_contacts_data WHEN NEW.mime_type = 'note' "
       "BEGIN SELECT RAISE(ABORT, 'no notes'); END");
  auto done = run(insert_contact(pool, NewContact{"c", "book", "acc", "u", std::string("N"), {}, {}, {},
                                                  {fields::Phone{"", {}, "1"}, fields::Note{"x"}}, true}));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("error.database.insert_failed: raw_contacts_data (mime=note) ")) << done.error();
  EXPECT_EQ(q("SELECT (SELECT COUNT(*) FROM raw_contacts) || (SELECT COUNT(*) FROM raw_contacts_data) || "
              "(SELECT COUNT(*) FROM contacts_fts)"),
            "000");
  auto other_book = run(insert_contact(pool, NewContact{"d", "gbook", "acc", "u", {}, {}, {}, {}, {}, true}));
  EXPECT_FALSE(other_book) << "a book of another account";
}

TEST_F(ContactProvider, UpdateParksTheEtagOnALocalEditAndClearsItForAServerWrite) {
  insert("c", {fields::Email{"home", {}, "a@x"}});
  exec(pool, "UPDATE raw_contacts SET etag = 'E', push_status = 'ok', vcard_data = 'V', url = '/u', categories = 'k'");
  // The absent values do not all mean the same: name and categories are cleared, while the stored
  // card and URL are kept.
  ContactUpdate edit{"c", std::nullopt, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     {fields::Phone{"", {}, "9"}}, true};
  ASSERT_TRUE(run(update_contact(pool, edit)));
  // In order: etag gone, E parked in last_known_etag, push status cleared, dirty 1, card V and URL
  // /u kept, name and categories empty, starred 1, has_phone 1, has_email 0.
  EXPECT_EQ(q("SELECT COALESCE(etag, '-') || last_known_etag || COALESCE(push_status, '-') || dirty || vcard_data || url "
              "|| COALESCE(display_name, '-') || COALESCE(categories, '-') || starred || has_phone || has_email "
              "FROM raw_contacts"),
            "-E-1V/u--110");
  // The etag column is already empty by now, so parking it again without a check would overwrite E
  // with nothing.
  ASSERT_TRUE(run(update_contact(pool, edit)));
  EXPECT_EQ(q("SELECT last_known_etag FROM raw_contacts"), "E") << "a second edit keeps the parked etag";
  // With the last flag false the update counts as coming from the server: it sets the new etag,
  // drops the parked one and clears dirty. The empty field list replaces the old fields, so no
  // data rows remain.
  ContactUpdate server{"c", std::string("S"), false, {}, {}, std::string("E2"), {}, {}, false};
  ASSERT_TRUE(run(update_contact(pool, server)));
  EXPECT_EQ(q("SELECT etag || COALESCE(last_known_etag, '-') || dirty FROM raw_contacts"), "E2-0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts_data"), "0");
  EXPECT_EQ(q("SELECT name FROM contacts_fts"), "S");
}

// An edit is written only over the version of the card it was built on: a pull that took another client's card (or
// a push's answer) between the edit's read and its write leaves the row, its data rows and its search row as that
// writer left them, and the edit is built again; a card gone meanwhile takes no edit.
TEST_F(ContactProvider, AnEditIsWrittenOnlyOverTheVersionItWasBuiltOn) {
  using Outcome = db::EditSave::Outcome;
  // Each row is one thing that may happen between reading the version and saving, with the outcome
  // and the stored state expected afterwards. The categories change leaves etag and card alone and
  // is still noticed, so the version covers more than those two.
  struct Case {
    const char* name;
    const char* meanwhile;  // SQL run between the read and the write; none: nothing
    Outcome outcome;
    const char* row;  // etag, dirty, card, data rows
  } cases[] = {
      {"nothing", nullptr, Outcome::saved, "- 1 mine 2"},
      {"a pull takes their card", "UPDATE raw_contacts SET etag = 'E2', vcard_data = 'theirs'", Outcome::row_changed,
       "E2 0 theirs 1"},
      {"a push's answer", "UPDATE raw_contacts SET etag = 'E3'", Outcome::row_changed, "E3 0 V 1"},
      {"a categories change", "UPDATE raw_contacts SET categories = 'other'", Outcome::row_changed, "E 0 V 1"},
      {"the card gone", "DELETE FROM raw_contacts", Outcome::row_gone, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(pool, "DELETE FROM raw_contacts");
    insert("c", {fields::Email{"home", {}, "a@x"}});
    // The insert leaves the contact dirty; clearing that here makes a 1 in the result a sure sign
    // that the edit was written.
    exec(pool, "UPDATE raw_contacts SET etag = 'E', dirty = 0, vcard_data = 'V'");
    // Must be read before the meanwhile statement runs, as it stands for the state the edit was
    // built on. The outer value tells whether the read worked, the inner one whether the contact
    // exists.
    auto version = run(contact_edit_version(pool, "c"));
    ASSERT_TRUE(version && *version) << (version ? "no row" : version.error());
    if (c.meanwhile) exec(pool, c.meanwhile);
    // Two phones replace one address, so the count of data rows alone tells a saved edit (2) from
    // an untouched contact (1).
    ContactUpdate edit{"c", std::string("N"), false, std::nullopt, std::string("mine"), std::nullopt, std::nullopt,
                       {fields::Phone{"", {}, "9"}, fields::Phone{"", {}, "8"}}, true};
    auto saved = run(update_contact_at_version(pool, edit, **version));
    // A lost race is no error: the call succeeds, and the outcome says whether the edit was saved,
    // the row had changed or it was gone.
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->outcome, c.outcome);
    const std::string row = q("SELECT COALESCE(etag, '-') || ' ' || dirty || ' ' || vcard_data || ' ' || "
                              "(SELECT COUNT(*) FROM raw_contacts_data) FROM raw_contacts");
    EXPECT_EQ(row, c.row);
  }
}

TEST_F(ContactProvider, SoftDeleteReturnsTheUrlAndHardDeleteTakesEverything) {
  insert("c", {fields::Email{"home", {}, "a@x"}});
  // A soft delete keeps the row and marks it deleted and dirty. The result is the contact's URL,
  // or none if it has no URL yet; an unknown id also gives none rather than an error.
  EXPECT_EQ(*run(delete_contact(pool, "c")), std::nullopt);
  EXPECT_EQ(q("SELECT deleted || dirty FROM raw_contacts"), "11");
  exec(pool, "UPDATE raw_contacts SET url = '/r.vcf'");
  EXPECT_EQ(*run(delete_contact(pool, "c")), "/r.vcf");
  EXPECT_EQ(*run(delete_contact(pool, "nope")), std::nullopt);
  // The photo lives in a table of its own, so the hard delete is checked for removing that row
  // too.
  exec(pool, "INSERT INTO contact_photos (raw_contact_id, bytes) VALUES ('c', x'00')");
  ASSERT_TRUE(run(hard_delete_contact(pool, "c")));
  EXPECT_EQ(q("SELECT (SELECT COUNT(*) FROM raw_contacts) || (SELECT COUNT(*) FROM raw_contacts_data) || "
              "(SELECT COUNT(*) FROM contacts_fts) || (SELECT COUNT(*) FROM contact_photos)"),
            "0000");
}

TEST_F(ContactProvider, ListSortsCaseFoldedAndFilters) {
  insert("b", {fields::Phone{"", {}, "2"}, fields::Organization{"Org", {}, {}, {}, {}}}, std::string("bob"));
  insert("a", {fields::Email{"", {}, "a@x"}}, std::string("Alice"));
  // With neither name nor sort key this contact has nothing to sort by and comes first in the
  // list.
  insert("n", {}, std::nullopt);
  insert("off", {}, std::string("Off"));
  exec(pool, "UPDATE raw_contacts SET categories = 'friends,work' WHERE id = 'b'");
  exec(pool, "UPDATE raw_contacts SET deleted = 1 WHERE id = 'off'");
  // Makes the list fall back to the display name for Alice, who must still come before bob.
  exec(pool, "UPDATE raw_contacts SET sort_key = NULL WHERE id = 'a'");
  auto ids = [&](ListFilter filter) {
    auto listed = run(list_contacts(pool, "acc", filter));
    EXPECT_TRUE(listed) << listed.error();
    std::string out;
    for (const auto& i : *listed) out += i.id + " ";
    return out;
  };
  EXPECT_EQ(ids({}), "n a b ") << "no sort key and no name first, then Alice by display name, then bob";
  // Blank filters count as no filter. A category matches as one entry of the comma-separated list,
  // and with case: "work" finds bob, "Work" finds nobody.
  EXPECT_EQ(ids({std::string("  "), std::string("")}), "n a b ");
  EXPECT_EQ(ids({std::string("work"), {}}), "b ");
  EXPECT_EQ(ids({std::string("Work"), {}}), "");
  EXPECT_EQ(ids({{}, std::string(" gbook ")}), "");
  auto listed = run(list_contacts(pool, "acc", {std::string("work"), std::string("book")}));
  // The comparison is on the text, so a renamed, missing or reordered key fails, and absent values
  // must appear as null instead of being left out.
  EXPECT_EQ(to_json(*listed).dump(),
            R"([{"id":"b","account_id":"acc","display_name":"bob","display_name_alt":null,"picture_url":null,)"
            R"("organization":"Org","primary_email":null,"primary_phone":"2","has_phone":true,"has_email":false,)"
            R"("has_inline_photo":false,"starred":false,"categories":"friends,work","sort_key":"bob",)"
            R"("push_status":{"state":"waiting","status":null,"out_of_date":false}}])");
  // Switching the books off hides their contacts from the list although the rows themselves stay.
  exec(pool, "UPDATE address_books SET is_sync = 0");
  EXPECT_EQ(ids({}), "");
}

}  // namespace
}  // namespace brimlet::contacts::provider
