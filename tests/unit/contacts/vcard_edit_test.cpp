// An edit written into a card another client wrote: the card is read as the program reads a pulled card, one part
// of the contact is changed, and the text written back is compared whole with the stored one.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "contacts/vcard/vcard.h"
#include "db/base64.h"
#include "support/zone_for_scope.h"

namespace brimlet::contacts::vcard::edit_tests {
namespace {

using namespace fields;

// 2025-01-02 03:04:05 UTC.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1735787045));

std::string fixture(const char* name) {
  std::ifstream in(std::string(BRIMLET_VCARD_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A phone's card: its own PRODID, properties this program does not read (some with parameters), groups, a folded
// line, a birthday and a revision.
const std::string kPhoneCard = fixture("other_client_30.vcf");
// A card of vCard 4.0, with parameters only that version has.
const std::string kVersion4Card = fixture("other_client_40.vcf");

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct Read {
  ParsedVCard card;
  std::string edit(std::optional<VcardPhoto> photo = std::nullopt, std::string_view stored = "") const {
    return edit_vcard(stored, card.uid, card.display_name.value_or(""), card.fields, card.categories, photo, kNow);
  }
};

Read read(const std::string& text) {
  auto parsed = parse_vcard_with_fallback_uid(text, std::nullopt);
  EXPECT_TRUE(parsed);
  return {parsed ? *parsed : ParsedVCard{}};
}

template <typename T>
T* field_where(ParsedVCard& card, auto&& test) {
  for (auto& f : card.fields) {
    if (auto* typed = std::get_if<T>(&f); typed != nullptr && test(*typed)) return typed;
  }
  ADD_FAILURE() << "no such field";
  static T none;
  return &none;
}

TEST(VcardEdit, AnEditOfNothingWritesTheStoredCardAsItWas) {
  for (const auto* card : {&kPhoneCard, &kVersion4Card}) {
    const auto contact = read(*card);
    EXPECT_EQ(edit_vcard(*card, contact.card.uid, *contact.card.display_name, contact.card.fields,
                         contact.card.categories, std::nullopt, kNow),
              *card);
  }
  // Line breaks become the ones vCard writes, and nothing else changes.
  std::string bare = kPhoneCard;
  for (auto at = bare.find("\r\n"); at != std::string::npos; at = bare.find("\r\n", at)) bare.erase(at, 1);
  const auto contact = read(bare);
  EXPECT_EQ(edit_vcard(bare, contact.card.uid, *contact.card.display_name, contact.card.fields, contact.card.categories,
                       std::nullopt, kNow),
            kPhoneCard);
}

// Each edit changes its own lines in place and moves REV; every other line stays as the other client wrote it.
TEST(VcardEdit, AnEditChangesOnlyWhatItIsAbout) {
  const std::string rev3 = "REV:20250102T030405Z\r\n";
  const std::string old_rev3 = "REV:2024-01-02T03:04:05Z\r\n";
  struct Case {
    const char* name;
    const std::string* stored;
    std::function<void(ParsedVCard&)> change;
    std::function<std::string(std::string)> expected;
  } cases[] = {
      {"a phone number", &kPhoneCard,
       [](ParsedVCard& c) {
         auto* work = field_where<Phone>(c, [](const Phone& p) { return p.number == "+55 11 3000-1000"; });
         work->number = "+55 11 3000-2000";
       },
       [&](std::string t) {
         // Its own TYPE list stays: it gives the same label.
         t = replaced(t, "TEL;type=WORK;type=VOICE:+55 11 3000-1000\r\n", "TEL;type=WORK;type=VOICE:+55 11 3000-2000\r\n");
         return replaced(t, old_rev3, rev3);
       }},
      {"a grouped address of the other client's own", &kPhoneCard,
       [](ParsedVCard& c) { field_where<Address>(c, [](const Address&) { return true; })->street = "Rua B 20"; },
       [&](std::string t) {
         // Its group and its country code, another property of the group, stay.
         return replaced(replaced(t, "item3.ADR;type=HOME;type=pref:;;Rua A 10;", "item3.ADR;type=HOME;type=pref:;;Rua B 20;"),
                         old_rev3, rev3);
       }},
      {"a grouped email removed, with its label", &kPhoneCard,
       [](ParsedVCard& c) {
         std::erase_if(c.fields, [](const ContactFieldInput& f) {
           const auto* e = std::get_if<Email>(&f);
           return e != nullptr && e->address == "ana.private@mail.test";
         });
       },
       [&](std::string t) {
         t = replaced(t, "item2.EMAIL;type=INTERNET:ana.private@mail.test\r\nitem2.X-ABLabel:Private\r\n", "");
         return replaced(t, old_rev3, rev3);
       }},
      {"an email with a label of its own joins the others, in a group no stored line uses", &kPhoneCard,
       [](ParsedVCard& c) { c.fields.emplace_back(Email{"custom", "Club", "ana@club.test"}); },
       [&](std::string t) {
         return replaced(replaced(t, "item2.X-ABLabel:Private\r\n",
                                  "item2.X-ABLabel:Private\r\nitem4.EMAIL:ana@club.test\r\nitem4.X-ABLabel:Club\r\n"),
                         old_rev3, rev3);
       }},
      {"a birthday on a 3.0 card", &kPhoneCard,
       [](ParsedVCard& c) { field_where<EventDate>(c, [](const EventDate&) { return true; })->date = "1985-04-13"; },
       [&](std::string t) {
         return replaced(replaced(t, "BDAY;value=date:1985-04-12", "BDAY;VALUE=DATE:1985-04-13"), old_rev3, rev3);
       }},
      {"the name and the title", &kPhoneCard,
       [](ParsedVCard& c) {
         c.display_name = "Ana Lima-Sousa";
         field_where<Name>(c, [](const Name&) { return true; })->last_name = "Lima-Sousa";
         field_where<Organization>(c, [](const Organization&) { return true; })->title = "Head";
       },
       [&](std::string t) {
         t = replaced(t, "N:Lima;Ana;;;\r\nFN:Ana Lima\r\n", "N:Lima-Sousa;Ana;;;\r\nFN:Ana Lima-Sousa\r\n");
         return replaced(replaced(t, "TITLE:Lead", "TITLE:Head"), old_rev3, rev3);
       }},
      {"a birthday on a 4.0 card, where it has none", &kVersion4Card,
       [](ParsedVCard& c) { c.fields.emplace_back(EventDate{"birthday", {}, "1990-07-15"}); },
       [](std::string t) {
         return replaced(replaced(t, "END:VCARD", "BDAY:19900715\r\nEND:VCARD"), "REV:20240102T030405Z",
                         "REV:20250102T030405Z");
       }},
      {"an email on a 4.0 card", &kVersion4Card,
       [](ParsedVCard& c) { field_where<Email>(c, [](const Email&) { return true; })->address = "bo@corp2.test"; },
       [](std::string t) {
         return replaced(replaced(t, "EMAIL;TYPE=work;PREF=1:bo@corp.test", "EMAIL;TYPE=work;PREF=1:bo@corp2.test"),
                         "REV:20240102T030405Z", "REV:20250102T030405Z");
       }},
      // A 4.0 number written as a tel: URI with a quoted TYPE list and PREF: the edit is about the number alone.
      {"a 4.0 number still a tel: URI", &kVersion4Card,
       [](ParsedVCard& c) { field_where<Phone>(c, [](const Phone&) { return true; })->number = "tel:+1-555-555-0199"; },
       [](std::string t) {
         return replaced(replaced(t, "TEL;VALUE=uri;TYPE=\"voice,cell\":tel:+1-555-555-0101",
                                  "TEL;VALUE=uri;TYPE=\"voice,cell\":tel:+1-555-555-0199"),
                         "REV:20240102T030405Z", "REV:20250102T030405Z");
       }},
      // The number as the window shows it, without the scheme: written back as the card wrote it.
      {"a 4.0 number as it is shown", &kVersion4Card,
       [](ParsedVCard& c) { field_where<Phone>(c, [](const Phone&) { return true; })->number = "+1-555-555-0199"; },
       [](std::string t) {
         return replaced(replaced(t, "TEL;VALUE=uri;TYPE=\"voice,cell\":tel:+1-555-555-0101",
                                  "TEL;VALUE=uri;TYPE=\"voice,cell\":tel:+1-555-555-0199"),
                         "REV:20240102T030405Z", "REV:20250102T030405Z");
       }},
      {"a 4.0 number typed as text", &kVersion4Card,
       [](ParsedVCard& c) { field_where<Phone>(c, [](const Phone&) { return true; })->number = "+1 555 555 0199"; },
       [](std::string t) {
         return replaced(replaced(t, "TEL;VALUE=uri;TYPE=\"voice,cell\":tel:+1-555-555-0101",
                                  "TEL;TYPE=\"voice,cell\":+1 555 555 0199"),
                         "REV:20240102T030405Z", "REV:20250102T030405Z");
       }},
      {"a 4.0 number's label", &kVersion4Card,
       [](ParsedVCard& c) { field_where<Phone>(c, [](const Phone&) { return true; })->label = "home"; },
       [](std::string t) {
         return replaced(replaced(t, "TEL;VALUE=uri;TYPE=\"voice,cell\":tel:+1-555-555-0101",
                                  "TEL;VALUE=uri;TYPE=HOME:tel:+1-555-555-0101"),
                         "REV:20240102T030405Z", "REV:20250102T030405Z");
       }},
      {"a second birthday on a 4.0 card", &kVersion4Card,
       [](ParsedVCard& c) {
         c.fields.emplace_back(EventDate{"birthday", {}, "1906-12-10"});
         c.fields.emplace_back(EventDate{"birthday", {}, "1907-01-11"});
       },
       [](std::string t) {
         return replaced(replaced(t, "END:VCARD", "BDAY:19061210\r\nitem2.X-ABLabel:birthday\r\nitem2.X-ABDate:1907-01-11\r\nEND:VCARD"),
                         "REV:20240102T030405Z", "REV:20250102T030405Z");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto contact = read(*c.stored);
    c.change(contact.card);
    EXPECT_EQ(contact.edit(std::nullopt, *c.stored), c.expected(*c.stored));
  }
}

// A property a card holds once is replaced by the edit that writes it, whoever wrote the stored line, even one the
// contact reads nothing from (the empty N of a card made without a name); the card ends with one of each.
TEST(VcardEdit, APropertyACardHoldsOnceIsReplacedNeverDoubled) {
  const std::string created = to_vcard("u", "Sora Kim", {}, {}, {});
  ASSERT_NE(created.find("\r\nN:;;;;\r\n"), std::string::npos) << created;
  // Its UID, with a parameter of its own, stays as stored.
  const std::string other = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID;VALUE=text:u\r\nFN:Sora Kim\r\nN:;;;;\r\nBDAY:\r\n"
                            "ANNIVERSARY;VALUE=date-and-or-time:\r\nKIND:individual\r\nREV:1\r\nREV:2\r\nEND:VCARD\r\n";
  const Name named{"Sora", "Kim", {}, {}, {}, {}, {}, {}, {}};
  const std::string dated = replaced(to_vcard("u", "Sora Kim", {named, EventDate{"birthday", {}, "1906-12-09"}}, {}, {}),
                                     "END:VCARD", "X-OTHER:kept\r\nEND:VCARD");
  struct Case {
    const char* name;
    const std::string* stored;
    std::vector<ContactFieldInput> fields;
    std::function<std::string(std::string)> expected;
  } cases[] = {
      {"a name given to the card this program made", &created, {named},
       [](std::string t) { return replaced(t, "N:;;;;", "N:Kim;Sora;;;"); }},
      {"another field of that card, the empty N kept once", &created, {Email{"work", {}, "sora@x.test"}},
       [](std::string t) { return replaced(t, "END:VCARD", "EMAIL;TYPE=work:sora@x.test\r\nEND:VCARD"); }},
      {"a name, a birthday and an anniversary in place of another client's empty ones", &other,
       {named, EventDate{"birthday", {}, "1906-12-09"}, EventDate{"anniversary", {}, "1930-06-17"}},
       [](std::string t) {
         t = replaced(t, "N:;;;;", "N:Kim;Sora;;;");
         t = replaced(t, "BDAY:\r\n", "BDAY:19061209\r\n");
         t = replaced(t, "ANNIVERSARY;VALUE=date-and-or-time:\r\n", "ANNIVERSARY;VALUE=date-and-or-time:19300617\r\n");
         // The second REV goes with the edit: the card has one revision, the edit's.
         return replaced(t, "REV:1\r\nREV:2\r\n", "REV:20250102T030405Z\r\n");
       }},
      // The stored birthday becomes the second one: it is written as the labelled date a second birthday is.
      {"a new first birthday before the stored one", &dated,
       {named, EventDate{"birthday", {}, "1907-01-11"}, EventDate{"birthday", {}, "1906-12-09"}},
       [](std::string t) {
         t = replaced(t, "BDAY;VALUE=DATE:1906-12-09", "BDAY;VALUE=DATE:1907-01-11");
         return replaced(t, "END:VCARD", "item1.X-ABLabel:birthday\r\nitem1.X-ABDate:1906-12-09\r\nEND:VCARD");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string edited = edit_vcard(*c.stored, "u", "Sora Kim", c.fields, {}, {}, kNow);
    EXPECT_EQ(edited, c.expected(*c.stored));
    for (const char* once : {"\nN:", "\nN;", "\nBDAY", "\nANNIVERSARY", "\nREV", "\nUID", "\nKIND"}) {
      std::size_t n = 0;
      for (auto at = edited.find(once); at != std::string::npos; at = edited.find(once, at + 1)) ++n;
      EXPECT_LE(n, 1u) << once << " in\n" << edited;
    }
  }
}

// A card made without a name holds an empty FN: the edit that names it writes the one FN in its place, and a name
// another client gave in a second form (a tagged FN the reader passes over for the first) stays.
TEST(VcardEdit, ANameTakesThePlaceOfAnEmptyOneAndAlternativesStay) {
  const std::string nameless = to_vcard("u", "", {}, {}, {});
  ASSERT_NE(nameless.find("\r\nFN:\r\n"), std::string::npos) << nameless;
  const std::string alternatives = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN;LANGUAGE=en:Nora\r\nFN:\r\n"
                                   "FN;LANGUAGE=ko:노라\r\nN:;;;;\r\nTEL:\r\nEND:VCARD\r\n";
  const Name named{"Nora", "Nameless", {}, {}, {}, {}, {}, {}, {}};
  struct Case {
    const char* name;
    const std::string* stored;
    const char* display_name;
    std::vector<ContactFieldInput> fields;
    std::function<std::string(std::string)> expected;
  } cases[] = {
      {"a name and a display name", &nameless, "Nora Nameless", {named},
       [](std::string t) { return replaced(replaced(t, "FN:\r\n", "FN:Nora Nameless\r\n"), "N:;;;;", "N:Nameless;Nora;;;"); }},
      {"a display name alone", &nameless, "Nora Nameless", {},
       [](std::string t) { return replaced(t, "FN:\r\n", "FN:Nora Nameless\r\n"); }},
      {"another field, the name as it was", &alternatives, "Nora", {Email{"work", {}, "nora@x.test"}},
       [](std::string t) { return replaced(t, "END:VCARD", "EMAIL;TYPE=work:nora@x.test\r\nEND:VCARD"); }},
      // The new name goes into the untagged line; the English form stays as the other client wrote it.
      {"a new name beside the other forms of it", &alternatives, "Nora N", {},
       [](std::string t) { return replaced(t, "FN:\r\n", "FN:Nora N\r\n"); }},
      {"a phone in place of an empty one", &alternatives, "Nora", {Phone{"mobile", {}, "+82 10 1234 5678"}},
       [](std::string t) { return replaced(t, "TEL:\r\n", "TEL;TYPE=CELL:+82 10 1234 5678\r\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string edited = edit_vcard(*c.stored, "u", c.display_name, c.fields, {}, {}, kNow);
    EXPECT_EQ(edited, c.expected(*c.stored));
    // Read back, the card is called by the name given.
    EXPECT_EQ(read(edited).card.display_name.value_or(""), c.display_name);
  }
}

// A card holding its name in several languages or forms: the name is read from the untagged FN (else the one of
// the lowest PREF, else the first), a rename writes into that line with no other form's LANGUAGE or ALTID (into an
// untagged line that carries nothing too, the form the name was read from staying), and the other forms stay as they
// were; a name in a labelled group stays in it, with its label.
TEST(VcardEdit, ARenameWritesTheUntaggedNameAndLeavesTheOtherForms) {
  struct Case {
    const char* name;
    std::string fn_lines;  // the stored card's FN lines
    const char* shown;     // the name read from them
    const char* renamed;
    std::string written;  // the FN lines after the rename
  } cases[] = {
      {"an untagged name before a tagged one", "FN:Nora Kim\r\nFN;LANGUAGE=ko:김노라\r\n", "Nora Kim", "Nora K.",
       "FN:Nora K.\r\nFN;LANGUAGE=ko:김노라\r\n"},
      {"an untagged name after a tagged one", "FN;LANGUAGE=ko:김노라\r\nFN:Nora Kim\r\n", "Nora Kim", "Nora K.",
       "FN;LANGUAGE=ko:김노라\r\nFN:Nora K.\r\n"},
      {"renamed as the other form reads", "FN:Nora Kim\r\nFN;LANGUAGE=ko:김노라\r\n", "Nora Kim", "김노라",
       "FN:김노라\r\nFN;LANGUAGE=ko:김노라\r\n"},
      {"tagged names only: the lowest PREF", "FN;LANGUAGE=ko;PREF=2:김노라\r\nFN;LANGUAGE=en;PREF=1:Nora Kim\r\n",
       "Nora Kim", "Nora K.", "FN;LANGUAGE=ko;PREF=2:김노라\r\nFN;PREF=1:Nora K.\r\n"},
      {"tagged names only: the first", "FN;ALTID=1;LANGUAGE=en:Nora Kim\r\nFN;ALTID=1;LANGUAGE=ko:김노라\r\n",
       "Nora Kim", "Nora K.", "FN:Nora K.\r\nFN;ALTID=1;LANGUAGE=ko:김노라\r\n"},
      {"untagged names: the lowest PREF", "FN:Nora\r\nFN;PREF=1:Nora Kim\r\nFN;LANGUAGE=ko;PREF=1:김노라\r\n",
       "Nora Kim", "Nora K.", "FN:Nora\r\nFN;PREF=1:Nora K.\r\nFN;LANGUAGE=ko;PREF=1:김노라\r\n"},
      {"an empty untagged name after the tagged one", "FN:\r\nFN;LANGUAGE=ko:김노라\r\n", "김노라", "Nora K.",
       "FN:Nora K.\r\nFN;LANGUAGE=ko:김노라\r\n"},
      {"an empty untagged name before the tagged one", "FN;LANGUAGE=ko:김노라\r\nFN:\r\n", "김노라", "Nora K.",
       "FN;LANGUAGE=ko:김노라\r\nFN:Nora K.\r\n"},
      {"an empty untagged name, the name kept", "FN:\r\nFN;LANGUAGE=ko:김노라\r\n", "김노라", "김노라",
       "FN:\r\nFN;LANGUAGE=ko:김노라\r\n"},
      {"a grouped name keeps its group's label", "item1.FN:Nora Kim\r\nitem1.X-ABLabel:Display\r\n", "Nora Kim",
       "Nora K.", "item1.FN:Nora K.\r\nitem1.X-ABLabel:Display\r\n"},
  };
  auto card = [](const std::string& fn_lines) {
    return "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u\r\n" + fn_lines + "N:Kim;Nora;;;\r\nEND:VCARD\r\n";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read stored = read(card(c.fn_lines));
    EXPECT_EQ(stored.card.display_name.value_or(""), c.shown);
    const std::string edited =
        edit_vcard(card(c.fn_lines), "u", c.renamed, stored.card.fields, stored.card.categories, {}, kNow);
    EXPECT_EQ(edited, card(c.written));
    EXPECT_EQ(read(edited).card.display_name.value_or(""), c.renamed);
  }
}

// A date and a photo are written as the card's version writes them.
TEST(VcardEdit, DatesAndPhotosFollowTheCardsVersion) {
  struct Case {
    const char* date;
    const char* v3;
    const char* v4;
  } dates[] = {
      {"1990-07-15", "BDAY;VALUE=DATE:1990-07-15", "BDAY:19900715"},
      {"19900715", "BDAY;VALUE=DATE:19900715", "BDAY:19900715"},
      {"--07-15", "BDAY;VALUE=DATE:--07-15", "BDAY:--0715"},
      {"1990-07", "BDAY;VALUE=DATE:1990-07", "BDAY:1990-07"},
      {"1990-07-15T10:30:00Z", "BDAY;VALUE=DATE:1990-07-15T10:30:00Z", "BDAY:19900715T103000Z"},
      {"circa 1800, spring", "BDAY;VALUE=DATE:circa 1800, spring", "BDAY;VALUE=text:circa 1800\\, spring"},
  };
  const std::string v3 = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:D\r\nN:;;;;\r\nEND:VCARD\r\n";
  const std::string v4 = "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:u\r\nFN:D\r\nN:;;;;\r\nEND:VCARD\r\n";
  for (const auto& d : dates) {
    SCOPED_TRACE(d.date);
    const std::vector<ContactFieldInput> fields{EventDate{"birthday", {}, d.date}};
    EXPECT_EQ(edit_vcard(v3, "u", "D", fields, {}, {}, kNow), replaced(v3, "END:", std::string(d.v3) + "\r\nEND:"));
    EXPECT_EQ(edit_vcard(v4, "u", "D", fields, {}, {}, kNow), replaced(v4, "END:", std::string(d.v4) + "\r\nEND:"));
  }
  const std::string bytes = "\x89PNG\r\n\x1a\n tiny";
  const std::string encoded = db::base64::encode(bytes, true);
  const VcardPhoto photo = InlinePhoto{bytes, "image/png"};
  EXPECT_EQ(edit_vcard(v4, "u", "D", {}, {}, photo, kNow),
            replaced(v4, "END:", "PHOTO:data:image/png;base64," + encoded + "\r\nEND:"));
  EXPECT_EQ(edit_vcard(v3, "u", "D", {}, {}, photo, kNow),
            replaced(v3, "END:", "PHOTO;ENCODING=b;TYPE=PNG:" + encoded + "\r\nEND:"));
  // A photo this program cannot read gives way to the new one; one it reads and keeps stays as written.
  const std::string unreadable = replaced(v4, "END:", "PHOTO:cid:part1@x\r\nEND:");
  EXPECT_EQ(edit_vcard(unreadable, "u", "D", {}, {}, photo, kNow),
            replaced(v4, "END:", "PHOTO:data:image/png;base64," + encoded + "\r\nEND:"));
  EXPECT_EQ(edit_vcard(unreadable, "u", "D", {}, {}, {}, kNow), unreadable);
}

// REV is a UTC time, whatever the computer's zone.
TEST(VcardEdit, TheRevisionIsWrittenInUtcInEveryZone) {
  const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:D\r\nN:;;;;\r\nREV:1\r\nEND:VCARD\r\n";
  for (const char* zone : brimlet::testing::kZonesAroundUtc) {
    SCOPED_TRACE(zone);
    const brimlet::testing::ZoneForScope in_zone(zone);
    // 1735787045 is 2025-01-02 03:04:05 UTC (Python's datetime says so).
    EXPECT_EQ(edit_vcard(card, "u", "E", {}, {}, {}, kNow),
              replaced(replaced(card, "FN:D", "FN:E"), "REV:1", "REV:20250102T030405Z"));
  }
}

// A card of tens of thousands of lines in one group, as a hostile server may hand one over, is edited in one walk.
TEST(VcardEdit, AHugeCardIsEditedInTime) {
  std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:D\r\nN:;;;;\r\n";
  std::vector<ContactFieldInput> fields;
  constexpr int kLines = 20000;
  for (int i = 0; i < kLines; ++i) {
    card += "item1.TEL:" + std::to_string(i) + "\r\nitem1.X-ABLabel:car\r\n";
    fields.emplace_back(Phone{"car", {}, std::to_string(i)});
  }
  card += "END:VCARD\r\n";
  std::get<Phone>(fields.back()).number = "changed";
  const auto started = std::chrono::steady_clock::now();
  const std::string edited = edit_vcard(card, "u", "D", fields, {}, {}, kNow);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_EQ(edited.find("item1.TEL:19999\r\n"), std::string::npos);
  EXPECT_NE(edited.find("item2.TEL:changed\r\nitem2.X-ABLabel:car\r\n"), std::string::npos);
  EXPECT_NE(edited.find("item1.TEL:19998\r\n"), std::string::npos);
}

// What lies outside the card, and a text that holds none.
TEST(VcardEdit, OnlyTheFirstCardIsEditedAndNoCardGivesANewOne) {
  const std::string second = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:other\r\nTEL:1\r\nEND:VCARD\r\n";
  const std::string two = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:D\r\nN:;;;;\r\nTEL:1\r\nEND:VCARD\r\n" + second;
  EXPECT_EQ(edit_vcard(two, "u", "D", {}, {}, {}, kNow),
            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:D\r\nN:;;;;\r\nEND:VCARD\r\n" + second);
  EXPECT_EQ(edit_vcard("not a card", "u", "D", {}, {}, {}, kNow), to_vcard("u", "D", {}, {}, {}));
  // A card without the lines a 3.0 card must have gets them; a moved contact's UID is its new one, in place.
  EXPECT_EQ(edit_vcard("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:old\r\nX-A:1\r\nEND:VCARD\r\n", "new", "D", {}, {}, {}, kNow),
            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:new\r\nX-A:1\r\nFN:D\r\nN:;;;;\r\nEND:VCARD\r\n");
}

}  // namespace
}  // namespace brimlet::contacts::vcard::edit_tests
