// A person in the contact's shape and back: the field table, labels, dates, names and pictures, the body sent
// to the People API, the subfields carried over from the server copy, and a round trip that keeps every field
// but the ones the mapping drops on purpose.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contacts/fields.h"
#include "gmail/contacts/decode.h"
#include "gmail/contacts/map.h"

namespace brimlet::gmail::contacts::map {
namespace {

namespace f = ::brimlet::contacts::fields;
using nlohmann::json;

// Runs a person's JSON through the value reader and then the mapping, so the cases below can be
// written as the service's own text. It uses EXPECT because ASSERT returns without a value and
// does not compile in a function that returns one; a person that maps to nothing becomes an empty
// contact.
MappedContact mapped(const char* person_json) {
  auto person = decode::person(json::parse(person_json));
  EXPECT_TRUE(person.has_value()) << person_json;
  auto out = map_person(*person);
  EXPECT_TRUE(out.has_value()) << person_json;
  return out.value_or(MappedContact{});
}

TEST(PeopleMap, BlankResourceNameMapsToNothingAndDeletedCarriesNoFields) {
  models::Person blank;
  // Whitespace counts as blank, so a space and a tab are no resource name and there is no contact
  // to key by it.
  blank.resource_name = " \t";
  EXPECT_FALSE(map_person(blank).has_value());
  // The name and the address are there to be dropped: a deleted person keeps its etag but gets no
  // fields and no display name, even though both could be made from this text.
  const auto gone = mapped(R"({"resourceName":"people/c1","etag":"e","metadata":{"deleted":true},
                              "names":[{"givenName":"A"}],"emailAddresses":[{"value":"a@x"}]})");
  EXPECT_TRUE(gone.deleted);
  EXPECT_TRUE(gone.fields.empty());
  EXPECT_FALSE(gone.display_name.has_value());
  EXPECT_EQ(gone.etag, "e");
}

TEST(PeopleMap, DisplayNameRules) {
  struct Case {
    const char* person;
    std::optional<std::string> display;
    bool name_field;
  };
  // The rows show the order of choice. A primary name beats an earlier one, so B wins over A; a
  // given and a family name are trimmed and joined; failing a name, the first address that is not
  // blank is shown, so "  " is passed over for b@x. A nickname gives no display name but does make
  // a name field, while a displayName alone does the reverse.
  const Case cases[] = {
      {R"({"resourceName":"r","names":[{"givenName":"A"},{"givenName":"B","metadata":{"primary":true}}]})", "B", true},
      {R"({"resourceName":"r","names":[{"displayName":" Shown "}]})", "Shown", false},
      {R"({"resourceName":"r","names":[{"givenName":" Ann ","familyName":"Lee"}]})", "Ann Lee", true},
      {R"({"resourceName":"r","names":[{"familyName":"Lee"}]})", "Lee", true},
      {R"({"resourceName":"r","emailAddresses":[{"value":"  "},{"value":"b@x"}]})", "b@x", false},
      {R"({"resourceName":"r","nicknames":[{"value":"Nick"}]})", std::nullopt, true},
      {R"({"resourceName":"r"})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto m = mapped(c.person);
    EXPECT_EQ(m.display_name, c.display) << c.person;
    // The name field is looked for at the front, so this also holds the mapping to putting it
    // first. The empty check comes before front(), which needs at least one element.
    const bool has_name = !m.fields.empty() && std::holds_alternative<f::Name>(m.fields.front());
    EXPECT_EQ(has_name, c.name_field) << c.person;
  }
}

TEST(PeopleMap, LabelsFollowTheTypeTables) {
  struct Case {
    std::optional<std::string> type;
    std::string label;
    std::optional<std::string> label_name;
  };
  // Types match the table whatever their case, so "Mobile" gives mobile. One not in the table
  // becomes custom and keeps its own spelling, trimmed, as the label name; a missing or blank type
  // gives other with no name.
  const Case cases[] = {{"Mobile", "mobile", std::nullopt},
                        {" Satellite ", "custom", "Satellite"},
                        {std::nullopt, "other", std::nullopt},
                        {"  ", "other", std::nullopt},
                        {"RADIO", "radio", std::nullopt}};
  for (const auto& c : cases) {
    const auto [label, name] = split_label(c.type, kPhoneTypes);
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(name, c.label_name);
  }
  // An event typed birthday is a custom event: birthdays come from their own list.
  const auto m = mapped(R"({"resourceName":"r","events":[{"type":"birthday","date":{"month":1,"day":2}},
                                                         {"type":"anniversary","date":{"year":2000}}],
                            "birthdays":[{"date":{"month":3,"day":7}},{"date":{"year":985,"month":1,"day":2}},
                                         {"text":" spring "},{"date":{"month":4}}]})");
  std::vector<std::pair<std::string, std::string>> dates;
  for (const auto& field : m.fields) {
    // std::get throws when the field is of another kind, so this line also proves that the person
    // yields nothing but dates.
    const auto& d = std::get<f::EventDate>(field);
    // Label and label name are joined by a bar, so a missing label name leaves nothing after it,
    // as in "birthday|".
    dates.emplace_back(d.label + "|" + d.label_name.value_or(""), d.date);
  }
  // Birthdays come ahead of events, in the order given. A date without a year starts with "--",
  // and the year 985 is padded to 0985. Text stands in for a missing date, trimmed. A date with no
  // day is dropped, which is why April alone and the anniversary of 2000 are not here.
  const std::vector<std::pair<std::string, std::string>> want{
      {"birthday|", "--03-07"}, {"birthday|", "0985-01-02"}, {"birthday|", "spring"}, {"custom|birthday", "--01-02"}};
  EXPECT_EQ(dates, want);
}

TEST(PeopleMap, PicturesSkipDefaultsAndPreferPrimary) {
  std::vector<models::Photo> photos(3);
  photos[0].url = "https://default";
  photos[0].is_default = true;
  // The default picture comes first and is marked primary too, so it would win on both counts if
  // defaults were not skipped before the choice.
  photos[0].metadata = models::FieldMetadata{true};
  photos[1].url = "https://first";
  photos[2].url = " https://primary ";
  photos[2].metadata = models::FieldMetadata{true};
  EXPECT_EQ(pick_picture_url_from(photos), "https://primary");
  // Leaves just the default picture, and then there is no URL at all rather than the default's.
  photos.resize(1);
  EXPECT_FALSE(pick_picture_url_from(photos).has_value());
  // An address with no members still makes a field, labelled other because it has no type.
  const auto empty_address = mapped(R"({"resourceName":"r","addresses":[{}]})");
  ASSERT_EQ(empty_address.fields.size(), 1u);
  EXPECT_EQ(std::get<f::Address>(empty_address.fields[0]).label, "other");
}

TEST(PeopleMap, FieldsToPersonBody) {
  // A phone number of blanks is left out, and its list with it: the body is an empty object, not
  // one with an empty phoneNumbers.
  EXPECT_EQ(to_person({f::Phone{"mobile", std::nullopt, "  "}}), json::object());
  const std::vector<ContactFieldInput> fields{
      f::Phone{"custom", "Satellite", "1"},
      f::Phone{"custom", std::nullopt, "2"},
      f::Phone{"mobile", std::nullopt, "3"},
      f::Note{"first"},
      f::Note{"second"},
      f::EventDate{"birthday", std::nullopt, "--03-07"},
      f::EventDate{"birthday", std::nullopt, "1990-01-01"},
      f::EventDate{"anniversary", std::nullopt, "some day"},
      f::Address{"home", std::nullopt, "formatted only", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                 std::nullopt, std::nullopt},
      f::EventDate{"other", std::nullopt, "2024-02-30"}};
  const json body = to_person(fields);
  // Comparing text works because nlohmann::json keeps object keys sorted. The two notes become one
  // biography joined by a newline, and of two birthdays the first is sent. The anniversary "some
  // day" is no date and is dropped, as is the address with nothing but formatted text. A custom
  // phone without a label name goes out with no type, and 30 February is sent as typed.
  EXPECT_EQ(body.dump(),
            R"({"biographies":[{"contentType":"TEXT_PLAIN","value":"first\nsecond"}],"birthdays":[{"date":{"day":7,"month":3}}],)"
            R"("events":[{"date":{"day":30,"month":2,"year":2024},"type":"other"}],)"
            R"("phoneNumbers":[{"type":"Satellite","value":"1"},{"value":"2"},{"type":"mobile","value":"3"}]})");
  // A birthday that is no date is sent as text, with its leading space kept, where an event of
  // that sort is dropped.
  EXPECT_EQ(to_person({f::EventDate{"birthday", std::nullopt, " free text"}})["birthdays"][0]["text"], " free text");
}

// The name the user typed reaches the service: as the person's name when no name field gives one, never an address.
TEST(PeopleMap, TheDisplayNameNamesAPersonWithoutANameField) {
  const f::Email email{"work", std::nullopt, "nora@x.test"};
  const f::Name parts{"Nora", "Kim", {}, {}, {}, {}, {}, {}, {}};
  struct Case {
    const char* what;
    std::vector<ContactFieldInput> fields;
    std::optional<std::string> display_name;
    const char* names;  // the body's "names", or "" for none
  } cases[] = {
      {"a display name and an address", {email}, " Nora Nameless ", R"([{"unstructuredName":"Nora Nameless"}])"},
      {"a name field wins", {parts, email}, "Someone Else", R"([{"familyName":"Kim","givenName":"Nora"}])"},
      {"the address it is shown by", {email}, "nora@x.test", ""},
      {"a blank display name", {email}, "  ", ""},
      {"no display name", {email}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json body = to_person(c.fields, c.display_name);
    // The body is const, and [] on a const json needs a key that exists, so contains is asked
    // first.
    EXPECT_EQ(body.contains("names") ? body["names"].dump() : "", c.names);
    EXPECT_EQ(body["emailAddresses"][0]["value"], "nora@x.test");
  }
}

TEST(PeopleMap, GDateText) {
  struct Case {
    const char* text;
    std::optional<json> date;
  };
  // The text is read for its form and not against a calendar, so 30 February and month 13 pass. A
  // leading "--" means no year, and a plus sign before a number is accepted. A missing day, a
  // leading space, a negative year or an empty part gives nothing.
  const Case cases[] = {{"2024-02-30", json{{"year", 2024}, {"month", 2}, {"day", 30}}},
                        {"2024-02", std::nullopt},
                        {"--12-25", json{{"month", 12}, {"day", 25}}},
                        {" 1990-01-01", std::nullopt},
                        {"-44-01-01", std::nullopt},
                        {"1990--01", std::nullopt},
                        {"+1990-+01-01", json{{"year", 1990}, {"month", 1}, {"day", 1}}},
                        {"2024-13-01", json{{"year", 2024}, {"month", 13}, {"day", 1}}}};
  for (const auto& c : cases) EXPECT_EQ(parse_gdate(c.text), c.date) << c.text;
}

TEST(PeopleMap, ServerOnlySubfieldsAreCarriedOver) {
  // b@x stands twice on the server with different display names, so the address alone cannot tell
  // which of them an outgoing b@x was.
  const json server = json::parse(R"({"organizations":[{"name":"A","jobDescription":"Builds"}],
    "addresses":[{"city":"X","extendedAddress":"Flat 2","countryCode":"KR"}],
    "emailAddresses":[{"value":"a@x","displayName":"Mine"},{"value":"b@x","displayName":"B1"},
                      {"value":"b@x","displayName":"B2"}]})");
  json outgoing = json::parse(R"({"organizations":[{"name":"A2"}],"addresses":[{"city":"Y"}],
    "emailAddresses":[{"value":"a@x"},{"value":"b@x"},{"value":"c@x","displayName":"Own"}]})");
  // Changes outgoing in place: what the user edited stays, and subfields the edit lacks are filled
  // in from the server copy.
  merge_preserved_person_subfields(server, outgoing);
  // One organization on either side is taken as the same one, even though its name changed from A
  // to A2.
  EXPECT_EQ(outgoing["organizations"][0]["jobDescription"], "Builds");
  EXPECT_EQ(outgoing["organizations"][0]["name"], "A2");
  EXPECT_EQ(outgoing["addresses"][0]["extendedAddress"], "Flat 2");
  EXPECT_EQ(outgoing["emailAddresses"][0]["displayName"], "Mine");
  // With two server entries for b@x the match is ambiguous, so neither B1 nor B2 is carried over.
  EXPECT_FALSE(outgoing["emailAddresses"][1].contains("displayName"));
  // An address the server does not have keeps the display name it came with.
  EXPECT_EQ(outgoing["emailAddresses"][2]["displayName"], "Own");
  json two = json::parse(R"({"organizations":[{"name":"A"},{"name":"B"}]})");
  merge_preserved_person_subfields(server, two);
  // Two outgoing organizations against one on the server are not paired, not even the first, which
  // has the same name A; a job description could land on the wrong one.
  EXPECT_FALSE(two["organizations"][0].contains("jobDescription"));
}

// fields -> Person -> fields gives the same fields, but for what the mapping drops: an address's formatted text
// and a company's reading.
TEST(PeopleMap, RoundTripKeepsTheFields) {
  // The address's formatted text and the company's last member are left unset, as they would not
  // come back. The custom label School goes out as the type itself and returns as custom with that
  // name.
  const std::vector<ContactFieldInput> fields{
      f::Name{"Ann", "Lee", "M", "Dr", "Jr", "Annie", "an", "li", "em"},
      f::Email{"work", std::nullopt, "ann@x"},
      f::Email{"custom", "School", "ann@school"},
      f::Phone{"mobile", std::nullopt, "+82 10"},
      f::Organization{"Co", "Dept", "Boss", "Seoul", std::nullopt},
      f::Address{"home", std::nullopt, std::nullopt, "1 Road", "Seoul", "R", "0101", "KR", "PO 1"},
      f::Note{"line one"},
      f::Website{"blog", std::nullopt, "https://b"},
      f::EventDate{"birthday", std::nullopt, "1990-02-03"},
      f::EventDate{"anniversary", std::nullopt, "--05-06"},
      f::Relation{"spouse", std::nullopt, "Bo"},
      f::Im{"other", std::nullopt, "ann", "jabber"}};
  json body = to_person(fields);
  // The body made from fields has no resource name, and without one the mapping would return
  // nothing.
  body["resourceName"] = "people/c1";
  auto person = decode::person(body);
  ASSERT_TRUE(person.has_value()) << person.error();
  const auto back = map_person(*person);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->fields.size(), fields.size());
  // The mapping's order groups kinds; compare as sets of IPC forms.
  std::multiset<std::string> want, got;
  for (const auto& x : fields) want.insert(f::to_json(x).dump());
  for (const auto& x : back->fields) got.insert(f::to_json(x).dump());
  EXPECT_EQ(got, want);
  // Made from the given and family names; the middle name, prefix and suffix in the name field
  // take no part.
  EXPECT_EQ(back->display_name, "Ann Lee");
  EXPECT_TRUE(back->has_email && back->has_phone);
}

}  // namespace
}  // namespace brimlet::gmail::contacts::map
