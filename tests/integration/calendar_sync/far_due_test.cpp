// A todo another client wrote due at 23:30 on 9999-12-31 in New York, which is 04:30 on 10000-01-01 UTC, on a server
// that keeps the text as it was sent (the fake's DAV side), pulled by the running program under the local zones UTC,
// Asia/Seoul and America/Los_Angeles: no text of the program can hold that instant, so the todo is listed without a
// due and the log names it, its alarm at an instant of its own rings carrying no due (the one the todo is shown
// with), and the server's text stays as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "integration/calendar_sync/fake_dav_program.h"
#include "support/utc_texts.h"

namespace brimlet::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono;
using namespace std::chrono_literals;

using testing::compact_utc;
using testing::fired_utc;

class FarDue : public FakeDavProgram, public ::testing::WithParamInterface<const char*> {
 protected:
  std::optional<std::string> local_zone() const override { return GetParam(); }
};

TEST_P(FarDue, ADuePastTheYear9999IsKeptOutAndSaidSo) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const sys_seconds rings = floor<seconds>(system_clock::now()) - 3min - 7s;
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VTODO\r\nUID:far-due\r\n"
      "DTSTAMP:20270101T000000Z\r\nSUMMARY:Far\r\nDUE;TZID=America/New_York:99991231T233000\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Own\r\nTRIGGER;VALUE=DATE-TIME:" + compact_utc(rings) +
      "\r\nEND:VALARM\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars", {{{"name", "tasks"}, {"displayname", "Tasks"}, {"components", Json::array({"VTODO"})},
                                {"resources", Json::array({{{"name", "far.ics"}, {"data", text}}})}}}}});
  ASSERT_FALSE(switch_on("tasks").empty());
  ASSERT_EQ(sync().code, 0);

  std::vector<Json> fired;
  ASSERT_TRUE(eventually([&] {
    fired.clear();
    for (const auto& e : testing::event_lines(*events))
      if (e.value("event", "") == "todo:reminder_fire") fired.push_back(e["payload"]);
    return !fired.empty();
  })) << event_lines();
  ASSERT_EQ(fired.size(), 1u) << event_lines();
  EXPECT_EQ(fired[0]["alarmTime"], fired_utc(rings));
  EXPECT_TRUE(fired[0]["dueTime"].is_null()) << fired[0].dump();

  auto todos = call(*sandbox, "list_todos_cmd", {{"accountId", account_id}});
  ASSERT_EQ(todos.code, 0) << todos.value.dump();
  ASSERT_EQ(todos.value.size(), 1u) << todos.value.dump();
  EXPECT_TRUE(todos.value[0]["due"].is_null()) << todos.value.dump();
  EXPECT_NE(read_file(sandbox->log_file()).find("DUE of todo far-due lies outside the years 1 to 9999"),
            std::string::npos);
  EXPECT_EQ(server()["tasks"]["resources"]["far.ics"]["data"], text);
}

// The same todo, with a start as far, renamed, completed and re-prioritised as the page does (the rename hands back
// the due and start the list showed: none): each edit reaches the server with the DUE and DTSTART lines as the other
// client wrote them, byte for byte.
TEST_P(FarDue, EditsThatChangeNoDateKeepTheFarDueOnTheServer) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const std::string due_line = "DUE;TZID=America/New_York:99991231T233000\r\n";
  const std::string start_line = "DTSTART;TZID=America/New_York:99991231T223000\r\n";
  const std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VTODO\r\n"
                           "UID:far-edits\r\nDTSTAMP:20270101T000000Z\r\nSUMMARY:Far\r\n" + start_line + due_line +
                           "END:VTODO\r\nEND:VCALENDAR\r\n";
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars", {{{"name", "tasks"}, {"displayname", "Tasks"}, {"components", Json::array({"VTODO"})},
                                {"resources", Json::array({{{"name", "far.ics"}, {"data", text}}})}}}}});
  ASSERT_FALSE(switch_on("tasks").empty());
  ASSERT_EQ(sync().code, 0);
  auto todos = call(*sandbox, "list_todos_cmd", {{"accountId", account_id}});
  ASSERT_EQ(todos.code, 0) << todos.value.dump();
  ASSERT_EQ(todos.value.size(), 1u) << todos.value.dump();
  const Json listed = todos.value[0];
  const std::string id = listed["id"];
  ASSERT_TRUE(listed["due"].is_null()) << listed.dump();
  ASSERT_TRUE(listed["start_date"].is_null()) << listed.dump();
  auto stored_text = [&] { return server()["tasks"]["resources"]["far.ics"].value("data", std::string()); };

  struct Edit {
    const char* command;
    Json args;
    const char* shows;
  };
  const Json rename{{"todo_id", id}, {"summary", "Far, renamed"}, {"due", listed["due"]},
                    {"start_date", listed["start_date"]}, {"priority", listed["priority"]}};
  const Edit edits[] = {
      {"update_todo_cmd", {{"accountId", account_id}, {"request", rename}}, "SUMMARY:Far\\, renamed\r\n"},
      {"update_todo_status", {{"todoId", id}, {"completed", true}}, "STATUS:COMPLETED\r\n"},
      {"update_todo_priority", {{"todoId", id}, {"priority", 7}}, "PRIORITY:7\r\n"},
  };
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.command);
    auto answer = call(*sandbox, edit.command, edit.args);
    ASSERT_EQ(answer.code, 0) << answer.value.dump();
    ASSERT_TRUE(eventually([&] { return stored_text().find(edit.shows) != std::string::npos; })) << stored_text();
    const std::string now_stored = stored_text();
    EXPECT_NE(now_stored.find("\r\n" + due_line), std::string::npos) << now_stored;
    EXPECT_NE(now_stored.find("\r\n" + start_line), std::string::npos) << now_stored;
    EXPECT_EQ(now_stored.find("\r\nDUE:"), std::string::npos) << now_stored;
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, FarDue, ::testing::Values("UTC", "Asia/Seoul", "America/Los_Angeles"));

}  // namespace
}  // namespace brimlet::testing
