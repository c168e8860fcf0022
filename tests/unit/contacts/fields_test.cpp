// The field model: labels parsed and stored, one field to one row and rows back to items, and the detail's
// reverse mapping.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contacts/fields.h"
#include "contacts/labels.h"
#include "contacts/models.h"

namespace brimlet::contacts {
namespace {

using fields::ContactFieldInput;
using models::RawContactData;

// Checks the mapping between contact fields and data rows in both directions, without a database.
// row_of parses a JSON field and turns it into a row, and col prints one column of it for
// comparison. For the way back, raw builds rows by hand, FieldCollector sorts them into typed
// items, and a ContactDetail turns those into JSON and into field inputs again.
fields::DataRow row_of(const std::string& json) {
  std::string error;
  auto field = fields::from_json(nlohmann::json::parse(json), error);
  EXPECT_TRUE(field) << error;
  return fields::to_data_columns(*field);
}

// Columns are numbered from 1 while the array starts at 0, hence n - 1. The quotes keep an empty
// string ('') apart from an unset column (NULL), a difference several tests depend on.
std::string col(const fields::DataRow& row, int n) {
  const auto& v = row.data[static_cast<std::size_t>(n - 1)];
  return v ? "'" + *v + "'" : "NULL";
}

// Column 2 holds the label. Case is folded but blanks are not trimmed, so " home" is unknown and
// becomes other. An empty or nolabel phone label is stored as an empty string, while im turns the
// same two into other.
TEST(ContactFieldRows, LabelsAreStoredAsTheirCanonicalText) {
  struct Case {
    const char* json;
    const char* stored_label;
  } cases[] = {
      {R"({"type":"phone","label":"Cell","number":"1"})", "'mobile'"},
      {R"({"type":"phone","label":"nolabel","number":"1"})", "''"},
      {R"({"type":"phone","label":"","number":"1"})", "''"},
      {R"({"type":"phone","label":" home","number":"1"})", "'other'"},
      {R"({"type":"im","label":"","handle":"h"})", "'other'"},
      {R"({"type":"im","label":"NoLabel","handle":"h"})", "'other'"},
      {R"({"type":"website","label":"home","url":"u"})", "'homepage'"},
      {R"({"type":"website","label":"HomePage","url":"u"})", "'homepage'"},
      {R"({"type":"event_date","label":"BDAY","date":"d"})", "'birthday'"},
      {R"({"type":"relation","label":"ReferredBy","name":"n"})", "'referredby'"},
      {R"({"type":"email","label":"WORK","address":"a"})", "'work'"},
      {R"({"type":"address","label":"Custom"})", "'custom'"},
  };
  for (const auto& c : cases) EXPECT_EQ(col(row_of(c.json), 2), c.stored_label) << c.json;
}

TEST(ContactFieldRows, EachKindLandsInItsOwnColumns) {
  // Keys left out of the JSON stay NULL, and a name has no value in column 1: its parts start at
  // column 2, with the nickname as far along as column 10.
  auto name = row_of(R"({"type":"name","first_name":"F","last_name":"L","nickname":"N","phonetic_middle":"PM"})");
  EXPECT_EQ(name.mime_type, "name");
  EXPECT_EQ(col(name, 1), "NULL");
  EXPECT_EQ(col(name, 2), "'F'");
  EXPECT_EQ(col(name, 3), "'L'");
  EXPECT_EQ(col(name, 9), "'PM'");
  EXPECT_EQ(col(name, 10), "'N'");
  // The custom label text has no common column: it is column 9 for an address, 4 for im, where the
  // protocol takes 3, and 3 for a phone. Code that reads it must go by the mime type.
  auto address = row_of(R"({"type":"address","label":"home","label_name":"LN","street":"S","pobox":"P"})");
  EXPECT_EQ(col(address, 3), "'S'");
  EXPECT_EQ(col(address, 8), "'P'");
  EXPECT_EQ(col(address, 9), "'LN'");
  auto im = row_of(R"({"type":"im","label":"work","label_name":"LN","handle":"H","protocol":"xmpp"})");
  EXPECT_EQ(col(im, 3), "'xmpp'");
  EXPECT_EQ(col(im, 4), "'LN'");
  auto business = row_of(R"({"type":"business"})");
  // A business field carries no values, so all fifteen data columns must stay NULL.
  for (int i = 1; i <= 15; ++i) EXPECT_EQ(col(business, i), "NULL");
  // Text that is given but empty is stored as an empty string and not turned into NULL, so a
  // reader can still tell it from a missing key.
  auto empty_value = row_of(R"({"type":"phone","label":"home","label_name":"","number":""})");
  EXPECT_EQ(col(empty_value, 1), "''");
  EXPECT_EQ(col(empty_value, 3), "''");
}

TEST(ContactFieldRows, ReaderRefusesBrokenFieldsAndTakesTheArrayForm) {
  struct Case {
    const char* json;
    // The message must name what was wrong: the missing or mistyped key, or the unknown type
    // itself.
    const char* error_part;
  } refused[] = {
      {R"({"label":"x","number":"1"})", "type"},
      {R"({"type":"fax","number":"1"})", "fax"},
      {R"({"type":"phone","label":"home"})", "number"},
      {R"({"type":"phone","label":"home","number":5})", "number"},
      {R"({"type":"note"})", "content"},
  };
  for (const auto& c : refused) {
    // Declared inside the loop so that text left by an earlier case cannot satisfy the search for
    // this one.
    std::string error;
    EXPECT_FALSE(fields::from_json(nlohmann::json::parse(c.json), error)) << c.json;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
  std::string error;
  // In the array form position replaces the key: type, label, label_name, then the value. That is
  // the order in which to_json writes the keys of the object form below.
  auto array_form = fields::from_json(nlohmann::json::parse(R"(["email","work",null,"a@b.c"])"), error);
  ASSERT_TRUE(array_form) << error;
  EXPECT_EQ(std::get<fields::Email>(*array_form).address, "a@b.c");
  // Output is the object form whichever form came in, and an unset label_name is written as null
  // instead of being left out.
  EXPECT_EQ(fields::to_json(*array_form).dump(),
            R"({"type":"email","label":"work","label_name":null,"address":"a@b.c"})");
}

// cols[0] becomes data column 1 and so on; a shorter list leaves the remaining columns unset. The
// list must not be longer than the row has columns, as nothing here checks it.
RawContactData raw(std::int64_t id, std::string mime, std::vector<std::optional<std::string>> cols) {
  RawContactData r;
  r.id = id;
  r.mime_type = std::move(mime);
  for (std::size_t i = 0; i < cols.size(); ++i) r.data[i] = cols[i];
  return r;
}

TEST(ContactFieldCollector, SkipsEmptyValuesReadsNullLabelsAsOtherAndLetsTheLastSingleWin) {
  models::FieldCollector c;
  // A NULL label reads as Other. An empty label means something else, NoLabel, as the detail test
  // below shows.
  c.collect(raw(1, "phone", {"555", std::nullopt}));
  c.collect(raw(2, "phone", {""}));
  // The mime type is matched with its case, so "Phone" is not a phone. With the empty number of
  // row 2 dropped too, row 1 is the single phone left.
  c.collect(raw(3, "Phone", {"777", "home"}));
  c.collect(raw(4, "photo", {"x"}));
  // An address is kept even with every column unset, unlike a phone whose value is empty.
  c.collect(raw(5, "address", {}));
  // Name and organization hold one value each, so a later row replaces an earlier one: A then B
  // leaves B. The order in which rows are collected therefore decides the result.
  c.collect(raw(6, "name", {std::nullopt, "A"}));
  c.collect(raw(7, "name", {std::nullopt, "B"}));
  c.collect(raw(8, "organization", {"X"}));
  c.collect(raw(9, "organization", {"Y"}));
  ASSERT_EQ(c.phones.size(), 1u);
  EXPECT_EQ(c.phones[0].label, labels::PhoneLabel::Other);
  EXPECT_EQ(c.phones[0].id, 1);
  ASSERT_EQ(c.addresses.size(), 1u);
  EXPECT_EQ(c.addresses[0].label, labels::EmailLabel::Other);
  EXPECT_FALSE(c.addresses[0].street);
  EXPECT_EQ(c.name->first_name, "B");
  EXPECT_EQ(c.organization->company, "Y");
}

TEST(ContactDetailJson, KeysInOrderAndFieldsRebuiltInTheFixedOrder) {
  models::ContactDetail d;
  d.id = "c1";
  d.uid = "u1";
  // Collected as note, phone, name on purpose: the inputs must come back as name, phone, note, so
  // their order cannot come from the rows.
  d.fields.collect(raw(1, "note", {"hello"}));
  d.fields.collect(raw(2, "phone", {"555", ""}));
  d.fields.collect(raw(3, "name", {std::nullopt, "Ann"}));
  const std::string text = models::to_json(d).dump();
  // Sixty characters reach up to the opening quote of the key after uid. The default nlohmann
  // object sorts its keys and would put account_id before id, so the writer has to keep insertion
  // order.
  EXPECT_EQ(text.substr(0, 60), R"({"id":"c1","address_book_id":"","account_id":"","uid":"u1",")");
  // The test sets no has_phone flag, so the true here follows from the collected phone row.
  EXPECT_NE(text.find(R"("has_phone":true,"has_email":false,"starred":false)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("phones":[{"id":2,"label":"NoLabel","label_name":null,"number":"555"}])"), std::string::npos);
  EXPECT_NE(text.find(R"("notes":[{"id":1,"content":"hello"}],"business":null})"), std::string::npos);
  const auto inputs = d.to_field_inputs();
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<fields::Name>(inputs[0]));
  // The empty label survives the round trip as empty text; writing NoLabel back as a word would
  // change the stored row.
  EXPECT_EQ(std::get<fields::Phone>(inputs[1]).label, "");
  EXPECT_TRUE(std::holds_alternative<fields::Note>(inputs[2]));
}

}  // namespace
}  // namespace brimlet::contacts
