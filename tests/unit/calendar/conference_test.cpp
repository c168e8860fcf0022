/*
 * Checks two readers of stored JSON with tables of inputs and expected results. The first turns
 * conference data and a pending action into a provider, a video link and a status, or into
 * nothing; its result is compared as dumped JSON text. The second turns a reminder list into
 * seconds and methods and refuses the whole list when one entry is wrong. A simpler alarm reader,
 * which keeps the seconds alone, is checked at the end.
 */
#include "calendar/conference.h"

#include <gtest/gtest.h>

#include "calendar/models_json.h"

namespace brimlet::calendar::models {
namespace {

// No conference becomes the word "none", so one string column covers both outcomes. Comparing
// dumped text also pins the key order and shows a missing link as null.
std::string dumped(const std::optional<std::string>& json, const std::optional<std::string>& action) {
  auto c = calendar_conference(json, action);
  return c ? to_json(*c).dump() : "none";
}

TEST(CalendarConferenceTest, Table) {
  // Only the member, without outer braces, so each case can wrap it and add further members after
  // a comma.
  const std::string meet = R"("conferenceSolution":{"key":{"type":"hangoutsMeet"}})";
  struct Case {
    const char* name;
    std::optional<std::string> json;
    std::optional<std::string> action;
    const char* expected;
  };
  // The action goes first: disable gives nothing, and enable gives pending even over a stored
  // failure. The first video entry with a text uri decides the link; if its host is another one,
  // hangoutLink is not tried, and only the hangoutsMeet marker still yields a conference, with a
  // null link. A numeric uri is passed over, so hangoutLink counts. Scheme and host are matched
  // without regard to case, but the link is kept as written.
  const Case cases[] = {
      {"disable wins", "{" + meet + R"(,"hangoutLink":"https://meet.google.com/abc"})", "disable", "none"},
      {"enable alone", std::nullopt, "enable", R"({"provider":"google_meet","video_url":null,"status":"pending"})"},
      {"poll alone", std::nullopt, "poll", R"({"provider":"google_meet","video_url":null,"status":"success"})"},
      {"empty object", "{}", std::nullopt, "none"},
      {"unparsable", "{", std::nullopt, "none"},
      {"link only", R"({"hangoutLink":"https://meet.google.com/abc"})", std::nullopt,
       R"({"provider":"google_meet","video_url":"https://meet.google.com/abc","status":"success"})"},
      {"first video on another host, no fallback, meet marker",
       "{" + meet + R"(,"entryPoints":[{"entryPointType":"video","uri":"https://evil.example/abc"}],"hangoutLink":"https://meet.google.com/abc"})",
       std::nullopt, R"({"provider":"google_meet","video_url":null,"status":"success"})"},
      {"first video on another host, nothing else",
       R"({"entryPoints":[{"entryPointType":"video","uri":"https://evil.example/abc"}],"hangoutLink":"https://meet.google.com/abc"})",
       std::nullopt, "none"},
      {"phone first, numeric video uri lets the link decide",
       R"({"entryPoints":[{"entryPointType":"phone","uri":"tel:1"},{"entryPointType":"video","uri":5}],"hangoutLink":"https://meet.google.com/x"})",
       std::nullopt, R"({"provider":"google_meet","video_url":"https://meet.google.com/x","status":"success"})"},
      {"http refused", R"({"hangoutLink":"http://meet.google.com/abc"})", std::nullopt, "none"},
      {"port, path, query, upper case kept",
       R"({"hangoutLink":"HTTPS://MEET.Google.com:443/abc?x=1#f"})", std::nullopt,
       R"({"provider":"google_meet","video_url":"HTTPS://MEET.Google.com:443/abc?x=1#f","status":"success"})"},
      {"user info does not make the host", R"({"hangoutLink":"https://meet.google.com@evil.example/abc"})",
       std::nullopt, "none"},
      {"look-alike host", R"({"hangoutLink":"https://meet.google.com.evil.example/abc"})", std::nullopt, "none"},
      {"failure status", "{" + meet + R"(,"createRequest":{"status":{"statusCode":"failure"}}})", std::nullopt,
       R"({"provider":"google_meet","video_url":null,"status":"failure"})"},
      {"enable over failure", "{" + meet + R"(,"createRequest":{"status":{"statusCode":"failure"}}})", "enable",
       R"({"provider":"google_meet","video_url":null,"status":"pending"})"},
      {"request key marker",
       R"({"createRequest":{"conferenceSolutionKey":{"type":"hangoutsMeet"},"status":{"statusCode":""}}})",
       std::nullopt, R"({"provider":"google_meet","video_url":null,"status":""})"},
      {"array instead of object", R"([{"hangoutLink":"https://meet.google.com/abc"}])", "poll",
       R"({"provider":"google_meet","video_url":null,"status":"success"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dumped(c.json, c.action), c.expected);
  }
}

TEST(ReminderJsonTest, Table) {
  struct Case {
    const char* text;
    // No value means the text was refused, which differs from the empty list that "[]" gives.
    std::optional<std::vector<ReminderOverride>> expected;
  };
  // Entries may be objects, plain numbers or arrays, but one list may not mix them. A missing
  // method becomes popup, while a null one is refused. 9223372036854775808 is one more than a
  // signed 64-bit integer holds, so it is refused, not wrapped.
  const Case cases[] = {
      {R"([{"seconds":-600,"method":"email"},{"seconds":-3600}])",
       std::vector<ReminderOverride>{{-600, "email"}, {-3600, "popup"}}},
      {" [-600, 0] ", std::vector<ReminderOverride>{{-600, "popup"}, {0, "popup"}}},
      {"[]", std::vector<ReminderOverride>{}},
      {R"([[-60,"sms"],[-30]])", std::vector<ReminderOverride>{{-60, "sms"}, {-30, "popup"}}},
      {R"([{"seconds":-600},-60])", std::nullopt},
      {R"([{"method":"popup"}])", std::nullopt},
      {R"([{"seconds":-600,"method":null}])", std::nullopt},
      {R"([-1.5])", std::nullopt},
      {R"([{"seconds":1,"seconds":2}])", std::nullopt},
      {R"([9223372036854775808])", std::nullopt},
      {R"([-600] x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(try_parse_reminder_overrides(c.text), c.expected);
  }
  // Methods are dropped and equal times are kept, so an email and a popup at -600 give two
  // entries.
  EXPECT_EQ(parse_alarms_json(R"([{"seconds":-600,"method":"email"},{"seconds":-600}])"),
            (std::vector<std::int64_t>{-600, -600}));
  // Unlike the reader above, this one answers unreadable text with an empty list, so its caller
  // gets no sign of the failure.
  EXPECT_TRUE(parse_alarms_json("nope").empty());
}

}  // namespace
}  // namespace brimlet::calendar::models
