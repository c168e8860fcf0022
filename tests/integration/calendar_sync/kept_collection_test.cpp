// A to-do list and a calendar another client deletes on the server while they hold items of the user's that the
// server refused (403: a new to-do and an edit of another client's, a new event): the program keeps each folder for
// those items. Pass after pass the item stays listed,
// still showing the refusal it met; an edit of it is kept here; moved into a live folder, it lands on the server as
// the user edited it, and the kept folder goes with it. The running program against the fake backend's DAV side,
// its PUTs scripted.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Listings and rows as the page reads them; an empty object for one that is not there.
class KeptCollection : public FakeDavProgram {
 protected:
  // A folder the server's listing lacks goes at the next pass, not minutes after it was stored.
  KeptCollection() { program_env["BRIMLET_NEW_CALENDAR_GRACE_SECONDS"] = "0"; }

  Json calendar_row(const std::string& id) const {
    for (const auto& c : call(*sandbox, "list_calendars", {{"accountId", account_id}}).value)
      if (c.value("id", "") == id) return c;
    return Json::object();
  }
  // The text of the one resource of a server calendar that holds `what`, or "".
  std::string server_text_with(const std::string& calendar, const std::string& what) const {
    const Json all = server();
    if (!all.contains(calendar)) return "";
    for (const auto& [name, r] : all[calendar]["resources"].items()) {
      const std::string data = r.value("data", "");
      if (data.find(what) != std::string::npos) return data;
    }
    return "";
  }
  std::string push_status_of(const std::string& table, const std::string& id) const {
    return q("SELECT COALESCE(push_status, '') FROM " + table + " WHERE id = '" + id + "'");
  }
  // The status the page was told the item's hold came with, or -1 while it was told nothing.
  int told_held_status(const std::string& id) const {
    std::istringstream lines(event_lines());
    for (std::string line; std::getline(lines, line);) {
      const Json e = Json::parse(line, nullptr, false);
      if (!e.is_object() || e.value("event", "") != "db:calendar_sync_failed" || !e["payload"].is_object()) continue;
      const Json& p = e["payload"];
      if (p.value("resource_id", "") == id && p.value("message", "").starts_with("error.calendar.collection_removed"))
        return p.value("status", -1);
    }
    return -1;
  }
};

TEST_F(KeptCollection, ARemovedFoldersRefusedItemStaysListedEditableAndMovesOutWithItsEdit) {
  sign_in();
  const Json todo_text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VTODO\r\nUID:sweep\r\n"
                         "DTSTAMP:20270101T000000Z\r\nSUMMARY:Sweep\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  const auto folder = [](const std::string& name, const char* component, Json resources) {
    return Json{{"name", name}, {"displayname", name}, {"components", {component}}, {"resources", std::move(resources)}};
  };
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars", {folder("chores", "VTODO", Json::array({{{"name", "sweep.ics"}, {"data", todo_text}}})),
                               folder("team", "VEVENT", Json::array({{{"name", "offsite.ics"},
                                                                      {"data", one_event("offsite", "Offsite")}}})),
                               folder("errands", "VTODO", Json::array()), folder("work", "VEVENT", Json::array())}}});
  const std::string chores = switch_on("chores");
  const std::string team = switch_on("team");
  const std::string errands = switch_on("errands");
  const std::string work = switch_on("work");
  ASSERT_FALSE(chores.empty() || team.empty() || errands.empty() || work.empty());
  ASSERT_EQ(sync().code, 0);

  for (const char* path : {"/dav/home/user/chores/*", "/dav/home/user/team/*"})
    fake.script(FakeMatch{.method = "PUT", .path = path},
                {{.status = 403, .body = std::string("not yours to write"), .times = 0}});
  const auto todo_made = call(*sandbox, "create_todo", {{"accountId", account_id},
                                                        {"request", {{"calendar_id", chores}, {"summary", "File the report"},
                                                                     {"priority", 0}}}});
  ASSERT_EQ(todo_made.code, 0) << todo_made.value.dump();
  const std::string todo = id_of(todo_made);
  const Json event_request{{"calendar_id", team}, {"summary", "Planning"}, {"dtstart", "2027-01-05T09:00:00Z"},
                           {"dtend", "2027-01-05T10:00:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                           {"attendees", Json::array()}};
  const auto event_made = call(*sandbox, "create_event", {{"accountId", account_id}, {"request", event_request}});
  ASSERT_EQ(event_made.code, 0) << event_made.value.dump();
  const std::string event = id_of(event_made);
  // The other client's to-do, edited: the server had it, and refuses the edit.
  const std::string sweep = q("SELECT id FROM todos WHERE uid = 'sweep'");
  const Json sweep_edit{{"todo_id", sweep}, {"summary", "Sweep the hall"}, {"priority", 0}};
  ASSERT_EQ(call(*sandbox, "update_todo_cmd", {{"accountId", account_id}, {"request", sweep_edit}}).code, 0);
  ASSERT_TRUE(eventually([&] {
    return push_status_of("todos", todo) == "failed_refused" && push_status_of("events", event) == "failed_refused" &&
           push_status_of("todos", sweep) == "failed_refused";
  }, 30s)) << push_status_of("todos", todo) << " / " << push_status_of("events", event) << " / "
           << push_status_of("todos", sweep);

  // Another client deletes both folders, with what the server held in them.
  fake.clear_scripts();
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars", {folder("errands", "VTODO", Json::array()), folder("work", "VEVENT", Json::array())}}});
  const Json kept_refused{{"state", "collection_removed"}, {"status", 403}, {"out_of_date", false}};
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_EQ(sync().code, 0);
    EXPECT_EQ(calendar_row(chores).value("access_level", ""), "removed") << calendar_row(chores).dump();
    EXPECT_EQ(listed_todo(todo)["push_status"], kept_refused) << listed_todo(todo).dump();
    EXPECT_EQ(listed_todo(sweep)["push_status"], kept_refused) << listed_todo(sweep).dump();
    EXPECT_EQ(listed_event(event)["push_status"], kept_refused) << listed_event(event).dump();
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos WHERE calendar_id = '" + chores + "'"), "2");
  // The page was told of each, with the refusal its version met.
  EXPECT_TRUE(eventually([&] { return told_held_status(todo) == 403 && told_held_status(event) == 403; }, 10s))
      << event_lines();

  // Edited, each is kept here and sent nowhere: its folder is still gone on the server.
  const Json todo_edit{{"todo_id", todo}, {"summary", "File the report today"}, {"priority", 0}};
  ASSERT_EQ(call(*sandbox, "update_todo_cmd", {{"accountId", account_id}, {"request", todo_edit}}).code, 0);
  const Json sweep_again{{"todo_id", sweep}, {"summary", "Sweep the hall twice"}, {"priority", 0}};
  ASSERT_EQ(call(*sandbox, "update_todo_cmd", {{"accountId", account_id}, {"request", sweep_again}}).code, 0);
  ASSERT_EQ(retitle_event(event, "Planning in room 2").code, 0);
  ASSERT_TRUE(eventually([&] {
    return push_status_of("todos", todo) == "collection_removed" && push_status_of("events", event) == "collection_removed" &&
           push_status_of("todos", sweep) == "collection_removed";
  }, 20s)) << push_status_of("todos", todo) << " / " << push_status_of("events", event) << " / "
           << push_status_of("todos", sweep);
  ASSERT_EQ(sync().code, 0);
  EXPECT_EQ(listed_todo(todo).value("summary", ""), "File the report today") << listed_todo(todo).dump();
  EXPECT_EQ(listed_todo(sweep).value("summary", ""), "Sweep the hall twice") << listed_todo(sweep).dump();
  EXPECT_EQ(listed_event(event).value("summary", ""), "Planning in room 2") << listed_event(event).dump();
  EXPECT_FALSE(server().contains("chores") || server().contains("team")) << server().dump();

  // Moved into live folders, each is on the server as the user edited it, and its kept folder goes.
  auto moved_todo = call(*sandbox, "move_todo", {{"request", {{"todo_id", todo}, {"target_calendar_id", errands}}}});
  ASSERT_EQ(moved_todo.code, 0) << moved_todo.value.dump();
  EXPECT_FALSE(calendar_row(chores).empty()) << "the list went while it held another unsent to-do";
  auto moved_sweep = call(*sandbox, "move_todo", {{"request", {{"todo_id", sweep}, {"target_calendar_id", errands}}}});
  ASSERT_EQ(moved_sweep.code, 0) << moved_sweep.value.dump();
  auto moved_event = call(*sandbox, "move_event", {{"request", {{"event_id", event}, {"target_calendar_id", work}}}});
  ASSERT_EQ(moved_event.code, 0) << moved_event.value.dump();
  EXPECT_NE(server_text_with("errands", "SUMMARY:File the report today"), "") << server().dump();
  EXPECT_NE(server_text_with("errands", "SUMMARY:Sweep the hall twice"), "") << server().dump();
  EXPECT_NE(server_text_with("work", "SUMMARY:Planning in room 2"), "") << server().dump();
  EXPECT_TRUE(calendar_row(chores).empty()) << calendar_row(chores).dump();
  EXPECT_TRUE(calendar_row(team).empty()) << calendar_row(team).dump();
  ASSERT_EQ(sync().code, 0);
  const Json clean{{"state", "clean"}, {"status", nullptr}, {"out_of_date", false}};
  EXPECT_EQ(listed_todo(todo).value("calendar_id", ""), errands) << listed_todo(todo).dump();
  EXPECT_EQ(listed_todo(todo)["push_status"], clean) << listed_todo(todo).dump();
  EXPECT_EQ(listed_todo(sweep)["push_status"], clean) << listed_todo(sweep).dump();
  EXPECT_EQ(listed_event(event).value("calendar_id", ""), work) << listed_event(event).dump();
  EXPECT_EQ(listed_event(event)["push_status"], clean) << listed_event(event).dump();
}

// The user moves a to-do out of a list the server removed while its first push is still on its way there, and edits
// it while the move waits for that push: what the move creates at the target is the edited to-do.
TEST_F(KeptCollection, AnEditMadeWhileAMoveWaitsItsTurnIsCreatedAtTheTarget) {
  sign_in();
  const auto folder = [](const std::string& name) {
    return Json{{"name", name}, {"displayname", name}, {"components", {"VTODO"}}, {"resources", Json::array()}};
  };
  fake.control("POST", "/__fake/dav/seed", {{"calendars", {folder("chores"), folder("errands")}}});
  const std::string chores = switch_on("chores");
  const std::string errands = switch_on("errands");
  ASSERT_FALSE(chores.empty() || errands.empty());
  ASSERT_EQ(sync().code, 0);

  // Another client deletes the list; the server's answer to the to-do's first push comes late (and refuses it).
  fake.control("POST", "/__fake/dav/seed", {{"calendars", {folder("errands")}}});
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/home/user/chores/*"},
              {{.delay = std::chrono::milliseconds(7000), .times = 0}});
  const auto made = call(*sandbox, "create_todo", {{"accountId", account_id},
                                                   {"request", {{"calendar_id", chores}, {"summary", "Call the bank"},
                                                                {"priority", 0}}}});
  ASSERT_EQ(made.code, 0) << made.value.dump();
  const std::string todo = id_of(made);
  ASSERT_TRUE(eventually([&] { return push_status_of("todos", todo) == "pending"; }, 10s)) << push_status_of("todos", todo);
  ASSERT_EQ(sync().code, 0);
  ASSERT_EQ(calendar_row(chores).value("access_level", ""), "removed") << calendar_row(chores).dump();

  auto moved = std::async(std::launch::async, [&] {
    return call(*sandbox, "move_todo", {{"request", {{"todo_id", todo}, {"target_calendar_id", errands}}}});
  });
  const auto move_began = [&] {
    std::ifstream log(sandbox->log_file());
    std::stringstream text;
    text << log.rdbuf();
    return text.str().find("move_todo: todo_id=" + todo) != std::string::npos;
  };
  ASSERT_TRUE(eventually(move_began, 10s));
  const Json edit{{"todo_id", todo}, {"summary", "Call the bank before noon"}, {"priority", 0}};
  ASSERT_EQ(call(*sandbox, "update_todo_cmd", {{"accountId", account_id}, {"request", edit}}).code, 0);
  const Called answer = moved.get();
  ASSERT_EQ(answer.code, 0) << answer.value.dump();
  EXPECT_NE(server_text_with("errands", "SUMMARY:Call the bank before noon"), "") << server().dump();
  EXPECT_EQ(listed_todo(todo)["push_status"], (Json{{"state", "clean"}, {"status", nullptr}, {"out_of_date", false}})) << listed_todo(todo).dump();
}

// Moved out of a removed folder, a to-do and an event are created at the target, where another client's copy holds
// their name in a form the program cannot read: each is listed out of date and held, as a create that meets such a
// copy anywhere is, never taken for a conflict the server won.
TEST_F(KeptCollection, AMoveOutOfARemovedFolderThatMeetsAnUnreadableCopyListsTheItemOutOfDate) {
  sign_in();
  const auto folder = [](const std::string& name) {
    return Json{{"name", name}, {"displayname", name}, {"components", {"VEVENT", "VTODO"}}, {"resources", Json::array()}};
  };
  fake.control("POST", "/__fake/dav/seed", {{"calendars", {folder("chores"), folder("errands")}}});
  const std::string chores = switch_on("chores");
  const std::string errands = switch_on("errands");
  ASSERT_FALSE(chores.empty() || errands.empty());
  ASSERT_EQ(sync().code, 0);

  fake.script(FakeMatch{.method = "PUT", .path = "/dav/home/user/chores/*"},
              {{.status = 403, .body = std::string("not yours to write"), .times = 0}});
  const auto todo_made = call(*sandbox, "create_todo", {{"accountId", account_id},
                                                        {"request", {{"calendar_id", chores}, {"summary", "Call the bank"},
                                                                     {"priority", 0}}}});
  ASSERT_EQ(todo_made.code, 0) << todo_made.value.dump();
  const std::string todo = id_of(todo_made);
  const Json event_request{{"calendar_id", chores}, {"summary", "Planning"}, {"dtstart", "2027-01-05T09:00:00Z"},
                           {"dtend", "2027-01-05T10:00:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                           {"attendees", Json::array()}};
  const auto event_made = call(*sandbox, "create_event", {{"accountId", account_id}, {"request", event_request}});
  ASSERT_EQ(event_made.code, 0) << event_made.value.dump();
  const std::string event = id_of(event_made);
  ASSERT_TRUE(eventually([&] {
    return push_status_of("todos", todo) == "failed_refused" && push_status_of("events", event) == "failed_refused";
  }, 30s)) << push_status_of("todos", todo) << " / " << push_status_of("events", event);
  fake.clear_scripts();
  fake.control("POST", "/__fake/dav/seed", {{"calendars", {folder("errands")}}});
  ASSERT_EQ(sync().code, 0);
  ASSERT_EQ(calendar_row(chores).value("access_level", ""), "removed") << calendar_row(chores).dump();

  // Their copy's alarm never closes.
  const std::string theirs =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:theirs\r\nSUMMARY:Theirs\r\nBEGIN:VALARM\r\n"
      "ACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/home/user/errands/*"},
              {{.status = 412, .body = std::string("precondition failed"), .times = 0}});
  fake.script(FakeMatch{.method = "GET", .path = "/dav/home/user/errands/*"},
              {{.status = 200, .headers = {{"ETag", "\"theirs-1\""}, {"Content-Type", "text/calendar"}}, .body = theirs,
                .times = 0}});
  const auto moved_todo = call(*sandbox, "move_todo", {{"request", {{"todo_id", todo}, {"target_calendar_id", errands}}}});
  EXPECT_NE(moved_todo.code, 0) << moved_todo.value.dump();
  const auto moved_event = call(*sandbox, "move_event", {{"request", {{"event_id", event}, {"target_calendar_id", errands}}}});
  EXPECT_NE(moved_event.code, 0) << moved_event.value.dump();
  const Json held{{"state", "refused"}, {"status", 412}, {"out_of_date", true}};
  EXPECT_EQ(listed_todo(todo)["push_status"], held) << listed_todo(todo).dump();
  EXPECT_EQ(listed_event(event)["push_status"], held) << listed_event(event).dump();
  EXPECT_EQ(listed_todo(todo).value("summary", ""), "Call the bank");
  EXPECT_EQ(listed_event(event).value("summary", ""), "Planning");
}

}  // namespace
}  // namespace brimlet::testing
