// Recurrence rules over IPC on the fake's DAV side, the program under the local zones UTC, Asia/Seoul and
// America/Los_Angeles: the program's own series with BYSETPOS are listed at the occurrences worked by hand from RFC
// 5545 3.3.10 (positions picked from an interval's whole set, after every BY part); another client's series of every
// second of a day picked at its last is listed and rings once, at that second; the rules RFC 5545 forbids are
// refused by the four commands that carry a rule, with nothing stored or sent; another client's forbidden rule is
// listed at its start and named as not listed whole.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_dav_program.h"
#include "support/utc_texts.h"

namespace brimlet::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono;
using namespace std::chrono_literals;

// "NAME=0,1,...,last".
std::string every(const char* name, int last) {
  std::string out = std::string(name) + "=";
  for (int i = 0; i <= last; ++i) out += (i ? "," : "") + std::to_string(i);
  return out;
}
const std::string kEverySecondOfTheDay = every("BYHOUR", 23) + ";" + every("BYMINUTE", 59) + ";" + every("BYSECOND", 59);

std::string rule_resource(const std::string& uid, const std::string& lines) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20270101T000000Z\r\n" + lines + "SUMMARY:" + uid + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// "YYYY-MM-DDTHH:MM:SSZ", the listing's form.
std::string listed_utc(sys_seconds at) {
  const std::string text = fired_utc(at);
  return text.substr(0, 19) + "Z";
}

class SetPositionRules : public FakeDavProgram, public ::testing::WithParamInterface<const char*> {
 protected:
  std::optional<std::string> local_zone() const override { return GetParam(); }

  // An event calendar "work" and a to-do list "tasks" on the server, holding `resources` in "work", both switched on.
  void calendars(const Json& resources = Json::array()) {
    fake.control("POST", "/__fake/dav/seed",
                 {{"calendars", {{{"name", "work"}, {"displayname", "Work"}, {"resources", resources}},
                                 {{"name", "tasks"}, {"displayname", "Tasks"}, {"components", Json::array({"VTODO"})},
                                  {"resources", Json::array()}}}}});
    work = switch_on("work");
    tasks = switch_on("tasks");
    ASSERT_FALSE(work.empty());
    ASSERT_FALSE(tasks.empty());
    ASSERT_EQ(sync().code, 0);
  }

  // One event's occurrences a listing of the range holds (their begins) and the marks after them that name it.
  struct Listed {
    std::vector<std::string> begins;
    std::vector<Json> marks;
  };
  Listed listed(const std::string& event_id, const std::string& start, const std::string& end) const {
    auto answer = call(*sandbox, "list_event_instances",
                       {{"request", {{"account_id", account_id}, {"start", start}, {"end", end}}}});
    EXPECT_EQ(answer.code, 0) << answer.value.dump();
    Listed out;
    if (!answer.value.is_array()) return out;
    for (const auto& row : answer.value) {
      if (row.value("event_id", "") != event_id) continue;
      if (row.contains("instance_id"))
        out.begins.push_back(row["begin_time"]);
      else
        out.marks.push_back(row);
    }
    return out;
  }

  // Requests that write to the DAV side since the journal's entry `since`.
  int writes_since(std::int64_t since) const {
    int n = 0;
    for (const auto& r : fake.journal(since))
      if (r.method == "PUT" || r.method == "DELETE" || r.method == "MOVE" || r.method == "PROPPATCH") ++n;
    return n;
  }
  std::int64_t journal_end() const {
    const auto all = fake.journal();
    return all.empty() ? 0 : all.back().id;
  }

  std::string work, tasks;
};

TEST_P(SetPositionRules, TheProgramsOwnSeriesAreListedAtTheOccurrencesRfc5545Gives) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(calendars());
  const struct {
    const char* name;
    const char *dtstart, *dtend, *zone;
    std::string rrule;
    const char *from, *to;
    std::vector<std::string> begins;
  } rows[] = {
      // One set a year: the start's day, every second of it; the last is 23:59:59 of the day in Seoul.
      {"the last second of each year's set", "2027-03-10T23:59:59", "2027-03-11T00:00:00", "Asia/Seoul",
       "FREQ=YEARLY;" + kEverySecondOfTheDay + ";BYSETPOS=-1", "2027-01-01T00:00:00Z", "2030-01-01T00:00:00Z",
       {"2027-03-10T14:59:59Z", "2028-03-10T14:59:59Z", "2029-03-10T14:59:59Z"}},
      // Each month's days times its hours: the first hour of the first day and the last hour of the last day, in
      // Los Angeles' winter and summer time.
      {"the first and last hour of each month", "2027-02-01T00:00:00", "2027-02-01T00:30:00", "America/Los_Angeles",
       "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR,SA,SU;" + every("BYHOUR", 23) + ";BYSETPOS=1,-1", "2027-02-01T00:00:00Z",
       "2027-04-01T12:00:00Z",
       {"2027-02-01T08:00:00Z", "2027-03-01T07:00:00Z", "2027-03-01T08:00:00Z", "2027-04-01T06:00:00Z",
        "2027-04-01T07:00:00Z"}},
      // A week from Monday holds MO, WE, FR, SU: the third is Friday (9:00 in Los Angeles, summer time from the 14th).
      {"the third of a week's days", "2027-03-05T09:00:00", "2027-03-05T10:00:00", "America/Los_Angeles",
       "FREQ=WEEKLY;BYDAY=MO,WE,FR,SU;BYSETPOS=3", "2027-03-01T00:00:00Z", "2027-03-27T00:00:00Z",
       {"2027-03-05T17:00:00Z", "2027-03-12T17:00:00Z", "2027-03-19T16:00:00Z", "2027-03-26T16:00:00Z"}},
      // From Sunday it holds SU, MO, WE, FR: the third is Wednesday.
      {"the third of a week's days from Sunday", "2027-03-03T09:00:00Z", "2027-03-03T10:00:00Z", nullptr,
       "FREQ=WEEKLY;BYDAY=MO,WE,FR,SU;BYSETPOS=3;WKST=SU;COUNT=3", "2027-03-01T00:00:00Z", "2027-04-01T00:00:00Z",
       {"2027-03-03T09:00:00Z", "2027-03-10T09:00:00Z", "2027-03-17T09:00:00Z"}},
      // The last weekday: Friday 29 January, Friday 26 February (the 28th is a Sunday), Wednesday 31 March, Friday
      // 30 April, at 17:00 in Los Angeles.
      {"the last weekday of the month", "2027-01-29T17:00:00", "2027-01-29T18:00:00", "America/Los_Angeles",
       "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1;COUNT=4", "2027-01-01T00:00:00Z", "2028-01-01T00:00:00Z",
       {"2027-01-30T01:00:00Z", "2027-02-27T01:00:00Z", "2027-04-01T00:00:00Z", "2027-05-01T00:00:00Z"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json request = {{"calendar_id", work}, {"summary", row.name}, {"dtstart", row.dtstart}, {"dtend", row.dtend},
                    {"all_day", false},    {"rrule", row.rrule},  {"alarms", Json::array()},
                    {"attendees", Json::array()}};
    if (row.zone) request["event_timezone"] = row.zone;
    auto made = call(*sandbox, "create_event", {{"accountId", account_id}, {"request", request}});
    ASSERT_EQ(made.code, 0) << made.value.dump();
    // Listed once the server holds it: a listing whose expansion meets the push's own update of the row keeps the
    // rows of the create's window (a fault of the coverage window's, reported apart).
    const std::string id = id_of(made);
    ASSERT_TRUE(eventually([&] { return q("SELECT dirty FROM events WHERE id = '" + id + "'") == "0"; }, 30s));
    const auto seen = listed(id, row.from, row.to);
    EXPECT_EQ(seen.begins, row.begins);
    EXPECT_TRUE(seen.marks.empty()) << seen.marks.size();
  }
}

// Every second of the start's day picked at its last is one occurrence, at 23:59:59 (the start, ten minutes before,
// is not a position the rule picks); its alarm rings once. Listed every second from the start (as before), the
// alarms of those ten minutes all rang, the late ones at once.
TEST_P(SetPositionRules, AnotherClientsLastSecondOfEachDayRingsOnce) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const sys_seconds now = floor<seconds>(system_clock::now());
  const sys_days day = floor<days>(now + 11min);
  const sys_seconds occurrence = day + 23h + 59min + 59s;
  const auto before = (occurrence - (now + 20s)).count();  // the alarm rings 20 s from now
  const std::string lines = "DTSTART:" + compact_utc(occurrence - 10min) + "\r\nDURATION:PT1S\r\nRRULE:FREQ=YEARLY;" +
                            kEverySecondOfTheDay + ";BYSETPOS=-1\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
                            "DESCRIPTION:Last\r\nTRIGGER:-PT" + std::to_string(before) + "S\r\nEND:VALARM\r\n";
  ASSERT_NO_FATAL_FAILURE(calendars(Json::array({{{"name", "last.ics"}, {"data", rule_resource("last-second", lines)}}})));
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM events WHERE uid = 'last-second'") == "1"; }, 60s));
  const std::string id = q("SELECT id FROM events WHERE uid = 'last-second'");

  const auto seen = listed(id, listed_utc(day), listed_utc(day + days{1}));
  EXPECT_EQ(seen.begins, std::vector<std::string>{listed_utc(occurrence)});
  EXPECT_TRUE(seen.marks.empty());

  auto rings = [&] {
    std::vector<std::string> out;
    for (const auto& e : testing::event_lines(*events))
      if (e.value("event", "") == "calendar:reminder_fire" && e["payload"].value("eventUid", "") == "last-second")
        out.push_back(e["payload"].value("alarmTime", ""));
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !rings().empty(); }, 90s)) << event_lines();
  std::this_thread::sleep_for(10s);  // a storm rings about once a second
  const auto rang = rings();
  ASSERT_EQ(rang.size(), 1u) << event_lines();
  EXPECT_EQ(rang[0], fired_utc(occurrence - seconds{before}));
}

// The rules RFC 5545 forbids: BYWEEKNO outside a yearly rule, BYMONTHDAY in a weekly one, BYYEARDAY in a monthly
// one, an ordinal BYDAY beside BYWEEKNO or in a weekly rule, BYSETPOS alone, a date UNTIL beside a date-time start
// and a floating UNTIL beside one in a zone (or in UTC).
TEST_P(SetPositionRules, ForbiddenRulesAreRefusedOnEachCommandWithNothingStoredOrSent) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(calendars());
  const Json event = {{"calendar_id", work},         {"summary", "Standup"}, {"dtstart", "2027-03-10T09:00:00"},
                      {"dtend", "2027-03-10T10:00:00"}, {"all_day", false},     {"rrule", "FREQ=DAILY;COUNT=5"},
                      {"alarms", Json::array()},        {"attendees", Json::array()}};
  const Json todo = {{"calendar_id", tasks}, {"summary", "Report"}, {"due", "2027-03-10T09:00:00"},
                     {"priority", 0},        {"rrule", "FREQ=WEEKLY;COUNT=3"}};
  auto made_event = call(*sandbox, "create_event", {{"accountId", account_id}, {"request", event}});
  auto made_todo = call(*sandbox, "create_todo", {{"accountId", account_id}, {"request", todo}});
  ASSERT_EQ(made_event.code, 0) << made_event.value.dump();
  ASSERT_EQ(made_todo.code, 0) << made_todo.value.dump();
  const std::string event_id = id_of(made_event), todo_id = id_of(made_todo);
  auto on_server = [&] {
    const Json s = server();
    return s["work"]["resources"].size() == 1 && s["tasks"]["resources"].size() == 1;
  };
  ASSERT_TRUE(eventually(on_server, 30s)) << server().dump();
  ASSERT_TRUE(eventually([&] { return q("SELECT SUM(dirty) FROM events") + q("SELECT SUM(dirty) FROM todos") == "00"; },
                         30s));

  const Json held = server();
  const std::string rows_before = q("SELECT group_concat(id || rrule || summary) FROM events") + "|" +
                                  q("SELECT group_concat(id || rrule || summary) FROM todos");
  const std::int64_t mark = journal_end();
  const struct {
    const char* rule;
    bool zoned_start;  // the event in Seoul's zone, the to-do due at an instant
  } forms[] = {{"FREQ=DAILY;BYWEEKNO=10", false},
               {"FREQ=WEEKLY;BYMONTHDAY=1", false},
               {"FREQ=MONTHLY;BYYEARDAY=100", false},
               {"FREQ=YEARLY;BYWEEKNO=20;BYDAY=1MO", false},
               {"FREQ=WEEKLY;BYDAY=1MO", false},
               {"FREQ=MONTHLY;BYSETPOS=1", false},
               {"FREQ=DAILY;UNTIL=20270320", false},
               {"FREQ=DAILY;UNTIL=20270320T090000", true}};
  for (const auto& form : forms) {
    for (const char* command : {"create_event", "update_event", "create_todo", "update_todo_cmd"}) {
      SCOPED_TRACE(std::string(command) + " '" + form.rule + "'");
      const bool is_todo = std::string(command).find("todo") != std::string::npos;
      const bool is_update = std::string(command).starts_with("update");
      Json request = is_todo ? todo : event;
      request["rrule"] = form.rule;
      request["summary"] = "Changed";
      if (form.zoned_start) {
        if (is_todo) request["due"] = "2027-03-10T09:00:00Z";
        else request["event_timezone"] = "Asia/Seoul";
      }
      if (is_update) {
        request.erase("calendar_id");
        request[is_todo ? "todo_id" : "event_id"] = is_todo ? todo_id : event_id;
      }
      auto answer = call(*sandbox, command, {{"accountId", account_id}, {"request", request}});
      ASSERT_NE(answer.code, 0) << answer.value.dump();
      EXPECT_EQ(answer.value.value("code", ""), "VALIDATION") << answer.value.dump();
      EXPECT_EQ(answer.value.value("message", ""), "error.calendar.invalid_rrule") << answer.value.dump();
    }
  }
  std::this_thread::sleep_for(1s);  // a push would have begun by now
  EXPECT_EQ(writes_since(mark), 0);
  EXPECT_EQ(server(), held);
  EXPECT_EQ(q("SELECT group_concat(id || rrule || summary) FROM events") + "|" +
                q("SELECT group_concat(id || rrule || summary) FROM todos"),
            rows_before);
}

// Another client's rules RFC 5545 forbids (libical listed no occurrence of the first and every Monday of the
// second): each is listed at its start and named by a mark that says its rows stop after it.
TEST_P(SetPositionRules, AnotherClientsForbiddenRuleIsListedAtItsStartAndNamed) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const struct {
    const char* uid;
    const char* rule;
  } rows[] = {{"weekno-daily", "FREQ=DAILY;BYWEEKNO=10"}, {"ordinal-weekly", "FREQ=WEEKLY;BYDAY=1MO"}};
  Json resources = Json::array();
  for (const auto& row : rows)
    resources.push_back({{"name", std::string(row.uid) + ".ics"},
                         {"data", rule_resource(row.uid, "DTSTART:20270310T090000Z\r\nDTEND:20270310T100000Z\r\nRRULE:" +
                                                        std::string(row.rule) + "\r\n")}});
  ASSERT_NO_FATAL_FAILURE(calendars(resources));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.uid);
    const std::string uid = row.uid;
    ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM events WHERE uid = '" + uid + "'") == "1"; }, 60s));
    const std::string id = q("SELECT id FROM events WHERE uid = '" + uid + "'");
    const auto seen = listed(id, "2027-03-01T00:00:00Z", "2027-05-01T00:00:00Z");
    EXPECT_EQ(seen.begins, std::vector<std::string>{"2027-03-10T09:00:00Z"});
    ASSERT_EQ(seen.marks.size(), 1u);
    EXPECT_EQ(seen.marks[0].value("rows_end", ""), "2027-03-10T09:00:01Z") << seen.marks[0].dump();
    EXPECT_EQ(seen.marks[0].value("uid", ""), uid);
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, SetPositionRules, ::testing::Values("UTC", "Asia/Seoul", "America/Los_Angeles"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '/') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace brimlet::testing
