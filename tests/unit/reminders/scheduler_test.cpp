// Reminder passes over a real store at chosen instants: what fires, what the ledger, the main window and the OS
// notices receive, and what never fires again.
#include "unit/reminders/reminders_fixture.h"

#include <algorithm>
#include <map>
#include <set>

#include "calendar/coverage.h"
#include "calendar/listing.h"
#include "calendar/storage/alerts.h"
#include "calendar/storage/events.h"
#include "calendar/storage/mappers.h"
#include "notifications/target.h"
#include "rt/task.h"
#include "settings/repo.h"

namespace brimlet::test {
namespace {

using namespace std::chrono_literals;

class ReminderPass : public RemindersTest {};

TEST_F(ReminderPass, ATimedAlarmFiresOnceAtItsMinuteInTheLocalZone) {
  calendar::tz::set_local_zone(calendar::tz::find("Asia/Tokyo"));
  // 10:00 in Tokyo is 01:00 UTC; the alarm 15 minutes before is due at 09:45 local.
  add_event("e1", "2024-05-01T01:00:00Z", "2024-05-01T02:00:00Z", event_ical("uid-e1", {":-PT15M"}), false,
            ", location", ", 'Room 1'");
  wall.set("2024-05-01T00:44:59Z");
  auto early = pass();
  EXPECT_EQ(early.fired_events, 0u);
  EXPECT_EQ(calendar::storage::alert_utc_text(early.wake), "2024-05-01T00:45:00+00:00");

  wall.set("2024-05-01T00:45:00Z");
  EXPECT_EQ(pass().fired_events, 1u);
  EXPECT_EQ(q("SELECT minutes || '|' || state || '|' || alarm_time || '|' || begin_time || '|' || fired_at "
              "FROM calendar_alerts"),
            "15|fired|2024-05-01T00:45:00+00:00|2024-05-01T01:00:00+00:00|2024-05-01T00:45:00+00:00");
  auto events = main_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "calendar:reminder_fire");
  EXPECT_EQ(events[0].second,
            R"({"accountId":"acc","eventId":"e1","eventUid":"uid-e1","instanceBegin":"2024-05-01T01:00:00Z",)"
            R"("alarmTime":"2024-05-01T00:45:00+00:00","title":"Title e1","location":"Room 1",)"
            R"("beginTime":"2024-05-01T01:00:00+00:00","allDay":false})");
  auto notices = notices_after_settling(1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Title e1");
  EXPECT_EQ(notices[0].body, "10:00 · Room 1");
  EXPECT_EQ(notices[0].category, "calendar");
  const notifications::NotificationTarget target =
      notifications::CalendarTarget{"acc", "uid-e1", "2024-05-01T01:00:00Z", "2024-05-01T00:45:00+00:00"};
  EXPECT_EQ(notices[0].extra.at("target"), notifications::target_json_text(target));
  EXPECT_EQ(notices[0].id, notifications::notification_id(&target));

  wall.set("2024-05-01T00:46:00Z");
  EXPECT_EQ(pass().fired_events, 0u);  // the ledger row holds it
  EXPECT_EQ(main_events().size(), 1u);
}

TEST_F(ReminderPass, AnAllDayAlarmCountsFromLocalMidnightNineHoursEast) {
  calendar::tz::set_local_zone(calendar::tz::find("Asia/Tokyo"));
  add_event("d1", "2024-05-02", "2024-05-03", event_ical("uid-d1", {":-PT15H"}), true);
  wall.set("2024-04-30T23:59:59Z");  // 08:59:59 on 1 May in Tokyo
  EXPECT_EQ(pass().fired_events, 0u);
  wall.set("2024-05-01T00:00:00Z");  // 09:00 the day before the event
  EXPECT_EQ(pass().fired_events, 1u);
  EXPECT_EQ(q("SELECT alarm_time || '|' || begin_time || '|' || all_day FROM calendar_alerts"),
            "2024-05-01T00:00:00+00:00|2024-05-02T00:00:00+00:00|1");
  auto notices = notices_after_settling(1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].body, "2024-05-02");
}

TEST_F(ReminderPass, LocalTimesOnADaylightSavingDayUseThatDaysOffset) {
  calendar::tz::set_local_zone(calendar::tz::find("America/Los_Angeles"));
  // 10 March 2024: clocks went forward at 02:00; 10:00 that day is 17:00 UTC, not 18:00.
  add_event("dst", "2024-03-10T10:00:00", "2024-03-10T11:00:00", event_ical("uid-dst", {":-PT15M"}));
  wall.set("2024-03-10T16:44:59Z");
  EXPECT_EQ(pass().fired_events, 0u);
  wall.set("2024-03-10T16:45:00Z");
  EXPECT_EQ(pass().fired_events, 1u);
  auto notices = notices_after_settling(1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].body, "10:00");
}

TEST_F(ReminderPass, SwitchesDeclinesAndTheOccurrenceEndDecide) {
  calendar::tz::set_local_zone(calendar::tz::find("UTC"));
  add_event("on", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z", event_ical("uid-on", {":-PT15M"}));
  add_event("declined", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z", event_ical("uid-declined", {":-PT15M"}),
            false, ", self_partstat", ", 'Declined'");
  // Alarms in JSON count only without iCalendar text.
  add_event("json-only", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z", "BEGIN:VEVENT\r\nEND:VEVENT\r\n", false,
            ", alarms_json", ", '[-900]'");
  auto set = run(settings::SettingsRepo(pool).set("device", "reminderOsNotification", false));
  ASSERT_TRUE(set);
  wall.set("2024-05-01T09:50:00Z");
  EXPECT_EQ(pass().fired_events, 1u);
  EXPECT_EQ(q("SELECT group_concat(event_id) FROM calendar_alerts"), "on");
  EXPECT_EQ(main_events().size(), 1u);  // the event still reaches the main window
  // The notice switch off: nothing posted (give a post the time it would need).
  EXPECT_FALSE(testing_support::poll_until([&] { return app.notifications()->posted_count() > 0; }, 200ms));
}

TEST_F(ReminderPass, ManyCandidatesReadTheWholeLedgerWithTheSameOutcome) {
  calendar::tz::set_local_zone(calendar::tz::find("UTC"));
  for (int i = 0; i < 320; ++i) {
    const std::string id = "bulk" + std::to_string(i);
    add_event(id, "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z", event_ical("uid-" + id, {":-PT15M"}));
  }
  wall.set("2024-05-01T09:50:00Z");
  EXPECT_EQ(pass().fired_events, 320u);
  wall.set("2024-05-01T09:51:00Z");
  EXPECT_EQ(pass().fired_events, 0u);
  EXPECT_EQ(q("SELECT COUNT(*) FROM calendar_alerts"), "320");
}

// The pass reads only occurrences that can meet its window, bounded below by the longest stored one: an occurrence
// that began ten days ago still rings within it, and the many that ended long before are not read as candidates.
// The window's all-day edges follow the local zone, so the bound is tried in zones on both sides of UTC.
class ReminderPassInZones : public RemindersTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReminderPassInZones, AnOccurrenceThatBeganDaysAgoRingsBesideManyThatEndedLongBefore) {
  calendar::tz::set_local_zone(calendar::tz::find(GetParam()));
  for (int i = 0; i < 200; ++i) {
    const std::string id = "past" + std::to_string(i);
    add_event(id, "2023-01-01T10:00:00Z", "2023-01-01T11:00:00Z", event_ical("uid-" + id, {":-PT15M"}));
  }
  // Ten days long; its alarm 9 days 23 h 45 min after the start is 15 minutes before the end.
  add_event("long", "2024-04-22T10:00:00Z", "2024-05-02T10:00:00Z", event_ical("uid-long", {":P9DT23H45M"}));
  wall.set("2024-05-02T09:44:00Z");
  EXPECT_EQ(pass().fired_events, 0u);
  wall.set("2024-05-02T09:45:00Z");
  EXPECT_EQ(pass().fired_events, 1u);
  EXPECT_EQ(q("SELECT group_concat(event_id) || '|' || group_concat(alarm_time) FROM calendar_alerts"),
            "long|2024-05-02T09:45:00+00:00");
}

// Alarms tied to an occurrence's end ring from its end, and one at an instant of its own rings at that instant,
// once for a whole series, with the occurrence running then or the next after it; the instants are worked out by
// hand from the times written.
TEST_P(ReminderPassInZones, EndRelatedAndAbsoluteAlarmsRingAtTheirOwnInstants) {
  calendar::tz::set_local_zone(calendar::tz::find(GetParam()));
  // 15:39:01 to 15:41:01: a minute before the end is 15:40:01, five minutes after it 15:46:01.
  add_event("short", "2027-06-01T15:39:01Z", "2027-06-01T15:41:01Z",
            event_ical("uid-short", {";RELATED=END:-PT60S", ";RELATED=END:PT5M"}));
  // A daily series from 10:00 UTC on 1 June, saved as the series it is: one alarm at 09:30 on its first day, one at
  // 09:45:20 on its fourth, which rings with the fourth occurrence (880 s before it, 14 minutes).
  calendar::storage::EventValues daily;
  daily.calendar_id = "cal";
  daily.account_id = "acc";
  daily.uid = "uid-daily";
  daily.summary = "Daily";
  daily.dtstart = "2027-06-01T10:00:00Z";
  daily.dtend = "2027-06-01T11:00:00Z";
  daily.rrule = "FREQ=DAILY";
  daily.ical_data = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:uid-daily\r\nDTSTART:20270601T100000Z\r\n"
                    "DTEND:20270601T110000Z\r\nRRULE:FREQ=DAILY\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
                    "TRIGGER;VALUE=DATE-TIME:20270601T093000Z\r\nEND:VALARM\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
                    "TRIGGER;VALUE=DATE-TIME:20270604T094520Z\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  ASSERT_TRUE(run(calendar::storage::save_event_with_recurrence(pool, daily, std::nullopt, std::nullopt)));
  const auto fired = [&] {
    return q("SELECT group_concat(event_uid || '@' || alarm_time || '/' || minutes, ' ') FROM "
             "(SELECT * FROM calendar_alerts ORDER BY alarm_time)");
  };
  wall.set("2027-06-01T09:29:59Z");
  EXPECT_EQ(pass().fired_events, 0u);
  wall.set("2027-06-01T09:30:00Z");
  EXPECT_EQ(pass().fired_events, 1u);
  EXPECT_EQ(fired(), "uid-daily@2027-06-01T09:30:00+00:00/30");
  wall.set("2027-06-01T15:40:00Z");  // the start's reading would have rung at 15:38:01
  EXPECT_EQ(pass().fired_events, 0u);
  wall.set("2027-06-01T15:40:01Z");
  EXPECT_EQ(pass().fired_events, 1u);
  wall.set("2027-06-01T15:46:00Z");
  EXPECT_EQ(pass().fired_events, 0u);
  wall.set("2027-06-01T15:46:01Z");
  EXPECT_EQ(pass().fired_events, 1u);
  // Minutes before the start: -1 and -7 for the alarms after it.
  EXPECT_EQ(fired(), "uid-daily@2027-06-01T09:30:00+00:00/30 uid-short@2027-06-01T15:40:01+00:00/-1 "
                     "uid-short@2027-06-01T15:46:01+00:00/-7");
  for (const char* at : {"2027-06-02T09:30:00Z", "2027-06-02T10:00:00Z", "2027-06-03T09:45:20Z"}) {
    wall.set(at);
    EXPECT_EQ(pass().fired_events, 0u) << at;
  }
  wall.set("2027-06-04T09:45:20Z");
  EXPECT_EQ(pass().fired_events, 1u);
  wall.set("2027-06-05T09:45:20Z");
  EXPECT_EQ(pass().fired_events, 0u);
  EXPECT_EQ(q("SELECT group_concat(instance_begin || '/' || minutes, ' ') FROM "
              "(SELECT * FROM calendar_alerts WHERE event_uid = 'uid-daily' ORDER BY alarm_time)"),
            "2027-06-01T10:00:00Z/30 2027-06-04T10:00:00Z/14");

  // Listed where they ring: -1800 on the first occurrence, -880 on the fourth, none on the others.
  calendar::coverage::reset_account("acc");
  auto listed = run(calendar::listing::covered_instances_text(pool, "acc", "2027-06-01T00:00:00.000Z",
                                                              "2027-06-06T00:00:00.000Z"));
  ASSERT_TRUE(listed) << listed.error();
  std::map<std::string, nlohmann::json> alarms_by_begin;
  for (const auto& row : nlohmann::json::parse(*listed))
    if (row.value("uid", "") == "uid-daily" && row.contains("begin_time")) alarms_by_begin[row["begin_time"]] = row["alarms"];
  EXPECT_EQ(alarms_by_begin, (std::map<std::string, nlohmann::json>{{"2027-06-01T10:00:00Z", {-1800}},
                                                                     {"2027-06-02T10:00:00Z", nlohmann::json::array()},
                                                                     {"2027-06-03T10:00:00Z", nlohmann::json::array()},
                                                                     {"2027-06-04T10:00:00Z", {-880}},
                                                                     {"2027-06-05T10:00:00Z", nlohmann::json::array()}}))
      << *listed;
  calendar::coverage::reset_account("acc");
}

// A series' alarm at an instant far from every occurrence rings with the one that owns it: three days before a
// weekly series' first start, with the first; five days after a two-day series ended, with its last.
TEST_F(ReminderPass, ASeriesInstantFarFromItsOccurrencesRingsWithItsOwner) {
  calendar::tz::set_local_zone(calendar::tz::find("UTC"));
  const auto save = [&](const std::string& uid, const std::string& rule, const std::string& alarm) {
    calendar::storage::EventValues v;
    v.calendar_id = "cal";
    v.account_id = "acc";
    v.uid = uid;
    v.summary = uid;
    v.dtstart = "2027-06-10T10:00:00Z";
    v.dtend = "2027-06-10T11:00:00Z";
    v.rrule = rule;
    v.ical_data = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:20270610T100000Z\r\n"
                  "DTEND:20270610T110000Z\r\nRRULE:" + rule + "\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
                  "TRIGGER;VALUE=DATE-TIME:" + alarm + "\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    ASSERT_TRUE(run(calendar::storage::save_event_with_recurrence(pool, v, std::nullopt, std::nullopt)));
  };
  save("weekly", "FREQ=WEEKLY", "20270607T100000Z");
  save("twice", "FREQ=DAILY;COUNT=2", "20270616T110000Z");
  const auto rung = [&] {
    return q("SELECT group_concat(event_uid || ' ' || instance_begin || ' ' || minutes, ', ') FROM calendar_alerts");
  };
  wall.set("2027-06-07T10:00:00Z");
  EXPECT_EQ(pass().fired_events, 1u);
  EXPECT_EQ(rung(), "weekly 2027-06-10T10:00:00Z 4320");
  // The first row is a week old by then and purged.
  wall.set("2027-06-16T11:00:00Z");
  EXPECT_EQ(pass().fired_events, 1u);
  EXPECT_EQ(rung(), "twice 2027-06-11T10:00:00Z -7260");
}

// An alarm at an instant of its own rings at that instant wherever its occurrence lies: ten minutes or two hours
// after the event's end, forty hours before its start (beyond the look-ahead of the occurrences read); and an all-day
// event written without an end lasts its day, so an alarm an hour before its end rings at 23:00 local time.
TEST_P(ReminderPassInZones, AlarmsRingAtTheirInstantOutsideTheirOccurrence) {
  calendar::tz::set_local_zone(calendar::tz::find(GetParam()));
  add_event("after", "2027-06-01T12:00:00Z", "2027-06-01T13:00:00Z",
            event_ical("uid-after", {";VALUE=DATE-TIME:20270601T131000Z"}));
  add_event("later", "2027-06-01T12:00:00Z", "2027-06-01T13:00:00Z",
            event_ical("uid-later", {";VALUE=DATE-TIME:20270601T150000Z"}));
  add_event("early", "2027-06-03T10:00:00Z", "2027-06-03T11:00:00Z",
            event_ical("uid-early", {";VALUE=DATE-TIME:20270601T180000Z"}));
  add_event("noend", "2027-06-02", "2027-06-02", event_ical("uid-noend", {";RELATED=END:-PT1H"}), true);
  struct Ring {
    const char* at;
    const char* uid;
    int minutes;
  };
  // 23:00 on 2 June local: 23:00 UTC, 14:00 UTC in Seoul (+09:00), 06:00 UTC on 3 June in Los Angeles (-07:00).
  const std::map<std::string, const char*> noend_at = {
      {"UTC", "2027-06-02T23:00:00Z"}, {"Asia/Seoul", "2027-06-02T14:00:00Z"},
      {"America/Los_Angeles", "2027-06-03T06:00:00Z"}};
  std::vector<Ring> rings = {{"2027-06-01T13:10:00Z", "uid-after", -70},
                             {"2027-06-01T15:00:00Z", "uid-later", -180},
                             {"2027-06-01T18:00:00Z", "uid-early", 2400},
                             {noend_at.at(GetParam()), "uid-noend", -1380}};
  std::sort(rings.begin(), rings.end(), [](const Ring& a, const Ring& b) { return std::string(a.at) < b.at; });
  for (const auto& ring : rings) {
    SCOPED_TRACE(ring.uid);
    const auto at = calendar::storage::parse_utc_ts(ring.at).value();
    wall.set(at - 1s);
    auto early = pass();
    EXPECT_EQ(early.fired_events, 0u);
    EXPECT_EQ(calendar::storage::alert_utc_text(early.wake), calendar::storage::alert_utc_text(at));
    wall.set(at);
    EXPECT_EQ(pass().fired_events, 1u);
    EXPECT_EQ(q("SELECT minutes || ' ' || alarm_time FROM calendar_alerts WHERE event_uid = '" + std::string(ring.uid) +
                "'"),
              std::to_string(ring.minutes) + " " + calendar::storage::alert_utc_text(at));
    wall.set(at + 30min);
    EXPECT_EQ(pass().fired_events, 0u);
  }
}

// A todo due in a zone its own text defines (-01:00): 23:30 there is 00:30 UTC, its alarm 00:15, whatever another
// todo defines under the same name (+05:00 here) and whichever local zone the computer has.
TEST_P(ReminderPassInZones, ATodoReadsItsDueInTheZoneItsOwnTextDefines) {
  calendar::tz::set_local_zone(calendar::tz::find(GetParam()));
  auto todo_in = [](const std::string& uid, const char* offset, const char* due) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Minus1\r\nBEGIN:STANDARD\r\n"
           "DTSTART:19700101T000000\r\nTZOFFSETFROM:" + std::string(offset) + "\r\nTZOFFSETTO:" + offset +
           "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nBEGIN:VTODO\r\nUID:" + uid + "\r\nDUE;TZID=Minus1:" + due +
           "\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  };
  add_todo("own", "2027-06-02T00:30:00Z", todo_in("uid-own", "-0100", "20270601T233000"));
  // 05:30 at +05:00 is 00:30 UTC as well, its alarm also 00:15.
  add_todo("other", "2027-06-02T00:30:00Z", todo_in("uid-other", "+0500", "20270602T053000"));
  wall.set("2027-06-02T00:14:59Z");
  EXPECT_EQ(pass().fired_todos, 0u);
  wall.set("2027-06-02T00:15:00Z");
  EXPECT_EQ(pass().fired_todos, 2u);
  EXPECT_EQ(q("SELECT group_concat(todo_id || '@' || alarm_time, ' ') FROM (SELECT * FROM todo_alerts ORDER BY todo_id)"),
            "other@2027-06-02T00:15:00+00:00 own@2027-06-02T00:15:00+00:00");
}

INSTANTIATE_TEST_SUITE_P(Zones, ReminderPassInZones, ::testing::Values("UTC", "Asia/Seoul", "America/Los_Angeles"));

TEST_F(ReminderPass, TodoAlarmsFireFromTheirDueAndNotWhenAnHourLate) {
  calendar::tz::set_local_zone(calendar::tz::find("Asia/Tokyo"));
  // Due at 10:10 UTC (19:10 in Tokyo), alarm 20 minutes before the due.
  add_todo("t1", "2024-05-01T10:10:00Z", todo_ical("uid-t1", "DUE:20240501T101000Z", {";RELATED=END:-PT20M"}));
  add_todo("late", std::nullopt, todo_ical("uid-late", "DUE:20240501T101000Z", {";VALUE=DATE-TIME:20240501T085900Z"}));
  add_todo("done", std::nullopt, todo_ical("uid-done", "DUE:20240501T101000Z", {";RELATED=END:-PT20M"}), "completed");
  wall.set("2024-05-01T10:00:00Z");
  EXPECT_EQ(pass().fired_todos, 1u);
  EXPECT_EQ(q("SELECT todo_id || '|' || alarm_time || '|' || due_time FROM todo_alerts"),
            "t1|2024-05-01T09:50:00+00:00|2024-05-01T10:10:00+00:00");
  auto events = main_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "todo:reminder_fire");
  EXPECT_EQ(events[0].second,
            R"({"accountId":"acc","todoId":"t1","todoUid":"uid-t1","alarmTime":"2024-05-01T09:50:00+00:00",)"
            R"("title":"Todo t1","dueTime":"2024-05-01T10:10:00+00:00"})");
  auto notices = notices_after_settling(1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].body, "마감 2024-05-01");
  EXPECT_EQ(notices[0].category, "todo");
}

// A todo due in any year a text can name: its alarm today rings with that due date, never one wrapped into another
// century; alarms set in those years themselves never ring today.
TEST_F(ReminderPass, TodoDuesAndAlarmsKeepEveryYear) {
  calendar::tz::set_local_zone(calendar::tz::find("UTC"));
  struct Case {
    std::string due, due_line, body, due_time;
  };
  const std::vector<Case> cases = {
      {"0001-01-01T00:00:00Z", "DUE:00010101T000000Z", "마감 0001-01-01", "0001-01-01T00:00:00+00:00"},
      {"1677-01-01T00:00:00Z", "DUE:16770101T000000Z", "마감 1677-01-01", "1677-01-01T00:00:00+00:00"},
      {"2262-12-31T12:00:00Z", "DUE:22621231T120000Z", "마감 2262-12-31", "2262-12-31T12:00:00+00:00"},
      {"2300-01-01T00:00:00Z", "DUE:23000101T000000Z", "마감 2300-01-01", "2300-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59Z", "DUE:99991231T235959Z", "마감 9999-12-31", "9999-12-31T23:59:59+00:00"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "t" + std::to_string(i);
    add_todo(id, cases[i].due, todo_ical("uid-" + id, cases[i].due_line, {";VALUE=DATE-TIME:20240501T095500Z"}));
  }
  // Alarms in far years, absolute and counted from a far due: not due today.
  add_todo("far-alarm", std::nullopt,
           todo_ical("uid-far-alarm", "DUE:20240502T000000Z",
                     {";VALUE=DATE-TIME:99991231T235959Z", ";VALUE=DATE-TIME:23000101T000000Z",
                      ";VALUE=DATE-TIME:00010101T000000Z"}));
  add_todo("far-related", "2300-01-01T00:00:00Z", todo_ical("uid-far-related", "DUE:23000101T000000Z", {";RELATED=END:-PT20M"}));
  wall.set("2024-05-01T10:00:00Z");
  EXPECT_EQ(pass().fired_todos, cases.size());
  std::map<std::string, std::string> due_times;
  for (const auto& [event, payload] : main_events()) {
    const auto fired = nlohmann::json::parse(payload);
    due_times[fired["todoId"].get<std::string>()] = fired["dueTime"].is_null() ? "-" : fired["dueTime"].get<std::string>();
  }
  std::set<std::string> bodies;
  for (const auto& notice : notices_after_settling(cases.size())) bodies.insert(notice.body);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(due_times["t" + std::to_string(i)], cases[i].due_time) << cases[i].due;
    EXPECT_TRUE(bodies.contains(cases[i].body)) << cases[i].body;
    EXPECT_EQ(q("SELECT due_time FROM todo_alerts WHERE todo_id = 't" + std::to_string(i) + "'"), cases[i].due_time);
  }
  EXPECT_FALSE(due_times.contains("far-alarm"));
  EXPECT_FALSE(due_times.contains("far-related"));
}

// A pulled due that names a moment outside the years once its offset is applied: the alarm set today still rings,
// but the alert carries no due and the ledger no five-digit or negative year.
TEST_F(ReminderPass, ADuePastTheYearsAfterItsOffsetStaysOutOfTheLedger) {
  calendar::tz::set_local_zone(calendar::tz::find("UTC"));
  struct Case {
    std::string due, due_line;
  };
  const std::vector<Case> cases = {
      {"9999-12-31T23:30:00-01:00", "DUE;TZID=Etc/GMT+1:99991231T233000"},  // 10000-01-01T00:30:00Z
      {"0001-01-01T00:10:00+00:30", "DUE;TZID=Etc/GMT-1:00010101T001000"},  // in year 0
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "far" + std::to_string(i);
    // One alarm today, one counted from the due (and so outside the years too).
    add_todo(id, cases[i].due,
             todo_ical("uid-" + id, cases[i].due_line, {";VALUE=DATE-TIME:20240501T095500Z", ";RELATED=END:PT0M"}));
  }
  wall.set("2024-05-01T10:00:00Z");
  EXPECT_EQ(pass().fired_todos, cases.size());
  for (const auto& [event, payload] : main_events()) {
    const auto fired = nlohmann::json::parse(payload);
    EXPECT_TRUE(fired["dueTime"].is_null()) << payload;
    EXPECT_EQ(fired["alarmTime"], "2024-05-01T09:55:00+00:00") << payload;
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM todo_alerts"), std::to_string(cases.size()));
  EXPECT_EQ(q("SELECT COUNT(*) FROM todo_alerts WHERE due_time IS NOT NULL OR alarm_time NOT LIKE '2024-%'"), "0");
  for (const auto& notice : notices_after_settling(cases.size())) EXPECT_EQ(notice.body, "할일 알림");
}

TEST_F(ReminderPass, DismissedRowsNeverRingAgainAndOldRowsArePurged) {
  calendar::tz::set_local_zone(calendar::tz::find("UTC"));
  add_event("e1", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z", event_ical("uid-e1", {":-PT15M"}));
  wall.set("2024-05-01T09:50:00Z");
  EXPECT_EQ(pass().fired_events, 1u);
  exec(pool, "UPDATE calendar_alerts SET state = 'dismissed'");
  wall.set("2024-05-01T09:55:00Z");
  EXPECT_EQ(pass().fired_events, 0u);
  EXPECT_EQ(q("SELECT state FROM calendar_alerts"), "dismissed");
  exec(pool,
       "INSERT INTO calendar_alerts (account_id, event_id, event_uid, instance_begin, alarm_time, minutes, state, "
       "snooze_until, fired_at, created_at) VALUES "
       "('acc', 'x', 'old-fired', 'b', '2024-04-20T00:00:00+00:00', 0, 'fired', NULL, '2024-04-24T09:54:59+00:00', 'x'),"
       "('acc', 'x', 'recent', 'b', '2024-04-20T00:00:00+00:00', 0, 'fired', NULL, '2024-04-24T09:55:01+00:00', 'x'),"
       "('acc', 'x', 'old-snoozed', 'b', '2024-04-20T00:00:00+00:00', 0, 'snoozed', '2030-01-01T00:00:00+00:00', "
       "'2024-04-01T00:00:00+00:00', 'x')");
  pass();
  EXPECT_EQ(q("SELECT group_concat(event_uid) FROM (SELECT event_uid FROM calendar_alerts ORDER BY event_uid)"),
            "old-snoozed,recent,uid-e1");
}

TEST_F(ReminderPass, ASnoozeFiresFromItsRowAfterTheEventIsGone) {
  calendar::tz::set_local_zone(calendar::tz::find("UTC"));
  exec(pool,
       "INSERT INTO calendar_alerts (account_id, event_id, event_uid, instance_begin, alarm_time, minutes, state, "
       "snooze_until, fired_at, created_at, title, location, begin_time, all_day) VALUES "
       "('acc', 'gone', 'uid-gone', '2024-04-01T10:00:00Z', '2024-04-01T09:45:00+00:00', 15, 'snoozed', "
       "'2024-05-01T09:00:00+00:00', '2024-04-01T09:45:00+00:00', '2024-04-01T09:45:00+00:00', 'Kept', 'Here', "
       "'2024-04-01T10:00:00+00:00', 0)");
  wall.set("2024-05-01T08:58:30Z");
  auto early = pass();
  EXPECT_EQ(early.fired_events, 0u);
  EXPECT_EQ(calendar::storage::alert_utc_text(early.wake), "2024-05-01T08:59:30+00:00");  // at most a minute away
  wall.set("2024-05-01T08:59:45Z");
  EXPECT_EQ(calendar::storage::alert_utc_text(pass().wake), "2024-05-01T09:00:00+00:00");  // the snooze is nearer
  wall.set("2024-05-01T09:00:00Z");
  EXPECT_EQ(pass().fired_events, 1u);
  EXPECT_EQ(q("SELECT state || '|' || COALESCE(snooze_until, '-') || '|' || fired_at || '|' || created_at || '|' || "
              "minutes FROM calendar_alerts"),
            "fired|-|2024-05-01T09:00:00+00:00|2024-04-01T09:45:00+00:00|15");
  auto notices = notices_after_settling(1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Kept");
  EXPECT_EQ(notices[0].body, "10:00 · Here");
}

TEST_F(ReminderPass, TheFiredUpsertRevivesOnlySnoozedRows) {
  exec(pool,
       "INSERT INTO calendar_alerts (account_id, event_id, event_uid, instance_begin, alarm_time, minutes, state, "
       "snooze_until, fired_at, created_at) VALUES "
       "('acc', 'e', 'dismissed', 'b', 'a', 15, 'dismissed', NULL, 'old', 'old'),"
       "('acc', 'e', 'fired', 'b', 'a', 15, 'fired', NULL, 'old', 'old'),"
       "('acc', 'e', 'snoozed', 'b', 'a', 15, 'snoozed', 'soon', 'old', 'old')");
  auto conn = run(pool->acquire());
  ASSERT_TRUE(conn);
  for (const char* uid : {"dismissed", "fired", "snoozed", "new"}) {
    calendar::storage::FiredEventAlert row{"acc", "e", uid, "b", "a", 0, "now", std::nullopt, std::nullopt, "b", false};
    auto written = calendar::storage::upsert_fired_alert(conn->get(), row);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, std::string(uid) == "snoozed" || std::string(uid) == "new") << uid;
  }
  EXPECT_EQ(q("SELECT group_concat(event_uid || ':' || state || ':' || fired_at || ':' || minutes, ' ') FROM "
              "(SELECT * FROM calendar_alerts ORDER BY event_uid)"),
            "dismissed:dismissed:old:15 fired:fired:old:15 new:fired:now:0 snoozed:fired:now:15");
}

}  // namespace
}  // namespace brimlet::test
