// Every date and time the page can hand in, through every command that takes one, against the running program:
// a text that names no real moment, or one outside the years 1 to 9999 once its offset is applied, is refused
// VALIDATION naming its argument before anything is stored or sent; the first and last second of those years are
// taken and read back as given.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet::testing {
namespace {

using Json = nlohmann::json;

// Both ends are compared as text with what the program stores and answers, so their exact spelling
// matters, whole seconds and a trailing Z.
constexpr const char* kFirst = "0001-01-01T00:00:00Z";
constexpr const char* kLast = "9999-12-31T23:59:59Z";

// What no command may take, whatever forms it reads: no day, no time, no number, outside the years, or an offset
// that moves the moment across either end.
const std::vector<std::string> kHostile = {
    "",
    "2025-13-01T00:00:00Z",
    "2025-02-30T00:00:00Z",
    "2025-01-01T25:61:61Z",
    "1e308",
    "9223372036854775807",
    "2025-01-01T00:00:00+99:00",
    "0000-01-01T00:00:00Z",
    "-0001-01-01T00:00:00Z",
    "+275760-09-13T00:00:00Z",
    "10000-01-01T00:00:00Z",
    "0000-01-01T00:10:00+00:30",
    "0001-01-01T00:00:00+00:01",
    "9999-12-31T23:30:00-01:00",
    "9999-12-31T23:59:60Z",
    "2025-02-30",
    "0000-01-01",
    "2025-01-01T00:00:00 ",
};

// A member of an error answer; a text answer (the framework's argument error) has none.
std::string member(const Json& answer, const std::string& key) {
  // A missing key or a value that is not a string also gives "", so the caller's comparison fails
  // and prints the answer. Without the checks get would throw on a value of another type and the
  // dump would be lost.
  return answer.is_object() && answer.contains(key) && answer[key].is_string() ? answer[key].get<std::string>() : "";
}

// Keys of `more` replace those of `base` at the top level, nested objects included, since update
// does not merge deeply by default. An "alarms" list given here therefore takes the place of the
// one already in the request. `base` is a copy, so the caller's value stays as it was.
Json with(Json base, const Json& more) {
  base.update(more);
  return base;
}

// Each test starts signed in, with one empty calendar switched on. The builders below give
// requests whose other fields are well formed, so the value under test is the one thing to refuse.
class InstantInput : public FakeDavProgram {
 protected:
  void SetUp() override {
    FakeDavProgram::SetUp();
    // A skip or a fatal failure inside a called function returns from that function alone, so both
    // are asked for here before going on.
    if (IsSkipped()) return;
    sign_in();
    if (HasFatalFailure()) return;
    // To-dos and events are created in the same calendar, so it has to accept both components.
    const Json both = Json::array({"VEVENT", "VTODO"});
    fake.control("POST", "/__fake/dav/seed",
                 {{"calendars", {{{"name", "work"}, {"displayname", "Work"}, {"components", both},
                                  {"resources", Json::array()}}}}});
    calendar = switch_on("work");
    ASSERT_FALSE(calendar.empty());
  }
  Called run(const std::string& command, const Json& args) const { return call(*sandbox, command, args); }
  // The due is Json rather than a string so that a case testing another field can pass null and
  // leave the due out of play.
  Json todo(const Json& due) const {
    return {{"calendar_id", calendar}, {"summary", "Pay rent"}, {"due", due}, {"priority", 0}};
  }
  Json event(const Json& start, const Json& end) const {
    return {{"calendar_id", calendar}, {"summary", "Talk"}, {"dtstart", start}, {"dtend", end}, {"all_day", false},
            {"alarms", Json::array()}, {"attendees", Json::array()}};
  }
  Json draft() const { return {{"to_addr", {{{"email", "bob@x.test"}}}}, {"subject", "s"}, {"body_text", "b"}}; }
  // Either end may be null, which lets a case test one end while the other is unset.
  Json vacation(const Json& since, const Json& until) const {
    return {{"enabled", true}, {"since", since}, {"until", until}, {"subject", "Away"}, {"message", "Back soon"}};
  }
  std::string calendar;
};

// Requests that write or send something: none may leave the program for a refused value.
int writes_sent(const std::vector<FakeRequest>& journal) {
  // A DAV request counts unless its method is one of the four that read, so PUT, DELETE and POST
  // all count. A path under /schedule or one containing /vacation counts whatever its method.
  int n = 0;
  for (const auto& r : journal) {
    const bool dav_write = r.path.starts_with("/dav") && r.method != "GET" && r.method != "PROPFIND" &&
                           r.method != "REPORT" && r.method != "OPTIONS";
    if (dav_write || r.path.starts_with("/schedule") || r.path.find("/vacation") != std::string::npos) ++n;
  }
  return n;
}

TEST_F(InstantInput, EveryCommandThatTakesAnInstantRefusesWhatNamesNoMomentWithinTheYearsAndTakesTheirEnds) {
  // A real to-do and a real event come first, so the update cases below name rows that exist and a
  // refusal cannot be put down to a missing id.
  const auto made_todo = run("create_todo", {{"accountId", account_id}, {"request", todo("2027-01-05T10:00:00Z")}});
  ASSERT_EQ(made_todo.code, 0) << made_todo.value.dump();
  const std::string todo_id = made_todo.value;
  // Three weekly occurrences, on 5, 12 and 19 January 2027 at 09:00 UTC. The split below falls on
  // the second and the changed occurrence is the first, so both requests fit the series.
  const Json weekly = with(event("2027-01-05T09:00:00Z", "2027-01-05T10:00:00Z"), {{"rrule", "FREQ=WEEKLY;COUNT=3"}});
  const auto made_event = run("create_event", {{"accountId", account_id}, {"request", weekly}});
  ASSERT_EQ(made_event.code, 0) << made_event.value.dump();
  const std::string event_id = made_event.value;
  // Both creations must have reached the server before the journal is cleared. A push that came
  // later would be counted among the writes of the refused values.
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM todos WHERE push_status = 'ok'") == "1" &&
                                      q("SELECT COUNT(*) FROM events WHERE push_status = 'ok'") == "1"; },
                         std::chrono::seconds(20)));
  // One text of the ids with their dates. A refused update that still changed a due, a dtstart or
  // a dtend makes the same query give another text afterwards.
  const std::string rows_before = q("SELECT (SELECT group_concat(id || due) FROM todos) || '|' || "
                                    "(SELECT group_concat(id || dtstart || dtend) FROM events)");
  fake.clear_journal();

  const std::string a = account_id;
  // `argument` is the name expected in the error's params, which may differ from the spelling in
  // the request. A case with a key of its own is checked for that key and not for the field.
  struct Case {
    std::string command, argument;
    std::function<Json(const Json&)> args;
    std::string key = "error.validation.invalid_instant";
  };
  // The builders capture the locals by reference, so the ids and the account they use must outlive
  // this table.
  const std::vector<Case> cases = {
      {"create_todo", "due", [&](const Json& v) { return Json{{"accountId", a}, {"request", todo(v)}}; }},
      {"create_todo", "start_date",
       [&](const Json& v) { return Json{{"accountId", a}, {"request", with(todo(nullptr), {{"start_date", v}})}}; }},
      {"create_todo", "alarms",
       [&](const Json& v) {
         // A good alarm stands before the bad one, so a check of the first entry alone would let
         // the list through.
         return Json{{"accountId", a}, {"request", with(todo(nullptr), {{"alarms", Json::array({kFirst, v})}})}};
       }},
      {"update_todo_cmd", "alarms",
       [&](const Json& v) {
         return Json{{"accountId", a},
                     {"request", {{"todo_id", todo_id}, {"summary", "S"}, {"priority", 0}, {"alarms", Json::array({v})}}}};
       }},
      {"update_todo_cmd", "due",
       [&](const Json& v) {
         return Json{{"accountId", a}, {"request", {{"todo_id", todo_id}, {"summary", "S"}, {"due", v}, {"priority", 0}}}};
       }},
      {"update_todo_cmd", "completed",
       [&](const Json& v) {
         return Json{{"accountId", a},
                     {"request", {{"todo_id", todo_id}, {"summary", "S"}, {"status", "completed"}, {"completed", v},
                                  {"priority", 0}}}};
       }},
      {"create_event", "dtstart",
       [&](const Json& v) { return Json{{"accountId", a}, {"request", event(v, "2027-01-05T10:00:00Z")}}; }},
      {"create_event", "dtend",
       [&](const Json& v) { return Json{{"accountId", a}, {"request", event("2027-01-05T09:00:00Z", v)}}; }},
      {"update_event", "dtstart",
       [&](const Json& v) {
         return Json{{"accountId", a},
                     {"request", with(event(v, "2027-01-05T10:00:00Z"), {{"event_id", event_id}})}};
       }},
      {"split_recurring_event_cmd", "dtend",
       [&](const Json& v) {
         // The split point is valid and stays fixed, so the refusal has to name dtend.
         return Json{{"accountId", a}, {"request", with(event("2027-01-05T09:00:00Z", v),
                                                         {{"event_id", event_id}, {"split_at", "2027-01-12T09:00:00Z"}})}};
       }},
      {"update_event_exception_cmd", "dtstart",
       [&](const Json& v) {
         return Json{{"accountId", a}, {"request", with(event(v, "2027-01-05T10:00:00Z"),
                                                         {{"event_id", event_id}, {"recurrence_id", "20270105T090000Z"}})}};
       }},
      {"truncate_recurring_event_future_cmd", "split_at",
       [&](const Json& v) { return Json{{"accountId", a}, {"request", {{"event_id", event_id}, {"split_at", v}}}}; },
       "error.calendar.invalid_split_at"},
      {"list_events", "start",
       [&](const Json& v) { return Json{{"request", {{"account_id", a}, {"start", v}, {"end", "2030-01-01T00:00:00Z"}}}}; }},
      {"list_event_instances", "end",
       [&](const Json& v) { return Json{{"request", {{"account_id", a}, {"start", "2025-01-01T00:00:00Z"}, {"end", v}}}}; }},
      {"snooze_todo_alert", "snoozeUntil",
       [&](const Json& v) {
         // No alert has this uid. The refusal must therefore come from the value itself, before
         // the alert is looked up.
         return Json{{"accountId", a}, {"todoUid", "u"}, {"todoId", todo_id}, {"alarmTime", "2027-01-05T09:00:00+00:00"},
                     {"snoozeUntil", v}};
       }},
      {"create_scheduled_email_from_draft", "scheduledTime",
       [&](const Json& v) { return Json{{"accountId", a}, {"req", draft()}, {"scheduledTime", v}}; }},
      {"create_scheduled_email", "scheduled_time",
       [&](const Json& v) {
         return Json{{"accountId", a},
                     {"input", {{"scheduled_time", v}, {"eml_bytes", Json::array({65})}, {"eml_filename", "a.eml"}}}};
       }},
      {"update_scheduled_email", "scheduled_time",
       [&](const Json& v) { return Json{{"accountId", a}, {"emailId", "m1"}, {"input", {{"scheduled_time", v}}}}; }},
      {"cancel_scheduled_email", "scheduledTime",
       [&](const Json& v) { return Json{{"accountId", a}, {"emailId", "m1"}, {"scheduledTime", v}}; }},
      {"set_vacation", "since", [&](const Json& v) { return Json{{"accountId", a}, {"settings", vacation(v, nullptr)}}; }},
      {"set_vacation", "until", [&](const Json& v) { return Json{{"accountId", a}, {"settings", vacation(nullptr, v)}}; }},
      {"send_secure_mail_from_draft", "expiresAt",
       [&](const Json& v) { return Json{{"accountId", a}, {"req", draft()}, {"expiresAt", v}, {"readReceipt", false}}; }},
      {"caldav_fetch_free_busy", "rangeStart",
       [&](const Json& v) {
         return Json{{"request", {{"account_id", a}, {"emails", {"x@corp.test"}}, {"range_start", v},
                                  {"range_end", "2030-01-01T00:00:00Z"}}}};
       },
       "error.validation.invalid_range_start"},
  };
  for (const auto& c : cases) {
    // Some of these values fail only after the offset is applied: 0001-01-01T00:00:00+00:01 is a
    // minute before the first moment, in year 0, and 9999-12-31T23:30:00-01:00 is 00:30 UTC on the
    // first day of year 10000.
    for (const auto& value : kHostile) {
      SCOPED_TRACE(c.command + " " + c.argument + " = \"" + value + "\"");
      const auto refused = run(c.command, c.args(value));
      // Fatal, because a value that was taken may have changed the rows the following cases rely
      // on.
      ASSERT_NE(refused.code, 0) << refused.value.dump();
      EXPECT_EQ(member(refused.value, "code"), "VALIDATION") << refused.value.dump();
      EXPECT_EQ(member(refused.value, "message"), c.key) << refused.value.dump();
      if (c.key == "error.validation.invalid_instant") {
        // value() throws on anything but an object, so a text answer is turned into empty params
        // and the field check then fails with the answer printed.
        const Json params = refused.value.is_object() ? refused.value.value("params", Json::object()) : Json::object();
        EXPECT_EQ(member(params, "field"), c.argument) << refused.value.dump();
      }
    }
  }
  // Instants only where a date is no moment: a scheduled send, a snooze, a completion.
  for (const auto& c : cases) {
    // A plain date that does exist is left out of the hostile list because it is refused for these
    // arguments in particular.
    if (c.command != "create_scheduled_email_from_draft" && c.command != "snooze_todo_alert" &&
        c.argument != "completed")
      continue;
    const auto refused = run(c.command, c.args("2027-01-05"));
    EXPECT_EQ(member(refused.value, "code"), "VALIDATION") << c.command << " " << refused.value.dump();
  }
  // Checked after both loops, so it covers each refused value, the plain dates included.
  EXPECT_EQ(writes_sent(fake.journal()), 0);
  EXPECT_EQ(q("SELECT (SELECT group_concat(id || due) FROM todos) || '|' || "
              "(SELECT group_concat(id || dtstart || dtend) FROM events)"),
            rows_before);

  // A range that ends before it starts.
  const auto reversed = run("list_events", {{"request", {{"account_id", a}, {"start", "2030-01-01T00:00:00Z"},
                                                           {"end", "2025-01-01T00:00:00Z"}}}});
  // Both ends are valid moments here, so their order is what gets refused.
  EXPECT_EQ(member(reversed.value, "message"), "error.validation.range_end_before_start") << reversed.value.dump();

  // The first and the last second of the years are taken and read back as given.
  for (const char* edge : {kFirst, kLast}) {
    SCOPED_TRACE(edge);
    const auto due = run("create_todo", {{"accountId", a}, {"request", with(todo(edge), {{"alarms", Json::array({edge})}})}});
    ASSERT_EQ(due.code, 0) << due.value.dump();
    const auto listed = run("list_todos_cmd", {{"accountId", a}});
    // Stays null when the new to-do is not in the list, and null does not equal the expected
    // array, so a missing item fails too.
    Json alarms;
    for (const auto& t : listed.value)
      if (t.value("id", "") == due.value.get<std::string>()) alarms = t.value("alarms", Json());
    EXPECT_EQ(alarms, Json::array({edge})) << listed.value.dump();
    EXPECT_EQ(q("SELECT due FROM todos WHERE id = '" + due.value.get<std::string>() + "'"), edge);
    // The first to-do is moved to each end in turn, which covers the update path besides the
    // creation above.
    const auto moved = run("update_todo_cmd", {{"accountId", a},
                                               {"request", {{"todo_id", todo_id}, {"summary", "S"}, {"due", edge},
                                                            {"priority", 0}}}});
    ASSERT_EQ(moved.code, 0) << moved.value.dump();
    EXPECT_EQ(q("SELECT due FROM todos WHERE id = '" + todo_id + "'"), edge);
    // Since and until are the same moment, so a period of no length must be accepted as well.
    const auto away = run("set_vacation", {{"accountId", a}, {"settings", vacation(edge, edge)}});
    ASSERT_EQ(away.code, 0) << away.value.dump();
    EXPECT_EQ(member(away.value, "since"), edge);
    EXPECT_EQ(member(away.value, "until"), edge);
    const auto scheduled =
        run("create_scheduled_email_from_draft", {{"accountId", a}, {"req", draft()}, {"scheduledTime", edge}});
    ASSERT_EQ(scheduled.code, 0) << scheduled.value.dump();
    EXPECT_EQ(member(scheduled.value, "scheduled_time"), edge);
    // Borrows the request builder from the table, which holds exactly one case with this argument.
    const auto snooze = std::find_if(cases.begin(), cases.end(), [](const Case& c) { return c.argument == "snoozeUntil"; });
    const auto snoozed = run("snooze_todo_alert", snooze->args(edge));
    EXPECT_NE(member(snoozed.value, "code"), "VALIDATION") << snoozed.value.dump();  // no such alert, though
  }
  const auto whole = run("list_events", {{"request", {{"account_id", a}, {"start", kFirst}, {"end", kLast}}}});
  ASSERT_EQ(whole.code, 0) << whole.value.dump();
  // The weekly series counts once, as one event and not as three occurrences. The event at the
  // first moment is created after this, so it does not add to the count.
  EXPECT_EQ(whole.value.size(), 1u) << whole.value.dump();
  const auto early = run("create_event", {{"accountId", a}, {"request", event(kFirst, "0001-01-01T01:00:00Z")}});
  ASSERT_EQ(early.code, 0) << early.value.dump();
  const auto read = run("get_event", {{"eventId", early.value}});
  EXPECT_EQ(member(read.value, "dtstart"), kFirst) << read.value.dump();

  // An offset is the moment it names: kept as that instant in UTC, and so written for the server.
  const auto zoned =
      run("create_event", {{"accountId", a}, {"request", event("2027-01-05T10:00:00+09:00", "2027-01-05T03:30:00+01:30")}});
  // Read as clock times the end, 03:30, comes before the start, 10:00. The request is taken
  // because the moments are compared: 01:00 and 02:00 UTC.
  ASSERT_EQ(zoned.code, 0) << zoned.value.dump();
  const auto zoned_read = run("get_event", {{"eventId", zoned.value}});
  // 10:00 at +09:00 is 01:00 UTC, and 03:30 at +01:30 is 02:00 UTC.
  EXPECT_EQ(member(zoned_read.value, "dtstart"), "2027-01-05T01:00:00Z") << zoned_read.value.dump();
  EXPECT_EQ(member(zoned_read.value, "dtend"), "2027-01-05T02:00:00Z") << zoned_read.value.dump();
  const std::string zoned_id = zoned.value;
  // The server's copy is read next, so the push has to be finished first.
  ASSERT_TRUE(eventually([&] { return q("SELECT push_status FROM events WHERE id = '" + zoned_id + "'") == "ok"; },
                         std::chrono::seconds(20)));
  const Json held = server();
  int written = 0;
  for (const auto& [name, resource] : held["work"]["resources"].items()) {
    const std::string data = resource.value("data", "");
    // The colon right after the name rules out a time zone parameter, and the line end rules out
    // trailing text. Each resource adds 1 when both lines are there, and the other events have
    // other times, so the sum must be 1.
    written += data.find("DTSTART:20270105T010000Z\r\n") != std::string::npos &&
               data.find("DTEND:20270105T020000Z\r\n") != std::string::npos;
  }
  EXPECT_EQ(written, 1) << held.dump();
}

}  // namespace
}  // namespace brimlet::testing
