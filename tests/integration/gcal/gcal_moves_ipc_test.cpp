// Todos and moves of a Gmail account through the running program against the fake's Google routes: a todo created,
// ticked off and deleted reaches Google Tasks by the push its command starts; a todo moved between task lists is a
// copy in the target and a delete in the source, with a tombstone left for the push when that delete fails; an event
// series moved between calendars takes the id Google gives it; what Google never got moves by its rows alone;
// refused and failed moves change nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "integration/gcal/gmail_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kMovesTeam = "team@group.example";
constexpr const char* kMovesReader = "holidays@group.example";
constexpr const char* kMovesTasksBase = "/google/tasks/v1/lists/";

Json moves_at(const char* when) { return {{"dateTime", when}, {"timeZone", "UTC"}}; }

class GoogleMovesIpc : public GmailProgram {
 protected:
  // Three calendars (the team one holds a weekly series with two moved occurrences and a single event) and two task
  // lists (the first holds one task). Moves give the moved event a new id, as Google may.
  void seed() {
    const Json series = {{"id", "s1"}, {"status", "confirmed"}, {"summary", "Weekly"},
                         {"recurrence", {"RRULE:FREQ=WEEKLY;COUNT=6"}},
                         {"start", moves_at("2027-01-04T09:00:00Z")}, {"end", moves_at("2027-01-04T10:00:00Z")}};
    auto exception = [](const char* id, const char* original, const char* start, const char* end) {
      return Json{{"id", id}, {"status", "confirmed"}, {"summary", "Weekly (moved)"}, {"recurringEventId", "s1"},
                  {"originalStartTime", moves_at(original)}, {"start", moves_at(start)}, {"end", moves_at(end)}};
    };
    const Json single = {{"id", "one"}, {"status", "confirmed"}, {"summary", "Lunch"},
                         {"start", moves_at("2027-01-05T12:00:00Z")}, {"end", moves_at("2027-01-05T13:00:00Z")}};
    const Json holiday = {{"id", "h1"}, {"status", "confirmed"}, {"summary", "New year"},
                          {"start", {{"date", "2027-01-01"}}}, {"end", {{"date", "2027-01-02"}}}};
    Json body = {{"email", email}, {"move_new_ids", true},
                 {"calendars", {{{"id", email}, {"summary", email}, {"accessRole", "owner"}, {"primary", true}},
                                {{"id", kMovesTeam}, {"summary", "Team"}, {"accessRole", "writer"}},
                                {{"id", kMovesReader}, {"summary", "Holidays"}, {"accessRole", "reader"}}}},
                 {"events", {{email, Json::array()},
                             {kMovesTeam, Json::array({series,
                                                  exception("s1_20270111T090000Z", "2027-01-11T09:00:00Z",
                                                            "2027-01-11T11:00:00Z", "2027-01-11T12:00:00Z"),
                                                  exception("s1_20270118T090000Z", "2027-01-18T09:00:00Z",
                                                            "2027-01-18T14:00:00Z", "2027-01-18T15:00:00Z"),
                                                  single})},
                             {kMovesReader, Json::array({holiday})}}}};
    fake.control("POST", "/__fake/gcal/seed", body);
    const Json task = {{"id", "k1"}, {"title", "Buy paint"}, {"status", "needsAction"}, {"notes", "white"},
                       {"due", "2027-01-09T00:00:00.000Z"}};
    fake.control("POST", "/__fake/gtasks/seed",
                 {{"email", email},
                  {"lists", {{{"id", "L1"}, {"title", "My Tasks"}, {"tasks", Json::array({task})}},
                             {{"id", "L2"}, {"title", "Errands"}, {"tasks", Json::array()}}}}});
  }

  void ready() {
    seed();
    launch();
    account = sign_in(3);
    ASSERT_FALSE(HasFailure());
    auto done = call(*sandbox, "sync_account_progressive", {{"accountId", account}});
    ASSERT_EQ(done.code, 0) << done.value.dump();
    ASSERT_TRUE(eventually([&] {
      return q("SELECT COUNT(*) FROM events WHERE account_id = '" + account + "'") == "5" &&
             q("SELECT COUNT(*) FROM todos WHERE uid = 'k1'") == "1";
    }, 60s)) << q("SELECT COUNT(*) FROM events") << " events, " << q("SELECT COUNT(*) FROM todos") << " todos";
    list1 = calendar_id("gtasks:L1");
    list2 = calendar_id("gtasks:L2");
    ASSERT_FALSE(list1.empty());
    ASSERT_FALSE(list2.empty());
  }

  std::string calendar_id(const std::string& url) {
    return q("SELECT id FROM calendars WHERE account_id = '" + account + "' AND url = '" + url + "'");
  }
  std::string todo_of(const std::string& uid) { return q("SELECT id FROM todos WHERE uid = '" + uid + "'"); }

  Json tasks_of(const std::string& list) {
    const Json state = fake.control("GET", "/__fake/gtasks/state?email=" + email);
    return state.at("tasks").contains(list) ? state.at("tasks").at(list) : Json::object();
  }
  // The live (not deleted) tasks of a list: id → title.
  std::map<std::string, std::string> live_tasks(const std::string& list) {
    std::map<std::string, std::string> out;
    const Json tasks = tasks_of(list);
    for (const auto& [id, task] : tasks.items()) {
      if (!task.value("deleted", false)) out[id] = task.value("title", "");
    }
    return out;
  }
  std::vector<FakeRequest> task_writes() {
    std::vector<FakeRequest> out;
    for (auto& r : fake.journal()) {
      if (r.method != "GET" && r.path.starts_with(kMovesTasksBase)) out.push_back(std::move(r));
    }
    return out;
  }
  Json fake_events(const std::string& calendar) {
    return fake.control("GET", "/__fake/gcal/state?email=" + email).at("events").at(calendar);
  }
  std::size_t log_count(const std::string& needle) {
    std::ifstream in(sandbox->log_file());
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    std::size_t n = 0;
    for (auto p = all.find(needle); p != std::string::npos; p = all.find(needle, p + 1)) ++n;
    return n;
  }
  Called command(const std::string& name, const Json& args) { return call(*sandbox, name, args); }
  Called move_todo(const std::string& id, const std::string& target) {
    return command("move_todo", {{"request", {{"todo_id", id}, {"target_calendar_id", target}}}});
  }
  Called move_event(const std::string& id, const std::string& target) {
    return command("move_event", {{"request", {{"event_id", id}, {"target_calendar_id", target}}}});
  }

  std::string account, list1, list2;
};

TEST_F(GoogleMovesIpc, TodosAreCreatedTickedOffDeletedAndMovedOnGoogleTasks) {
  ready();
  fake.clear_journal();

  // Created with fields a Google task cannot hold: they are dropped with one warning, the task reaches L1.
  auto created = command("create_todo", {{"accountId", account},
                                         {"request", {{"calendar_id", list1}, {"summary", "Call Sam"},
                                                      {"due", "2027-01-12"}, {"priority", 5},
                                                      {"location", "Office"}, {"alarms", {"2027-01-12T08:45:00Z"}}}}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  ASSERT_TRUE(created.value.is_string()) << created.value.dump();
  const std::string id = created.value.get<std::string>();
  ASSERT_TRUE(eventually([&] { return !q("SELECT url FROM todos WHERE id = '" + id + "'").empty(); }, 30s));
  const std::string task = q("SELECT url FROM todos WHERE id = '" + id + "'");
  EXPECT_EQ(q("SELECT uid FROM todos WHERE id = '" + id + "'"), task);
  EXPECT_EQ(live_tasks("L1").at(task), "Call Sam");
  const Json sent = tasks_of("L1").at(task);
  EXPECT_EQ(sent.value("due", ""), "2027-01-12T00:00:00.000Z");
  EXPECT_FALSE(sent.contains("location"));
  EXPECT_EQ(log_count("Google Tasks 미지원 필드"), 1u);

  // Ticked off: the task is completed on Google.
  auto done = command("update_todo_status", {{"todoId", id}, {"completed", true}});
  ASSERT_EQ(done.code, 0) << done.value.dump();
  ASSERT_TRUE(eventually([&] { return tasks_of("L1").at(task).value("status", "") == "completed"; }, 30s));

  // Moved to L2: a copy there under a new id, the old task deleted, the row carrying the new id.
  fake.clear_journal();
  auto moved = move_todo(todo_of("k1"), list2);
  ASSERT_EQ(moved.code, 0) << moved.value.dump();
  EXPECT_EQ(moved.value, Json::parse(R"({"partial_ok":false})"));
  const auto in_l2 = live_tasks("L2");
  ASSERT_EQ(in_l2.size(), 1u);
  const std::string copy = in_l2.begin()->first;
  EXPECT_EQ(in_l2.begin()->second, "Buy paint");
  EXPECT_EQ(tasks_of("L2").at(copy).value("notes", ""), "white");
  EXPECT_TRUE(tasks_of("L1").at("k1").value("deleted", false));
  EXPECT_EQ(q("SELECT calendar_id || '|' || url || '|' || deleted FROM todos WHERE uid = '" + copy + "'"),
            list2 + "|" + copy + "|0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos WHERE uid = 'k1'"), "0");
  const auto writes = task_writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0].method + " " + writes[0].path, std::string("POST ") + kMovesTasksBase + "L2/tasks");
  EXPECT_EQ(writes[1].method + " " + writes[1].path, std::string("DELETE ") + kMovesTasksBase + "L1/tasks/k1");

  // Moved back while the old list refuses the delete (once): the copy stands in L1, the answer is partial, and a
  // tombstone in L2 lets the push started by the move delete the old task after all.
  fake.script(FakeMatch{.method = "DELETE", .path = std::string(kMovesTasksBase) + "L2/tasks/" + copy},
              {FakeAnswer{.status = 500, .body = "backend error"}});
  auto back = move_todo(todo_of(copy), list1);
  ASSERT_EQ(back.code, 0) << back.value.dump();
  EXPECT_EQ(back.value, Json::parse(R"({"partial_ok":true})"));
  ASSERT_TRUE(eventually([&] { return tasks_of("L2").at(copy).value("deleted", false); }, 30s));
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM todos WHERE calendar_id = '" + list2 + "'") == "0"; },
                         30s));
  EXPECT_EQ(live_tasks("L1").size(), 2u);  // the completed "Call Sam" and the copy

  // Deleted: gone from Google and from the rows.
  auto removed = command("delete_todo_cmd", {{"accountId", account}, {"todoId", id}});
  ASSERT_EQ(removed.code, 0) << removed.value.dump();
  ASSERT_TRUE(eventually([&] { return tasks_of("L1").at(task).value("deleted", false); }, 30s));
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM todos WHERE id = '" + id + "'") == "0"; }, 30s));
}

TEST_F(GoogleMovesIpc, RefusedAndFailedTodoMovesChangeNothing) {
  ready();
  const std::string todo = todo_of("k1");
  const std::string before = q("SELECT calendar_id || '|' || uid || '|' || url FROM todos WHERE id = '" + todo + "'");
  fake.clear_journal();
  struct Case {
    const char* name;
    std::string target;
    const char* message;
  };
  const Case cases[] = {
      {"an event calendar", calendar_id(email), "calendar.errors.unsupported_component"},
      {"a missing calendar", "nope", "error.calendar.not_found"},
  };
  for (const auto& c : cases) {
    auto refused = move_todo(todo, c.target);
    EXPECT_NE(refused.code, 0) << c.name;
    EXPECT_EQ(text_member(refused.value, "message"), c.message) << c.name << " " << refused.value.dump();
  }
  auto missing = move_todo("no-such-todo", list2);
  EXPECT_EQ(text_member(missing.value, "message"), "error.calendar.todo_not_found") << missing.value.dump();

  // The insert keeps being rate limited with a long Retry-After: NETWORK at once, nothing written anywhere.
  const Json slow = {{"error", {{"code", 429}, {"message", "Rate Limit Exceeded"},
                                {"errors", {{{"reason", "rateLimitExceeded"}}}}}}};
  fake.script(FakeMatch{.method = "POST", .path = std::string(kMovesTasksBase) + "L2/tasks"},
              {FakeAnswer{.status = 429, .headers = {{"Retry-After", "30"}}, .json = slow}});
  auto limited = move_todo(todo, list2);
  EXPECT_NE(limited.code, 0);
  EXPECT_TRUE(text_member(limited.value, "message").starts_with("gmail.rate_limited")) << limited.value.dump();
  EXPECT_EQ(task_writes().size(), 1u);
  EXPECT_EQ(q("SELECT calendar_id || '|' || uid || '|' || url FROM todos WHERE id = '" + todo + "'"), before);
  EXPECT_EQ(live_tasks("L2").size(), 0u);
  EXPECT_EQ(live_tasks("L1").size(), 1u);

  // A todo Google never got (its insert failed) moves by its row alone; the push the move starts sends it to L2.
  fake.clear_scripts();
  fake.script(FakeMatch{.method = "POST", .path = std::string(kMovesTasksBase) + "L1/tasks"},
              {FakeAnswer{.status = 500, .body = "backend error"}});
  fake.clear_journal();
  auto created = command("create_todo", {{"accountId", account}, {"request", {{"calendar_id", list1}, {"summary", "Draft"}, {"priority", 0}}}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string draft = created.value.get<std::string>();
  ASSERT_TRUE(eventually([&] { return !task_writes().empty(); }, 30s));
  EXPECT_EQ(q("SELECT COALESCE(url, '-') || '|' || dirty FROM todos WHERE id = '" + draft + "'"), "-|1");
  auto local = move_todo(draft, list2);
  ASSERT_EQ(local.code, 0) << local.value.dump();
  EXPECT_EQ(local.value, Json::parse(R"({"partial_ok":false})"));
  EXPECT_EQ(q("SELECT calendar_id FROM todos WHERE id = '" + draft + "'"), list2);
  ASSERT_TRUE(eventually([&] { return live_tasks("L2").size() == 1u; }, 30s));
  EXPECT_EQ(live_tasks("L2").begin()->second, "Draft");
  EXPECT_EQ(live_tasks("L1").size(), 1u);
}

TEST_F(GoogleMovesIpc, ASeriesMovedOnGoogleTakesTheNewIdWithItsExceptions) {
  ready();
  const std::string team = calendar_id(kMovesTeam), primary = calendar_id(email);
  const std::string master = q("SELECT id FROM events WHERE uid = 's1' AND recurrence_id IS NULL");
  ASSERT_FALSE(master.empty());
  ASSERT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 's1' AND calendar_id = '" + team + "'"), "3");

  // An exception alone, and a move into a calendar that may only be read, are refused before Google is asked.
  fake.clear_journal();
  const std::string exception = q("SELECT id FROM events WHERE uid = 's1' AND recurrence_id IS NOT NULL LIMIT 1");
  auto alone = move_event(exception, primary);
  EXPECT_EQ(text_member(alone.value, "message"), "error.calendar.gmail_write_unsupported") << alone.value.dump();
  auto reader = move_event(master, calendar_id(kMovesReader));
  EXPECT_EQ(text_member(reader.value, "message"), "error.calendar.gmail_write_unsupported") << reader.value.dump();
  for (const auto& r : fake.journal()) EXPECT_FALSE(r.path.ends_with("/move")) << r.path;

  // Rate limited once: asked again after the back-off; then the series is in the primary calendar under the new id.
  const std::string move_path = "/google/calendar/v3/calendars/team%40group.example/events/s1/move";
  const Json slow = {{"error", {{"code", 429}, {"message", "Rate Limit Exceeded"},
                                {"errors", {{{"reason", "rateLimitExceeded"}}}}}}};
  fake.script(FakeMatch{.method = "POST", .path = move_path}, {FakeAnswer{.status = 429, .json = slow}});
  const auto pushes = completed_pushes(account).size();
  auto moved = move_event(master, primary);
  ASSERT_EQ(moved.code, 0) << moved.value.dump();
  EXPECT_EQ(moved.value, Json::parse(R"({"partial_ok":false})"));
  int asked = 0;
  for (const auto& r : fake.journal()) asked += r.path == move_path ? 1 : 0;
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(q("SELECT uid || '|' || url || '|' || calendar_id FROM events WHERE id = '" + master + "'"),
            "s1m|s1m|" + primary);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 's1m' AND calendar_id = '" + primary +
              "' AND recurrence_id IS NOT NULL"), "2");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + team + "' AND uid IN ('s1', 's1m')"), "0");
  EXPECT_TRUE(fake_events(email).contains("s1m"));
  EXPECT_EQ(fake_events(kMovesTeam).at("s1").value("status", ""), "cancelled");

  // The push and pull the move started agree with the rows: still one master and two exceptions.
  ASSERT_TRUE(eventually([&] { return completed_pushes(account).size() > pushes; }, 60s));
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 's1m' AND calendar_id = '" + primary + "'"), "3");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid LIKE 's1%' AND calendar_id != '" + primary + "'"), "0");

  // Google no longer knows the event: NETWORK "error.calendar.gmail_move_failed", the row stays.
  const std::string one = q("SELECT id FROM events WHERE uid = 'one'");
  fake.script(FakeMatch{.method = "POST", .path = "/google/calendar/v3/calendars/team%40group.example/events/one/move"},
              {FakeAnswer{.status = 404, .json = Json{{"error", {{"code", 404}, {"message", "Not Found"}}}}}});
  auto lost = move_event(one, primary);
  EXPECT_NE(lost.code, 0);
  EXPECT_EQ(text_member(lost.value, "message"), "error.calendar.gmail_move_failed") << lost.value.dump();
  EXPECT_FALSE(text_member(lost.value, "detail").empty());
  EXPECT_EQ(q("SELECT calendar_id || '|' || uid FROM events WHERE id = '" + one + "'"), team + "|one");

  // An event Google never got (its insert failed) moves by its row alone; the push the move starts inserts it there.
  fake.clear_scripts();
  fake.script(FakeMatch{.method = "POST", .path = "/google/calendar/v3/calendars/team%40group.example/events"},
              {FakeAnswer{.status = 500, .body = "backend error", .times = 0}});
  const auto before_create = completed_pushes(account).size();
  auto created = command("create_event", {{"accountId", account},
                                          {"request", {{"attendees", Json::array()}, {"calendar_id", team},
                                                       {"summary", "Offline"}, {"dtstart", "2027-01-20T10:00:00"},
                                                       {"dtend", "2027-01-20T11:00:00"}, {"all_day", false},
                                                       {"event_timezone", "UTC"}}}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string offline = created.value.get<std::string>();
  ASSERT_TRUE(eventually([&] { return completed_pushes(account).size() > before_create; }, 60s));
  ASSERT_EQ(q("SELECT COALESCE(url, '-') || '|' || dirty FROM events WHERE id = '" + offline + "'"), "-|1");
  fake.clear_scripts();
  fake.clear_journal();
  auto local = move_event(offline, primary);
  ASSERT_EQ(local.code, 0) << local.value.dump();
  for (const auto& r : fake.journal()) EXPECT_FALSE(r.path.ends_with("/move")) << r.path;
  EXPECT_EQ(q("SELECT calendar_id FROM events WHERE id = '" + offline + "'"), primary);
  ASSERT_TRUE(eventually([&] { return !q("SELECT COALESCE(url, '') FROM events WHERE id = '" + offline + "'").empty(); },
                         60s));
  const std::string google_id = q("SELECT url FROM events WHERE id = '" + offline + "'");
  EXPECT_EQ(fake_events(email).at(google_id).value("summary", ""), "Offline");
  EXPECT_FALSE(fake_events(kMovesTeam).contains(google_id));
}

// A token the sign-in has just stored counts as renewed for a minute (a refusal of it is retried with it unchanged):
// these programs take every stored token as one obtained a while ago.
class GoogleMovesIpcOldToken : public GoogleMovesIpc {
 protected:
  GoogleMovesIpcOldToken() { extra_env["BRIMLET_OAUTH_JUST_RENEWED_SECONDS"] = "0"; }
};

// Google refuses the move's token once: the token is renewed through the backend, the move is asked again with
// the new one and lands under the id Google gives it.
TEST_F(GoogleMovesIpcOldToken, AMoveRefusedForItsTokenOnceIsAskedAgainWithARenewedToken) {
  ready();
  const std::string one = q("SELECT id FROM events WHERE uid = 'one'");
  const std::string move_path = "/google/calendar/v3/calendars/team%40group.example/events/one/move";
  fake.clear_journal();
  fake.script(FakeMatch{.method = "POST", .path = move_path},
              {FakeAnswer{.status = 401, .json = Json{{"error", {{"code", 401}, {"message", "Invalid Credentials"},
                                                                 {"status", "UNAUTHENTICATED"}}}}}});
  auto moved = move_event(one, calendar_id(email));
  ASSERT_EQ(moved.code, 0) << moved.value.dump();
  int asked = 0, renewals = 0;
  for (const auto& r : fake.journal()) {
    asked += r.path == move_path ? 1 : 0;
    renewals += r.path == "/graphql" && r.body.find("obtainAccessToken") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(q("SELECT uid || '|' || url || '|' || calendar_id FROM events WHERE id = '" + one + "'"),
            "onem|onem|" + calendar_id(email));
  EXPECT_TRUE(fake_events(email).contains("onem"));
}

TEST_F(GoogleMovesIpc, AnEditSavedWhileGoogleMovesTheEventKeepsItsOwnEtag) {
  ready();
  const std::string primary = calendar_id(email);
  const std::string one = q("SELECT id FROM events WHERE uid = 'one'");
  const std::string etag = q("SELECT etag FROM events WHERE id = '" + one + "'");
  ASSERT_FALSE(etag.empty());
  fake.script(FakeMatch{.method = "POST", .path = "/google/calendar/v3/calendars/team%40group.example/events/one/move"},
              {FakeAnswer{.delay = 2s}});
  // The push the move starts is refused, and so is the push the edit starts while the event is still in the team
  // calendar: Google never sees the edit, so that only the move could have stamped the row.
  fake.script(FakeMatch{.method = "PATCH", .path = "/google/calendar/v3/calendars/gina%40gmail.example/events/onem"},
              {FakeAnswer{.status = 500, .body = "backend error", .times = 0}});
  fake.script(FakeMatch{.method = "PATCH", .path = "/google/calendar/v3/calendars/team%40group.example/events/one"},
              {FakeAnswer{.status = 500, .body = "backend error", .times = 0}});
  // The editor's save of the event as it showed it, with the new title.
  const Json shown = command("get_event", {{"eventId", one}}).value;
  const Json edit = {{"event_id", one},           {"summary", "Lunch (edited)"}, {"dtstart", shown["dtstart"]},
                     {"dtend", shown["dtend"]},   {"all_day", false},            {"location", shown["location"]},
                     {"description", shown["description"]}, {"attendees", shown["attendees"]}};
  auto moving = std::async(std::launch::async, [&] { return move_event(one, primary); });
  // The move is at Google for two seconds; half a second in, the user saves the edit.
  std::this_thread::sleep_for(500ms);
  auto edited = command("update_event", {{"accountId", account}, {"request", edit}});
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  auto moved = moving.get();
  ASSERT_EQ(moved.code, 0) << moved.value.dump();
  // Moved and renamed, but Google's ETag is not stamped on an edit it never saw: the row keeps the ETag its edit
  // set aside, and stays to be pushed.
  EXPECT_EQ(q("SELECT calendar_id || '|' || uid || '|' || url || '|' || COALESCE(etag, '-') || '|' || "
              "COALESCE(last_known_etag, '-') || '|' || dirty || '|' || summary FROM events WHERE id = '" + one + "'"),
            primary + "|onem|onem|-|" + etag + "|1|Lunch (edited)");
  EXPECT_NE(fake_events(email).at("onem").value("etag", ""), etag);
  EXPECT_EQ(fake_events(email).at("onem").value("summary", ""), "Lunch");
}

TEST_F(GoogleMovesIpc, ATaskListPulledWhileATodoMovesLeavesOneRowUnderTheTodosId) {
  ready();
  const std::string todo = todo_of("k1");
  // The old task's delete waits at Google, so the copy is in L2 while the move is still on its way; a sync then
  // pulls L2 and stores that copy before the move rewrites the row.
  fake.script(FakeMatch{.method = "DELETE", .path = std::string(kMovesTasksBase) + "L1/tasks/k1"},
              {FakeAnswer{.delay = 3s}});
  auto moving = std::async(std::launch::async, [&] { return move_todo(todo, list2); });
  ASSERT_TRUE(eventually([&] { return live_tasks("L2").size() == 1; }, 10s));
  const std::string copy = live_tasks("L2").begin()->first;
  auto synced = command("sync_calendars", {{"accountId", account}});
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  const std::string pulled = q("SELECT id FROM todos WHERE calendar_id = '" + list2 + "' AND uid = '" + copy + "'");
  EXPECT_FALSE(pulled.empty()) << "the sync did not run inside the move's window";

  auto moved = moving.get();
  ASSERT_EQ(moved.code, 0) << moved.value.dump();
  EXPECT_EQ(moved.value, Json::parse(R"({"partial_ok":false})"));
  // One row for the task, the one the windows already hold, now in L2 under the copy's id.
  EXPECT_EQ(q("SELECT group_concat(id || '|' || calendar_id || '|' || url, ' ') FROM todos WHERE uid = '" + copy + "'"),
            todo + "|" + list2 + "|" + copy);
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos WHERE uid = 'k1'"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos"), "1");
}

}  // namespace
}  // namespace brimlet::testing
