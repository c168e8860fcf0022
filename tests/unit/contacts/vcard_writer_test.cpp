// The vCard writer: whole cards compared as text, one case per rule of the label groups, escaping and folding.
#include <gtest/gtest.h>

#include "contacts/vcard/vcard.h"

namespace brimlet::contacts::vcard {
namespace {

using namespace fields;

// The PRODID line comes from to_vcard itself and the uid is fixed, so a test comparing against
// this head has to pass "u".
const std::string kHead = "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Brimlet//Desktop//EN\r\nUID:u\r\n";

// The lines between N and END.
std::string body(const std::vector<ContactFieldInput>& f, std::optional<std::string> categories = std::nullopt,
                 std::optional<VcardPhoto> photo = std::nullopt) {
  const std::string card = to_vcard("u", "D", f, categories, photo);
  // The search includes the line break before N: because "BEGIN:" and "VERSION:" also contain
  // "N:". Adding 2 steps over that break, so the outer find stops at the end of the N line and the
  // last 2 moves to the line after it.
  const auto start = card.find("\r\n", card.find("\r\nN:") + 2) + 2;
  // The tail is cut by length, which relies on END:VCARD and its line break being the last bytes
  // of the card.
  return card.substr(start, card.size() - start - std::string("END:VCARD\r\n").size());
}

// The display name is escaped in FN but never split into name parts: N is still written, with all
// five parts empty.
TEST(VcardWriter, CardWithoutFields) {
  EXPECT_EQ(to_vcard("u", "Team A, Seoul", {}, std::nullopt, std::nullopt),
            kHead + "FN:Team A\\, Seoul\r\nN:;;;;\r\nEND:VCARD\r\n");
}

TEST(VcardWriter, NameBlockFromTheFirstNameField) {
  // N puts the last name first, then first, middle, prefix and suffix, which gives "L;F;;Dr;". FN
  // comes from the display name argument and not from the field. The second Name is dropped whole,
  // nickname included, and the blanks around the phonetic name are trimmed.
  const std::string card = to_vcard(
      "u", "D",
      {Name{"F", "L", std::nullopt, "Dr", std::nullopt, "Nick", " pf ", std::nullopt, std::nullopt},
       Name{"X", "Y", {}, {}, {}, "Other", {}, {}, {}}},
      std::nullopt, std::nullopt);
  EXPECT_EQ(card, kHead + "FN:D\r\nN:L;F;;Dr;\r\nNICKNAME:Nick\r\nX-PHONETIC-FIRST-NAME:pf\r\nEND:VCARD\r\n");
}

// A kind with a TYPE of its own is matched in any case; other labels need an item group of two
// lines. A custom label gets a group only when its name is more than blanks: otherwise a phone
// falls back to TYPE=custom and a relation to a bare line. Dates put the label line before the
// value, the other kinds after it.
TEST(VcardWriter, LabelGroupsTable) {
  struct Case {
    ContactFieldInput field;
    // Line breaks are removed from URLs, handles and label names, but escaped as \n in notes and
    // relation names. Empty parts keep their separators, so "ORG:;Dept" still reads as a
    // department without a company. An empty note writes no line.
    const char* lines;
  } cases[] = {
      {Phone{"Mobile", {}, "1"}, "TEL;TYPE=CELL:1\r\n"},
      {Phone{"home", {}, "1"}, "TEL;TYPE=HOME:1\r\n"},
      {Phone{"Work", {}, "1"}, "TEL;TYPE=WORK:1\r\n"},
      {Phone{"fax", {}, "1"}, "TEL;TYPE=FAX:1\r\n"},
      {Phone{"pager", {}, "1"}, "TEL;TYPE=PAGER:1\r\n"},
      {Phone{"other", {}, "1"}, "TEL;TYPE=VOICE:1\r\n"},
      {Phone{"", {}, "1"}, "TEL:1\r\n"},
      {Phone{"nolabel", {}, "1"}, "TEL:1\r\n"},
      {Phone{"car", {}, "1"}, "item1.TEL:1\r\nitem1.X-ABLabel:car\r\n"},
      {Phone{"custom", " Boss\r\n", "1"}, "item1.TEL:1\r\nitem1.X-ABLabel:Boss\r\n"},
      {Phone{"custom", " ", "1"}, "TEL;TYPE=custom:1\r\n"},
      {Phone{"custom", {}, "1"}, "TEL;TYPE=custom:1\r\n"},
      {Email{"custom", "a;b", "x@y"}, "item1.EMAIL:x@y\r\nitem1.X-ABLabel:a\\;b\r\n"},
      {Email{"Other", {}, "x@y"}, "EMAIL;TYPE=other:x@y\r\n"},
      {Website{"homepage", {}, "h"}, "URL;TYPE=website:h\r\n"},
      {Website{"blog", {}, "h"}, "item1.URL:h\r\nitem1.X-ABLabel:blog\r\n"},
      {Website{"linkedin", {}, "h"}, "URL;TYPE=linkedin:h\r\n"},
      {Website{"u", {}, "a\nb"}, "item1.URL:ab\r\nitem1.X-ABLabel:u\r\n"},
      {EventDate{"other", {}, "2000"}, "item1.X-ABLabel:_$!<Other>!$_\r\nitem1.X-ABDate:2000\r\n"},
      {EventDate{"nolabel", {}, "2000"}, "item1.X-ABLabel:\r\nitem1.X-ABDate:2000\r\n"},
      {EventDate{"birthday", {}, "2000"}, "BDAY;VALUE=DATE:2000\r\n"},
      {Relation{"other", {}, "R"}, "item1.X-ABRELATEDNAMES:R\r\nitem1.X-ABLabel:other\r\n"},
      {Relation{"spouse", {}, "R"}, "item1.X-ABRELATEDNAMES:R\r\nitem1.X-ABLabel:_$!<Spouse>!$_\r\n"},
      {Relation{"", {}, "A; B,\nC"}, "X-ABRELATEDNAMES:A\\; B,\\nC\r\n"},
      {Relation{"custom", " ", "R"}, "X-ABRELATEDNAMES:R\r\n"},
      {Organization{{}, "Dept", "T", {}, {}}, "ORG:;Dept\r\nTITLE:T\r\n"},
      {Organization{{}, {}, "T", {}, {}}, "TITLE:T\r\n"},
      {Organization{"C", "D", {}, "O", "Y"}, "ORG:C;D\r\n"},
      {Im{"work", {}, "joe", "skype"}, "IMPP;TYPE=work:skype:joe\r\n"},
      {Im{"home", {}, "jo\ne", {}}, "IMPP;TYPE=home:joe\r\n"},
      {Address{"home", {}, "F", "S", "C", {}, "P", {}, "B"}, "ADR;TYPE=home:B;;S;C;;P;\r\n"},
      {Note{""}, ""},
      {Note{"a,b;c\\d\ne"}, "NOTE:a\\,b\\;c\\\\d\\ne\r\n"},
      {Business{"A", "", {}}, "X-BUSINESS-ACCOUNT:A\r\n"},
  };
  // Each row is written as a card of its own, so group numbers start again at item1.
  for (const auto& c : cases) EXPECT_EQ(body({c.field}), c.lines) << c.lines;
}

TEST(VcardWriter, GroupsAreNumberedAcrossKindsAndDatesAfterTheFirstOfTheirKindGoToGroups) {
  // One counter serves all kinds and moves only when a group is written: car takes item1, the
  // second anniversary item2, blog item3, the second birthday item4. Whether a date is the first
  // is tracked per kind, so the birthday b1 still gets its BDAY line after two anniversaries.
  EXPECT_EQ(body({Phone{"car", {}, "1"}, Phone{"home", {}, "2"}, EventDate{"anniversary", {}, "a1"},
                  EventDate{"anniversary", {}, "a2"}, Website{"blog", {}, "w"}, EventDate{"birthday", {}, "b1"},
                  EventDate{"birthday", {}, "b2"}}),
            "item1.TEL:1\r\nitem1.X-ABLabel:car\r\nTEL;TYPE=HOME:2\r\nANNIVERSARY;VALUE=DATE:a1\r\n"
            "item2.X-ABLabel:anniversary\r\nitem2.X-ABDate:a2\r\nitem3.URL:w\r\nitem3.X-ABLabel:blog\r\n"
            "BDAY;VALUE=DATE:b1\r\nitem4.X-ABLabel:birthday\r\nitem4.X-ABDate:b2\r\n");
}

// A card carries one BDAY (a server may refuse a second): both birthdays still read back as birthdays.
TEST(VcardWriter, ASecondBirthdayReadsBackAsABirthday) {
  // The second label is capitalised on purpose: it must count as the same kind as the first, and
  // it reads back in lower case.
  const auto parsed = parse_vcard_with_fallback_uid(
      to_vcard("u", "D", {EventDate{"birthday", {}, "1990-01-02"}, EventDate{"Birthday", {}, "1991-03-04"}}, {}, {}), {});
  ASSERT_TRUE(parsed);
  std::vector<std::string> dates;
  for (const auto& f : parsed->fields) {
    if (const auto* e = std::get_if<EventDate>(&f)) {
      EXPECT_EQ(e->label, "birthday");
      dates.push_back(e->date);
    }
  }
  // Comparing the whole list shows that neither date was lost and that their order held.
  EXPECT_EQ(dates, (std::vector<std::string>{"1990-01-02", "1991-03-04"}));
}

// Every phone kind the writer puts in a TYPE reads back as the same kind.
TEST(VcardWriter, PhoneKindsSurviveTheirOwnCard) {
  // The labels cover the three ways a phone is written: a TYPE, a group for car and assistant, and
  // a bare TEL for the empty label. "other" is written as VOICE, so the reader has to turn a lone
  // VOICE back into "other".
  for (const char* label : {"mobile", "home", "work", "fax", "pager", "other", "car", "assistant", ""}) {
    const auto parsed = parse_vcard_with_fallback_uid(to_vcard("u", "D", {Phone{label, {}, "1"}}, {}, {}), {});
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->fields.size(), 1u) << label;
    EXPECT_EQ(std::get<Phone>(parsed->fields[0]).label, label);
  }
}

// A phone whose number and kind an edit left alone keeps its stored line, parameters and all; one that changed is
// written with the registered type of its new kind.
TEST(VcardWriter, StoredPhoneTypesAreKeptWhenUnchanged) {
  // A stored line is matched by what the reader makes of it, not by its text: x-a and x-b both
  // read as "other", and "a\,b" matches the number "a,b". With two stored lines for 7, the third
  // phone finds none left and is written anew as VOICE. A bare CELL parameter reads as no kind, so
  // asking for mobile there counts as a change.
  struct Case {
    const char* stored;
    std::vector<ContactFieldInput> fields;
    const char* lines;
  } cases[] = {
      {"TEL;TYPE=CELL,VOICE;TYPE=pref:+1 555\r\n", {Phone{"mobile", {}, "+1 555"}},
       "TEL;TYPE=CELL,VOICE;TYPE=pref:+1 555\r\n"},
      {"TEL;type=cell:+1 555\r\n", {Phone{"mobile", {}, "+1 555"}}, "TEL;type=cell:+1 555\r\n"},
      {"TEL;TYPE=CELL:+1 555\r\n", {Phone{"work", {}, "+1 555"}}, "TEL;TYPE=WORK:+1 555\r\n"},
      {"TEL;TYPE=CELL:+1 555\r\n", {Phone{"mobile", {}, "+1 556"}}, "TEL;TYPE=CELL:+1 556\r\n"},
      // Two lines of one number: each stored line is used once, in order.
      {"TEL;TYPE=x-a:7\r\nTEL;TYPE=x-b:7\r\n",
       {Phone{"other", {}, "7"}, Phone{"other", {}, "7"}, Phone{"other", {}, "7"}},
       "TEL;TYPE=x-a:7\r\nTEL;TYPE=x-b:7\r\nTEL;TYPE=VOICE:7\r\n"},
      // A grouped line takes its kind from its label: the same label keeps the line as it was written.
      {"item1.TEL;TYPE=CELL:9\r\nitem1.X-ABLabel:car\r\n", {Phone{"car", {}, "9"}},
       "item1.TEL;TYPE=CELL:9\r\nitem1.X-ABLabel:car\r\n"},
      {"item1.TEL;TYPE=CELL:9\r\nitem1.X-ABLabel:car\r\n", {Phone{"home", {}, "9"}}, "TEL;TYPE=HOME:9\r\n"},
      // A quoted-printable line read as another kind is written anew, in this card's own encoding.
      {"TEL;CELL;ENCODING=QUOTED-PRINTABLE:5\r\n", {Phone{"mobile", {}, "5"}}, "TEL;TYPE=CELL:5\r\n"},
      {"TEL;TYPE=CELL:a\\,b\r\n", {Phone{"mobile", {}, "a,b"}}, "TEL;TYPE=CELL:a\\,b\r\n"},
  };
  // This head has no PRODID, unlike kHead, and the result is expected without one: the stored
  // card's other lines stay as they were.
  const std::string head = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:D\r\nN:;;;;\r\n";
  for (const auto& c : cases) {
    const std::string stored = head + c.stored + "END:VCARD\r\n";
    // The uid and display name equal the stored ones, so the phone lines are the only possible
    // difference.
    const std::string card = edit_vcard(stored, "u", "D", c.fields, {}, {}, {});
    EXPECT_EQ(card, head + c.lines + "END:VCARD\r\n") << c.stored;
  }
}

TEST(VcardWriter, PhotoLineIsTheOnlyFoldedLine) {
  // "PHOTO;ENCODING=b;TYPE=PNG:" is 26 bytes; 36 bytes of image give 48 base64 characters, 74 in all.
  const std::string bytes36(36, 'x');
  // The media type is matched in any case. The 2 is the closing line break.
  auto photo = body({}, std::nullopt, VcardPhoto{InlinePhoto{bytes36, "IMAGE/PNG"}});
  EXPECT_EQ(photo.size(), 74u + 2);
  const std::string bytes37(37, 'x');  // 52 characters: 78 bytes, folded after 75
  // A type such as image/heic is labelled JPEG, which makes the prefix 27 bytes. With 52 base64
  // characters the line has 79: 75 before the fold and 4 after it.
  photo = body({}, std::nullopt, VcardPhoto{InlinePhoto{bytes37, "image/heic"}});
  ASSERT_EQ(photo.substr(0, 27), "PHOTO;ENCODING=b;TYPE=JPEG:");
  EXPECT_EQ(photo.find("\r\n"), 75u);
  EXPECT_EQ(photo.substr(75, 3), "\r\n ");
  // The parts are 75 bytes, 3 for the break and the space that marks a continuation, the 4 left
  // over, and the final line break.
  EXPECT_EQ(photo.size(), 75u + 3 + 4 + 2);
  // An image without bytes still writes its PHOTO line, with an empty value.
  EXPECT_EQ(body({}, std::nullopt, VcardPhoto{InlinePhoto{"", "image/png"}}), "PHOTO;ENCODING=b;TYPE=PNG:\r\n");
  // An empty categories string writes no line, just as an absent one does. Line breaks are taken
  // out of the link, since one left inside would end the property early.
  EXPECT_EQ(body({}, std::string(), VcardPhoto{UriPhoto{"https://x/\r\np"}}), "PHOTO;VALUE=uri:https://x/p\r\n");
  // The comma separates categories, so it is not escaped here as it is in FN or NOTE.
  EXPECT_EQ(body({}, std::string("a,b"), std::nullopt), "CATEGORIES:a,b\r\n");
}

}  // namespace
}  // namespace brimlet::contacts::vcard
