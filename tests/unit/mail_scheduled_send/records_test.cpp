// The scheduled-mail records as the service sends them and the web UI receives them: defaults, nulls, unknown and
// repeated keys, wrong types, and the fixed member order of the output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json_input/json_input.h"
#include "mail/scheduled_send/models.h"

namespace brimlet::mail::scheduled_send::models {
namespace {

// Joins two stages that can fail: parsing, which refuses bad JSON and repeated keys, and reading
// the record, which refuses missing or mistyped fields. Callers see a single error text for both.
std::expected<ScheduledEmail, std::string> read_text(const std::string& text) {
  auto parsed = json_input::parse_unique_keys(text);
  if (!parsed) return std::unexpected(parsed.error());
  return read_scheduled_email(*parsed);
}

// The input is out of order on purpose, to show that the output order is fixed by the writer.
// Unknown keys such as "extra" are dropped, absent texts are written as null, and a recipient list
// that is null or absent becomes [].
TEST(ScheduledRecords, TheMinimalRecordIsWrittenWithAllTenKeysInOrder) {
  auto record = read_text(R"({"status":"pending","id":"m1","scheduled_time":"2027-01-01T09:00:00+09:00",
                             "subject":"Hi","extra":{"x":1},"to_list":null})");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(scheduled_email_json(*record).dump(),
            R"({"id":"m1","subject":"Hi","snippet":null,"from_name":null,"from_email":null,"to_list":[],)"
            R"("cc_list":[],"bcc_list":[],"scheduled_time":"2027-01-01T09:00:00+09:00","status":"pending"})");
}

// A recipient may come as an object or as an [email, name] pair. An object that lacks one of its
// keys gets an empty text there.
TEST(ScheduledRecords, RecipientsTakeEmptyTextsForAbsentKeysAndRefuseNulls) {
  auto record = read_text(R"({"id":"m","subject":"s","scheduled_time":"t","status":"sent",
                             "to_list":[{"email":"a@x"},["b@x","Bee"]],"cc_list":[{"name":"only"}]})");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->to_list, (std::vector<ScheduledRecipient>{{"a@x", ""}, {"b@x", "Bee"}}));
  EXPECT_EQ(record->cc_list, (std::vector<ScheduledRecipient>{{"", "only"}}));
  // Both input forms are written back as objects, so the reader of the output meets one shape
  // only.
  EXPECT_EQ(scheduled_email_json(*record)["to_list"].dump(), R"([{"email":"a@x","name":""},{"email":"b@x","name":"Bee"}])");
}

// Null is accepted for a whole recipient list but not for a required text or for a name inside a
// recipient. The repeated id is refused while parsing, before any field is read. A record cannot
// be given as an array, although a recipient can.
TEST(ScheduledRecords, EveryFaultOfOneFieldMakesTheWholeRecordUnreadable) {
  const char* bad[] = {
      R"({"id":7,"subject":"s","scheduled_time":"t","status":"p"})",
      R"({"id":"m","subject":"s","scheduled_time":"t"})",
      R"({"id":"m","subject":null,"scheduled_time":"t","status":"p"})",
      R"({"id":"m","subject":"s","scheduled_time":"t","status":"p","to_list":[{"email":"a","name":null}]})",
      R"({"id":"m","subject":"s","scheduled_time":"t","status":"p","to_list":{"email":"a"}})",
      R"({"id":"m","subject":"s","scheduled_time":"t","status":"p","bcc_list":["a@x"]})",
      R"({"id":"m","subject":"s","scheduled_time":"t","status":"p","snippet":3})",
      R"({"id":"m","id":"n","subject":"s","scheduled_time":"t","status":"p"})",
      R"(["m","s"])",
  };
  for (const char* text : bad) EXPECT_FALSE(read_text(text)) << text;
}

TEST(ScheduledRecords, TheCreateInputTakesBytesZeroTo255Only) {
  // The argument is pasted into the JSON unquoted, so a case can put any kind of value in place of
  // the byte array.
  auto read = [](const std::string& bytes) {
    return read_create_input(nlohmann::json::parse(
        R"({"scheduled_time":"t","eml_filename":"a.eml","eml_bytes":)" + bytes + "}"));
  };
  auto all = nlohmann::json::array();
  for (int i = 0; i < 256; ++i) all.push_back(i);
  auto every = read(all.dump());
  ASSERT_TRUE(every) << every.error();
  ASSERT_EQ(every->eml_bytes.size(), 256u);
  // The cast matters where char is signed: byte 200 would otherwise compare as -56.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(static_cast<unsigned char>(every->eml_bytes[i]), i);
  EXPECT_TRUE(read("[]"));
  for (const char* bad : {"[256]", "[-1]", "[1.5]", R"(["1"])", "[null]", R"("AAEC")", "null"})
    EXPECT_FALSE(read(bad)) << bad;

  // A null bcc reads as absent, and the unknown key inside secure_options is ignored rather than
  // refused.
  auto full = read_create_input(nlohmann::json::parse(
      R"({"scheduled_time":"t","eml_filename":"a.eml","eml_bytes":[65],"bcc":null,"secure_options":{"expires_at":"x","y":1}})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_FALSE(full->bcc);
  ASSERT_TRUE(full->secure_options);
  EXPECT_EQ(full->secure_options->expires_at, "x");
  // The empty byte array is fine, as shown above; what fails this input is the missing
  // eml_filename.
  EXPECT_FALSE(read_create_input(nlohmann::json::parse(R"({"scheduled_time":"t","eml_bytes":[]})")));
}

// The upper bound is exact: 9223372036854775807 is read and one more is refused. 1.0 is refused
// too, since JSON parsing makes it a float even though its value is whole.
TEST(ScheduledRecords, ParamsAcceptAny64BitIntegerAndNothingElse) {
  auto list = read_list_params(nlohmann::json::parse(R"({"skip":-5,"limit":9223372036854775807,"status":""})"));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->skip, -5);
  EXPECT_EQ(list->limit, INT64_MAX);
  // An empty status is kept as a value, distinct from an absent one, while null reads as absent.
  EXPECT_EQ(list->status, "");
  EXPECT_FALSE(list->order_by);
  auto nulls = read_search_params(nlohmann::json::parse(R"({"query":null,"skip":null})"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->query || nulls->skip || nulls->limit);
  for (const char* bad : {R"({"skip":1.0})", R"({"skip":"1"})", R"({"limit":9223372036854775808})", R"({"status":1})"})
    EXPECT_FALSE(read_list_params(nlohmann::json::parse(bad))) << bad;
  // An update that changes nothing is valid input; empty() is how a caller recognises it.
  auto update = read_update_input(nlohmann::json::object());
  ASSERT_TRUE(update);
  EXPECT_TRUE(update->empty());
}

// The list order is kept, not sorted, so b@x stays before a@x. Quotes are escaped, Korean text is
// written as it is, and an empty list still gives "[]".
TEST(ScheduledRecords, TheBccFieldIsCompactJsonInListOrder) {
  EXPECT_EQ(recipients_text({}), "[]");
  EXPECT_EQ(recipients_text({{"b@x", ""}, {"a@x", "김 \"A\""}}),
            R"([{"email":"b@x","name":""},{"email":"a@x","name":"김 \"A\""}])");
}

}  // namespace
}  // namespace brimlet::mail::scheduled_send::models
