#include "caldav/ical/alarms.h"

#include <gtest/gtest.h>

#include "calendar/tz/zone.h"

namespace brimlet::caldav::ical {
namespace {

using namespace std::chrono;

calendar::tz::Instant alarm_utc(int y, unsigned m, unsigned d, int h, int mi) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi};
}

TEST(DurationTest, Table) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"-PT15M", -900},       {"P1DT2H", 93600},    {"-p1w", -604800},         {"PT1H30M", 5400},
      {"+PT5M", 300},         {"P1DT", 86400},      {"PT0S", 0},               {" -PT10M ", -600},
      {"PT15", std::nullopt}, {"P1Y", std::nullopt}, {"PT", std::nullopt},      {"P", std::nullopt},
      {"-P", std::nullopt},   {"", std::nullopt},    {"PTM", std::nullopt},     {"15M", std::nullopt},
      {"P99999999999999999999W", std::nullopt},     {"P9999999999999999W", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_duration_to_seconds(c.text), c.seconds);
  }
}

constexpr const char* kSeries =
    "BEGIN:VCALENDAR\r\n"
    "BEGIN:VEVENT\r\nUID:a\r\nRECURRENCE-ID;TZID=Asia/Seoul:20240115T090000\r\n"
    "BEGIN:VALARM\r\nTRIGGER:-PT30M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240108T090000Z\r\n"
    "BEGIN:VALARM\r\nTRIGGER:-PT1\r\n 0M\r\nTRIGGER;VALUE=DATE-TIME:20240101T000000Z\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n"
    "TRIGGER:-PT99M\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

TEST(EventAlarmsTest, PicksTheMasterOrTheExceptionByDigits) {
  struct Case {
    const char* text;
    std::optional<std::string> recurrence_id;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      // The folded trigger counts once unfolded, twice when written twice; the absolute one and the one outside a
      // VALARM do not count.
      {kSeries, std::nullopt, {-600, -600}},
      {kSeries, "20240115T090000Z", {-1800}},
      {kSeries, "2024-01-15T09:00:00Z", {-1800}},
      {kSeries, "2024-01-16T09:00:00Z", {}},
      {"BEGIN:VEVENT\nRECURRENCE-ID:20240115T090000Z\nBEGIN:VALARM\nTRIGGER:-PT5M\nEND:VALARM\nEND:VEVENT", std::nullopt, {}},
      {"begin:vevent\nbegin:valarm\ntrigger:-pt5m\nend:valarm\nend:vevent", std::nullopt, {-300}},
      {"BEGIN:VEVENT\nBEGIN:VALARM\nTRIGGER;RELATED=END:PT0S\nTRIGGER:P1DT2H\nEND:VALARM\nEND:VEVENT", std::nullopt, {0, 93600}},
      // A marker is the whole line in any case; a longer or shorter line is not one.
      {"Begin:VEvent\nBEGIN:VAlarm\nTRIGGER:-PT5M\nEnd:Valarm\nEND:VEVENT", std::nullopt, {-300}},
      {"BEGIN:VEVENT\nBEGIN:VALARMS\nTRIGGER:-PT5M\nEND:VALARM\nEND:VEVENT", std::nullopt, {}},
      {"BEGIN:VEVENT\nBEGIN:VALAR\nTRIGGER:-PT5M\nEND:VALARM\nEND:VEVENT", std::nullopt, {}},
      {"no calendar here", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_alarm_seconds(c.text, c.recurrence_id), c.expected);
  }
  EXPECT_EQ(alarm_line_recurrence_id("RECURRENCE-ID;TZID=Asia/Seoul:20240115T090000"), "20240115T090000");
  EXPECT_EQ(alarm_line_recurrence_id("RECURRENCE-ID"), std::nullopt);
  EXPECT_EQ(alarm_line_recurrence_id("DTSTART:20240115"), std::nullopt);
}

TEST(TodoAlarmsTest, AnchorsTriggersOnDueOrStart) {
  calendar::tz::set_local_zone(calendar::tz::find("Asia/Seoul"));
  struct Case {
    const char* name;
    std::string text;
    std::vector<calendar::tz::Instant> expected;
  };
  const std::string due = "BEGIN:VTODO\nDTSTART:20240114T090000Z\nDUE:20240115T090000Z\nBEGIN:VALARM\n";
  const Case cases[] = {
      {"default anchor", due + "TRIGGER:-PT15M\nEND:VALARM\nEND:VTODO", {alarm_utc(2024, 1, 15, 8, 45)}},
      {"related start", due + "TRIGGER;RELATED=START:-PT15M\nEND:VALARM\nEND:VTODO", {alarm_utc(2024, 1, 14, 8, 45)}},
      {"related end", due + "TRIGGER;RELATED=END:PT0S\nEND:VALARM\nEND:VTODO", {alarm_utc(2024, 1, 15, 9, 0)}},
      {"week before", due + "TRIGGER:-P1W\nEND:VALARM\nEND:VTODO", {alarm_utc(2024, 1, 8, 9, 0)}},
      {"absolute", due + "TRIGGER;VALUE=DATE-TIME:20240115T090000Z\nEND:VALARM\nEND:VTODO", {alarm_utc(2024, 1, 15, 9, 0)}},
      {"floating absolute", due + "TRIGGER:20240115T090000\nEND:VALARM\nEND:VTODO", {alarm_utc(2024, 1, 15, 9, 0)}},
      {"zoned absolute taken as UTC",
       due + "TRIGGER;TZID=Asia/Seoul;VALUE=DATE-TIME:20240115T090000\nEND:VALARM\nEND:VTODO", {alarm_utc(2024, 1, 15, 9, 0)}},
      {"unreadable", due + "TRIGGER:-PT15\nEND:VALARM\nEND:VTODO", {}},
      {"no due for RELATED=END", "BEGIN:VTODO\nDTSTART:20240114T090000Z\nBEGIN:VALARM\nTRIGGER;RELATED=END:PT0S\nEND:VALARM\nEND:VTODO", {}},
      // A date is the local (here Seoul) midnight.
      {"date due", "BEGIN:VTODO\nDUE;VALUE=DATE:20240115\nBEGIN:VALARM\nTRIGGER:-PT1H\nEND:VALARM\nEND:VTODO",
       {alarm_utc(2024, 1, 14, 14, 0)}},
      {"zoned start", "BEGIN:VTODO\nDTSTART;TZID=Asia/Seoul:20240115T090000\nBEGIN:VALARM\nTRIGGER;RELATED=START:PT0S\nEND:VALARM\nEND:VTODO",
       {alarm_utc(2024, 1, 15, 0, 0)}},
      {"two todos", due + "TRIGGER:PT0S\nEND:VALARM\nEND:VTODO\nBEGIN:VTODO\nDUE:20240120T000000Z\nBEGIN:VALARM\nTRIGGER:PT0S\nEND:VALARM\nEND:VTODO",
       {alarm_utc(2024, 1, 15, 9, 0), alarm_utc(2024, 1, 20, 0, 0)}},
      // An offset beyond any writable date gives nothing for that trigger, the others stay.
      {"far offset", due + "TRIGGER:P99999999W\nTRIGGER:PT0S\nEND:VALARM\nEND:VTODO", {alarm_utc(2024, 1, 15, 9, 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_todo_alarm_times_in(c.text), c.expected);
  }
  calendar::tz::set_local_zone(std::nullopt);
}

TEST(TodoAlarmsTest, AbsoluteTriggerTest) {
  EXPECT_TRUE(todo_trigger_is_absolute("TRIGGER;VALUE=DATE-TIME", "-PT5M"));
  EXPECT_TRUE(todo_trigger_is_absolute("TRIGGER", "20240115T090000Z"));
  EXPECT_TRUE(todo_trigger_is_absolute("TRIGGER", "-"));
  EXPECT_FALSE(todo_trigger_is_absolute("TRIGGER", "-PT5M"));
  EXPECT_FALSE(todo_trigger_is_absolute("TRIGGER;RELATED=END", "p1d"));
}

}  // namespace
}  // namespace brimlet::caldav::ical
