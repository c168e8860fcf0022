// A Gmail account's calendars and task lists through the running program: the sign-in's first discovery lists the
// calendars, and the sync round stores their events and the lists' todos, tells the windows so, and answers
// list_events with them.
#include <gtest/gtest.h>

#include "integration/gcal/gmail_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Both fakes are seeded before the program launches, so its first requests already find the
// calendars, the event and the task list.
class GoogleCalendarRoundIpc : public GmailProgram {
 protected:
  void SetUp() override {
    GmailProgram::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so this check stops
    // seeding and launching on a half-built fixture.
    if (HasFatalFailure()) return;
    const Json events = Json::array(
        {{{"id", "e1"}, {"status", "confirmed"}, {"summary", "Kick-off"},
          {"start", {{"dateTime", "2027-01-05T09:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}},
          {"end", {{"dateTime", "2027-01-05T10:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}}}});
    // Events are keyed by calendar id, which for the primary calendar is the address itself. The
    // Team calendar gets none, so one event row is expected for two calendars.
    fake.control("POST", "/__fake/gcal/seed",
                 {{"email", email},
                  {"calendars", {{{"id", email}, {"summary", email}, {"accessRole", "owner"}, {"primary", true}},
                                 {{"id", "team@group.example"}, {"summary", "Team"}, {"accessRole", "writer"}}}},
                  {"events", {{email, events}}}});
    fake.control("POST", "/__fake/gtasks/seed",
                 {{"email", email}, {"lists", {{{"id", "L1"}, {"title", "Mine"}, {"tasks", {{{"id", "t1"}, {"title", "Call"}}}}}}}});
    launch();
  }
};

TEST_F(GoogleCalendarRoundIpc, TheRoundStoresEventsAndTodosAndTellsTheWindows) {
  // The first discovery lists the calendars, without events.
  const std::string account = sign_in(2);
  ASSERT_FALSE(HasFailure());

  auto round = call(*sandbox, "sync_account_progressive", {{"accountId", account}});
  ASSERT_EQ(round.code, 0) << round.value.dump();
  // A zero code from the command is not taken as proof that both kinds of row are stored, so the
  // counts are polled.
  ASSERT_TRUE(eventually([&] {
    return q("SELECT COUNT(*) FROM events WHERE account_id = '" + account + "'") == "1" &&
           q("SELECT COUNT(*) FROM todos WHERE account_id = '" + account + "'") == "1";
  }, 30s));
  // The start is stored as wall time without its offset: 2027-01-05T09:00:00+09:00 becomes
  // 2027-01-05T09:00:00, with the zone in its own column.
  EXPECT_EQ(q("SELECT dtstart || '|' || event_timezone FROM events WHERE uid = 'e1'"), "2027-01-05T09:00:00|Asia/Seoul");
  auto listed = call(*sandbox, "list_events",
                     {{"request", {{"account_id", account}, {"start", "2027-01-01T00:00:00Z"},
                                   {"end", "2027-02-01T00:00:00Z"}}}});
  ASSERT_EQ(listed.code, 0) << listed.value.dump();
  ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
  EXPECT_EQ(text_member(listed.value[0], "summary"), "Kick-off");
  // The flags live outside the polled lambda, so the two events may turn up in different polls and
  // in either order.
  bool calendar_changed = false, todo_changed = false;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : event_lines(*events)) {
      const auto payload = e.find("payload");
      if (payload == e.end() || text_member(*payload, "account_id") != account) continue;
      calendar_changed |= text_member(e, "event") == "db:calendar_changed";
      todo_changed |= text_member(e, "event") == "db:todo_changed";
    }
    return calendar_changed && todo_changed;
  }, 20s));
}

}  // namespace
}  // namespace brimlet::testing
