// The calendar view's listing over IPC on a running instance (local zone Asia/Seoul) whose user signed in and
// switched on a calendar of the DAV server holding a weekly series across Berlin's change with an excluded date,
// a moved and a cancelled exception and a reminder, a daily all-day series and a single event.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::call;
using testing::eventually;

// The events are pasted in as they are, so each block passed has to end in its own CRLF or
// END:VCALENDAR would run on from its last line.
std::string calendar_text(const std::string& events) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + events + "END:VCALENDAR\r\n";
}

class CalendarIpc : public testing::FakeDavProgram {
 protected:
  void SetUp() override {
    // The program inherits the zone the listing is read in.
    ::setenv("TZ", "Asia/Seoul", 1);
    // Comes after setenv because a process started in here copies the environment as it is at that
    // moment; a later change would not reach it.
    FakeDavProgram::SetUp();
  }
  // The variable belongs to the whole test process, so it is cleared to keep Seoul time from tests
  // that run later.
  void TearDown() override { ::unsetenv("TZ"); }
};

TEST_F(CalendarIpc, ListsTheSyncedCalendarsOccurrences) {
  sign_in();
  // A failed ASSERT inside a helper returns from that helper alone, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  // Berlin goes from UTC+1 to UTC+2 on 31 March 2024, so 09:00 there is 08:00Z on 27 March but
  // 07:00Z from April on. The exceptions share the master's UID and name the start they replace in
  // RECURRENCE-ID.
  const std::string weekly =
      "BEGIN:VEVENT\r\nUID:weekly\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Standup\r\n"
      "DTSTART;TZID=Europe/Berlin:20240318T090000\r\nDTEND;TZID=Europe/Berlin:20240318T093000\r\n"
      "RRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\nEXDATE;TZID=Europe/Berlin:20240325T090000\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Standup\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:weekly\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Standup (moved)\r\n"
      "RECURRENCE-ID;TZID=Europe/Berlin:20240401T090000\r\n"
      "DTSTART;TZID=Europe/Berlin:20240401T110000\r\nDTEND;TZID=Europe/Berlin:20240401T113000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:weekly\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Standup (moved)\r\nSTATUS:CANCELLED\r\n"
      "RECURRENCE-ID;TZID=Europe/Berlin:20240403T090000\r\n"
      "DTSTART;TZID=Europe/Berlin:20240403T090000\r\nDTEND;TZID=Europe/Berlin:20240403T093000\r\nEND:VEVENT\r\n";
  // DTEND is exclusive for dates, so each occurrence covers one day; COUNT=2 gives 6 and 7 April.
  const std::string daily =
      "BEGIN:VEVENT\r\nUID:daily\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:All day\r\n"
      "DTSTART;VALUE=DATE:20240406\r\nDTEND;VALUE=DATE:20240407\r\nRRULE:FREQ=DAILY;COUNT=2\r\nEND:VEVENT\r\n";
  const std::string single =
      "BEGIN:VEVENT\r\nUID:single\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Once\r\n"
      "DTSTART:20240326T100000Z\r\nDTEND:20240326T110000Z\r\nEND:VEVENT\r\n";
  seed(Json::array({{{"name", "weekly.ics"}, {"data", calendar_text(weekly)}},
                    {{"name", "daily.ics"}, {"data", calendar_text(daily)}},
                    {{"name", "single.ics"}, {"data", calendar_text(single)}}}));
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  // Counting distinct uids takes the weekly series once, however many rows its exceptions add.
  ASSERT_TRUE(eventually([&] {
    return q("SELECT COUNT(DISTINCT uid) FROM events WHERE calendar_id = '" + calendar + "'") == "3";
  }, 60s)) << q("SELECT COUNT(*) FROM events");
  auto settled = sync();
  ASSERT_EQ(settled.code, 0) << settled.value.dump();

  // In UTC the window leaves out the series' next start, 8 April 07:00Z.
  const Json request{{"account_id", account_id}, {"start", "2024-03-25T00:00:00.000Z"}, {"end", "2024-04-08T00:00:00.000Z"}};
  auto listed = call(*sandbox, "list_event_instances", {{"request", request}});
  ASSERT_EQ(listed.code, 0) << listed.value.dump();
  std::vector<std::string> seen;
  // Each row becomes one line of text; a null recurrence_id is shown as "-", since reading it as a
  // string would throw.
  for (const auto& row : listed.value)
    seen.push_back(row["begin_time"].get<std::string>() + " " + row["summary"].get<std::string>() + " " +
                   row["alarms"].dump() + " " + (row["recurrence_id"].is_null() ? "-" : row["recurrence_id"].get<std::string>()));
  // Order counts too. The reminder of 15 minutes reads as -900 seconds, and the moved occurrence,
  // whose VEVENT has no alarm, lists none. Moved to 11:00 in Berlin, it begins at 09:00Z but keeps
  // its original 09:00 local start as recurrence id. All-day events begin at Seoul midnight,
  // 15:00Z the day before.
  const std::vector<std::string> expected = {
      "2024-03-26T10:00:00Z Once [] -",
      "2024-03-27T08:00:00Z Standup [-900] 2024-03-27T09:00:00",
      "2024-04-01T09:00:00Z Standup (moved) [] 2024-04-01T09:00:00",
      "2024-04-05T15:00:00Z All day [] 2024-04-06",
      "2024-04-06T15:00:00Z All day [] 2024-04-07",
  };
  EXPECT_EQ(seen, expected);

  auto masters = call(*sandbox, "list_events", {{"request", request}});
  ASSERT_EQ(masters.code, 0) << masters.value.dump();
  // One per series or single event: the exceptions are not listed as events of their own.
  EXPECT_EQ(masters.value.size(), 3u);

  // Bad input: no end is refused for its argument, an unknown account lists nothing.
  auto refused = call(*sandbox, "list_event_instances", {{"request", {{"account_id", account_id}, {"start", "x"}}}});
  EXPECT_EQ(refused.code, 1);
  // The error has to name the argument that could not be read.
  EXPECT_NE(refused.value.dump().find("request"), std::string::npos) << refused.value.dump();
  auto unknown = call(*sandbox, "list_event_instances",
                      {{"request", {{"account_id", "nobody"}, {"start", "2024-03-25T00:00:00.000Z"}, {"end", "2024-04-08T00:00:00.000Z"}}}});
  ASSERT_EQ(unknown.code, 0) << unknown.value.dump();
  EXPECT_EQ(unknown.value.dump(), "[]");
}

}  // namespace
}  // namespace brimlet
