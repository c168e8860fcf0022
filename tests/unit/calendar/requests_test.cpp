// The calendar commands' request records: required and optional keys, the three-state fields, ranges and
// enumerations.
#include "calendar/requests.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brimlet::calendar::requests {
namespace {

using nlohmann::json;

// Success means the text parsed and converted to T. Malformed JSON and a refused field both raise
// json::exception and both give false, so a text meant to be refused has to be valid JSON for its
// check to say anything about the field. *out is assigned only after the whole conversion
// succeeds, and exceptions of other types escape and fail the test.
template <typename T>
bool reads(const std::string& text, T* out = nullptr) {
  try {
    T value = json::parse(text).get<T>();
    if (out) *out = std::move(value);
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Left without its closing brace so that each case can append more keys; a tail therefore has to
// end with "}".
constexpr const char* kCreate = R"({"calendar_id":"c","summary":"s","dtstart":"2024-03-05","all_day":true,"attendees":[])";

TEST(CalendarRequestsTest, EventRequests) {
  struct Case {
    std::string tail;
    bool accepted;
  };
  // 2147483647 is the largest 32-bit signed value and one more is refused, though nlohmann's plain
  // integer get does not check ranges. The last tail repeats the "attendees" key: the parser keeps
  // the later value, so the entry without an email replaces the empty array of kCreate.
  const Case create_cases[] = {
      {"}", true},
      {R"(,"id":"x","uid":"y"})", true},  // extra keys are dropped
      {R"(,"sequence":2147483647})", true},
      {R"(,"sequence":2147483648})", false},
      {R"(,"alarms":[-900,0]})", true},
      {R"(,"alarms":[-1.5]})", false},
      {R"(,"attendees":[{"cn":"no email"}]})", false},
  };
  for (const auto& c : create_cases) {
    SCOPED_TRACE(c.tail);
    EXPECT_EQ(reads<CreateEventRequest>(std::string(kCreate) + c.tail), c.accepted);
  }
  EXPECT_FALSE(reads<CreateEventRequest>(R"({"calendar_id":"c","summary":"s","dtstart":"x","all_day":true})"));
  EXPECT_FALSE(reads<CreateEventRequest>(R"({"calendar_id":"c","summary":"s","dtstart":"x","all_day":"true","attendees":[]})"));
  EXPECT_FALSE(reads<CreateEventRequest>(R"({"calendar_id":"c","summary":"s","dtstart":"x","attendees":[]})"));

  // Nested optionals tell three inputs apart: an empty outer one means the key was absent, a set
  // outer with an empty inner means an explicit null, and both set means a value.
  UpdateEventRequest absent, null, given;
  const std::string base = R"({"event_id":"e","summary":"s","dtstart":"x","all_day":false,"attendees":[])";
  ASSERT_TRUE(reads(base + "}", &absent));
  ASSERT_TRUE(reads(base + R"(,"rrule":null,"event_end_timezone":null})", &null));
  ASSERT_TRUE(reads(base + R"(,"rrule":"FREQ=DAILY","event_end_timezone":"Asia/Seoul"})", &given));
  EXPECT_FALSE(absent.rrule.has_value());
  EXPECT_TRUE(null.rrule.has_value() && !null.rrule->has_value());
  EXPECT_EQ(given.rrule, std::optional<std::optional<std::string>>(std::string("FREQ=DAILY")));
  EXPECT_TRUE(null.event_end_timezone.has_value() && !null.event_end_timezone->has_value());
  EXPECT_FALSE(absent.event_end_timezone.has_value());

  UpdateEventExceptionRequest exception;
  ASSERT_TRUE(reads(R"({"event_id":"e","recurrence_id":"r","summary":"s","dtstart":"x","all_day":false})", &exception));
  // Attendees may be left out here, while a create request without them is refused above.
  EXPECT_FALSE(exception.attendees);
  ListEventsRequest list;
  ASSERT_TRUE(reads(R"({"account_id":"a","start":"s","end":"e"})", &list));
  EXPECT_FALSE(reads<ListEventsRequest>(R"({"account_id":"a","start":"s"})"));
}

TEST(CalendarRequestsTest, TodoFolderAndAnswerRequests) {
  // The lowest 64-bit integer is accepted, so priority is not held to the 32-bit limit of
  // sequence. The next text differs only in lacking priority, which makes that key required.
  EXPECT_TRUE(reads<CreateTodoRequest>(R"({"calendar_id":"c","summary":"s","priority":-9223372036854775808})"));
  EXPECT_FALSE(reads<CreateTodoRequest>(R"({"calendar_id":"c","summary":"s"})"));
  EXPECT_FALSE(reads<UpdateTodoRequest>(R"({"todo_id":"t","summary":"s"})"));
  EXPECT_FALSE(reads<CreateCalendarRequest>(R"({"name":"n","component_kind":"event"})"));
  // Enumeration names match by exact case: "Event" is refused, as is the scope "THIS" below, where
  // "this" passes.
  EXPECT_FALSE(reads<CreateCalendarRequest>(R"({"name":"n","color":"#fff","component_kind":"Event"})"));
  CreateCalendarRequest folder;
  ASSERT_TRUE(reads(R"({"name":"n","color":"#fff","component_kind":"todo"})", &folder));
  EXPECT_EQ(folder.component_kind, models::ComponentKind::todo);
  UpdateCalendarRequest update;
  ASSERT_TRUE(reads(R"({"id":"c"})", &update));
  EXPECT_FALSE(update.name || update.color);
  const std::string answer = R"({"account_id":"a","event_id":"e","scope":"this","partstat":"ACCEPTED"})";
  EXPECT_TRUE(reads<UpdateAttendeePartstatRequest>(answer));
  EXPECT_FALSE(reads<UpdateAttendeePartstatRequest>(R"({"account_id":"a","event_id":"e","scope":"THIS","partstat":"ACCEPTED"})"));
  EXPECT_FALSE(reads<UpdateAttendeePartstatRequest>(R"({"account_id":"a","event_id":"e","scope":"all","partstat":"accepted"})"));
  EXPECT_TRUE(reads<FetchFreeBusyRequestDto>(R"({"account_id":"a","emails":["x@y"],"range_start":"s","range_end":"e"})"));
  // Differs from the accepted request only in the list's element, so a number among the emails
  // refuses the whole request.
  EXPECT_FALSE(reads<FetchFreeBusyRequestDto>(R"({"account_id":"a","emails":[1],"range_start":"s","range_end":"e"})"));
}

}  // namespace
}  // namespace brimlet::calendar::requests
