// The vCard reader and splitter: one line per rule (unfolding, quoted-printable, escapes, TYPE maps, item groups,
// photos, UID), and a writer-reader round trip.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contacts/vcard/vcard.h"

namespace brimlet::contacts::vcard {
namespace {

using namespace fields;

// Every test below that needs a whole card goes through here. The caller ends each of its lines
// with its own line break; without one, END:VCARD would run on into the last value. The fallback
// uid "fb" shows up whenever the lines carry no UID.
ParsedVCard read(const std::string& lines) {
  auto card = parse_vcard_with_fallback_uid("BEGIN:VCARD\r\nVERSION:3.0\r\n" + lines + "END:VCARD\r\n", "fb");
  // ASSERT_TRUE cannot be used in a function that returns a value, so a refused card is recorded
  // as a failure and an empty card is returned, which keeps callers from dereferencing an empty
  // optional.
  EXPECT_TRUE(card);
  return card ? *card : ParsedVCard{};
}

// The card's fields as their IPC JSON, one per line.
std::string fields_of(const ParsedVCard& card) {
  std::string out;
  // Fields are written out in card order, so comparing two of these strings checks the number,
  // order and content of the fields at once.
  for (const auto& f : card.fields) out += to_json(f).dump() + "\n";
  return out;
}

// The count check does not stop the test: with no field the result is "", with several it is the
// first, and the failure message lists them all.
std::string only_field(const std::string& lines) {
  auto card = read(lines);
  EXPECT_EQ(card.fields.size(), 1u) << fields_of(card);
  return card.fields.empty() ? "" : to_json(card.fields[0]).dump();
}

// The marker is matched by case but not by place: a lower-case card is refused, while the marker
// inside a NOTE value is enough for acceptance.
TEST(VcardReader, AcceptanceNeedsTheUpperCaseBeginAnywhere) {
  EXPECT_FALSE(parse_vcard_with_fallback_uid("begin:vcard\nFN:x\nend:vcard", std::nullopt));
  EXPECT_TRUE(parse_vcard_with_fallback_uid("NOTE:BEGIN:VCARD", std::nullopt));
  auto a = parse_vcard_with_fallback_uid("BEGIN:VCARD\nFN:x\nEND:VCARD", std::nullopt);
  auto b = parse_vcard_with_fallback_uid("BEGIN:VCARD\nFN:x\nEND:VCARD", std::nullopt);
  // 36 is the length of a UUID in text form. The same text parsed twice gives two uids, so a
  // generated uid cannot be used to recognise a card that was read before.
  EXPECT_EQ(a->uid.size(), 36u);
  EXPECT_NE(a->uid, b->uid);
  // A UID line in the card wins over the fallback, and the fallback is used when there is none.
  EXPECT_EQ(read("UID:own\r\n").uid, "own");
  EXPECT_EQ(read("").uid, "fb");
}

// JSON is compared as text, so key order and explicit nulls count. Unfolding removes the line
// break and one space or tab: a second space stays, which is why "abc", break, two spaces, "def"
// gives "abc def". An absent TYPE gives an empty label and an unknown one such as iphone gives
// "other", so the two cases stay apart.
TEST(VcardReader, PropertyTable) {
  struct Case {
    // An X-ABLabel applies to the property with the same group prefix, whatever the prefix's case,
    // and beats its TYPE; one without a group is ignored. A label text that maps to a known kind
    // becomes that kind (Mobile), otherwise it is kept as a custom name (Main).
    const char* lines;
    // Broken encodings lose nothing that can be kept: =ZZ and a cut-off =4 stay as text, and \x
    // keeps its backslash. A byte that is not valid UTF-8, such as =FF, becomes U+FFFD.
    const char* field;
  } cases[] = {
      {"NOTE:abc\r\n def\r\n", R"({"type":"note","content":"abcdef"})"},
      {"NOTE:abc\r\n\tdef\r\n", R"({"type":"note","content":"abcdef"})"},
      {"NOTE:abc\n  def\n", R"({"type":"note","content":"abc def"})"},
      {"TEL;TYPE=CELL:1\r\n", R"({"type":"phone","label":"mobile","label_name":null,"number":"1"})"},
      {"TEL;type=work,voice:1\r\n", R"({"type":"phone","label":"work","label_name":null,"number":"1"})"},
      {"TEL;TYPE=VOICE;TYPE=CELL:1\r\n", R"({"type":"phone","label":"mobile","label_name":null,"number":"1"})"},
      {"TEL:1\r\n", R"({"type":"phone","label":"","label_name":null,"number":"1"})"},
      {"TEL;TYPE=iphone:1\r\n", R"({"type":"phone","label":"other","label_name":null,"number":"1"})"},
      {"TEL;CELL:1\r\n", R"({"type":"phone","label":"","label_name":null,"number":"1"})"},
      {"TEL;VALUE=uri:tel:+1\r\n", R"({"type":"phone","label":"","label_name":null,"number":"+1"})"},
      // vCard 4.0 may quote a TYPE list; a quoted value may hold the characters that part a line.
      {"TEL;VALUE=uri;TYPE=\"cell,voice\";PREF=1:tel:+40-21-555\r\n",
       R"({"type":"phone","label":"mobile","label_name":null,"number":"+40-21-555"})"},
      {"EMAIL;TYPE=\"work\":a@b\r\n", R"({"type":"email","label":"work","label_name":null,"address":"a@b"})"},
      {"ADR;LABEL=\"Main St; 1: rear\";TYPE=work:;;S;;;;\r\n",
       R"({"type":"address","label":"work","label_name":null,"formatted":"S","street":"S","city":null,"region":null,"postcode":null,"country":null,"pobox":null})"},
      {"item1.TEL:1\r\nitem1.X-ABLabel:_$!<Main>!$_\r\n",
       R"({"type":"phone","label":"custom","label_name":"Main","number":"1"})"},
      {"item1.TEL:1\r\nITEM1.X-ABLabel:_$!<Mobile>!$_\r\n",
       R"({"type":"phone","label":"mobile","label_name":null,"number":"1"})"},
      {"TEL:1\r\nX-ABLabel:Boss\r\n", R"({"type":"phone","label":"","label_name":null,"number":"1"})"},
      {"EMAIL;TYPE=INTERNET:a@b\r\n", R"({"type":"email","label":"other","label_name":null,"address":"a@b"})"},
      {"URL;TYPE=homepage:u\r\n", R"({"type":"website","label":"other","label_name":null,"url":"u"})"},
      {"URL:u\r\n", R"({"type":"website","label":"","label_name":null,"url":"u"})"},
      {"item3.URL:u\r\nitem3.X-ABLabel:_$!<HomePage>!$_\r\n",
       R"({"type":"website","label":"homepage","label_name":null,"url":"u"})"},
      {"ADR;TYPE=home:;;S;C;;P;\r\n",
       R"({"type":"address","label":"home","label_name":null,"formatted":"S, C, P","street":"S","city":"C","region":null,"postcode":"P","country":null,"pobox":null})"},
      {"NICKNAME:A\\,B\r\n",
       R"({"type":"name","first_name":null,"last_name":null,"middle_name":null,"prefix":null,"suffix":null,"nickname":"A\\","phonetic_first":null,"phonetic_last":null,"phonetic_middle":null})"},
      {"IMPP:skype:joe\r\n", R"({"type":"im","label":"other","label_name":null,"handle":"joe","protocol":"skype"})"},
      {"X-JABBER:joe\r\n", R"({"type":"im","label":"other","label_name":null,"handle":"joe","protocol":null})"},
      {"item2.X-ABDATE;TYPE=pref:2000\r\nitem2.X-ABLabel:_$!<Anniversary>!$_\r\n",
       R"({"type":"event_date","label":"anniversary","label_name":null,"date":"2000"})"},
      {"item2.X-ABDATE;TYPE=pref:2000\r\n",
       R"({"type":"event_date","label":"custom","label_name":"pref","date":"2000"})"},
      {"NOTE;ENCODING=QUOTED-PRINTABLE:caf=C3=A9=\r\n!\r\n", R"({"type":"note","content":"café!"})"},
      {"NOTE;ENCODING=QUOTED-PRINTABLE:=ZZ=4\r\n", R"({"type":"note","content":"=ZZ=4"})"},
      {"NOTE;ENCODING=QUOTED-PRINTABLE:=FF\r\n", "{\"type\":\"note\",\"content\":\"\xEF\xBF\xBD\"}"},
      {"NOTE:a\\nb\\,c\\;d\\\\e\\x\r\n", R"({"type":"note","content":"a\nb,c;d\\e\\x"})"},
      {"TITLE:Boss\r\n",
       R"({"type":"organization","company":null,"department":null,"title":"Boss","office_location":null,"yomi_company":null})"},
      {"X-RELATION;TYPE=Spouse:Sam\r\n", R"({"type":"relation","label":"spouse","label_name":null,"name":"Sam"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(only_field(c.lines), c.field) << c.lines;
}

// A number and a date read the same from a 4.0 card as from a 3.0 one: the number without its tel: scheme, the
// date as YYYY-MM-DD (--MM-DD without a year); what fits neither form is read as it was written.
TEST(VcardReader, NumbersAndDatesReadInOneFormFromEitherVersion) {
  struct Case {
    const char* line;
    const char* value;
  } phones[] = {
      {"TEL;VALUE=uri;TYPE=cell:tel:+1-202-555-0104", "+1-202-555-0104"},
      {"TEL:TEL:+1-202-555-0104", "+1-202-555-0104"},
      {"TEL;TYPE=work:+1 202 555 0104", "+1 202 555 0104"},
      {"TEL;VALUE=uri:sip:bo@voip.test", "sip:bo@voip.test"},
      // Read as it is shown, the number reads the same when written and read again.
      {"TEL:tel: tel:+1", "+1"},
      {"TEL:tel:", "tel:"},
  };
  // Rows leave out the line break, which is added here. The tel: scheme is stripped in either case
  // and repeatedly, so "tel: tel:+1" gives "+1", but a value that is nothing except "tel:" is kept
  // instead of becoming empty.
  for (const auto& c : phones) {
    const auto card = read(std::string(c.line) + "\r\n");
    // This has to be fatal, because the next line indexes the first field.
    ASSERT_EQ(card.fields.size(), 1u) << c.line;
    // std::get throws when the field is of another kind, so this line also checks that a phone was
    // read.
    EXPECT_EQ(std::get<Phone>(card.fields[0]).number, c.value) << c.line;
  }
  // A time is cut off without any shift between zones: 23:10 at -08:00 on the 15th is already the
  // 16th in UTC, yet the 15th is kept. The T must start a real time, so "19061209Tea" stays as
  // written.
  const Case dates[] = {
      {"BDAY:19061209", "1906-12-09"},
      {"BDAY;VALUE=DATE:1815-12-10", "1815-12-10"},
      {"ANNIVERSARY:19300617", "1930-06-17"},
      {"BDAY:--1209", "--12-09"},
      {"BDAY:--12-09", "--12-09"},
      {"BDAY:19531015T231000Z", "1953-10-15"},
      {"BDAY:1953-10-15T23:10:00-08:00", "1953-10-15"},
      {"item1.X-ABDATE:20000101", "2000-01-01"},
      // Not a calendar date: a year and month, a day alone, a thirteenth month, a free text.
      {"BDAY:1985-04", "1985-04"},
      {"BDAY:---09", "---09"},
      {"BDAY:19061309", "19061309"},
      {"BDAY;VALUE=text:circa 1800", "circa 1800"},
      {"BDAY:19061209Tea", "19061209Tea"},
  };
  for (const auto& c : dates) {
    const auto card = read(std::string(c.line) + "\r\n");
    ASSERT_EQ(card.fields.size(), 1u) << c.line;
    EXPECT_EQ(std::get<EventDate>(card.fields[0]).date, c.value) << c.line;
  }
}

// The second ORG replaces the first as a whole: department is null, not "Dept". The organization
// comes after the phone although the first ORG stood before it, and an ADR with nothing but empty
// parts yields no field, which leaves two.
TEST(VcardReader, OrganisationCollapsesToTheLastOrgAtTheEnd) {
  auto card = read("ORG:A;Dept\r\nTEL:1\r\nORG:B\r\nADR:;;;;;;\r\n");
  ASSERT_EQ(card.fields.size(), 2u);
  EXPECT_EQ(to_json(card.fields[1]).dump(),
            R"({"type":"organization","company":"B","department":null,"title":null,"office_location":null,"yomi_company":null})");
}

TEST(VcardReader, PhotoRules) {
  // The fold splits the base64 text, so unfolding has to come before decoding: "iVBO" and "Rw=="
  // join to "iVBORw==", the four bytes 89 50 4E 47.
  auto folded = read("PHOTO;ENCODING=b;TYPE=PNG:iVBO\r\n Rw==\r\n");
  ASSERT_TRUE(folded.photo);
  EXPECT_EQ(folded.photo->mime, "image/png");
  EXPECT_EQ(folded.photo->bytes, "\x89PNG");
  // The same data without its == padding is refused, not decoded leniently.
  EXPECT_FALSE(read("PHOTO;ENCODING=b;TYPE=PNG:iVBORw\r\n").photo);
  auto data_url = read("PHOTO:data:image/png;base64,iVBORw==\r\n");
  ASSERT_TRUE(data_url.photo);
  EXPECT_EQ(data_url.photo->mime, "image/png");
  // A data URL that names no media type is taken as JPEG; one without the base64 mark gives no
  // photo.
  EXPECT_EQ(read("PHOTO:data:;base64,iVBORw==\r\n").photo->mime, "image/jpeg");
  EXPECT_FALSE(read("PHOTO:data:image/png,iVBORw==\r\n").photo);
  // A link that follows an inline image clears it, so the card ends with one photo source and not
  // two. An ftp link is not taken as a photo at all.
  auto link_wins = read("PHOTO;ENCODING=b;TYPE=PNG:iVBORw==\r\nPHOTO:https://x/p.png\r\n");
  EXPECT_FALSE(link_wins.photo);
  EXPECT_EQ(link_wins.photo_url, "https://x/p.png");
  EXPECT_FALSE(read("PHOTO:ftp://x/p.png\r\n").photo_url);
}

TEST(VcardReader, WrittenCardReadsBack) {
  // Values are in the form the reader produces: lower-case labels, dates with dashes, and a custom
  // name only where the label is "custom". Anything else would be normalised on the way and fail
  // the text comparison. Two anniversaries are included because the second is written in a
  // different form from the first.
  const std::vector<ContactFieldInput> written{
      Name{"Ann", "Lee", {}, {}, {}, "Annie", {}, {}, {}},
      Phone{"assistant", {}, "1"},
      Phone{"custom", "Boss", "2"},
      Email{"work", {}, "a@b.c"},
      Website{"profile", {}, "https://p"},
      Relation{"referredby", {}, "Ref"},
      EventDate{"anniversary", {}, "2001-01-01"},
      EventDate{"anniversary", {}, "2002-02-02"},
      Note{"line1\nline2, with; marks"},
  };
  // These 208 bytes hold line breaks and NULs, and their 280 base64 characters are too long for
  // one line, so the round trip also covers folding.
  const std::string photo = "\x89PNG\r\n\x1a\n" + std::string(200, '\0');
  const std::string card = to_vcard("the-uid", "Ann Lee", written, std::string("a,b"),
                                    VcardPhoto{InlinePhoto{photo, "image/png"}});
  // With no fallback given, the uid checked below can come only from the card's own UID line.
  auto back = parse_vcard_with_fallback_uid(card, std::nullopt);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->uid, "the-uid");
  EXPECT_EQ(back->display_name, "Ann Lee");
  EXPECT_EQ(back->categories, "a,b");
  ASSERT_TRUE(back->photo);
  EXPECT_EQ(back->photo->bytes, photo);
  std::string expected;
  for (const auto& f : written) expected += to_json(f).dump() + "\n";
  EXPECT_EQ(fields_of(*back), expected);
}

// BEGIN and END lines match in any case and with blanks around them, unlike the reader's own
// check. Text outside cards is dropped, a second BEGIN starts over and discards what was open, and
// a card without END is left out. Kept lines retain their blanks and folds, but are joined by a
// bare \n with trailing CRs removed and no break at the end.
TEST(VcardSplit, CardsAndTheTextAroundThem) {
  struct Case {
    const char* text;
    std::vector<std::string> cards;
  } cases[] = {
      {"BEGIN:VCARD\r\nFN:a\r\nEND:VCARD\r\n", {"BEGIN:VCARD\nFN:a\nEND:VCARD"}},
      {"x\n  begin:vcard \nFN:a\n end:VCARD\ny\n", {"  begin:vcard \nFN:a\n end:VCARD"}},
      {"BEGIN:VCARD\nBEGIN:VCARD\nFN:b\nEND:VCARD", {"BEGIN:VCARD\nFN:b\nEND:VCARD"}},
      {"BEGIN:VCARD\nNOTE:a\n  folded\r\r\nEND:VCARD\nBEGIN:VCARD\nFN:open", {"BEGIN:VCARD\nNOTE:a\n  folded\nEND:VCARD"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_vcards(c.text), c.cards) << c.text;
}

}  // namespace
}  // namespace brimlet::contacts::vcard
