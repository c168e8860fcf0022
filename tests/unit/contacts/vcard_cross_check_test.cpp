// Our reader against python3-vobject on cards of several writers (3.0 with item groups, 4.0 with a data URL, 3.0
// with an inline photo): FN, N, TEL, EMAIL, ADR, ORG, NOTE, URL, BDAY, UID and photo bytes agree. vobject cannot
// read the 2.1 quoted-printable soft line break, so that card is checked against the expected text alone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "contacts/vcard/vcard.h"
#include "db/encryption.h"

namespace brimlet::contacts::vcard {
namespace {

// Reduces each card to a JSON object of plain field values twice, once through our parser and once
// through a Python script, and compares the two as text. Both sides must use the same keys and the
// same order of parts, so a change to the shape built here needs the same change in the script.
// Cards are paired by position, which is why their counts are compared first. The quoted-printable
// test uses our side alone, against literal values.
const std::string kFixtures = BRIMLET_VCARD_FIXTURES;

// Binary mode keeps the CRLF line ends as stored. A file that can't be opened gives an empty
// string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the script on one file and parses each output line as one card. If the pipe can't be opened
// or the script prints nothing, the result is empty and the caller's size check fails.
std::vector<nlohmann::json> vobject_cards(const std::string& file) {
  std::vector<nlohmann::json> out;
  FILE* pipe = ::popen(("/usr/bin/python3 " + kFixtures + "/vobject_fields.py " + file).c_str(), "r");
  if (pipe == nullptr) return out;
  // fgets cuts longer lines at the buffer's size, so the pieces are joined first and split into
  // lines afterwards; a photo can make a line long.
  char buffer[8192];
  std::string text;
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  ::pclose(pipe);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Builds the comparison object from our parsed card. JSON object keys are kept sorted, so the
// order of insertion doesn't affect the dump. An absent name part becomes an empty string, which
// keeps the positions fixed.
nlohmann::json ours(const ParsedVCard& card) {
  auto text = [](const fields::Opt& v) { return v.value_or(""); };
  nlohmann::json out{{"fn", card.display_name ? nlohmann::json(*card.display_name) : nlohmann::json(nullptr)},
                     {"tel", nlohmann::json::array()}, {"email", nlohmann::json::array()},
                     {"adr", nlohmann::json::array()}, {"org", nlohmann::json::array()},
                     {"note", nlohmann::json::array()}, {"url", nlohmann::json::array()},
                     {"bday", nlohmann::json::array()}, {"photo", nlohmann::json::array()},
                     {"uid", card.uid.empty() ? nlohmann::json::array() : nlohmann::json::array({card.uid})}};
  for (const auto& field : card.fields) {
    // The first name wins: once n is set, a further Name matches no branch and is passed over.
    if (const auto* n = std::get_if<fields::Name>(&field); n && !out.contains("n")) {
      out["n"] = {text(n->last_name), text(n->first_name), text(n->middle_name), text(n->prefix), text(n->suffix)};
    } else if (const auto* p = std::get_if<fields::Phone>(&field)) {
      out["tel"].push_back(p->number);
    } else if (const auto* e = std::get_if<fields::Email>(&field)) {
      out["email"].push_back(e->address);
    } else if (const auto* a = std::get_if<fields::Address>(&field)) {
      out["adr"].push_back({text(a->pobox), text(a->street), text(a->city), text(a->region), text(a->postcode),
                            text(a->country)});
    } else if (const auto* o = std::get_if<fields::Organization>(&field); o && (o->company || o->department)) {
      // A department without a company gives an empty first element, so the department stays
      // second. An entry with neither is skipped by the condition above.
      auto parts = nlohmann::json::array({text(o->company)});
      if (o->department) parts.push_back(*o->department);
      out["org"].push_back(parts);
    } else if (const auto* note = std::get_if<fields::Note>(&field)) {
      out["note"].push_back(note->content);
    } else if (const auto* w = std::get_if<fields::Website>(&field)) {
      out["url"].push_back(w->url);
    } else if (const auto* d = std::get_if<fields::EventDate>(&field); d && d->label == "birthday") {
      out["bday"].push_back(d->date);
    }
  }
  // Raw image bytes are not valid UTF-8, which dump would reject, so the photo is compared as
  // base64.
  if (card.photo) out["photo"].push_back(db::encryption::encode_base64(card.photo->bytes, true));
  return out;
}

TEST(VcardCrossCheck, OurReaderAgreesWithVobject) {
  for (const char* name : {"apple_30_groups.vcf", "v40_data_url.vcf", "google_30.vcf"}) {
    SCOPED_TRACE(name);
    const std::string path = kFixtures + "/" + name;
    const auto theirs = vobject_cards(path);
    const auto cards = split_vcards(read_file(path));
    ASSERT_EQ(theirs.size(), cards.size());
    // Two empty lists would pass the size check and the loop would then compare nothing.
    ASSERT_FALSE(cards.empty());
    for (std::size_t i = 0; i < cards.size(); ++i) {
      // The fallback UID is empty, so a card without one shows up as an empty uid list.
      auto parsed = parse_vcard_with_fallback_uid(cards[i], std::string());
      ASSERT_TRUE(parsed);
      auto mine = ours(*parsed);
      auto expected = theirs[i];
      // vobject keeps a data URL photo as text; ours decodes it (checked below).
      if (std::string(name) == "v40_data_url.vcf") mine["photo"] = nlohmann::json::array();
      EXPECT_EQ(mine.dump(), expected.dump());
    }
  }
  auto data_url = parse_vcard_with_fallback_uid(split_vcards(read_file(kFixtures + "/v40_data_url.vcf"))[0], {});
  ASSERT_TRUE(data_url && data_url->photo);
  EXPECT_EQ(data_url->photo->mime, "image/png");
  // These are the first four bytes of the PNG signature, so the data URL was decoded and not kept
  // as text.
  EXPECT_TRUE(data_url->photo->bytes.starts_with("\x89PNG"));
}

TEST(VcardCrossCheck, QuotedPrintableSoftBreaksOfOlderWriters) {
  auto card = parse_vcard_with_fallback_uid(split_vcards(read_file(kFixtures + "/v21_qp.vcf"))[0], {});
  ASSERT_TRUE(card);
  // C3 BC is the UTF-8 form of ü, written as escapes so the check doesn't depend on the source
  // file's encoding.
  EXPECT_EQ(card->display_name, "J\xC3\xBCrgen M\xC3\xBCller");
  const auto mine = ours(*card);
  EXPECT_EQ(mine["n"][0], "M\xC3\xBCller");
  // The CRLF is part of the note's text, unlike a soft break, which leaves nothing in the decoded
  // value.
  EXPECT_EQ(mine["note"][0], "Erste Zeile\r\nzweite Zeile");
  EXPECT_EQ(mine["tel"][0], "+49 30 1234567");
}

}  // namespace
}  // namespace brimlet::contacts::vcard
