// The keys a record argument declares are checked with the arguments, before any body: a missing key or a value
// of another type at any depth (a record, an array of records, an array of numbers) is refused naming its path, in
// the framework's words; a reader's own refusal keeps its text, while the JSON library's words never reach a page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "commands/args.h"
#include "commands/records/calendar.h"
#include "json_input/refusal.h"

namespace brimlet::commands {
namespace {

const std::vector<Param> kCreateEventParams{required("accountId", ArgType::string),
                                            required("request", ArgType::object).with_keys(records::kCreateEvent)};

std::string refusal(const char* request) {
  nlohmann::json args{{"accountId", "ACCOUNT_ID"}, {"request", nlohmann::json::parse(request)}};
  auto refused = check_args("create_event", args, kCreateEventParams);
  return refused ? refused->value.get<std::string>() : "";
}

TEST(RecordArgs, KeysInsideARecordAreRefusedByTheirPath) {
  struct Case {
    const char* request;
    const char* refused;  // after "invalid args `request` for command `create_event`: "; "" when taken
  } cases[] = {
      {R"({"calendar_id":"C","summary":"S","dtstart":"2027-03-01","all_day":true,"attendees":[]})", ""},
      {R"({"calendar_id":"C","summary":"S","dtstart":"2027-03-01","all_day":true,"attendees":[],"dtend":null})", ""},
      {R"({"calendar_id":"C","sumary":"S","dtstart":"2027-03-01","all_day":true,"attendees":[]})",
       "missing field `summary`"},
      {R"({"calendar_id":{"x":1},"summary":"S","dtstart":"2027-03-01","all_day":true,"attendees":[]})",
       "invalid type for `calendar_id`: object, expected a string"},
      {R"({"calendar_id":"C","summary":"S","dtstart":"2027-03-01","all_day":null,"attendees":[]})",
       "invalid type for `all_day`: null, expected a boolean"},
      {R"({"calendar_id":"C","summary":"S","dtstart":"2027-03-01","all_day":true,"attendees":[{"email":{"a":1}}]})",
       "invalid type for `attendees[0].email`: object, expected a string"},
      {R"({"calendar_id":"C","summary":"S","dtstart":"2027-03-01","all_day":true,"attendees":[{"cn":"Ada"}]})",
       "missing field `attendees[0].email`"},
      {R"({"calendar_id":"C","summary":"S","dtstart":"2027-03-01","all_day":true,"attendees":[7]})",
       "invalid type for `attendees[0]`: number, expected an object"},
      {R"({"calendar_id":"C","summary":"S","dtstart":"2027-03-01","all_day":true,"attendees":[],"alarms":[-900,"x"]})",
       "invalid type for `alarms[1]`: string, expected an integer"},
  };
  for (const auto& c : cases) {
    const std::string want =
        *c.refused ? std::string("invalid args `request` for command `create_event`: ") + c.refused : "";
    EXPECT_EQ(refusal(c.request), want) << c.request;
  }
}

TEST(RecordArgs, AReadersRefusalKeepsItsWordsAndTheLibrarysAreReplaced) {
  nlohmann::json object{{"ids", {1, 2}}, {"record", {{"kind", "x"}}}};
  Args args("c", object);
  auto library = args.get<std::vector<std::string>>("ids");  // "type must be string, but is number" below
  ASSERT_FALSE(library.has_value());
  EXPECT_EQ(library.error().value.get<std::string>(),
            "invalid args `ids` for command `c`: a value inside is not of the type its key takes");
  try {
    json_input::refuse_record("unknown variant `x` of the bulk action");
  } catch (const nlohmann::json::exception& e) {
    EXPECT_EQ(json_input::reader_reason(e), "unknown variant `x` of the bulk action");
  }
  try {
    (void)object.at("absent");
    ADD_FAILURE() << "no key is missing";
  } catch (const nlohmann::json::exception& e) {
    EXPECT_EQ(json_input::reader_reason(e), "a key it requires is missing");
  }
}

}  // namespace
}  // namespace brimlet::commands
